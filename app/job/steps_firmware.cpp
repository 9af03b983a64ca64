// The firmware: writing it and reading it back.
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

int32_t JobSteps::firmwareStep(uint32_t device) {
  // The header check comes before any write. The firmware's file size is counted as sent only
  // after the library accepts the program call.
  int32_t rc = rsvHeaderCheck(device);
  if (rc != KIV_SUCCESS) return rc;
  begin(device, "Update Fw");
  if (KivNandFwProgram(settings_->fwPath.c_str(), device) != TRAVOX_OK) {
    end(device, "Update Fw", Outcome::fail);
    return KIV_FW_PROGRAM_ERROR;
  }
  addSent(device, FileSizeOr(settings_->fwPath, 0));
  // The reserved area is mounted after programming. A failed mount fails the Update Fw step with
  // KIV_VFS_MOUNT_ERROR, not the library's code.
  if (NandRsvMount(device) != TRAVOX_OK) {
    end(device, "Update Fw", Outcome::fail);
    return KIV_VFS_MOUNT_ERROR;
  }
  end(device, "Update Fw", Outcome::success);
  step(device);
  return KIV_SUCCESS;
}

int32_t JobSteps::firmwareCompare(uint32_t device, bool* different) {
  const fs::path fw(settings_->fwPath);
  // The read-back goes into a per-device folder beside the firmware file. With C:\fw\main.bin and
  // device number 2, the read-back path is C:\fw\Temp2\main.bin.
  const std::string folder = PcJoin(fw.parent_path().string(), tempFolderName(device));
  const std::string readPath = PcJoin(folder, fw.filename().string());
  // The folder is kept rather than emptied. The link check is repeated on the file path itself
  // before the library writes there.
  if (int32_t rc = readBackFolder(device, folder, false); rc != KIV_SUCCESS) return rc;
  if (refusedLink(device, readPath)) return KIV_READ_VERIFY_PATH_ERROR;
  if (KivNandFwRead(readPath.c_str(), device) != TRAVOX_OK) return KIV_READ_FW_ERROR;
  addReceived(device, FileSizeOr(readPath, 0));
  uint32_t offset = 0;
  // A nonzero comparison records the firmware's file name as the difference and sets *different.
  if (CompareFiles(readPath.c_str(), settings_->fwPath.c_str(), false, &offset) != 0) {
    addDifference(device, fw.filename().string());
    *different = true;
  }
  step(device);
  return KIV_SUCCESS;
}

int32_t JobSteps::firmwareReadBackCheck(uint32_t device) {
  // Earlier differences are cleared so the verdict reports this comparison alone.
  clearDifferences(device);
  bool different = false;
  int32_t rc = firmwareCompare(device, &different);
  if (rc != KIV_SUCCESS) return rc;
  return verdict(device, different);
}

}  // namespace kiv
