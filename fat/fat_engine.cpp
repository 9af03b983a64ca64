// The path layer and the engine's operations: volumes by drive letter, the current volume,
// paths resolved component by component through the directory indexes, and the handles of
// open files. The volume's own work lives in the files named in fat_volume.h.
#include "fat/fat_engine.h"

#include <cstring>
#include <new>
#include <string_view>

#include "fat/fat_volume.h"

namespace kiv::fat {

struct FatEngine::Resolved {
  Volume* vol = nullptr;
  Volume::Node* dir = nullptr;  // pinned until the Resolved goes away
  std::string last;             // final component ("" when the path names the directory)
  Volume::Node* target = nullptr;  // the directory the path names (ResolveDir)
  ~Resolved() {
    if (dir) dir->pins--;
  }
};

FatEngine::FatEngine() = default;

FatEngine::~FatEngine() {
  for (int i = 0; i < kMaxVolumes; ++i) {
    if (volumes_[i]) volumes_[i]->Flush();
    Release(i);
  }
}

void FatEngine::Release(int slot) {
  if (std::unique_ptr<Volume> v = std::move(volumes_[slot])) v->dev->close(v->handle);
}

int FatEngine::FsInit() {
  last_error_ = 0;
  ready_ = true;
  return 0;
}

int FatEngine::FsMount(const SectorDevice& dev, const char* name, const Partition* part) {
  if (!DeviceComplete(dev)) return Fail(fat_err::kDeviceTable);
  if (!name) return Fail(fat_err::kDeviceOpen);
  uint32_t first = part ? part->first : 0;
  for (const auto& v : volumes_) {
    if (v && v->dev_name == name && v->start == first) {
      ++v->refs;
      return v->letter;
    }
  }
  int used = 0;
  for (const auto& v : volumes_) used += v != nullptr;
  if (used >= kMaxVolumes) return Fail(fat_err::kMountTooMany);
  DeviceHandle h = 0;
  if (std::strlen(name) > 31 || dev.open(name, &h, &messages_) != 1) return Fail(fat_err::kDeviceOpen);
  int slot = -1;
  for (int i = 0; i < kMaxVolumes && slot < 0; ++i)
    if (!volumes_[i]) slot = i;
  if (slot < 0) {
    dev.close(h);
    return Fail(fat_err::kMountNoSlot);
  }
  if (!ready_) {
    dev.close(h);
    return Fail(fat_err::kMountNoAllocator);
  }
  volumes_[slot].reset(new (std::nothrow) Volume(this));
  Volume* v = volumes_[slot].get();
  if (!v) {
    dev.close(h);
    return Fail(fat_err::kNoMemory);
  }
  v->dev_name = name;
  v->dev = &dev;
  v->handle = h;
  v->start = first;
  v->letter = 'A' + slot;
  if (int rc = v->Start(); rc < 0) {
    Release(slot);
    return rc;
  }
  if (part && static_cast<uint64_t>(part->last) - part->first + 1 < v->total) {
    Release(slot);
    return Fail(fat_err::kNotFatBoot);
  }
  current_volume_ = slot;
  return v->letter;
}

int FatEngine::FsUnmount(int letter) {
  int i = (letter >= 'a' && letter <= 'z' ? letter - 32 : letter) - 'A';
  if (i < 0 || i >= kMaxVolumes || !volumes_[i]) return Fail(fat_err::kUnmountUnknown);
  Volume* v = volumes_[i].get();
  bool ok = v->Flush();
  if (--v->refs > 0) return ok ? 0 : Fail(fat_err::kUnmountWriteBack);
  Release(i);
  if (current_volume_ == i) {
    current_volume_ = -1;
    for (int k = 0; k < kMaxVolumes; ++k)
      if (volumes_[k]) {
        current_volume_ = k;
        break;
      }
  }
  return ok ? 0 : Fail(fat_err::kUnmountWriteBack);
}

int FatEngine::FsSync(int letter) {
  int i = (letter >= 'a' && letter <= 'z' ? letter - 32 : letter) - 'A';
  if (i < 0 || i >= kMaxVolumes || !volumes_[i]) return Fail(fat_err::kSyncUnknown);
  Volume* v = volumes_[i].get();
  const bool ok = v->Flush() && v->Settle() >= 0;
  return ok ? 0 : Fail(fat_err::kSyncWriteBack);
}

int FatEngine::VolumeIndexFor(const char* path, const char** rest) const {
  *rest = path;
  if (path[0] && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    *rest = path + 2;
    int i = (path[0] >= 'a' ? path[0] - 32 : path[0]) - 'A';
    return i < kMaxVolumes && volumes_[i] ? i : -1;
  }
  return current_volume_ >= 0 && volumes_[current_volume_] ? current_volume_ : -1;
}

// Walks every component but the last; gives the pinned parent directory and the last
// component, checked and trimmed. Returns a negative code, or kUnknownVolume, which each
// caller reports under its own code.
int FatEngine::Resolve(const char* path, Resolved* out) {
  if (!path) return Fail(fat_err::kBadName);
  const char* p;
  int vi = VolumeIndexFor(path, &p);
  if (vi < 0) return kUnknownVolume;
  Volume* v = volumes_[vi].get();
  out->vol = v;
  Volume::Node* d = v->root;  // relative paths start at the root too
  d->pins++;
  out->dir = d;
  std::vector<std::string_view> parts;
  std::string_view s(p);
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != '/' && s[j] != '\\') ++j;
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string_view c = parts[k];
    if (c.size() > kMaxComponent) return Fail(fat_err::kNameTooLong);
    bool dots = c.find_first_not_of('.') == std::string_view::npos;
    std::string name;
    if (dots) {
      if (c.size() > 2) return Fail(fat_err::kBadName);
      name = std::string(c);
    } else {
      while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.remove_suffix(1);
      if (c.empty()) return Fail(fat_err::kBadName);
      for (char ch : c)
        if (!IsLongNameChar(static_cast<uint8_t>(ch))) return Fail(fat_err::kBadName);
      name = std::string(c);
    }
    if (k + 1 == parts.size()) {
      out->last = name;
      break;
    }
    Volume::Node* next = nullptr;
    if (name == ".") {
      next = d;
    } else if (name == "..") {
      next = v->ParentOf(d);
      if (!next) return fat_err::kNotFound;
    } else {
      if (v->LoadIndex(d) < 0) return Fail(fat_err::kNotFound);
      auto* e = v->Find(d, name);
      if (!e || !(e->attr & kAttrDirectory)) return Fail(fat_err::kNotFound);
      next = v->NodeFor(d, static_cast<uint32_t>(e - d->index->entries.data()));
      if (!next) return fat_err::kNoDirNode;
    }
    next->pins++;
    d->pins--;
    d = next;
    out->dir = d;
  }
  return 0;
}

