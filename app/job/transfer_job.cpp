#include "app/job/transfer_job.h"

#include <unistd.h>

#include <filesystem>

#include "app/job/device_fetch.h"
#include "app/job/device_listing.h"
#include "app/job/device_writer.h"
#include "app/job/nand_block.h"
#include "app/settings/result_codes.h"
#include "common/clock.h"
#include "common/le.h"
#include "travox.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// What a transfer command writes onto the unit from the PC, for the check before
// the unit is touched: a burnt file or folder, or A and B for reallocation.
std::vector<JobSteps::CopySource> CopiedBy(const JobSteps& steps, const TransferRequest& request) {
  if (request.command == kCmdRealloc) return steps.copySources(kModeRealloc, {});
  if (request.command != kCmdBurnFile && request.command != kCmdBurnFolder) return {};
  const std::string devicePath = WorkingDevicePath(steps.settings()->workingPath, request.target);
  if (devicePath.empty()) return {};  // no item to burn: refused as such
  return {{request.target, devicePath}};
}

}  // namespace


TransferJob::TransferJob(const JobFrontEnd& advancedPage, SettingsRecord* settings)
    : steps_(advancedPage, settings) {}

bool TransferJob::OnRsvItem(uint32_t command) {
  return command == kCmdGetFile || command == kCmdGetFolder || command == kCmdDelete || command == kCmdGetImages;
}

bool TransferJob::OnWorkItem(uint32_t command) {
  return command == kCmdBurnFile || command == kCmdBurnFolder || command == kCmdBurnSelected;
}

bool TransferJob::targetHandle(uint32_t command, uint32_t* handle) const {
  *handle = 0;
  if (OnRsvItem(command)) return steps_.rsvTree() && steps_.rsvTree()->find(request_.target, handle);
  if (OnWorkItem(command)) return steps_.workTree() && steps_.workTree()->find(request_.target, handle);
  return true;
}

uint32_t TransferJob::stepsPerDevice() const {
  if (!steps_.settings()) return 2;
  uint32_t arg = 0;
  const bool found = targetHandle(request_.command, &arg);
  switch (request_.command) {
    case kCmdGetFolder: {
      RsvItem it;
      return (found && steps_.rsvTree()->item(arg, &it) ? it.entriesBelow : 0) + 1;
    }
    case kCmdBurnFolder: {
      WorkItem it;
      return (found && steps_.workTree()->item(arg, &it) ? CountEntries(it.pcPath) : 0) + 1;
    }
    case kCmdBurnSelected: return static_cast<uint32_t>(request_.selection.size()) + 1;
    case kCmdFwOnly: return 1;
    case kCmdRealloc: return CountResourceEntries(steps_.settings()->workingPath) + 4;
    case kCmdGetImages: {
      RsvItem it;
      if (!found || !steps_.rsvTree()->item(arg, &it)) return 1;
      return (it.kind == RsvItemKind::root ? 2 : it.kind == RsvItemKind::drive ? 1 : 0) + 1;
    }
    default: return request_.command > kCmdGetImages ? 1 : 2;
  }
}

