// Directories: the index of a directory's entries (read once, then kept up to date), long
// names in UCS-2 slots with the short name and numeric tail that go with them, new entries,
// and the pools of nodes that stand for the entries the engine has touched.
#include <algorithm>
#include <cstring>

#include "common/le.h"
#include "fat/fat_volume.h"
#include "fat/name_codec.h"

namespace kiv::fat {
namespace {

uint8_t LfnChecksum(const uint8_t* short_name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + short_name[i]);
  return sum;
}

// "BASE.EXT" as stored, with a leading 0x05 shown as 0xE5.
std::string ShortDisplay(const uint8_t* n) {
  std::string base(reinterpret_cast<const char*>(n), 8), ext(reinterpret_cast<const char*>(n) + 8, 3);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  if (!base.empty() && static_cast<uint8_t>(base[0]) == 0x05) base[0] = static_cast<char>(0xE5);
  return ext.empty() ? base : base + "." + ext;
}


// True when the name fits an 8.3 entry without a long name.
bool FitsShortName(std::string_view name) {
  size_t dot = name.find('.');
  if (dot != std::string_view::npos && name.find('.', dot + 1) != std::string_view::npos) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_')) return false;
  size_t base = dot == std::string_view::npos ? name.size() : dot;
  size_t ext = dot == std::string_view::npos ? 0 : name.size() - dot - 1;
  return base >= 1 && base <= 8 && ext <= 3;
}

void ToShortBytes(std::string_view base, std::string_view ext, uint8_t* out) {
  std::memset(out, ' ', 11);
  std::memcpy(out, base.data(), std::min<size_t>(base.size(), 8));
  std::memcpy(out + 8, ext.data(), std::min<size_t>(ext.size(), 3));
}

// Entries of a long name of `chars` UCS-2 characters: its slots and the short entry.
uint32_t LongNameEntries(size_t chars) { return static_cast<uint32_t>((chars + kLfnChars - 1) / kLfnChars + 1); }

uint8_t ShortSafe(uint8_t c) {
  if (c < 0x20 || c == 0x7F) return '_';
  switch (c) {
    case '"': case '\\': case '*': case '+': case ',': case '/': case ':': case ';':
    case '<': case '=': case '>': case '?': case '[': case ']': case '|':
      return '_';
    default:
      return c;
  }
}

}  // namespace

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool IsLongNameChar(uint8_t c) {
  return c >= 0x20 && c != '"' && c != '*' && c != ':' && c != '<' && c != '>' && c != '?' &&
         c != '|' && c != '/' && c != '\\';
}

NameChange CheckLongName(std::string_view name, std::size_t* at) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!IsLongNameChar(static_cast<uint8_t>(name[i]))) {
      if (at) *at = i;
      return NameChange::forbiddenChar;
    }
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return NameChange::trailingDotOrSpace;
  const std::u16string ucs = NameToUcs2(name);
  if (NameFromUcs2(ucs) != name) return NameChange::malformed;
  if (ucs.size() > kMaxLongChars || name.size() > kMaxComponent) return NameChange::tooLong;
  return NameChange::none;
}

uint32_t NameEntries(std::string_view name) {
  return FitsShortName(name) ? 1 : LongNameEntries(NameToUcs2(name).size());
}

uint32_t FatEngine::Volume::SlotSector(const DirIndex& idx, uint32_t slot) const {
  uint32_t byte = slot * kDirEntrySize;
  if (idx.clusters.empty()) return first_root + (byte >> kSectorShift);
  return ClusterSector(idx.clusters[byte >> cbshift]) + ((byte & (csize - 1)) >> kSectorShift);
}

void FatEngine::Volume::AddNames(DirIndex& idx, uint32_t i) {
  const auto& e = idx.entries[i];
  if (!e.name.empty()) idx.by_name.emplace(Fold(e.name), i);
  idx.by_name.emplace(Fold(e.short_name), i);
}

