// The check before a unit is touched that what a run writes onto it keeps its
// names on the unit's FAT drives (the image builder's rule, app/image/fat_names.h),
// and the read-back folders, which are never links.
#include <filesystem>

#include "app/image/fat_names.h"
#include "app/job/device_fetch.h"
#include "app/job/device_listing.h"
#include "app/job/job_steps.h"
#include "app/job/steps_util.h"
#include "app/settings/result_codes.h"
#include "common/pc_path.h"

namespace kiv {

namespace fs = std::filesystem;
using namespace steps;

std::vector<JobSteps::CopySource> JobSteps::copySources(uint32_t mode, const RunInputs& in) const {
  std::vector<CopySource> out;
  if (!settings_) return out;
  if (mode == kModeProgramAll || mode == kModeRsvOnly || mode == kModeRealloc) {
    // The folders folderCopy() writes: every sub-folder named A or B, either case.
    for (const fs::directory_entry& e : SortedEntries(settings_->workingPath)) {
      std::error_code ec;
      const std::string name = UpperAscii(e.path().filename().string());
      if ((name == "A" || name == "B") && e.is_directory(ec)) out.push_back({e.path().string(), name + ":"});
    }
  } else if (mode == kModeFwPartialRsv) {
    for (const SelectionEntry& e : in.selection) {
      if (!e.devicePath.empty()) out.push_back({e.pcPath, e.devicePath});
    }
  }
  return out;
}

int32_t JobSteps::copyCheck(uint32_t device, const RunInputs& in) {
  const bool readBack = in.mode.readVerify != 0 || (settings_ && settings_->fwReadVerify);
  return copyCheck(device, copySources(in.mode.mode, in), readBack);
}

int32_t JobSteps::copyCheck(uint32_t device, const std::vector<CopySource>& sources, bool readBack) {
  int32_t rc = KIV_SUCCESS;
  for (const CopySource& source : sources) {
    std::vector<image::FatNameProblem> problems = image::CheckFatPath(source.pcPath, source.devicePath);
    std::error_code ec;
    if (problems.empty() && fs::is_directory(source.pcPath, ec)) {
      // A whole drive fills its root folder, whose size is fixed.
      const bool drive = source.devicePath.size() == 2;
      problems = image::CheckFatFolder(source.pcPath, source.devicePath + "\\", drive ? image::kRootEntries : 0);
    }
    for (const image::FatNameProblem& p : problems) {
      line(device, p.text);
      if (p.kind != image::FatNameProblem::rootFull) {
        rc = KIV_ERR_FILE_PATH;
      } else if (rc == KIV_SUCCESS) {
        rc = KIV_RES_SIZE_BIGGER_ERROR;
      }
    }
  }
  if (rc != KIV_SUCCESS) return rc;
  if (readBack && settings_ && refusedLink(device, PcJoin(settings_->workingPath, tempFolderName(device)))) {
    return KIV_READ_VERIFY_PATH_ERROR;
  }
  return KIV_SUCCESS;
}

bool JobSteps::refusedLink(uint32_t device, const std::string& path) const {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return false;
  line(device, path + " is a link: read-back copies are never written through a link; remove it");
  return true;
}

int32_t JobSteps::readBackFolder(uint32_t device, const std::string& path, bool fresh) {
  if (refusedLink(device, path)) return KIV_READ_VERIFY_PATH_ERROR;
  if (fresh) return FreshFolder(path);
  std::error_code ec;
  fs::create_directories(path, ec);
  return fs::is_directory(path, ec) ? KIV_SUCCESS : KIV_PC_CREATE_FOLDER_ERROR;
}

}  // namespace kiv