int FatEngine::HandleOf(int handle, Volume** vol, int* index) {
  int vi = (handle >> 16) - 'A', hi = handle & 0xFFFF;
  if (handle < 0 || vi < 0 || vi >= kMaxVolumes || !volumes_[vi]) return -1;
  *vol = volumes_[vi].get();
  if (hi >= kHandles || !(*vol)->handles[hi].used) return -2;
  *index = hi;
  return 0;
}

int FatEngine::CreateEntry(const char* path, bool dir, int bad_path, int bad_volume, int failed) {
  Resolved r;
  int rc = Resolve(path, &r);
  if (rc == kUnknownVolume) return Fail(bad_volume);
  if (rc < 0) return rc;
  if (r.last.empty()) return Fail(dir ? fat_err::kBadName : fat_err::kCreateEmptyName);
  if (r.last == "." || r.last == "..") return Fail(fat_err::kExists);
  Volume* v = r.vol;
  if (v->LoadIndex(r.dir) < 0) return Fail(bad_path);
  if (v->Find(r.dir, r.last)) return Fail(fat_err::kExists);
  uint32_t entry;
  if (dir) {
    uint32_t c, last, got;
    if ((rc = v->Allocate(0, 1, &c, &last, &got)) < 0) return rc;
    uint32_t parent = r.dir == v->root ? 0 : r.dir->first_cluster;
    if (v->WriteDirectoryStart(c, parent) < 0) {
      v->FreeChain(c);
      return Fail(failed);
    }
    if ((rc = v->AddEntry(r.dir, r.last, kAttrDirectory, c, failed, &entry)) < 0) {
      v->FreeChain(c);
      return rc;
    }
    return 0;
  }
  int hi = -1;
  for (int i = 0; i < kHandles && hi < 0; ++i)
    if (!v->handles[i].used) hi = i;
  if (hi < 0) return Fail(fat_err::kNoHandle);
  Volume::Node* n = v->NewNode(false);
  if (!n) return fat_err::kNoFileNode;
  if ((rc = v->AddEntry(r.dir, r.last, 0, 0, failed, &entry)) < 0) return rc;
  const auto& e = r.dir->index->entries[entry];
  n->used = true;
  n->parent = r.dir;
  n->entry_index = entry;
  n->entry_sector = v->SlotSector(*r.dir->index, e.slot);
  n->entry_offset = e.slot * kDirEntrySize & kSectorMask;
  n->sibling = r.dir->child;
  r.dir->child = n;
  n->open_count = 1;
  v->handles[hi] = Volume::Handle{true, n, 0, 0, 0};
  return v->letter * 65536 + hi;
}