int FatEngine::Volume::LoadIndex(Node* d) {
  if (d->index) return 0;
  auto idx = std::make_unique<DirIndex>();
  std::vector<uint8_t> buf;
  uint32_t chunk_sectors;
  if (d == root && fixed_root) {
    idx->capacity = root_sectors * (kSectorSize / kDirEntrySize);
    buf.resize(static_cast<size_t>(root_sectors) * kSectorSize);
    if (root_sectors && !DirectRead(first_root, root_sectors, buf.data())) return Fail(fat_err::kNotFound);
    chunk_sectors = root_sectors;
  } else {
    uint32_t c = d->first_cluster;
    while (true) {
      if (!ValidCluster(c) || idx->clusters.size() >= cl_end) return Fail(fat_err::kNotFound);
      idx->clusters.push_back(c);
      uint32_t v;
      if (!FatGet(c, &v)) return Fail(fat_err::kNotFound);
      if (IsEoc(v)) break;
      c = v;
    }
    idx->capacity = static_cast<uint32_t>(idx->clusters.size()) * (csize / kDirEntrySize);
    chunk_sectors = spc;
    buf.resize(csize);
  }
  // Parse, chunk by chunk.
  char16_t lfn[kMaxLongChars + 13 + 1];
  int lfn_expect = -1;  // next ordinal expected; 0 = complete, -1 = none
  int lfn_total = 0;
  uint8_t lfn_sum = 0;
  bool ended = false;
  idx->end_slot = idx->capacity;
  uint32_t per_chunk = chunk_sectors * (kSectorSize / kDirEntrySize);
  size_t nchunks = idx->clusters.empty() ? 1 : idx->clusters.size();
  for (size_t ch = 0; ch < nchunks && !ended; ++ch) {
    if (!idx->clusters.empty() && !DirectRead(ClusterSector(idx->clusters[ch]), spc, buf.data()))
      return Fail(fat_err::kNotFound);
    for (uint32_t k = 0; k < per_chunk; ++k) {
      uint32_t slot = static_cast<uint32_t>(ch) * per_chunk + k;
      const uint8_t* e = buf.data() + static_cast<size_t>(k) * kDirEntrySize;
      if (e[0] == 0) {
        idx->end_slot = slot;
        ended = true;
        break;
      }
      if (e[0] == kDeleted) {
        if (!idx->free_runs.empty() &&
            idx->free_runs.back().first + idx->free_runs.back().second == slot)
          ++idx->free_runs.back().second;
        else
          idx->free_runs.push_back({slot, 1});
        lfn_expect = -1;
        continue;
      }
      uint8_t attr = e[DIR_Attr];
      if ((attr & 0x3F) == kAttrLongName) {
        int ord = e[LDIR_Ord] & 0x3F;
        if (e[LDIR_Ord] & kLastLongEntry) {
          if (ord == 0 || ord > 20) {
            lfn_expect = -1;
            continue;
          }
          lfn_total = ord;
          lfn_expect = ord;
          lfn_sum = e[LDIR_Chksum];
          std::fill(std::begin(lfn), std::end(lfn), u'\0');
        } else if (lfn_expect <= 0 || ord != lfn_expect || e[LDIR_Chksum] != lfn_sum) {
          lfn_expect = -1;
          continue;
        }
        char16_t* out = lfn + (ord - 1) * kLfnChars;
        for (int i = 0; i < 5; ++i) out[i] = LoadLe16(e + LDIR_Name1 + 2 * i);
        for (int i = 0; i < 6; ++i) out[5 + i] = LoadLe16(e + LDIR_Name2 + 2 * i);
        for (int i = 0; i < 2; ++i) out[11 + i] = LoadLe16(e + LDIR_Name3 + 2 * i);
        lfn_expect = ord - 1;
        continue;
      }
      bool have_lfn = lfn_expect == 0 && LfnChecksum(e) == lfn_sum;
      lfn_expect = -1;
      if (attr & kAttrVolumeId) continue;
      if (e[0] == '.' && e[1] == '.' && e[2] == ' ') idx->dotdot = LoadLe16(e + DIR_FstClusLO) |
          (type == kFat32 ? static_cast<uint32_t>(LoadLe16(e + DIR_FstClusHI)) << 16 : 0);
      if (e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) continue;
      DirIndex::Entry en;
      en.slot = slot;
      en.attr = attr;
      en.first_cluster = LoadLe16(e + DIR_FstClusLO) |
                         (type == kFat32 ? static_cast<uint32_t>(LoadLe16(e + DIR_FstClusHI)) << 16 : 0);
      en.size = LoadLe32(e + DIR_FileSize);
      en.short_name = ShortDisplay(e + DIR_Name);
      if (have_lfn) {
        size_t len = 0;
        size_t cap = static_cast<size_t>(lfn_total) * kLfnChars;
        while (len < cap && lfn[len] != 0) ++len;
        en.ucs.assign(lfn, len);
        en.name = NameFromUcs2(en.ucs);
        en.nslots = static_cast<uint32_t>(lfn_total) + 1;
      }
      idx->entries.push_back(std::move(en));
      AddNames(*idx, static_cast<uint32_t>(idx->entries.size() - 1));
    }
  }
  d->index = std::move(idx);
  return 0;
}

