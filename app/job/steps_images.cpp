// The disk images: the key of every whole-image transfer and their read-back.
#include "app/job/job_steps.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "app/devices/device_manager.h"
#include "app/job/device_fetch.h"
#include "app/job/device_listing.h"
#include "app/job/device_writer.h"
#include "app/job/steps_util.h"
#include "app/settings/result_codes.h"
#include "common/le.h"
#include "common/pc_path.h"
#include "travox.h"

namespace kiv {

namespace fs = std::filesystem;
using namespace steps;

int32_t ImageKey(char* buffer, std::size_t size) {
  if (!buffer || size < kImageKeyLength) return -1;
  std::memcpy(buffer, kImageKey, kImageKeyLength);
  if (size > kImageKeyLength) buffer[kImageKeyLength] = '\0';
  return static_cast<int32_t>(kImageKeyLength);
}

bool JobSteps::readImage(uint32_t image, const std::string& pcPath, uint32_t device) {
  char key[kImageKeyBuffer] = {};
  const int32_t keyLength = ImageKey(key, sizeof key);
  // The library fills the image beside its target and renames it over it when whole.
  if (KivRSVImgGet(image, pcPath.c_str(), key, keyLength, device) != TRAVOX_OK) return false;
  addReceived(device, FileSizeOr(pcPath, 0));
  return true;
}

int32_t JobSteps::imagesCompare(uint32_t device, const std::string& temp, bool* different) {
  const char* images[] = {"AIMG", "BIMG"};
  for (uint32_t i = 0; i < 2; ++i) {
    const std::string source = PcJoin(settings_->workingPath, images[i]);
    std::error_code ec;
    if (fs::exists(source, ec)) {
      line(device, i == 0 ? "Get RSV A Image ..." : "Get RSV B Image ...");
      const std::string copy = PcJoin(temp, images[i]);
      if (!readImage(i, copy, device)) return KIV_ERR_FAILED;
      uint32_t offset = 0;
      if (CompareFiles(source.c_str(), copy.c_str(), false, &offset) != 0) {
        line(device, i == 0 ? "Disk A is different!" : "Disk B is different!");
        addDifference(device, images[i]);
        *different = true;
      }
    }
    step(device);
  }
  return KIV_SUCCESS;
}

}  // namespace kiv
