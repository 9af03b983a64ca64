// Read verify: reading back what a run wrote and comparing it with its source.
#include "app/job/job_steps.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "app/devices/device_manager.h"
#include "app/job/device_fetch.h"
#include "app/job/device_listing.h"
#include "app/job/device_writer.h"
#include "app/job/image_key.h"
#include "app/job/image_verify.h"
#include "app/job/steps_util.h"
#include "app/settings/result_codes.h"
#include "common/le.h"
#include "common/pc_path.h"
#include "travox.h"

namespace kiv {

namespace fs = std::filesystem;
using namespace steps;

std::string JobSteps::tempFolderName(uint32_t device) const {
  uint8_t raw[kDeviceNameSize] = {};
  uint32_t number = kNoDevice;
  if (Sys_GetDevNmESCById(static_cast<int32_t>(device), raw)) {
    DeviceName name;
    std::copy(std::begin(raw), std::end(raw), name.begin());
    number = learnt_.find(name);
  }
  if (number == kNoDevice) return "TempIndex" + std::to_string(device);
  return "Temp" + std::to_string(number);
}

void JobSteps::addDifference(uint32_t device, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (device < differences_.size()) differences_[device].push_back(name.substr(0, 259));
}

void JobSteps::clearDifferences(uint32_t device) {
  std::lock_guard<std::mutex> lock(mu_);
  if (device < differences_.size()) differences_[device].clear();
}

int32_t JobSteps::verdict(uint32_t device, bool different) {
  if (!different) return KIV_SUCCESS;
  ReportVerifyErrors(device, takeDifferences(device));
  return KIV_READ_DIFFERENT_ERROR;
}

VerifyErrorList JobSteps::takeDifferences(uint32_t device) {
  std::lock_guard<std::mutex> lock(mu_);
  VerifyErrorList out;
  if (device < differences_.size()) out.swap(differences_[device]);
  return out;
}

int32_t JobSteps::compareTrees(const std::string& pcFolder, const std::string& readFolder, uint32_t device) {
  int32_t result = KIV_SUCCESS;
  std::error_code ec;
  for (const fs::directory_entry& e : SortedEntries(pcFolder)) {
    const std::string name = e.path().filename().string();
    const std::string counterpart = PcJoin(readFolder, name);
    if (!LeftOut(e).empty()) continue;  // never written, so never read back
    if (e.is_directory(ec)) {
      if (compareTrees(e.path().string(), counterpart, device) != KIV_SUCCESS) result = KIV_READ_DIFFERENT_ERROR;
    } else {
      uint32_t offset = 0;
      if (CompareFiles(counterpart.c_str(), e.path().string().c_str(), false, &offset) != 0) {
        addDifference(device, name);
        result = KIV_READ_DIFFERENT_ERROR;
      }
    }
  }
  return result;
}

int32_t JobSteps::rsvFoldersCheck(uint32_t device, const std::string& temp, bool* different) {
  DeviceFetcher fetcher(page_, nullptr, device, stopFlag(device), receivedOf(device));
  for (const char* letter : {"A", "B"}) {
    const std::string readFolder = PcJoin(temp, letter);
    int32_t rc = fetcher.readBack(std::string(letter) + ":", readFolder);
    if (rc != KIV_SUCCESS) return rc;
    const std::string source = ResourceFolder(settings_->workingPath, letter);
    if (!source.empty() && compareTrees(source, readFolder, device) != KIV_SUCCESS) *different = true;
  }
  return KIV_SUCCESS;
}

int32_t JobSteps::fastRsvCheck(uint32_t device, const std::string& temp, bool* different) {
  const char* letters[] = {"A", "B"};
  const char* images[] = {"AIMG", "BIMG"};
  NandRsvUnMount(device);
  for (uint32_t i = 0; i < 2; ++i) {
    const std::string copy = PcJoin(temp, images[i]);
    if (!readImage(i, copy, device)) {
      NandRsvMount(device);
      return KIV_ERR_FAILED;
    }
    step(device);
  }
  if (NandRsvMount(device) != TRAVOX_OK) return KIV_VFS_MOUNT_ERROR;
  for (uint32_t i = 0; i < 2; ++i) {
    std::vector<std::string> differences;
    std::string why;
    const std::string source = ResourceFolder(settings_->workingPath, letters[i]);
    if (!CompareImageWithFolder(PcJoin(temp, images[i]), source, &differences, &why)) {
      line(device, why);
      return KIV_ERR_FAILED;
    }
    for (const std::string& name : differences) addDifference(device, name);
    if (!differences.empty()) *different = true;
  }
  return KIV_SUCCESS;
}

int32_t JobSteps::partialCheck(uint32_t device, const std::string& temp, const RunInputs& in,
                                     bool* different) {
  DeviceFetcher fetcher(page_, nullptr, device, stopFlag(device), receivedOf(device));
  std::vector<std::pair<std::string, const SelectionEntry*>> fetched;
  for (const SelectionEntry& e : in.selection) {
    const std::string local = WorkingPcPath(temp, e.devicePath);
    std::string deviceText;
    if (local.empty() || !ToDevicePath(e.devicePath, &deviceText)) return KIV_ERR_FILE_PATH;
    std::error_code ec;
    fs::create_directories(fs::path(local).parent_path(), ec);
    if (ec) return KIV_PC_CREATE_FOLDER_ERROR;
    int32_t rc = fetcher.fetchFile(deviceText, local);
    if (rc != KIV_SUCCESS) return rc;
    fetched.emplace_back(local, &e);
  }
  for (const auto& [local, e] : fetched) {
    uint32_t offset = 0;
    if (CompareFiles(local.c_str(), e->pcPath.c_str(), false, &offset) != 0) {
      addDifference(device, e->name);
      *different = true;
    }
  }
  return firmwareCompare(device, different);
}

int32_t JobSteps::readVerify(uint32_t mode, uint32_t device) {
  const std::string name = tempFolderName(device);
  const std::string temp = PcJoin(settings_->workingPath, name);
  int32_t rc = readBackFolder(device, temp, true);
  if (rc != KIV_SUCCESS) return rc;
  clearDifferences(device);
  bool different = false;
  const std::shared_ptr<const RunInputs> in = inputs();
  switch (mode) {
    case kModeFwPartialRsv:
      rc = partialCheck(device, temp, *in, &different);
      break;
    case kModeFwOnly:
      rc = firmwareCompare(device, &different);
      break;
    case kModeRsvOnly:
      rc = rsvFoldersCheck(device, temp, &different);
      break;
    case kModeProgramAll:
      rc = in->mode.readVerify == kVerifyFast ? fastRsvCheck(device, temp, &different)
                                              : rsvFoldersCheck(device, temp, &different);
      if (rc == KIV_SUCCESS) rc = firmwareCompare(device, &different);
      break;
    case kModeImages:
      NandRsvUnMount(device);
      rc = imagesCompare(device, temp, &different);
      if (rc == KIV_SUCCESS && NandRsvMount(device) != TRAVOX_OK) rc = KIV_VFS_MOUNT_ERROR;
      if (rc == KIV_SUCCESS) rc = firmwareCompare(device, &different);
      break;
    default:
      break;
  }
  if (rc != KIV_SUCCESS) return rc;
  return verdict(device, different);
}

}  // namespace kiv
