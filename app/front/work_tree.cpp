/*
 * Keeps a tree of nodes mirroring the working folder on the PC: a root, the first-level folders A
 * and B (matched in either case, labelled in upper case), and a firmware entry. Folders are read
 * one level at a time; a folder with unread entries holds a placeholder child that expand
 * replaces, while selectAll and refresh read whole subtrees. Nodes keep on-disk names for PC paths
 * and labels for device paths. Marks on files are kept in step with the shared selection list, and
 * every insert and removal is bracketed by observer calls. drop copies PC paths in, asking through
 * callbacks.
 */
#include "app/front/work_tree.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "app/devices/questions.h"
#include "common/pc_path.h"

namespace kiv::front {
namespace fs = std::filesystem;

namespace {

bool SameName(const std::string& x, const std::string& y) { return UpperAscii(x) == UpperAscii(y); }

// Entries of a PC folder by name, "." and ".." never included.
struct Entry {
  std::string name;
  bool folder;
};
// A folder that cannot be read yields an empty list. An error part way stops the listing with what
// was read so far. Sorting is by byte value, so "B" comes before "a".
std::vector<Entry> List(const std::string& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code te;
    out.push_back({it->path().filename().string(), it->is_directory(te)});
  }
  std::sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  return out;
}

bool HasEntries(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

// Whether path is folder or lies below it.
bool Inside(const std::string& path, const std::string& folder) {
  // Compares path components after lexical normalizing, so "/w/BB" is not inside "/w/B". The
  // comparison is case-sensitive and never touches the disk.
  const fs::path p = fs::path(path).lexically_normal(), f = fs::path(folder).lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace

int WorkTree::Node::row() const {
  if (!parent) return 0;
  for (std::size_t i = 0; i < parent->children.size(); ++i) {
    if (parent->children[i].get() == this) return static_cast<int>(i);
  }
  return -1;
}

WorkTree::WorkTree(SettingsRecord& settings, SelectionList& selection) : settings_(settings), selection_(selection) {
  root_ = std::make_unique<Node>();
  root_->label = root_->name = kRootLabel;
  root_->folder = true;
}

WorkTree::~WorkTree() = default;

std::string WorkTree::pcPath(const Node* node) const {
  std::vector<const Node*> chain;
  // The root is left out of the chain, so the root's path is the working folder itself and each
  // node below it adds its on-disk name.
  for (const Node* n = node; n && n->parent; n = n->parent) chain.push_back(n);
  std::string path = settings_.workingPath;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path = JoinPath(path, (*it)->name);
  return path;
}

std::string WorkTree::devicePath(const Node* node) const {
  std::vector<const Node*> chain;
  for (const Node* n = node; n && n->parent; n = n->parent) chain.push_back(n);
  if (chain.empty()) return {};
  // chain.back() is the first-level node, and its label's first character gives the drive. The
  // nodes below are joined by label, so song.mp3 under a/MUSIC gives "A:\MUSIC\song.mp3". The root
  // gives an empty string.
  DevicePath path = DevicePath::Drive(chain.back()->label[0]);
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) path = path / (*it)->label;
  return path.text();
}

WorkTree::Node* WorkTree::find(const std::string& path) {
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(settings_.workingPath).lexically_normal());
  // A path outside the working folder starts with ".." after relativizing, and an unrelated path
  // gives an empty result. The working folder itself gives ".", which finds the root.
  if (rel.empty() || *rel.begin() == "..") return nullptr;
  Node* node = root_.get();
  for (const fs::path& part : rel) {
    if (part == ".") continue;
    node = childNamed(node, part.string());
    if (!node) return nullptr;
  }
  return node;
}

std::string WorkTree::firmwareName() const { return firmware_ ? firmware_->label : kDefaultFirmwareName; }

bool WorkTree::workingFolderValid() const {
  std::error_code ec;
  return !settings_.workingPath.empty() && fs::is_directory(settings_.workingPath, ec);
}

WorkTree::Node* WorkTree::addChild(Node* parent, std::unique_ptr<Node> child) {
  const int row = static_cast<int>(parent->children.size());
  child->parent = parent;
  if (observer_) observer_->beginInsert(parent, row, row);
  parent->children.push_back(std::move(child));
  if (observer_) observer_->endInsert();
  return parent->children.back().get();
}

void WorkTree::removeChild(Node* parent, int row) {
  Node* node = parent->children[static_cast<std::size_t>(row)].get();
  // The cached pointers are cleared before the node is destroyed, so they never dangle.
  if (node == a_) a_ = nullptr;
  if (node == b_) b_ = nullptr;
  if (node == firmware_) firmware_ = nullptr;
  if (observer_) observer_->beginRemove(parent, row, row);
  parent->children.erase(parent->children.begin() + row);
  if (observer_) observer_->endRemove();
}

void WorkTree::removeChildren(Node* parent) {
  // With no children the removal range would be 0 to -1, so the observer is not called at all.
  if (parent->children.empty()) return;
  for (auto& c : parent->children) {
    if (c.get() == a_) a_ = nullptr;
    if (c.get() == b_) b_ = nullptr;
    if (c.get() == firmware_) firmware_ = nullptr;
  }
  if (observer_) observer_->beginRemove(parent, 0, static_cast<int>(parent->children.size()) - 1);
  parent->children.clear();
  if (observer_) observer_->endRemove();
}

void WorkTree::addFirstLevel() {
  for (const Entry& e : List(settings_.workingPath)) {
    // Hidden entries, files and any name other than A or B are skipped. If both "A" and "a" exist,
    // the first in sorted order takes the slot.
    if (!e.folder || e.name.empty() || e.name[0] == '.') continue;
    const std::string label = UpperAscii(e.name);
    if (label != "A" && label != "B") continue;
    Node*& slot = label == "A" ? a_ : b_;
    if (slot) continue;
    auto node = std::make_unique<Node>();
    node->label = label;
    node->name = e.name;
    node->folder = true;
    if (label == "A") {
      // A comes first, before B and the firmware entry.
      node->parent = root_.get();
      if (observer_) observer_->beginInsert(root_.get(), 0, 0);
      root_->children.insert(root_->children.begin(), std::move(node));
      if (observer_) observer_->endInsert();
      a_ = root_->children.front().get();
    } else {
      // "B" sorts before "a", so B can be placed at row 0 first and A inserted above it later. The
      // row is 1 only when A already exists.
      const int row = a_ ? 1 : 0;
      node->parent = root_.get();
      if (observer_) observer_->beginInsert(root_.get(), row, row);
      root_->children.insert(root_->children.begin() + row, std::move(node));
      if (observer_) observer_->endInsert();
      b_ = root_->children[static_cast<std::size_t>(row)].get();
    }
  }
  // The firmware entry: the firmware file of the settings, inside the working folder.
  if (!firmware_ && !settings_.fwPath.empty() && Exists(settings_.fwPath) &&
      Inside(settings_.fwPath, settings_.workingPath) && !SameName(settings_.fwPath, settings_.workingPath)) {
    // The file must exist, lie in the working folder and not be that folder itself. Its label is
    // the path relative to the working folder, so a file in a sub-folder keeps that sub-path.
    const std::string rel = fs::path(settings_.fwPath).lexically_normal()
                                .lexically_relative(fs::path(settings_.workingPath).lexically_normal()).string();
    auto node = std::make_unique<Node>();
    node->label = node->name = rel;
    node->firmware = true;
    firmware_ = addChild(root_.get(), std::move(node));
  }
}

void WorkTree::fill() {
  // Only A and B are read, and only one level deep.
  if (!workingFolderValid()) return;
  addFirstLevel();
  if (a_) fillOneLevel(a_);
  if (b_) fillOneLevel(b_);
}

void WorkTree::rebuild() {
  // Marks are cleared first, so every selected file leaves the selection list before its node is
  // destroyed.
  unmarkBelow(root_.get());
  removeChildren(root_.get());
  a_ = b_ = firmware_ = nullptr;
  fill();
}

void WorkTree::fillOneLevel(Node* folder) {
  const std::string path = pcPath(folder);
  for (const Entry& e : List(path)) {
    bool shown = false;
    // Names already shown are skipped, matched exactly and ignoring placeholders, so a repeated
    // call adds only new entries.
    for (auto& c : folder->children) shown = shown || (!c->placeholder && c->name == e.name);
    if (shown) continue;
    auto node = std::make_unique<Node>();
    node->label = node->name = e.name;
    node->folder = e.folder;
    Node* added = addChild(folder, std::move(node));
    // An empty folder gets no children; a non-empty one holds just the placeholder until it is
    // read.
    if (e.folder && HasEntries(JoinPath(path, e.name))) {
      auto ph = std::make_unique<Node>();
      ph->placeholder = true;
      ph->folder = false;
      addChild(added, std::move(ph));
    }
  }
}

void WorkTree::expand(Node* folder) {
  if (!folder || !folder->folder || folder->isRoot()) return;
  const auto& c = folder->children;
  // A folder counts as unread when it has no children or when its first or second child is a
  // placeholder. Re-reading drops its marks and selection entries first.
  const bool unfilled = c.empty() || c[0]->placeholder || (c.size() > 1 && c[1]->placeholder);
  if (!unfilled) return;
  unmarkBelow(folder);
  removeChildren(folder);
  fillOneLevel(folder);
}

void WorkTree::completeNode(Node* folder) {
  // Placeholders are removed back to front, so the indices still to visit stay valid.
  for (int i = static_cast<int>(folder->children.size()) - 1; i >= 0; --i) {
    if (folder->children[static_cast<std::size_t>(i)]->placeholder) removeChild(folder, i);
  }
  const std::string path = pcPath(folder);
  // New entries are appended rather than sorted in, so a file created on disk after the first read
  // ends up last.
  for (const Entry& e : List(path)) {
    bool shown = false;
    for (auto& c : folder->children) shown = shown || c->name == e.name;
    if (shown) continue;
    auto node = std::make_unique<Node>();
    node->label = node->name = e.name;
    node->folder = e.folder;
    addChild(folder, std::move(node));
  }
  for (auto& c : folder->children) {
    if (c->folder) completeNode(c.get());
  }
}

void WorkTree::fillAll(Node* folder) {
  if (folder && folder->folder) completeNode(folder);
}

void WorkTree::refreshNode(Node* folder) {
  // Iterates backwards because removing a child shifts only the later rows.
  for (int i = static_cast<int>(folder->children.size()) - 1; i >= 0; --i) {
    Node* c = folder->children[static_cast<std::size_t>(i)].get();
    if (c->placeholder) continue;
    if (Exists(pcPath(c))) {
      if (c->folder) refreshNode(c);
      continue;
    }
    // A vanished node's own mark and those below it are cleared first, so the selection list keeps
    // no path that is gone.
    if (c->folder) unmarkBelow(c);
    if (c->marked) unselect(c);
    removeChild(folder, i);
  }
}

void WorkTree::refresh() {
  // Pruning runs even when the working folder is gone: every node then fails the existence check
  // and is removed. Afterwards A and B are read in full.
  refreshNode(root_.get());
  if (!workingFolderValid()) return;
  addFirstLevel();
  if (a_) completeNode(a_);
  if (b_) completeNode(b_);
}

void WorkTree::setMarked(Node* node, bool marked) {
  if (node->marked == marked) return;
  node->marked = marked;
  if (observer_) observer_->changed(node);
}

void WorkTree::select(Node* file) {
  // Folders, the firmware entry and already marked files are ignored, so a file enters the list at
  // most once; new entries go to the front.
  if (!file || file->folder || file->firmware || file->marked) return;
  setMarked(file, true);
  selection_.push_front(SelectionEntry{pcPath(file), devicePath(file), file->label});
}

void WorkTree::unselect(Node* file) {
  if (!file || file->folder) return;
  setMarked(file, false);
  const std::string path = pcPath(file);
  // Every entry with this PC path is removed, whether or not the node was marked.
  selection_.remove_if([&](const SelectionEntry& e) { return e.pcPath == path; });
}

void WorkTree::markAllFiles(Node* node) {
  for (auto& c : node->children) {
    if (c->placeholder) continue;
    if (c->folder) {
      markAllFiles(c.get());
    } else {
      select(c.get());
    }
  }
}

void WorkTree::selectAll(Node* folder) {
  // Reading the whole subtree first lets files in never-expanded folders be marked too.
  if (!folder || !folder->folder) return;
  fillAll(folder);
  markAllFiles(folder);
}

void WorkTree::unmarkBelow(Node* node) {
  for (auto& c : node->children) {
    if (c->folder) {
      setMarked(c.get(), false);
      unmarkBelow(c.get());
    } else if (c->marked) {
      unselect(c.get());
    }
  }
}

void WorkTree::unselectAll(Node* folder) {
  if (!folder) return;
  setMarked(folder, false);
  unmarkBelow(folder);
}

bool WorkTree::remove(Node* node, std::string* failure) {
  if (!node || node->isRoot()) return false;
  const std::string path = pcPath(node);
  std::error_code ec;
  if (node->folder) {
    // Marks below a folder are cleared before the delete, and they stay cleared even if the delete
    // fails.
    unmarkBelow(node);
    fs::remove_all(path, ec);
    if (ec) {
      if (failure) *failure = "Cann't delete directory: " + node->label + "!";
      return false;
    }
  } else {
    if (node->marked) unselect(node);
    // fs::remove returns false when nothing was there, which also counts as a failure; the node
    // then stays in the tree.
    if (!fs::remove(path, ec) || ec) {
      if (failure) *failure = "Cann't delete file: " + node->label + "!";
      return false;
    }
  }
  removeChild(node->parent, node->row());
  return true;
}

void WorkTree::setFirmwareEntry(const std::string& label) {
  if (firmware_) {
    firmware_->label = firmware_->name = label;
    if (observer_) observer_->changed(firmware_);
    return;
  }
  auto node = std::make_unique<Node>();
  node->label = node->name = label;
  node->firmware = true;
  firmware_ = addChild(root_.get(), std::move(node));
}

WorkTree::Node* WorkTree::childNamed(Node* parent, const std::string& name) const {
  for (auto& c : parent->children) {
    // The on-disk name or the label may match, ignoring case, so the folder "a" is found as "a" or
    // "A".
    if (!c->placeholder && (SameName(c->name, name) || SameName(c->label, name))) return c.get();
  }
  return nullptr;
}

WorkTree::Node* WorkTree::copyInto(Node* target, const std::string& source, bool folder, CopyFailure* failure) {
  // Folders are copied under upper-case names and files keep theirs, so a dropped "Music" becomes
  // "MUSIC".
  const std::string name = folder ? UpperAscii(BaseName(source)) : BaseName(source);
  const std::string dest = JoinPath(pcPath(target), name);
  std::error_code ec;
  if (folder) {
    fs::create_directories(dest, ec);
    // The result is also checked with is_directory, so a destination left as anything but a folder
    // is reported as not_a_directory.
    if (!ec && !fs::is_directory(dest, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  } else {
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
  }
  // On error no node is added, and the failure records this source and destination.
  if (ec) {
    *failure = {source, dest, ec};
    return nullptr;
  }
  auto node = std::make_unique<Node>();
  node->label = node->name = name;
  node->folder = folder;
  Node* added = addChild(target, std::move(node));
  if (folder) {
    for (const Entry& e : List(source)) {
      // Entries are copied in sorted order, and the first failure, recorded by the deepest copy,
      // stops every level above it. The partly copied folder keeps its node and is still returned.
      if (!copyInto(added, JoinPath(source, e.name), e.folder, failure) || failure->error) break;
    }
  }
  return added;
}

WorkTree::Node* WorkTree::drop(Node* target, const std::vector<std::string>& paths, const DropQuestions& ask) {
  if (!target || !target->folder || target->placeholder) return nullptr;
  const std::string targetPath = pcPath(target);
  int existing = 0;
  // Counted once over all paths before anything is copied. With more than one clash the four-way
  // question is used; with exactly one, the yes/no question. Dropping x.txt, y.txt and z.txt onto
  // a folder holding x.txt and y.txt gives 2.
  for (const std::string& p : paths) existing += childNamed(target, BaseName(p)) ? 1 : 0;
  bool yesToAll = false;
  Node* last = nullptr;
  for (const std::string& path : paths) {
    if (Inside(targetPath, path)) {
      if (ask.warn) ask.warn(kDropIntoItself);
      break;
    }
    std::error_code ec;
    const bool folder = fs::is_directory(path, ec);
    if (!folder && !fs::is_regular_file(path, ec)) continue;  // gone meanwhile, or not a file
    const std::string name = BaseName(path);
    if (Node* old = childNamed(target, name)) {
      // A path dropped onto the folder that already holds it: copying it over
      // itself would delete it first.
      if (fs::equivalent(pcPath(old), path, ec)) continue;
      if (existing > 1) {
        if (!yesToAll) {
          // Without a replace callback the answer is No, and Yes to All skips every later question
          // in this drop.
          const int answer = ask.replace ? ask.replace(name) : REPLACE_NO;
          if (answer == REPLACE_NO) continue;
          if (answer == REPLACE_NO_TO_ALL) break;
          if (answer == REPLACE_YES_TO_ALL) yesToAll = true;
        }
      } else {
        char question[600];
        std::snprintf(question, sizeof question, "The file %s is existed!\nDo you want to cover it?", name.c_str());
        if (!ask.yesNo || !ask.yesNo(question)) continue;
      }
      const std::string oldPath = pcPath(old);
      // The old item leaves the tree, with its marks and selection entries, and its files leave
      // the disk before the copy starts.
      unmarkBelow(old);
      if (old->marked) unselect(old);
      removeChild(target, old->row());
      fs::remove_all(oldPath, ec);
    }
    CopyFailure failure;
    // last is the item of the last path that got one. A warning still follows when a folder was
    // only partly copied.
    if (Node* added = copyInto(target, path, folder, &failure)) last = added;
    if (failure.error && ask.warn) {
      ask.warn("Cannot copy " + failure.source + " to " + failure.dest + ": " + failure.error.message());
    }
  }
  return last;
}

// The first tick on a new item sets the count to 0. Ticks 2 to 8 on the same item count up to 7,
// and the ninth returns true and restarts the count.
bool HoverExpander::tick(const void* item) {
  if (item != last_) {
    last_ = item;
    count_ = 0;
    return false;
  }
  if (count_ == 7) {
    count_ = 0;
    return true;
  }
  ++count_;
  return false;
}

// The bands exclude their inner edge: with h 200, y 190 does not scroll and y 191 scrolls down.
// The two axes are set independently, so a corner scrolls both ways.
EdgeScroll EdgeScrollAt(int x, int y, int w, int h) {
  EdgeScroll s;
  if (y < 10) s.dy = -1;
  else if (y > h - 10) s.dy = 1;
  if (x < 10) s.dx = -1;
  else if (x > w - 10) s.dx = 1;
  return s;
}

}  // namespace kiv::front