int FatEngine::FsMkdir(const char* path) {
  return CreateEntry(path, true, fat_err::kMkdirBadPath, fat_err::kMkdirVolume,
                     fat_err::kMkdirFailed);
}

int FatEngine::FsCreate(const char* path) {
  return CreateEntry(path, false, fat_err::kCreateBadPath, fat_err::kCreateVolume,
                     fat_err::kCreateFailed);
}

int FatEngine::FsWrite(int handle, uint32_t count, const void* buf) {
  Volume* v;
  int hi;
  if (HandleOf(handle, &v, &hi) < 0) return Fail(fat_err::kWriteHandle);
  auto& h = v->handles[hi];
  if (h.node->is_dir) return Fail(fat_err::kWriteNotFile);
  if (count == 0) return 0;
  if (!buf || count > 0x7FFFFFFF) return Fail(fat_err::kWriteFailed);
  int done = v->Write(h, static_cast<const uint8_t*>(buf), count);
  if (done < 0 || static_cast<uint32_t>(done) != count) return Fail(fat_err::kWriteFailed);
  return done;
}

int FatEngine::FsRead(int handle, uint32_t count, void* buf) {
  Volume* v;
  int hi;
  if (HandleOf(handle, &v, &hi) < 0) return Fail(fat_err::kReadHandle);
  auto& h = v->handles[hi];
  if (h.node->is_dir) return Fail(fat_err::kReadNotFile);
  if (count == 0) return 0;
  if (!buf) return Fail(fat_err::kReadFailed);
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  int n = v->Read(h, static_cast<uint8_t*>(buf), count);
  return n < 0 ? Fail(fat_err::kReadFailed) : n;
}

int FatEngine::FsSize(int handle, uint32_t* size) {
  Volume* v;
  int hi;
  if (HandleOf(handle, &v, &hi) < 0) return Fail(fat_err::kReadHandle);
  const auto& h = v->handles[hi];
  if (h.node->is_dir) return Fail(fat_err::kReadNotFile);
  if (!size) return Fail(fat_err::kReadFailed);
  *size = h.node->size;
  return 0;
}

int FatEngine::FsClose(int handle) {
  Volume* v;
  int hi;
  int rc = HandleOf(handle, &v, &hi);
  if (rc == -1) return Fail(fat_err::kCloseVolume);
  if (rc < 0) return Fail(fat_err::kCloseHandle);
  auto& h = v->handles[hi];
  Volume::Node* n = h.node;
  bool ok = v->WriteBack(n);
  h = Volume::Handle{};
  if (--n->open_count == 0 && !n->is_dir) v->Unlink(n);
  return ok ? 0 : Fail(fat_err::kCloseWriteBack);
}

