#include "app/job/device_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <vector>

#include "app/devices/report_channel.h"
#include "app/job/device_listing.h"
#include "app/job/steps_util.h"
#include "app/settings/result_codes.h"
#include "common/pc_file.h"
#include "common/pc_path.h"
#include "travox.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Closes a PC file descriptor on every path.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to n bytes; fewer only at the end of the file. -1 on failure.
ssize_t ReadFull(int fd, uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

std::string CoverQuestion(const std::string& name) { return "The file " + name + " is existed,\n Sure to cover it?"; }

DeviceWriter::DeviceWriter(const SettingsRecord& settings, const JobFrontEnd& frontEnd, RsvTreeFiller* rsvTree,
                           uint32_t device, const std::atomic<bool>* stop, std::atomic<uint64_t>* bytes)
    : settings_(settings), frontEnd_(frontEnd), rsvTree_(rsvTree), device_(device), stop_(stop), bytes_(bytes) {}

void DeviceWriter::line(const std::string& text) const { ReportProgressLine(device_, text.c_str()); }

int32_t DeviceWriter::writeFile(const std::string& name, const std::string& pcPath, const std::string& deviceFolder,
                                int policy, int* sharedAnswer) {
  const std::string target = (DevicePath(deviceFolder) / name).text();
  // 1. The question, only for a file the operator sees on the device.
  if (policy != kOverwrite && rsvTree_ && rsvTree_->shows(target)) {
    if (policy == kAskYesNo) {
      if (!frontEnd_.askYesNo(CoverQuestion(name))) return KIV_SUCCESS;
    } else if (policy == kAskReplace) {
      int answer = sharedAnswer ? *sharedAnswer : kNoAnswer;
      if (answer == REPLACE_NO_TO_ALL) return KIV_SUCCESS;
      if (answer != REPLACE_YES_TO_ALL) {
        answer = frontEnd_.askReplace(name);
        if (sharedAnswer) *sharedAnswer = answer;
        if (answer == REPLACE_NO || answer == REPLACE_NO_TO_ALL) return KIV_SUCCESS;
      }
    }
  }
  std::string targetText, folderText;
  if (!ToDevicePath(target, &targetText) || !ToDevicePath(deviceFolder, &folderText) || targetText.empty()) {
    return KIV_ERR_FILE_PATH;
  }
  // The PC file first: a file that cannot be read leaves the device as it was.
  if (settings_.dnBlkSize == 0) return KIV_MALLOC_SIZE_ERROR;
  FileCloser file;
  PcFileStatus status = PcFileStatus::ok;
  uint64_t fileSize = 0;
  file.fd = OpenRegularFile(pcPath, &status, &fileSize);  // never blocks on a FIFO
  if (file.fd < 0) return KIV_OPEN_FILE_ERROR;

  uint32_t freeBytes = 0;
  if (GetFreeVfsSpace(&freeBytes, device_) != TRAVOX_OK) return KIV_GET_FREE_VFS_SIZE_ERROR;
  int32_t exists = 0;
  if (FileExist(targetText.c_str(), &exists, device_) != TRAVOX_OK) return KIV_ERR_GET_FILE_EXIST;
  uint64_t available = freeBytes;
  if (exists) {
    uint32_t oldSize = 0;
    std::string nameText;
    if (!ToDevicePath(name, &nameText)) return KIV_ERR_FILE_PATH;
    if (DeviceFileSize(folderText, nameText, device_, &oldSize) != KIV_SUCCESS) return KIV_GET_VFS_FILE_SIZE_ERROR;
    available += oldSize;
  }
  if (available < fileSize) return KIV_VFS_NOT_ENOUGH_FREE_SPACE_ERROR;
  std::vector<uint8_t> chunk;
  try {
    chunk.resize(settings_.dnBlkSize);
  } catch (const std::bad_alloc&) {
    return KIV_MALLOC_SIZE_ERROR;
  }
  if (exists && DeleteResourceDirectory(targetText.c_str(), device_) != TRAVOX_OK) return KIV_VFS_DEL_FILE_ERROR;

  if (CreateFileResourceFile(targetText.c_str(), device_) != TRAVOX_OK) return KIV_VFS_CREATE_FILE_ERROR;
  uint64_t left = fileSize;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, chunk.size()));
    if (ReadFull(file.fd, chunk.data(), n) != static_cast<ssize_t>(n)) return KIV_VFS_WRITE_FILE_ERROR;
    if (WriteFileBuffer2Dram(chunk.data(), static_cast<uint32_t>(n), device_) != TRAVOX_OK) {
      return KIV_VFS_WRITE_FILE_ERROR;
    }
    left -= n;
    if (bytes_) bytes_->fetch_add(n, std::memory_order_relaxed);
  }
  if (CloseResourceFile(device_) != TRAVOX_OK) return KIV_VFS_CLSOE_FILE_ERROR;
  return KIV_SUCCESS;
}

int32_t DeviceWriter::writeTree(const std::string& pcFolder, const std::string& deviceFolder, int policy,
                                int* sharedAnswer) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(pcFolder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return KIV_OPEN_FILE_ERROR;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const fs::directory_entry& e : entries) {
    if (stopped()) return KIV_ERR_FAILED;
    const std::string name = e.path().filename().string();
    if (const std::string why = steps::LeftOut(e); !why.empty()) {
      line(e.path().string() + " " + why + "; it is left out");
      continue;
    }
    if (e.is_directory(ec)) {
      const std::string path = (DevicePath(deviceFolder) / name).text();
      std::string text;
      const bool fits = ToDevicePath(path, &text);
      const bool made = fits && CreateDirctoryResourceFile(text.c_str(), device_) == TRAVOX_OK;
      ReportProgressStep(device_);
      if (!fits) return KIV_ERR_FILE_PATH;
      if (!made) {
        line("Create " + path + " -- FAIL --");
        return KIV_VFS_CREATE_FOLDER_ERROR;
      }
      int32_t rc = writeTree(e.path().string(), path, policy, sharedAnswer);
      if (rc != KIV_SUCCESS) return rc;
    } else {
      int32_t rc = writeFile(name, e.path().string(), deviceFolder, policy, sharedAnswer);
      ReportProgressStep(device_);
      if (rc != KIV_SUCCESS) {
        line("Burn " + name + " -- FAIL --");
        return rc;
      }
    }
  }
  return KIV_SUCCESS;
}

int32_t DeviceWriter::writeSelection(const SelectionList& list, const std::string& filter, int policy,
                                     int* sharedAnswer) {
  for (const SelectionEntry& e : list) {
    if (stopped()) return KIV_ERR_FAILED;
    if (!PcPathWithin(e.pcPath, filter)) continue;
    if (e.devicePath.empty()) continue;
    const std::string folder = DevicePath(e.devicePath).parent().text();
    std::string folderText;
    if (folder.empty() || !ToDevicePath(folder, &folderText)) return KIV_ERR_FILE_PATH;
    if (KivDirEx(folderText.c_str(), device_) != TRAVOX_OK) return KIV_HIERACY_FOLDER_ERROR;
    int32_t rc = writeFile(e.name, e.pcPath, folder, policy, sharedAnswer);
    if (rc != KIV_SUCCESS) return rc;
    ReportProgressStep(device_);
  }
  return KIV_SUCCESS;
}

}  // namespace kiv
