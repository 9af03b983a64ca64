// The reserved area: its size check, erase, allocation and format, and the
// folders A and B and the user folders written onto it.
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

uint32_t SizeCheckSectorsPerCluster(uint32_t sectors) {
  // Each row is an upper bound on sectors paired with its sectors per cluster, and the first bound
  // that holds wins. For example, 10000 sectors exceed 8170 but fit 16340, giving 4. More than
  // 261440 sectors give 0.
  static constexpr std::pair<uint32_t, uint32_t> kTable[] = {
      {4085, 1}, {8170, 2}, {16340, 4}, {32680, 8}, {65360, 16}, {130720, 32}, {261440, 64}};
  for (const auto& [bound, spc] : kTable) {
    if (sectors <= bound) return spc;
  }
  return 0;
}

int32_t JobSteps::sizeCheck() {
  const SettingsRecord& s = *settings_;
  // A bytes-per-sector value of 0 falls back to 512.
  const uint32_t sectorBytes = s.bytesPerSector ? s.bytesPerSector : 512;
  for (const fs::directory_entry& e : SortedEntries(s.workingPath)) {
    std::error_code ec;
    const std::string name = UpperAscii(e.path().filename().string());
    // Only folders named A or B (any case) are measured. A drive whose folder is absent is not
    // checked.
    if ((name != "A" && name != "B") || !e.is_directory(ec)) continue;
    const uint64_t limit = name == "A" ? s.aSize : s.bSize;
    // An aSize of 8388608 bytes is 16384 sectors, which exceeds 16340 and so gives 8 sectors per
    // cluster, a 4096-byte cluster.
    const uint32_t spc = SizeCheckSectorsPerCluster(static_cast<uint32_t>(limit / sectorBytes));
    if (spc == 0) return KIV_RES_SIZE_BIGGER_ERROR;
    const uint64_t cluster = uint64_t{spc} * sectorBytes;
    // The need is kSizeCheckReserve plus the folder's bytes as NeededBytes counts them at that
    // cluster size, rounded up to blockSize. It must not exceed the drive's size.
    const uint64_t need = RoundUp(kSizeCheckReserve + NeededBytes(e.path().string(), cluster), s.blockSize);
    if (limit < need) return KIV_RES_SIZE_BIGGER_ERROR;
  }
  return KIV_SUCCESS;
}

int32_t JobSteps::formatFlash(uint32_t mode, uint32_t device) {
  // The unmount result is not checked before erasing.
  NandRsvUnMount(device);
  if (KivNandTotalErase(settings_->nandErase, device) != TRAVOX_OK) return KIV_NAND_ERASE_ERROR;
  uint32_t a = settings_->aSize, b = settings_->bSize;
  // Images allocate the drives at the sizes of the AIMG and BIMG files instead of the settings,
  // with 0 for an absent file.
  if (mode == kModeImages) {
    a = static_cast<uint32_t>(FileSizeOr(PcJoin(settings_->workingPath, "AIMG"), 0));
    b = static_cast<uint32_t>(FileSizeOr(PcJoin(settings_->workingPath, "BIMG"), 0));
  }
  if (KivRsvAllocate(a, b, settings_->allocOpt, device) != TRAVOX_OK) return KIV_NAND_RSV_ALLOC_ERROR;
  // Only Program All, Images and reallocation format the volume after allocating. RSV Only
  // allocates without formatting.
  if (mode == kModeProgramAll || mode == kModeImages || mode == kModeRealloc) {
    if (KivNandFormat(device) != TRAVOX_OK) return KIV_VFS_FORMAT_ERROR;
  }
  return KIV_SUCCESS;
}

int32_t JobSteps::programAll(uint32_t mode, uint32_t device) {
  const SettingsRecord& s = *settings_;
  begin(device, "Judge burn size");
  // Images skip the size check, but the Judge burn size step still begins and ends as a success.
  if (mode != kModeImages) {
    int32_t rc = sizeCheck();
    if (rc != KIV_SUCCESS) {
      end(device, "Judge burn size", Outcome::fail,
          "Judge burn size -- FAIL -- RSV Size = " + std::to_string(static_cast<int32_t>(s.aSize)));
      return rc;
    }
  }
  end(device, "Judge burn size", Outcome::success, "Judge burn size -- SUCCESS --");
  step(device);
  begin(device, "Format Flash");
  int32_t rc = ended(device, formatFlash(mode, device), "Format Flash");
  if (rc != KIV_SUCCESS) return rc;
  step(device);
  rc = firmwareStep(device);
  if (rc != KIV_SUCCESS) return rc;
  line(device, "Update RSV");
  begin(device, "Update RSV");
  rc = updateRsv(mode, device);
  // The Update RSV end event carries no log line of its own.
  end(device, "Update RSV", rc == KIV_SUCCESS ? Outcome::success : Outcome::fail);
  return rc;
}