FatEngine::Volume::DirIndex::Entry* FatEngine::Volume::Find(Node* d, std::string_view name) {
  auto it = d->index->by_name.find(Fold(name));
  if (it == d->index->by_name.end()) return nullptr;
  auto& e = d->index->entries[it->second];
  return e.live ? &e : nullptr;
}

// Reserves n consecutive slots, growing the directory when needed.
int FatEngine::Volume::PlaceSlots(Node* d, uint32_t n, int failed, uint32_t* slot_out) {
  DirIndex& idx = *d->index;
  for (auto& run : idx.free_runs) {
    if (run.second >= n) {
      *slot_out = run.first;
      run.first += n;
      run.second -= n;
      return 0;
    }
  }
  if (idx.end_slot + n > idx.capacity) {
    if (idx.clusters.empty()) return Fail(failed);  // the fixed root is full
    uint32_t per = csize / kDirEntrySize;
    uint32_t want = (idx.end_slot + n - idx.capacity + per - 1) / per;
    std::vector<uint8_t> zero(csize, 0);
    while (want > 0) {
      uint32_t first, last, got;
      int rc = Allocate(idx.clusters.back(), want, &first, &last, &got);
      if (rc < 0) return rc;
      uint32_t c = first;
      for (uint32_t i = 0; i < got; ++i) {
        if (!DirectWrite(ClusterSector(c), spc, zero.data())) return Fail(failed);
        idx.clusters.push_back(c);
        idx.capacity += per;
        if (i + 1 < got) {
          uint32_t v;
          if (!FatGet(c, &v)) return Fail(failed);
          c = v;
        }
      }
      want -= got;
    }
  }
  *slot_out = idx.end_slot;
  idx.end_slot += n;
  return 0;
}

uint8_t* FatEngine::Volume::SlotPtr(const DirIndex& idx, uint32_t slot, uint32_t* sector) {
  *sector = SlotSector(idx, slot);
  uint8_t* p = CacheGet(*sector, kDirSlot, true);
  return p ? p + (slot * kDirEntrySize & kSectorMask) : nullptr;
}

// Short name for a long one: base and extension with the first free numeric tail.
int FatEngine::Volume::MakeShortName(DirIndex& idx, std::string_view name, uint8_t* out) {
  size_t dot = name.rfind('.');
  std::string base, ext;
  std::string_view before = dot == std::string_view::npos ? name : name.substr(0, dot);
  for (char c : before) {
    if (base.size() == 8) break;
    if (c != '.' && c != ' ') base.push_back(c);
  }
  if (dot != std::string_view::npos) {
    for (char c : name.substr(dot + 1)) {
      if (ext.size() == 3) break;
      if (c != ' ') ext.push_back(c);
    }
  }
  std::string key = Fold(base) + "." + Fold(ext);
  uint32_t n = 1;
  auto hint = idx.tail_hint.find(key);
  if (hint != idx.tail_hint.end()) n = hint->second + 1;
  for (; n < 1000000; ++n) {
    std::string tail = "~" + std::to_string(n);
    std::string b = base.substr(0, 8 - tail.size()) + tail;
    uint8_t cand[11];
    ToShortBytes(b, ext, cand);
    for (int i = 0; i < 11; ++i) cand[i] = ShortSafe(cand[i]);
    if (cand[0] == kDeleted) cand[0] = '_';
    if (idx.by_name.find(Fold(ShortDisplay(cand))) == idx.by_name.end()) {
      idx.tail_hint[key] = n;
      std::memcpy(out, cand, 11);
      return 0;
    }
  }
  return Fail(fat_err::kNoShortName);
}

