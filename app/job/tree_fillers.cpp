#include "app/job/tree_fillers.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/job/device_listing.h"
#include "app/settings/result_codes.h"
#include "common/device_text.h"
#include "common/pc_path.h"
#include "travox.h"

namespace kiv {

namespace fs = std::filesystem;

std::string ResourceFolder(const std::string& workingFolder, const std::string& letter) {
  std::error_code ec;
  for (const std::string& n : {letter, std::string(1, static_cast<char>(std::tolower(letter[0])))}) {
    std::string p = JoinPath(workingFolder, n);
    if (fs::is_directory(p, ec)) return p;
  }
  return {};
}

uint32_t CountEntries(const std::string& folder) {
  std::error_code ec;
  uint32_t n = 0;
  if (folder.empty() || !fs::is_directory(folder, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

uint32_t CountResourceEntries(const std::string& workingFolder) {
  return CountEntries(ResourceFolder(workingFolder, "A")) + CountEntries(ResourceFolder(workingFolder, "B"));
}

std::string WorkingDevicePath(const std::string& workingFolder, const std::string& pcPath) {
  const std::string rel = PathBelow(pcPath, workingFolder);
  if (rel.empty()) return {};
  std::size_t slash = 0;
  while (slash < rel.size() && !IsPcSeparator(rel[slash])) ++slash;
  if (slash == rel.size()) slash = std::string::npos;
  std::string first = rel.substr(0, slash);
  if (first != "A" && first != "a" && first != "B" && first != "b") return {};
  std::string out(1, static_cast<char>(std::toupper(first[0])));
  out += ':';
  if (slash != std::string::npos && slash + 1 < rel.size()) out += "\\" + ToDeviceSeparators(rel.substr(slash + 1));
  while (out.size() > 2 && out.back() == '\\') out.pop_back();
  return out;
}

std::string WorkingPcPath(const std::string& workingFolder, const std::string& devicePath) {
  if (devicePath.size() < 2 || devicePath[1] != ':') return {};
  std::string letter(1, static_cast<char>(std::toupper(devicePath[0])));
  std::string folder = ResourceFolder(workingFolder, letter);
  if (folder.empty()) folder = JoinPath(workingFolder, letter);
  std::string rest = devicePath.substr(2);
  while (!rest.empty() && rest.front() == '\\') rest.erase(rest.begin());
  if (rest.empty()) return folder;
  return JoinPath(folder, ToPcSeparators(rest));
}

// ---- ListingRsvTree ----

namespace {

// "A:\" and "A:" name the drive "A:".
std::string Normalise(std::string path) {
  while (path.size() > 2 && path.back() == '\\') path.pop_back();
  if (path.size() == 3 && path[1] == ':' && path[2] == '\\') path.pop_back();
  if (path.size() >= 2 && path[1] == ':') path[0] = static_cast<char>(std::toupper(path[0]));
  return path;
}

bool Below(const std::string& path, const std::string& folder) {
  if (folder.empty()) return true;
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '\\';
}

}  // namespace

ListingRsvTree::ListingRsvTree(std::string workingFolder) : working_(std::move(workingFolder)) {
  byHandle_ = {"", "A:", "B:"};
  handles_ = {{"", kRsvRootItem}, {"A:", kRsvDriveAItem}, {"B:", kRsvDriveBItem}};
}

ListingRsvTree::ListingRsvTree(std::string workingFolder, ListingRsvTree& listing)
    : working_(std::move(workingFolder)) {
  std::lock_guard<std::mutex> lock(listing.mu_);
  nodes_ = listing.nodes_;
  handles_ = listing.handles_;
  byHandle_ = listing.byHandle_;
}

RsvItem ListingRsvTree::makeItem(const std::string& devicePath, RsvItemKind kind) const {
  RsvItem it;
  it.kind = kind;
  it.devicePath = devicePath;
  it.pcPath = devicePath.empty() ? working_ : WorkingPcPath(working_, devicePath);
  for (const Node& n : nodes_) {
    if (Below(n.devicePath, devicePath)) ++it.entriesBelow;
  }
  return it;
}

bool ListingRsvTree::item(uint32_t handle, RsvItem* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle >= byHandle_.size() || (handle > kRsvDriveBItem && byHandle_[handle].empty())) return false;
  const std::string& path = byHandle_[handle];
  if (handle == kRsvRootItem) {
    *out = makeItem("", RsvItemKind::root);
    return true;
  }
  if (handle <= kRsvDriveBItem) {
    *out = makeItem(path, RsvItemKind::drive);
    return true;
  }
  for (const Node& n : nodes_) {
    if (n.devicePath == path) {
      *out = makeItem(path, n.folder ? RsvItemKind::folder : RsvItemKind::file);
      return true;
    }
  }
  return false;
}

bool ListingRsvTree::shows(const std::string& devicePath) {
  std::string p = Normalise(devicePath);
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.devicePath == p; });
}

void ListingRsvTree::clearDrives() {
  std::lock_guard<std::mutex> lock(mu_);
  nodes_.clear();
  for (std::size_t h = kRsvDriveBItem + 1; h < byHandle_.size(); ++h) byHandle_[h].clear();
  handles_ = {{"", kRsvRootItem}, {"A:", kRsvDriveAItem}, {"B:", kRsvDriveBItem}};
}

int32_t ListingRsvTree::fillFolder(const std::string& pcFolder, const std::string& deviceFolder, uint32_t device,
                                   int depth) {
  std::string deviceText;
  if (!ToDevicePath(deviceFolder, &deviceText)) return KIV_ERR_FILE_PATH;
  if (ChangeCurrentDirectory(deviceText.c_str(), device) != TRAVOX_OK) return KIV_CHANGE_VFS_FOLDER_ERROR;
  std::vector<ListedEntry> entries;
  int32_t rc = ReadDeviceListing(deviceText, device, KIV_GET_FILE_INFO_PACK_ERROR, &entries);
  if (rc != KIV_SUCCESS) return rc;
  for (const ListedEntry& e : entries) {
    std::string name = FromDeviceText(e.name);
    if (!SafeListedName(name)) continue;
    std::string path = (DevicePath(pcFolder) / name).text();
    {
      std::lock_guard<std::mutex> lock(mu_);
      nodes_.push_back({path, e.folder, e.size});
    }
    if (e.folder && depth + 1 < kMaxDepth) {
      // A sub-folder whose listing size cannot be asked ends the fill; what goes
      // wrong further inside it leaves that folder short and the fill goes on.
      std::string folderText;
      uint16_t packs = 0;
      if (!ToDevicePath(path, &folderText) || GetFileInfoBulkPackCount(folderText.c_str(), &packs, device) != TRAVOX_OK) {
        return KIV_GET_FILE_INFO_PACK_ERROR;
      }
      if (packs != 0) (void)fillFolder(path, path, device, depth + 1);
    }
  }
  return KIV_SUCCESS;
}

int32_t ListingRsvTree::fill(const std::string& deviceFolder, uint32_t device) {
  std::string folder = Normalise(deviceFolder);
  return fillFolder(folder, folder.size() == 2 ? folder + "\\" : folder, device, 0);
}

void ListingRsvTree::remove(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle <= kRsvDriveBItem || handle >= byHandle_.size()) return;
  std::string path = byHandle_[handle];
  nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                              [&](const Node& n) { return n.devicePath == path || Below(n.devicePath, path); }),
               nodes_.end());
  handles_.erase(path);
  byHandle_[handle].clear();
}