int32_t TransferJob::run(uint32_t device) {
  if (device >= kMaxDeviceIndex) return KIV_ERR_UNDEFINED_DEVICE;
  // Reallocation erases the unit before it writes the firmware again: the firmware
  // must be there before anything is touched.
  int32_t rc = steps_.inputCheck(request_.command == kCmdRealloc);
  if (rc != KIV_SUCCESS) return rc;
  const bool readBack = request_.command == kCmdRealloc && steps_.settings()->fwReadVerify;
  rc = steps_.copyCheck(device, CopiedBy(steps_, request_), readBack);
  if (rc != KIV_SUCCESS) return rc;
  uint32_t boot = 0;
  rc = steps_.ispCheck(device, &boot);
  if (rc != KIV_SUCCESS) return rc;
  command_ = request_.command;
  // The item by its path: a path the tree does not show is no item to work on.
  if (!targetHandle(command_, &argument_)) return KIV_ERR_FILE_PATH;
  if (boot != kBootCoreRunning && command_ != kCmdGetImages) NandRsvMount(device);
  switch (command_) {
    case kCmdGetFile: return getFile(device);
    case kCmdFwUpload: return fwUpload(device);
    case kCmdGetFolder: return getFolder(device);
    case kCmdDelete: return remove(device);
    case kCmdBurnFile: return burnFile(device);
    case kCmdBurnFolder: return burnFolder(device);
    case kCmdBurnSelected: return burnSelected(device);
    case kCmdFwOnly:
      steps_.begin(device, "F/W Only");
      return steps_.ended(device, steps_.firmwareStep(device), "F/W Only");
    case kCmdRefreshTree: return steps_.refreshRsvTree(device, false);
    case kCmdRsvInfo: return rsvInfo(device);
    case kCmdRealloc:
      // Logged by its own steps only (no "Program All" line); the trees follow the
      // unit whether it succeeded or not, since it may have been erased either way.
      steps_.begin(device, "Reallocate");
      rc = steps_.programAll(kModeRealloc, device);
      steps_.end(device, "Reallocate", rc == KIV_SUCCESS ? Outcome::success : Outcome::fail);
      steps_.page().post([device](JobPage& p) { p.refreshRsvTree(device); });
      return rc;
    case kCmdGetImages: return getImages(device);
    case kCmdBlockSize: return readBlockSize(device);
    default: return KIV_SUCCESS;
  }
}

int32_t TransferJob::getFile(uint32_t device) {
  steps_.line(device, "Get single file...");
  RsvItem it;
  if (!steps_.rsvTree() || !steps_.rsvTree()->item(argument_, &it) || it.kind != RsvItemKind::file) return KIV_ERR_FILE_PATH;
  std::string deviceText;
  const std::string name = fs::path(it.pcPath).filename().string();
  if (!ToDevicePath(it.devicePath, &deviceText) || !SafeListedName(name)) return KIV_ERR_FILE_PATH;
  steps_.begin(device, "Get single file");
  if (steps_.workTree() && steps_.workTree()->shows(it.pcPath) && !steps_.page().askYesNo("Sure to cover file " + name + "?")) {
    steps_.end(device, "Get single file", Outcome::cancel, "Get single file -- CANCEL --");
    return KIV_SUCCESS;
  }
  std::error_code ec;
  const fs::path folder = fs::path(it.pcPath).parent_path();
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      steps_.end(device, "Get single file", Outcome::fail);
      return KIV_PC_CREATE_FOLDER_ERROR;
    }
  }
  DeviceFetcher fetcher(steps_.page(), steps_.workTree(), device, steps_.stopFlag(device), steps_.receivedOf(device));
  int32_t rc = fetcher.fetchFile(deviceText, it.pcPath);
  if (rc != KIV_SUCCESS) {
    steps_.end(device, "Get single file", Outcome::fail);
    return rc;
  }
  steps_.end(device, "Get single file", Outcome::success, "Get single file -- SUCCESS --");
  steps_.page().post([](JobPage& p) { p.refreshWorkTree(); });
  return KIV_SUCCESS;
}

int32_t TransferJob::fwUpload(uint32_t device) {
  steps_.line(device, "Fw upload...");
  std::string name = steps_.workTree() ? steps_.workTree()->firmwareName() : std::string();
  if (name.empty()) name = steps_.settings()->defaultFwName;
  if (!SafeListedName(name)) return KIV_ERR_FILE_PATH;
  const std::string path = PcJoin(steps_.settings()->workingPath, name);
  if (KivNandFwRead(path.c_str(), device) != TRAVOX_OK) return KIV_READ_FW_ERROR;
  steps_.line(device, "Fw Upload -- SUCCESS --");
  return KIV_SUCCESS;
}

int32_t TransferJob::getFolder(uint32_t device) {
  steps_.line(device, "Get select content...");
  RsvItem it;
  if (!steps_.rsvTree() || !steps_.rsvTree()->item(argument_, &it) || it.kind == RsvItemKind::file || it.devicePath.empty()) {
    return KIV_ERR_FILE_PATH;
  }
  DeviceFetcher fetcher(steps_.page(), steps_.workTree(), device, steps_.stopFlag(device), steps_.receivedOf(device));
  int answer = kNoAnswer;
  steps_.begin(device, "Get select content");
  int32_t rc = fetcher.fetchTree(it.devicePath, it.pcPath, &answer);
  if (rc != KIV_SUCCESS) {
    steps_.end(device, "Get select content", Outcome::fail);
    return rc;
  }
  steps_.end(device, "Get select content", Outcome::success, "Get select content -- SUCCESS --");
  steps_.page().post([](JobPage& p) { p.refreshWorkTree(); });
  return KIV_SUCCESS;
}