// Writes the entries of a new name into directory d; returns the entry's index.
int FatEngine::Volume::AddEntry(Node* d, std::string_view name, uint8_t attr, uint32_t first_cluster, int failed,
             uint32_t* index_out) {
  changed = true;
  DirIndex& idx = *d->index;
  uint8_t short_name[11];
  std::u16string ucs;
  bool need_long = !FitsShortName(name);
  uint32_t nslots = 1;
  if (need_long) {
    ucs = NameToUcs2(name);
    if (ucs.size() > kMaxLongChars) return Fail(fat_err::kBadName);
    nslots = LongNameEntries(ucs.size());
    int rc = MakeShortName(idx, name, short_name);
    if (rc < 0) return rc;
  } else {
    size_t dot = name.find('.');
    ToShortBytes(name.substr(0, dot), dot == std::string_view::npos ? "" : name.substr(dot + 1),
                 short_name);
  }
  uint32_t slot0;
  int rc = PlaceSlots(d, nslots, failed, &slot0);
  if (rc < 0) return rc;
  uint8_t sum = LfnChecksum(short_name);
  uint32_t nlfn = nslots - 1;
  for (uint32_t i = 0; i < nlfn; ++i) {
    uint32_t ord = nlfn - i;  // physical order: last part first
    uint32_t sector;
    uint8_t* e = SlotPtr(idx, slot0 + i, &sector);
    if (!e) return Fail(failed);
    std::memset(e, 0, kDirEntrySize);
    e[LDIR_Ord] = static_cast<uint8_t>(ord | (i == 0 ? kLastLongEntry : 0));
    e[LDIR_Attr] = kAttrLongName;
    e[LDIR_Chksum] = sum;
    static constexpr size_t kPos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t k = 0; k < kLfnChars; ++k) {
      size_t ci = (ord - 1) * kLfnChars + k;
      uint16_t ch = ci < ucs.size() ? ucs[ci] : ci == ucs.size() ? 0x0000 : 0xFFFF;
      StoreLe16(e + kPos[k], ch);
    }
    MarkDirty(sector);
  }
  uint32_t sector;
  uint8_t* e = SlotPtr(idx, slot0 + nlfn, &sector);
  if (!e) return Fail(failed);
  std::memset(e, 0, kDirEntrySize);
  std::memcpy(e + DIR_Name, short_name, 11);
  e[DIR_Attr] = attr;
  StoreLe16(e + DIR_FstClusLO, static_cast<uint16_t>(first_cluster));
  if (type == kFat32) StoreLe16(e + DIR_FstClusHI, static_cast<uint16_t>(first_cluster >> 16));
  MarkDirty(sector);
  DirIndex::Entry en;
  en.slot = slot0 + nlfn;
  en.nslots = nslots;
  en.attr = attr;
  en.first_cluster = first_cluster;
  en.short_name = ShortDisplay(short_name);
  if (need_long) {
    en.name = NameFromUcs2(ucs);
    en.ucs = std::move(ucs);
  }
  idx.entries.push_back(std::move(en));
  *index_out = static_cast<uint32_t>(idx.entries.size() - 1);
  AddNames(idx, *index_out);
  return 0;
}

bool FatEngine::Volume::Evictable(const Node& n) const {
  if (!n.used || n.open_count || n.pins) return false;
  if (n.is_dir) return &n != root && n.child == nullptr;
  return true;
}

void FatEngine::Volume::Unlink(Node* n) {
  if (n->parent) {
    Node** p = &n->parent->child;
    while (*p && *p != n) p = &(*p)->sibling;
    if (*p) *p = n->sibling;
  }
  *n = Node{};
}

FatEngine::Volume::Node* FatEngine::Volume::NewNode(bool dir) {
  Node* pool = dir ? dir_nodes.data() : file_nodes.data();
  size_t count = dir ? dir_nodes.size() : file_nodes.size();
  for (size_t i = 0; i < count; ++i)
    if (!pool[i].used) return &pool[i];
  for (size_t i = 0; i < count; ++i) {
    if (Evictable(pool[i])) {
      Unlink(&pool[i]);
      return &pool[i];
    }
  }
  // A path deeper than the pool: drop an idle directory whose cached children are all
  // directories; they stay cached, detached, and find their parent again by cluster.
  for (size_t i = 0; dir && i < count; ++i) {
    Node& n = pool[i];
    if (!n.used || &n == root || n.open_count || n.pins) continue;
    bool only_dirs = true;
    for (Node* c = n.child; c; c = c->sibling) only_dirs = only_dirs && c->is_dir;
    if (!only_dirs) continue;
    for (Node* c = n.child; c;) {
      Node* next = c->sibling;
      c->parent = nullptr;
      c->sibling = nullptr;
      c = next;
    }
    n.child = nullptr;
    Unlink(&n);
    return &n;
  }
  Fail(dir ? fat_err::kNoDirNode : fat_err::kNoFileNode);
  return nullptr;
}

FatEngine::Volume::Node* FatEngine::Volume::DirNodeByCluster(uint32_t c) {
  for (auto& n : dir_nodes)
    if (n.used && &n != root && n.first_cluster == c) return &n;
  return nullptr;
}