int32_t JobSteps::updateRsv(uint32_t mode, uint32_t device) {
  const SettingsRecord& s = *settings_;
  int32_t rc = KIV_SUCCESS;
  if (mode == kModeImages) {
    // The images are written with the reserved area unmounted. The key is computed once and used
    // for both.
    NandRsvUnMount(device);
    char key[kImageKeyBuffer] = {};
    const int32_t keyLength = ImageKey(key, sizeof key);
    const char* images[] = {"AIMG", "BIMG"};
    for (uint32_t i = 0; i < 2; ++i) {
      const std::string path = PcJoin(s.workingPath, images[i]);
      std::error_code ec;
      // An absent image file is not written, but its step is still counted.
      if (fs::exists(path, ec)) {
        if (KivRSVUpdateTurbo(i, path.c_str(), key, keyLength, device) != TRAVOX_OK) return KIV_ERR_DNLOAD_IMG;
        addSent(device, FileSizeOr(path, 0));
      }
      step(device);
    }
    // The user folders live on the drives of the images: they are made once the
    // reserved area is mounted again (images built here hold them already).
    if (NandRsvMount(device) != TRAVOX_OK) return KIV_VFS_MOUNT_ERROR;
    if (s.createUserFolders && userFolders(device) != KIV_SUCCESS) return KIV_ERR_CRT_CSTM_FLD;
  } else {
    rc = folderCopy(device);
    if (rc != KIV_SUCCESS) return rc;
  }
  // Any failure of the firmware read-back check is reported as KIV_READ_DIFFERENT_ERROR.
  if (s.fwReadVerify && firmwareReadBackCheck(device) != KIV_SUCCESS) return KIV_READ_DIFFERENT_ERROR;
  // Program All makes the user folders here, after the firmware check. Images made them above, and
  // reallocation skips them in this step.
  if (s.createUserFolders && mode == kModeProgramAll && userFolders(device) != KIV_SUCCESS) {
    return KIV_ERR_CRT_CSTM_FLD;
  }
  return KIV_SUCCESS;
}

int32_t JobSteps::folderCopy(uint32_t device) {
  // The writer receives the device's stop flag and its sent-byte counter.
  DeviceWriter writer(*settings_, page_, rsvTree_, device, stopFlag(device), sentOf(device));
  for (const fs::directory_entry& e : SortedEntries(settings_->workingPath)) {
    std::error_code ec;
    const std::string name = e.path().filename().string();
    if (!e.is_directory(ec) || (UpperAscii(name) != "A" && UpperAscii(name) != "B")) continue;
    std::string drive;
    // Each A or B folder's drive is made current before the folder's emptiness is known, so a
    // failing change of directory ends the copy even for an empty folder.
    if (!ToDevicePath(name + ":", &drive) || ChangeCurrentDirectory(drive.c_str(), device) != TRAVOX_OK) {
      return KIV_CHANGE_VFS_FOLDER_ERROR;
    }
    if (CountEntries(e.path().string()) == 0) continue;
    // The folder's own name plus a colon is the device path the tree is written under, such as
    // "A:".
    int32_t rc = writer.writeTree(e.path().string(), name + ":");
    if (rc != KIV_SUCCESS) return rc;
  }
  return KIV_SUCCESS;
}

int32_t JobSteps::userFolders(uint32_t device) {
  // Library failures return the library's code as it is. A folder name that cannot become a device
  // path returns KIV_ERR_FILE_PATH.
  int rc = NandCstmMount(device);
  if (rc != TRAVOX_OK) return rc;
  for (const std::string& folder : UserFolders(*settings_)) {
    std::string deviceText;
    if (!ToDevicePath(folder, &deviceText)) return KIV_ERR_FILE_PATH;
    rc = CreateDirctoryResourceFile(deviceText.c_str(), device);
    if (rc != TRAVOX_OK) return rc;
  }
  // The result is the unmount's code.
  return NandCstmUnmount(device);
}

int32_t JobSteps::fwPartialRsv(uint32_t device, const RunInputs& in) {
  int32_t rc = rsvHeaderCheck(device);
  if (rc != KIV_SUCCESS) return rc;
  line(device, "Update partial RSV ...");
  begin(device, "Update partial RSV");
  DeviceWriter writer(*settings_, page_, rsvTree_, device, stopFlag(device), sentOf(device));
  // The selection is written with overwrite from an empty base path before the firmware is
  // programmed.
  rc = writer.writeSelection(in.selection, "", kOverwrite, nullptr);
  end(device, "Update partial RSV", rc == KIV_SUCCESS ? Outcome::success : Outcome::fail);
  if (rc != KIV_SUCCESS) return rc;
  line(device, "Update Fw...");
  rc = firmwareStep(device);
  if (rc != KIV_SUCCESS) return rc;
  step(device);
  if (settings_->fwReadVerify) {
    // With firmware read verify, the reserved area is unmounted and mounted again before the
    // firmware is read back.
    if ((rc = NandRsvUnMount(device)) != TRAVOX_OK) return rc;
    if ((rc = NandRsvMount(device)) != TRAVOX_OK) return rc;
    if (firmwareReadBackCheck(device) != KIV_SUCCESS) return KIV_READ_DIFFERENT_ERROR;
  }
  return KIV_SUCCESS;
}

}  // namespace kiv
