#include "app/job/device_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "app/devices/report_channel.h"
#include "app/job/device_listing.h"
#include "app/job/device_writer.h"
#include "app/settings/result_codes.h"
#include "common/device_text.h"
#include "common/pc_file.h"
#include "travox.h"

namespace kiv {

namespace fs = std::filesystem;

int32_t FreshFolder(const std::string& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) return KIV_READ_VERIFY_PATH_ERROR;  // never emptied through a link
  if (fs::exists(path, ec)) {
    fs::remove_all(path, ec);
    if (ec) return KIV_PC_DEL_FOLDER_ERROR;
  }
  fs::create_directories(path, ec);
  return ec || !fs::is_directory(path, ec) ? KIV_PC_CREATE_FOLDER_ERROR : KIV_SUCCESS;
}

DeviceFetcher::DeviceFetcher(const JobFrontEnd& frontEnd, WorkTreeFiller* workTree, uint32_t device,
                             const std::atomic<bool>* stop, std::atomic<uint64_t>* bytes)
    : frontEnd_(frontEnd), workTree_(workTree), device_(device), stop_(stop), bytes_(bytes) {}

int32_t DeviceFetcher::fetchFile(const std::string& deviceText, const std::string& pcPath) {
  // Filled beside its final name and renamed over it only when the whole file came:
  // a failure or an interruption leaves the old file as it was and nothing beside it.
  ReplacementFile file(pcPath);
  if (file.fd() < 0) return KIV_PC_CREATE_FILE_ERROR;
  std::vector<uint8_t> path(deviceText.begin(), deviceText.end());
  path.push_back(0);
  int32_t percent = 0;
  int rc = GetBulkDataFromFW(path.data(), static_cast<uint32_t>(path.size()), file.fd(), &percent, device_);
  const off_t size = ::lseek(file.fd(), 0, SEEK_END);
  if (bytes_ && size > 0) bytes_->fetch_add(static_cast<uint64_t>(size), std::memory_order_relaxed);
  if (rc != TRAVOX_OK) return KIV_WRITE_FILE_ERROR;
  return file.commit() ? KIV_SUCCESS : KIV_PC_CREATE_FILE_ERROR;
}

namespace {

struct WorkEntry {
  std::string deviceText;  // UTF-8
  std::string pcPath;
  bool folder = false;
  bool expanded = false;
};

// Device text as a log line shows it: PC text, control characters as \xNN.
std::string Printable(const std::string& deviceText) {
  std::string out;
  for (const char c : FromDeviceText(deviceText)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace

int32_t DeviceFetcher::walk(const std::string& deviceFolder, const std::string& pcTarget, bool ask,
                            int* sharedAnswer) {
  std::string rootText;
  if (!ToDevicePath(deviceFolder, &rootText) || rootText.empty()) return KIV_ERR_FILE_PATH;
  std::vector<WorkEntry> list{{rootText, pcTarget, true, false}};
  bool refused = false;  // an entry was named and left out: the rest is fetched, the fetch fails
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].folder) continue;
    std::string folder = list[i].deviceText;
    if (folder.back() == ':') folder += '\\';
    std::vector<ListedEntry> entries;
    int32_t rc = ReadDeviceListing(folder, device_, KIV_GET_FILE_INFO_PACK_ERROR, &entries);
    if (rc != KIV_SUCCESS) return rc;
    const std::string pcFolder = list[i].pcPath;
    for (const ListedEntry& e : entries) {
      const std::string name = FromDeviceText(e.name);
      std::string child = (DevicePath(folder) / e.name).text();
      const char* why = !SafeListedName(name)                ? "a PC folder cannot hold this name safely"
                        : child.size() + 1 > kDeviceTextMax ? "the path is longer than 260 bytes"
                                                             : nullptr;
      if (why) {
        ReportProgressLine(device_, Printable(child) + ": " + why + "; it is not fetched");
        refused = true;
        continue;
      }
      list.push_back({std::move(child), JoinPath(pcFolder, name), e.folder, false});
    }
  }
  int policy = kOverwrite;
  if (ask && workTree_) {
    int shown = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (!list[i].folder && workTree_->shows(list[i].pcPath)) ++shown;
    }
    policy = std::min(shown, 2);
  }
  std::error_code ec;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (stop_ && stop_->load()) return KIV_ERR_FAILED;
    const WorkEntry& e = list[i];
    const std::string parent = fs::path(e.pcPath).parent_path().string();
    if (!e.folder) {
      bool skip = false;
      if (policy == kAskReplace && sharedAnswer && *sharedAnswer == REPLACE_NO_TO_ALL) skip = true;
      if (!skip && policy != kOverwrite && workTree_->shows(e.pcPath)) {
        const std::string name = fs::path(e.pcPath).filename().string();
        if (policy == kAskReplace) {
          if (!sharedAnswer || *sharedAnswer != REPLACE_YES_TO_ALL) {
            int answer = frontEnd_.askReplace(name);
            if (sharedAnswer) *sharedAnswer = answer;
            skip = answer == REPLACE_NO || answer == REPLACE_NO_TO_ALL;
          }
        } else {
          skip = !frontEnd_.askYesNo(CoverQuestion(name));
        }
      }
      if (!skip) {
        if (!fs::is_directory(parent, ec)) {
          fs::create_directories(parent, ec);
          if (ec) return KIV_PC_CREATE_FOLDER_ERROR;
        }
        int32_t rc = fetchFile(e.deviceText, e.pcPath);
        if (rc != KIV_SUCCESS) return rc;
      }
    } else if (!fs::is_directory(e.pcPath, ec)) {
      fs::create_directories(e.pcPath, ec);
      if (ec) return KIV_PC_CREATE_FOLDER_ERROR;
    }
    ReportProgressStep(device_);
  }
  return refused ? KIV_ERR_FILE_PATH : KIV_SUCCESS;
}

int32_t DeviceFetcher::fetchTree(const std::string& deviceFolder, const std::string& pcTarget, int* sharedAnswer) {
  std::error_code ec;
  if (!fs::is_directory(pcTarget, ec)) {
    fs::create_directories(pcTarget, ec);
    if (ec) return KIV_PC_CREATE_FOLDER_ERROR;
  }
  return walk(deviceFolder, pcTarget, true, sharedAnswer);
}

int32_t DeviceFetcher::readBack(const std::string& deviceFolder, const std::string& pcTarget) {
  int32_t rc = FreshFolder(pcTarget);
  if (rc != KIV_SUCCESS) return rc;
  return walk(deviceFolder, pcTarget, false, nullptr);
}

}  // namespace kiv