// The parent of a directory; a detached one finds it through its ".." entry.
FatEngine::Volume::Node* FatEngine::Volume::ParentOf(Node* d) {
  if (d == root) return root;
  if (d->parent) return d->parent;
  d->pins++;
  int rc = LoadIndex(d);
  d->pins--;
  if (rc < 0) return nullptr;
  uint32_t c = d->index->dotdot;
  if (c == 0 || (type == kFat32 && c == root_cluster)) return root;
  if (!ValidCluster(c)) {
    Fail(fat_err::kNotFound);
    return nullptr;
  }
  if (Node* p = DirNodeByCluster(c)) return p;
  d->pins++;
  Node* p = NewNode(true);
  d->pins--;
  if (!p) return nullptr;
  p->used = true;
  p->is_dir = true;
  p->attr = kAttrDirectory;
  p->first_cluster = c;
  return p;
}

// The node of an entry of directory d, cached or new.
FatEngine::Volume::Node* FatEngine::Volume::NodeFor(Node* d, uint32_t entry_index) {
  for (Node* n = d->child; n; n = n->sibling)
    if (n->entry_index == entry_index) return n;
  const auto& e = d->index->entries[entry_index];
  bool is_dir = (e.attr & kAttrDirectory) != 0;
  Node* n = nullptr;
  if (is_dir && ValidCluster(e.first_cluster)) {
    n = DirNodeByCluster(e.first_cluster);
    if (n && n->parent == d) {
      n->entry_index = entry_index;
      return n;
    }
    if (n && n->parent == nullptr && n != d) return Adopt(d, n, entry_index);
  }
  d->pins++;
  n = NewNode(is_dir);
  d->pins--;
  if (!n) return nullptr;
  n->used = true;
  n->is_dir = is_dir;
  n->attr = e.attr;
  n->first_cluster = e.first_cluster;
  n->size = is_dir ? 0 : e.size;
  return Adopt(d, n, entry_index);
}

// Makes n the node of entry entry_index of directory d, first among d's children.
FatEngine::Volume::Node* FatEngine::Volume::Adopt(Node* d, Node* n, uint32_t entry_index) {
  const auto& e = d->index->entries[entry_index];
  n->parent = d;
  n->entry_index = entry_index;
  n->entry_sector = SlotSector(*d->index, e.slot);
  n->entry_offset = e.slot * kDirEntrySize & kSectorMask;
  n->sibling = d->child;
  d->child = n;
  return n;
}

// Writes a file node's size, first cluster and times back into its entry.
bool FatEngine::Volume::WriteBack(Node* n) {
  if (!n->dirty) return true;
  uint8_t* p = CacheGet(n->entry_sector, kDirSlot, true);
  if (!p) return false;
  uint8_t* e = p + n->entry_offset;
  StoreLe16(e + DIR_FstClusLO, static_cast<uint16_t>(n->first_cluster));
  if (type == kFat32) StoreLe16(e + DIR_FstClusHI, static_cast<uint16_t>(n->first_cluster >> 16));
  if (!n->is_dir) StoreLe32(e + DIR_FileSize, n->size);
  MarkDirty(n->entry_sector);
  if (n->parent && n->parent->index) {
    auto& en = n->parent->index->entries[n->entry_index];
    en.size = n->is_dir ? 0 : n->size;
    en.first_cluster = n->first_cluster;
  }
  n->dirty = false;
  return true;
}

// Places "." and ".." at the start of a new directory's cluster.
int FatEngine::Volume::WriteDirectoryStart(uint32_t self, uint32_t parent) {
  std::vector<uint8_t> buf(csize, 0);
  std::fill_n(buf.begin(), 11, ' ');
  buf[0] = '.';
  std::fill_n(buf.begin() + 32, 11, ' ');
  buf[32] = '.';
  buf[33] = '.';
  buf[DIR_Attr] = kAttrDirectory;
  buf[32 + DIR_Attr] = kAttrDirectory;
  StoreLe16(buf.data() + DIR_FstClusLO, static_cast<uint16_t>(self));
  StoreLe16(buf.data() + 32 + DIR_FstClusLO, static_cast<uint16_t>(parent));
  if (type == kFat32) {
    StoreLe16(buf.data() + DIR_FstClusHI, static_cast<uint16_t>(self >> 16));
    StoreLe16(buf.data() + 32 + DIR_FstClusHI, static_cast<uint16_t>(parent >> 16));
  }
  return DirectWrite(ClusterSector(self), spc, buf.data()) ? 0 : -1;
}

}  // namespace kiv::fat
