// Fetching files and folder trees from a device's reserved-area file system into
// a PC folder. Names that come from a device listing never reach outside the
// target folder: an entry whose name a PC folder cannot hold safely (or whose path
// is too long) is named in the log and nothing is written for it (nor for what a
// folder of that name holds); the rest is fetched, and the fetch ends with
// KIV_ERR_FILE_PATH. A fetched file is written beside its target and renamed over
// it only when complete.
//
// Thread rule: a DeviceFetcher belongs to one worker thread and one device.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/job/front_end.h"
#include "app/job/tree_fillers.h"

namespace kiv {

class DeviceFetcher {
 public:
  // workTree may be null (no PC file is shown, so nothing is asked).
  // bytes, when given, counts the bytes fetched.
  DeviceFetcher(const JobFrontEnd& frontEnd, WorkTreeFiller* workTree, uint32_t device,
                const std::atomic<bool>* stop = nullptr, std::atomic<uint64_t>* bytes = nullptr);

  // The device file (device text) into pcPath, replacing it: 0,
  // KIV_PC_CREATE_FILE_ERROR or KIV_WRITE_FILE_ERROR.
  int32_t fetchFile(const std::string& deviceText, const std::string& pcPath);
  // A device folder (PC text) into pcTarget, created when missing, asking before
  // files the working-folder tree shows (policy from their count, shared answer).
  int32_t fetchTree(const std::string& deviceFolder, const std::string& pcTarget, int* sharedAnswer);
  // The read-back fetch: pcTarget emptied (or created), every file fetched
  // without asking.
  int32_t readBack(const std::string& deviceFolder, const std::string& pcTarget);

 private:
  int32_t walk(const std::string& deviceFolder, const std::string& pcTarget, bool ask, int* sharedAnswer);

  JobFrontEnd frontEnd_;
  WorkTreeFiller* workTree_;
  const uint32_t device_;
  const std::atomic<bool>* stop_;
  std::atomic<uint64_t>* bytes_;
};

// Empties a PC folder and creates it again, or creates it with its parents:
// 0, KIV_PC_DEL_FOLDER_ERROR or KIV_PC_CREATE_FOLDER_ERROR; KIV_READ_VERIFY_PATH_ERROR
// for a link, which is left as it is.
int32_t FreshFolder(const std::string& path);

}  // namespace kiv