int32_t TransferJob::remove(uint32_t device) {
  RsvItem it;
  if (!steps_.rsvTree() || !steps_.rsvTree()->item(argument_, &it) || it.devicePath.size() < 3) return KIV_ERR_FILE_PATH;
  std::string deviceText;
  if (!ToDevicePath(it.devicePath, &deviceText)) return KIV_ERR_FILE_PATH;
  steps_.begin(device, "Del select content");
  if (DeleteResourceDirectory(deviceText.c_str(), device) != TRAVOX_OK) {
    steps_.end(device, "Del select content", Outcome::fail);
    return KIV_VFS_DEL_FILE_ERROR;
  }
  if (it.entriesBelow > 20) steps_.line(device, "It will take a few minutes, please wait...");
  // The device goes on deleting in the background.
  SleepMs(kDeleteWaitPerItemMs * it.entriesBelow);
  steps_.end(device, "Del select content", Outcome::success, "Del select content -- SUCCESS --");
  steps_.rsvTree()->remove(argument_);
  return KIV_SUCCESS;
}

int32_t TransferJob::burn(uint32_t device, const std::string& title,
                          const std::function<int32_t(DeviceWriter&)>& write) {
  int32_t rc = steps_.refreshRsvTree(device, false);
  if (rc != KIV_SUCCESS) return rc;
  steps_.line(device, title + "...");
  steps_.begin(device, title);
  DeviceWriter writer(*steps_.settings(), steps_.page(), steps_.rsvTree(), device, steps_.stopFlag(device), steps_.sentOf(device));
  rc = write(writer);
  if (rc != KIV_SUCCESS) {
    steps_.end(device, title, Outcome::fail);
    return rc;
  }
  steps_.end(device, title, Outcome::success, title + " -- SUCCESS --");
  steps_.page().post([device](JobPage& p) { p.refreshRsvTree(device); });
  return KIV_SUCCESS;
}

int32_t TransferJob::burnFile(uint32_t device) {
  return burn(device, "Burn single file", [&](DeviceWriter& writer) -> int32_t {
    WorkItem it;
    if (!steps_.workTree() || !steps_.workTree()->item(argument_, &it) || it.folder) return KIV_ERR_FILE_PATH;
    const std::string folder = DeviceParent(it.devicePath);
    std::string folderText;
    if (folder.empty() || !ToDevicePath(folder, &folderText)) return KIV_ERR_FILE_PATH;
    if (KivDirEx(folderText.c_str(), device) != TRAVOX_OK) return KIV_HIERACY_FOLDER_ERROR;
    return writer.writeFile(it.name, it.pcPath, folder, kAskYesNo, nullptr);
  });
}

int32_t TransferJob::burnFolder(uint32_t device) {
  return burn(device, "Burn files", [&](DeviceWriter& writer) -> int32_t {
    WorkItem it;
    if (!steps_.workTree() || !steps_.workTree()->item(argument_, &it) || !it.folder || it.devicePath.empty()) {
      return KIV_ERR_FILE_PATH;
    }
    std::string folderText;
    if (!ToDevicePath(it.devicePath, &folderText)) return KIV_ERR_FILE_PATH;
    if (it.devicePath.size() > 2 && KivDirEx(folderText.c_str(), device) != TRAVOX_OK) return KIV_HIERACY_FOLDER_ERROR;
    if (it.devicePath.size() == 2 && ChangeCurrentDirectory(folderText.c_str(), device) != TRAVOX_OK) {
      return KIV_CHANGE_VFS_FOLDER_ERROR;
    }
    if (CountEntries(it.pcPath) == 0) return KIV_SUCCESS;
    int shown = 0;
    std::error_code ec;
    for (auto e = fs::recursive_directory_iterator(it.pcPath, ec); !ec && e != fs::recursive_directory_iterator();
         e.increment(ec)) {
      if (!e->is_directory(ec) && steps_.rsvTree() &&
          steps_.rsvTree()->shows(WorkingDevicePath(steps_.settings()->workingPath, e->path().string()))) {
        ++shown;
      }
    }
    int answer = kNoAnswer;
    return writer.writeTree(it.pcPath, it.devicePath, std::min(shown, 2), &answer);
  });
}