int FatEngine::FsOpen(const char* path, int mode) {
  Resolved r;
  int rc = Resolve(path, &r);
  if (rc == kUnknownVolume) return Fail(fat_err::kOpenVolume);
  if (rc < 0) return rc;
  if (mode < 0 || mode > 2) return Fail(fat_err::kOpenKind);
  Volume* v = r.vol;
  Volume::Node* n = nullptr;
  if (r.last.empty() || r.last == ".") {
    n = r.dir;
  } else if (r.last == "..") {
    n = v->ParentOf(r.dir);
    if (!n) return fat_err::kNotFound;
  } else {
    if (v->LoadIndex(r.dir) < 0) return Fail(fat_err::kOpenBadPath);
    auto* e = v->Find(r.dir, r.last);
    if (!e) return Fail(fat_err::kNotFound);
    bool is_dir = (e->attr & kAttrDirectory) != 0;
    if ((mode == 0 && is_dir) || (mode == 1 && !is_dir)) return Fail(fat_err::kOpenKind);
    n = v->NodeFor(r.dir, static_cast<uint32_t>(e - r.dir->index->entries.data()));
    if (!n) return is_dir ? fat_err::kNoDirNode : fat_err::kNoFileNode;
  }
  if ((mode == 0 && n->is_dir) || (mode == 1 && !n->is_dir)) return Fail(fat_err::kOpenKind);
  int hi = -1;
  for (int i = 0; i < kHandles && hi < 0; ++i)
    if (!v->handles[i].used) hi = i;
  if (hi < 0) {
    if (!n->is_dir && n->open_count == 0) v->Unlink(n);
    return Fail(fat_err::kNoHandle);
  }
  n->open_count++;
  v->handles[hi] = Volume::Handle{true, n, 0, 0, 0};
  return v->letter * 65536 + hi;
}

// The directory that `last` names inside `dir` ("" and "." name `dir` itself).
static int TargetDir(FatEngine::Volume* v, FatEngine::Volume::Node** out, const std::string& last,
                     FatEngine::Volume::Node* dir) {
  if (last.empty() || last == ".") {
    *out = dir;
    return 0;
  }
  if (last == "..") {
    *out = v->ParentOf(dir);
    return *out ? 0 : -1;
  }
  if (v->LoadIndex(dir) < 0) return -1;
  auto* e = v->Find(dir, last);
  if (!e || !(e->attr & kAttrDirectory)) return -1;
  *out = v->NodeFor(dir, static_cast<uint32_t>(e - dir->index->entries.data()));
  return *out ? 0 : -2;
}

int FatEngine::ResolveDir(const char* path, int badVolume, Resolved* r) {
  int rc = Resolve(path, r);
  if (rc == kUnknownVolume) return Fail(badVolume);
  if (rc < 0) return rc;
  rc = TargetDir(r->vol, &r->target, r->last, r->dir);
  if (rc == -2) return fat_err::kNoDirNode;
  if (rc < 0) return Fail(fat_err::kNotFound);
  return 0;
}

int FatEngine::FsList(const char* path, std::vector<DirEntryInfo>* entries) {
  entries->clear();
  Resolved r;
  int rc = ResolveDir(path, fat_err::kListVolume, &r);
  if (rc < 0) return rc;
  Volume::Node* n = r.target;
  n->pins++;
  rc = r.vol->LoadIndex(n);
  n->pins--;
  if (rc < 0) return Fail(fat_err::kListBadPath);
  for (const auto& e : n->index->entries) {
    if (!e.live) continue;
    DirEntryInfo info;
    info.name = e.name.empty() ? e.short_name : e.name;
    info.short_name = e.short_name;
    info.attr = e.attr;
    info.is_dir = (e.attr & kAttrDirectory) != 0;
    info.size = info.is_dir ? 0 : e.size;
    info.first_cluster = e.first_cluster;
    entries->push_back(std::move(info));
  }
  // A file open for writing shows its current size.
  for (Volume::Node* c = n->child; c; c = c->sibling) {
    if (c->is_dir || c->open_count == 0) continue;
    const auto& e = n->index->entries[c->entry_index];
    for (auto& info : *entries)
      if (info.short_name == e.short_name) {
        info.size = c->size;
        info.first_cluster = c->first_cluster;
      }
  }
  return static_cast<int>(entries->size());
}