bool ListingRsvTree::find(const std::string& devicePath, uint32_t* handle) {
  std::string p = Normalise(devicePath);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handles_.find(p);
  if (it != handles_.end()) {
    *handle = it->second;
    return true;
  }
  if (std::none_of(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.devicePath == p; })) return false;
  *handle = static_cast<uint32_t>(byHandle_.size());
  byHandle_.push_back(p);
  handles_[p] = *handle;
  return true;
}

std::vector<ListingRsvTree::Node> ListingRsvTree::nodes() {
  std::lock_guard<std::mutex> lock(mu_);
  return nodes_;
}

// ---- FileSystemWorkTree ----

FileSystemWorkTree::FileSystemWorkTree(std::string workingFolder, std::string firmwareName)
    : working_(std::move(workingFolder)), firmware_(std::move(firmwareName)) {}

bool FileSystemWorkTree::item(uint32_t handle, WorkItem* out) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (handle >= paths_.size()) return false;
    path = paths_[handle];
  }
  std::error_code ec;
  out->pcPath = path;
  out->devicePath = WorkingDevicePath(working_, path);
  out->name = fs::path(path).filename().string();
  out->folder = fs::is_directory(path, ec);
  return true;
}

bool FileSystemWorkTree::shows(const std::string& pcPath) {
  std::error_code ec;
  return fs::exists(pcPath, ec);
}

std::string FileSystemWorkTree::firmwareName() { return firmware_; }

bool FileSystemWorkTree::find(const std::string& pcPath, uint32_t* handle) {
  if (!shows(pcPath)) return false;
  *handle = add(pcPath);
  return true;
}

uint32_t FileSystemWorkTree::add(const std::string& pcPath) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(paths_.begin(), paths_.end(), pcPath);
  if (it != paths_.end()) return static_cast<uint32_t>(it - paths_.begin());
  paths_.push_back(pcPath);
  return static_cast<uint32_t>(paths_.size() - 1);
}

}  // namespace kiv
