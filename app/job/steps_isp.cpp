// The checks before a device is touched, and the ISP core.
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

int32_t JobSteps::inputCheck(bool firmwareToo) const {
  if (!settings_) return KIV_RAW_DATA_ILLEGAL;
  const SettingsRecord& s = *settings_;
  std::error_code ec;
  if (s.workingPath.empty() || !fs::is_directory(s.workingPath, ec)) return KIV_WORK_PATH_ILLEGAL;
  if (!firmwareToo) return KIV_SUCCESS;
  if (s.fwPath.empty() || !fs::is_regular_file(s.fwPath, ec)) return KIV_FW_PATH_ILLEGAL;
  if (FolderOf(s.fwPath) != StripSlash(s.workingPath)) return KIV_FW_PATH_ILLEGAL;
  if (FileSizeOr(s.fwPath, 0) > uint64_t{s.fwSizeLimit} * 1024) return KIV_FW_SIZE_OVER_RANGE;
  return KIV_SUCCESS;
}

int32_t JobSteps::ispCheck(uint32_t device, uint32_t* bootMethod) {
  const std::string& core = settings_->srFlag ? settings_->ispPath1 : settings_->ispPath2;
  std::error_code ec;
  if (core.empty() || !fs::is_regular_file(core, ec)) return KIV_ISP_PATH_ILLEGAL;
  *bootMethod = 0;
  begin(device, "Check ISP core");
  if (KivChcekIspCon(core.c_str(), nullptr, settings_->coreAddr, bootMethod, device) != TRAVOX_OK) {
    // The reason `kivpro-cli device` gives when another process holds the unit: its
    // transfers fail without reaching it.
    if (Travox_ClaimDevice(device) == TRAVOX_ERR_IN_USE) {
      line(device, "device " + std::to_string(device) + " is in use by another process");
    }
    end(device, "Check ISP core", Outcome::fail, "Check ISP core -- FAIL --");
    return KIV_CHECK_ISP_STATUS_ERROR;
  }
  end(device, "Check ISP core", Outcome::success, "Check ISP core -- SUCCESS --");
  step(device);
  return KIV_SUCCESS;
}

int32_t JobSteps::rsvHeaderCheck(uint32_t device) {
  uint8_t header[kRsvHeaderBytes] = {};
  if (KivRsvaHeaderGet(header, kRsvHeaderBytes, device) != TRAVOX_OK) return KIV_GET_RSV_HEADER_ERROR;
  const bool valid = std::memcmp(header, "NAND RSV", 8) == 0 && LoadLe16(header + 8) == 0xBEEF &&
                     static_cast<uint16_t>(LoadLe16(header + 12) + LoadLe16(header + 14)) == 0;
  return valid ? KIV_SUCCESS : KIV_RSV_HEADER_PARSE_ERROR;
}

}  // namespace kiv