int FatEngine::FsDelete(const char* path) {
  Resolved r;
  int rc = Resolve(path, &r);
  if (rc == kUnknownVolume) return Fail(fat_err::kDeleteVolume);
  if (rc < 0) return rc;
  if (r.last.empty() || r.last == "." || r.last == "..") return Fail(fat_err::kDeleteBadPath);
  Volume* v = r.vol;
  if (v->LoadIndex(r.dir) < 0) return Fail(fat_err::kDeleteBadPath);
  auto* e = v->Find(r.dir, r.last);
  if (!e) return Fail(fat_err::kNotFound);
  uint32_t ei = static_cast<uint32_t>(e - r.dir->index->entries.data());
  Volume::Node* cached = nullptr;
  for (Volume::Node* c = r.dir->child; c; c = c->sibling)
    if (c->entry_index == ei) cached = c;
  if (e->attr & kAttrDirectory) {
    Volume::Node* n = cached ? cached : v->NodeFor(r.dir, ei);
    if (!n) return fat_err::kNoDirNode;
    if (n->open_count || n->child) return Fail(fat_err::kDeleteBusy);
    n->pins++;
    rc = v->LoadIndex(n);
    n->pins--;
    if (rc < 0) return Fail(fat_err::kDeleteFailed);
    for (const auto& c : n->index->entries)
      if (c.live) return Fail(fat_err::kDeleteNotEmpty);
    v->Unlink(n);
  } else if (cached) {
    if (cached->open_count) return Fail(fat_err::kDeleteBusy);
    v->Unlink(cached);
  }
  e = &r.dir->index->entries[ei];
  auto& idx = *r.dir->index;
  uint32_t first_slot = e->slot + 1 - e->nslots;
  for (uint32_t s = first_slot; s <= e->slot; ++s) {
    uint32_t sector;
    uint8_t* p = v->SlotPtr(idx, s, &sector);
    if (!p) return Fail(fat_err::kDeleteFailed);
    p[0] = kDeleted;
    v->MarkDirty(sector);
  }
  if (v->ValidCluster(e->first_cluster) && (rc = v->FreeChain(e->first_cluster)) < 0) return rc;
  for (auto it = idx.by_name.begin(); it != idx.by_name.end();)
    it = it->second == ei ? idx.by_name.erase(it) : std::next(it);
  e->live = false;
  idx.free_runs.push_back({first_slot, e->nslots});
  idx.tail_hint.clear();
  v->changed = true;
  return 0;
}

int FatEngine::FsVolumeInfo(int letter, VolumeInfo* info) {
  int i = (letter >= 'a' && letter <= 'z' ? letter - 32 : letter) - 'A';
  if (i < 0 || i >= kMaxVolumes || !volumes_[i] || !info) return Fail(fat_err::kInfoVolume);
  Volume* v = volumes_[i].get();
  info->cluster_bytes = v->csize;
  info->sector_bytes = kSectorSize;
  info->free_clusters = v->free_count;
  info->total_clusters = v->cl_end - 2;
  info->fat_type = v->type;
  return 0;
}

int FatEngine::FsSetCopyMode(int letter, int mode) {
  int i = (letter >= 'a' && letter <= 'z' ? letter - 32 : letter) - 'A';
  if (i < 0 || i >= kMaxVolumes || !volumes_[i]) return Fail(fat_err::kSettingBad);
  return volumes_[i]->SetCopyMode(mode);
}

}  // namespace kiv::fat