int32_t TransferJob::burnSelected(uint32_t device) {
  return burn(device, "Burn selected files", [&](DeviceWriter& writer) -> int32_t {
    WorkItem it;
    if (!steps_.workTree() || !steps_.workTree()->item(argument_, &it)) return KIV_ERR_FILE_PATH;
    const std::shared_ptr<const JobSteps::RunInputs> in = steps_.inputs();
    int shown = 0;
    for (const SelectionEntry& e : in->selection) {
      if (e.pcPath != steps_.settings()->fwPath && steps_.rsvTree() && steps_.rsvTree()->shows(e.devicePath)) ++shown;
    }
    int answer = kNoAnswer;
    return writer.writeSelection(in->selection, it.pcPath, std::min(shown, 2), &answer);
  });
}

int32_t TransferJob::rsvInfo(uint32_t device) {
  steps_.line(device, "Rsv Info Get...");
  uint64_t blockBytes = 0;
  if (!ReadNandBlockBytes(device, &blockBytes)) return KIV_ERR_NAND_BLOCK_INFO_GET;
  const uint64_t blockKb = blockBytes / 1024;
  uint8_t header[512] = {};
  if (KivRsvaHeaderGet(header, sizeof header, device) != TRAVOX_OK) return KIV_ERR_RSV_HEADER_GET;
  RsvLayout l;
  l.aKb = static_cast<uint32_t>(blockKb * LoadLe16(header + 36));
  l.bKb = static_cast<uint32_t>(blockKb * LoadLe16(header + 38));
  l.fwStartKb = static_cast<uint32_t>(blockKb * LoadLe32(header + 16));
  l.fwSizeKb = static_cast<uint32_t>(blockKb * LoadLe32(header + 20));
  uint8_t nand[512] = {};
  if (KivNandInfoHeaderGet(nand, sizeof nand, device) != TRAVOX_OK) return KIV_ERR_NAND_HEADER_GET;
  l.nandKb = uint32_t{LoadLe16(nand)} * 1024;
  layout_ = l;
  steps_.line(device, "Get Rsv Info -- SUCCESS --");
  steps_.page().post([l](JobPage& p) { p.showRsvInfo(l); });
  return KIV_SUCCESS;
}

int32_t TransferJob::fetchImage(uint32_t image, uint32_t device) {
  steps_.line(device, image == 0 ? "Get RSV A Image ..." : "Get RSV B Image ...");
  const std::string target = PcJoin(steps_.settings()->workingPath, image == 0 ? "AIMG" : "BIMG");
  if (!steps_.readImage(image, target, device)) return KIV_ERR_FAILED;
  steps_.step(device);
  return KIV_SUCCESS;
}

int32_t TransferJob::getImages(uint32_t device) {
  RsvItem it;
  int32_t rc = KIV_ERR_FAILED;
  steps_.begin(device, "Get Disk Image");
  if (steps_.rsvTree() && steps_.rsvTree()->item(argument_, &it)) {
    if (it.kind == RsvItemKind::root) {
      rc = fetchImage(0, device);
      if (rc == KIV_SUCCESS) rc = fetchImage(1, device);
    } else if (it.kind == RsvItemKind::drive) {
      rc = fetchImage(it.devicePath[0] == 'A' ? 0 : 1, device);
    }
  }
  steps_.ended(device, rc, "Get Disk Image");
  return rc == KIV_SUCCESS ? KIV_SUCCESS : KIV_ERR_FAILED;
}

int32_t TransferJob::readBlockSize(uint32_t device) {
  blockSize_ = -1;  // a failed detection leaves no value of an earlier one
  steps_.line(device, "Rsv block size Get...");
  uint64_t blockBytes = 0;
  if (!ReadNandBlockBytes(device, &blockBytes)) return KIV_ERR_FAILED;
  blockSize_ = static_cast<int32_t>(blockBytes);
  return KIV_SUCCESS;
}

}  // namespace kiv
