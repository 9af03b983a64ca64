#include "app/image/folder_walker.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/pc_path.h"
#include "common/platform/host.h"

namespace kiv::image {

EntryRule ClassifyEntry(const std::string& path) {
  EntryRule r;
  struct stat st {};
  const platform::EntryKind kind = platform::StatEntry(path, &st);
  if (kind == platform::EntryKind::gone) return r;  // gone meanwhile
  if (kind == platform::EntryKind::link) {
    // Follow a link only to a regular file: a linked folder could loop.
    r.what = EntryRule::leftOut;
    if (::stat(path.c_str(), &st) != 0) {
      r.why = "is a link that leads nowhere";
      return r;
    }
    if (!S_ISREG(st.st_mode)) {
      r.why = S_ISDIR(st.st_mode) ? "is a link to a folder" : "is a link to something not a regular file";
      return r;
    }
  }
  if (S_ISDIR(st.st_mode)) {
    r.what = EntryRule::folder;
  } else if (S_ISREG(st.st_mode)) {
    r.what = EntryRule::file;
    r.size = static_cast<uint64_t>(st.st_size);
  } else {
    r.what = EntryRule::leftOut;
    r.why = "is not a regular file";
  }
  return r;
}

bool ListFolder(const std::string& folder, std::vector<FolderWalker::Entry>& out,
                std::vector<FolderWalker::LeftOut>* leftOut) {
  out.clear();
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  std::vector<FolderWalker::LeftOut> left;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = JoinPath(folder, name);
    const EntryRule r = ClassifyEntry(path);
    switch (r.what) {
      case EntryRule::folder: out.push_back({path, FolderWalker::Kind::directory, 0}); break;
      case EntryRule::file: out.push_back({path, FolderWalker::Kind::file, r.size}); break;
      case EntryRule::leftOut: left.push_back({path, r.why}); break;
      case EntryRule::gone: break;
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  if (leftOut) leftOut->insert(leftOut->end(), left.begin(), left.end());
  return true;
}

std::string FindSubfolder(const std::string& parent, const std::string& name) {
  std::vector<FolderWalker::Entry> entries;
  if (!ListFolder(parent, entries)) return {};
  for (const auto& e : entries) {
    const std::string base = BaseName(e.path);
    if (e.kind == FolderWalker::Kind::directory && ::strcasecmp(base.c_str(), name.c_str()) == 0) {
      return e.path;
    }
  }
  return {};
}

bool FolderWalker::push(const std::string& folder) {
  Level level{folder, {}, 0};
  if (!ListFolder(folder, level.entries, &leftOut_)) {
    failedFolder_ = folder;
    return false;
  }
  stack_.push_back(std::move(level));
  return true;
}

bool FolderWalker::start(const std::string& folder) {
  stack_.clear();
  failed_ = false;
  failedFolder_.clear();
  leftOut_.clear();
  if (folder.size() >= kMaxFolderPath) return false;
  return push(folder);
}

bool FolderWalker::next(Entry& entry) {
  while (!stack_.empty()) {
    Level& level = stack_.back();
    if (level.next >= level.entries.size()) {
      stack_.pop_back();  // resume in the parent after the folder just finished
      continue;
    }
    entry = level.entries[level.next++];
    if (entry.kind == Kind::directory && !push(entry.path)) {
      failed_ = true;  // a folder that cannot be listed ends the walk
      stack_.clear();
      return false;
    }
    return true;
  }
  return false;
}

std::string FolderWalker::top() const { return stack_.empty() ? kBottom : stack_.back().path; }

}  // namespace kiv::image
