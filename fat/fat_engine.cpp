#include "fat/fat_engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <unordered_map>

#include "fat/name_codec.h"
#include "common/le.h"

namespace kiv::fat {
namespace {

// Boot sector and BIOS parameter block.
constexpr size_t BS_jmpBoot = 0;
constexpr size_t BS_OEMName = 3;
constexpr size_t BPB_BytsPerSec = 11;
constexpr size_t BPB_SecPerClus = 13;
constexpr size_t BPB_RsvdSecCnt = 14;
constexpr size_t BPB_NumFATs = 16;
constexpr size_t BPB_RootEntCnt = 17;
constexpr size_t BPB_TotSec16 = 19;
constexpr size_t BPB_Media = 21;
constexpr size_t BPB_FATSz16 = 22;
constexpr size_t BPB_SecPerTrk = 24;
constexpr size_t BPB_NumHeads = 26;
constexpr size_t BPB_HiddSec = 28;
constexpr size_t BPB_TotSec32 = 32;
constexpr size_t BS_DrvNum = 36;
constexpr size_t BS_BootSig = 38;
constexpr size_t BS_FilSysType = 54;
constexpr size_t BPB_FATSz32 = 36;
constexpr size_t BPB_RootClus = 44;
constexpr size_t BPB_FSInfo = 48;
constexpr size_t BPB_BkBootSec = 50;
constexpr size_t BS32_DrvNum = 64;
constexpr size_t BS32_BootSig = 66;
constexpr size_t BS32_FilSysType = 82;
constexpr size_t BS_Signature = 510;
// FSInfo sector.
constexpr size_t FSI_LeadSig = 0;
constexpr size_t FSI_StrucSig = 484;
constexpr size_t FSI_Free_Count = 488;
constexpr size_t FSI_Nxt_Free = 492;
constexpr size_t FSI_TrailSig = 508;
// Directory entry and long-name slot.
constexpr size_t DIR_Name = 0;
constexpr size_t DIR_Attr = 11;
constexpr size_t DIR_CrtTime = 14;
constexpr size_t DIR_CrtDate = 16;
constexpr size_t DIR_LstAccDate = 18;
constexpr size_t DIR_FstClusHI = 20;
constexpr size_t DIR_WrtTime = 22;
constexpr size_t DIR_WrtDate = 24;
constexpr size_t DIR_FstClusLO = 26;
constexpr size_t DIR_FileSize = 28;
constexpr size_t LDIR_Ord = 0;
constexpr size_t LDIR_Name1 = 1;
constexpr size_t LDIR_Attr = 11;
constexpr size_t LDIR_Chksum = 13;
constexpr size_t LDIR_Name2 = 14;
constexpr size_t LDIR_Name3 = 28;
constexpr size_t kDirEntrySize = 32;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrVolumeId = 0x08;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kLastLongEntry = 0x40;
constexpr uint8_t kDeleted = 0xE5;
constexpr size_t kLfnChars = 13;
constexpr size_t kMaxLongChars = 255;
constexpr size_t kMaxComponent = 511;

constexpr int kUnknownVolume = -1000;  // internal: the caller names its own code
constexpr uint32_t kFat12Max = 4085;   // cluster counts below this are FAT12
constexpr uint32_t kFat16Max = 65525;  // and below this FAT16

struct SizeRow {
  uint32_t limit;
  uint8_t spc;
};
constexpr SizeRow kFat12Sizes[] = {{4085, 1},   {8170, 2},    {16340, 4},   {32680, 8},
                                   {65360, 16}, {130720, 32}, {261440, 64}, {0xFFFFFFFF, 0}};
constexpr SizeRow kFat16Sizes[] = {{8400, 0},     {32680, 2},   {262144, 4},  {524288, 8},
                                   {1048576, 16}, {2097152, 32}, {4194304, 64}, {0xFFFFFFFF, 0}};
constexpr SizeRow kFat32Sizes[] = {{66600, 0},    {133200, 1},   {266400, 2},   {532480, 4},
                                   {16777216, 8}, {33554432, 16}, {67108864, 32}, {0xFFFFFFFF, 64}};

uint8_t TableSize(const SizeRow* rows, uint32_t total) {
  for (int i = 0; i < 8; ++i)
    if (rows[i].limit > total) return rows[i].spc;
  return 0;
}

bool DeviceComplete(const SectorDevice& d) {
  return d.sector_count && d.reserved2 && d.reserved3 && d.write_sectors && d.read_sectors &&
         d.open && d.close;
}

char FoldChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldChar(c);
  return out;
}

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

bool IsLongNameChar(uint8_t c) {
  return c >= 0x20 && c != '"' && c != '*' && c != ':' && c != '<' && c != '>' && c != '?' &&
         c != '|' && c != '/' && c != '\\';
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

void FatTimestamp(int64_t secs, uint16_t* date, uint16_t* time) {
  *date = 0;
  *time = 0;
  if (secs < 0) return;
  int64_t days = secs / 86400, rem = secs % 86400;
  // Civil date from days since 1970-01-01 (Gregorian rules).
  int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  if (y < 1980 || y > 2107) return;
  *date = static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d);
  *time = static_cast<uint16_t>((rem / 3600) << 11 | (rem / 60 % 60) << 5 | (rem % 60) / 2);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Volume: one mounted FAT volume with its FAT window, sector cache and node tree.

struct FatEngine::Volume {
  struct DirIndex {
    struct Entry {
      uint32_t slot = 0;  // the short entry's slot
      uint32_t nslots = 1;
      uint8_t attr = 0;
      bool live = true;
      uint32_t first_cluster = 0;
      uint32_t size = 0;
      std::string name;
      std::string short_name;
      std::u16string ucs;  // the long name as stored
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, uint32_t> by_name;   // folded name -> entry
    std::unordered_map<std::string, uint32_t> tail_hint; // short base+ext -> last tail taken
    std::vector<uint32_t> clusters;                      // empty for the fixed root
    std::vector<std::pair<uint32_t, uint32_t>> free_runs;
    uint32_t end_slot = 0;
    uint32_t capacity = 0;
    uint32_t dotdot = 0;  // first cluster named by the ".." entry
  };

  struct Node {
    bool used = false;
    bool is_dir = false;
    Node* parent = nullptr;
    Node* child = nullptr;
    Node* sibling = nullptr;
    uint32_t first_cluster = 0;
    uint32_t last_cluster = 0;
    uint32_t size = 0;
    uint8_t attr = 0;
    int open_count = 0;
    int pins = 0;
    bool dirty = false;
    bool time_set = false;
    uint16_t wdate = 0, wtime = 0;
    uint32_t entry_index = 0;   // in the parent's index
    uint32_t entry_sector = 0;  // where the short entry lives
    uint32_t entry_offset = 0;
    std::unique_ptr<DirIndex> index;
  };

  struct Handle {
    bool used = false;
    Node* node = nullptr;
    uint32_t pos = 0;
    uint32_t cur_index = 0;
    uint32_t cur_cluster = 0;
  };

  struct CacheSlot {
    uint32_t sector = 0xFFFFFFFF;
    bool dirty = false;
    uint8_t data[kSectorSize];
  };
  enum { kDirSlot = 0, kDataSlot = 1 };

  FatEngine* eng;
  std::string dev_name;
  const SectorDevice* dev = nullptr;
  DeviceHandle handle = 0;
  FreeHook release = nullptr;  // the hook that frees this context
  uint32_t start = 0;
  int refs = 1;
  int letter = 'A';

  int type = 0;
  uint32_t spc = 1, cshift = 0, cbshift = 9, csize = 512;
  uint32_t reserved = 0, nfats = 0, root_entries = 0, root_sectors = 0, spf = 0;
  uint32_t first_root = 0, first_data = 0, total = 0, data_sectors = 0;
  uint32_t cl_end = 0;  // highest cluster number + 1
  uint32_t root_cluster = 0, fsinfo = 0, backup = 0, next_free_hint = 2;
  bool fixed_root = true;

  CacheSlot cache[2];
  uint8_t bounce[64 * kSectorSize];
  uint8_t win[1024];
  uint32_t win_off = 0, win_len = 0;
  bool win_valid = false, win_dirty = false;
  int copy_mode = kCopyFirst;

  uint32_t free_count = 0, lowest_free = 2, highest_used = 1;

  std::array<Node, kFileNodes> file_nodes;
  std::array<Node, kDirNodes> dir_nodes;
  std::array<Handle, kHandles> handles;
  Node* root = nullptr;
  Node* cwd = nullptr;

  explicit Volume(FatEngine* e) : eng(e) {}

  int Fail(int code) { return eng->Fail(code); }

  // ---- device access (volume-relative sectors, bounded by the volume) ----
  bool DevRead(uint32_t sector, uint32_t count, void* buf) {
    if (static_cast<uint64_t>(sector) + count > total) return false;
    return dev->read_sectors(handle, start + sector, count, buf) == 1;
  }
  bool DevWrite(uint32_t sector, uint32_t count, const void* buf) {
    if (static_cast<uint64_t>(sector) + count > total) return false;
    return dev->write_sectors(handle, start + sector, count, buf) == 1;
  }
  bool FlushSlot(CacheSlot& s) {
    if (!s.dirty) return true;
    if (!DevWrite(s.sector, 1, s.data)) return false;
    s.dirty = false;
    return true;
  }
  bool FlushCache() { return FlushSlot(cache[0]) && FlushSlot(cache[1]); }
  // A sector through the cache; without need_read a newly taken sector starts zeroed.
  uint8_t* CacheGet(uint32_t sector, int pref, bool need_read) {
    for (auto& s : cache)
      if (s.sector == sector) return s.data;
    CacheSlot& s = cache[pref];
    if (!FlushSlot(s)) return nullptr;
    s.sector = 0xFFFFFFFF;
    if (need_read) {
      if (!DevRead(sector, 1, s.data)) return nullptr;
    } else {
      std::memset(s.data, 0, sizeof s.data);
    }
    s.sector = sector;
    return s.data;
  }
  void MarkDirty(uint32_t sector) {
    for (auto& s : cache)
      if (s.sector == sector) s.dirty = true;
  }
  // Whole sectors straight to the device; cached copies of them are dropped.
  bool DirectWrite(uint32_t sector, uint32_t count, const void* buf) {
    for (auto& s : cache)
      if (s.sector >= sector && s.sector - sector < count) s = CacheSlot{};
    return DevWrite(sector, count, buf);
  }
  bool DirectRead(uint32_t sector, uint32_t count, void* buf) {
    for (auto& s : cache)
      if (s.sector >= sector && s.sector - sector < count && !FlushSlot(s)) return false;
    return DevRead(sector, count, buf);
  }

  uint32_t ClusterSector(uint32_t c) const { return first_data + ((c - 2) << cshift); }
  bool ValidCluster(uint32_t c) const { return c >= 2 && c < cl_end; }
  bool IsEoc(uint32_t v) const {
    return type == kFat12 ? v >= 0xFF8 : type == kFat16 ? v >= 0xFFF8 : v >= 0x0FFFFFF8;
  }
  uint32_t Eoc() const { return type == kFat12 ? 0xFF8 : type == kFat16 ? 0xFFF8 : 0x0FFFFFF8; }

  // ---- FAT window ----
  uint32_t EntryOffset(uint32_t c) const {
    return type == kFat12 ? c + c / 2 : type == kFat16 ? c * 2 : c * 4;
  }
  uint32_t ActiveFat() const { return copy_mode == kCopySecond ? reserved + spf : reserved; }
  bool FlushWindow() {
    if (!win_valid || !win_dirty) return true;
    uint32_t sec = win_off >> kSectorShift, n = win_len >> kSectorShift;
    if (copy_mode != kCopySecond && !DevWrite(reserved + sec, n, win)) return false;
    if (copy_mode != kCopyFirst && nfats > 1 && !DevWrite(reserved + spf + sec, n, win)) return false;
    win_dirty = false;
    return true;
  }
  // Makes the window cover the bytes [off, off + len) of the FAT.
  bool Window(uint32_t off, uint32_t len) {
    if (win_valid && off >= win_off && off + len <= win_off + win_len) return true;
    if (!FlushWindow()) return false;
    win_valid = false;
    uint32_t fat_bytes = spf << kSectorShift;
    uint32_t start_off = off & ~kSectorMask;
    uint32_t n = std::min<uint32_t>(sizeof win, fat_bytes - start_off);
    if (off + len > start_off + n) return false;
    if (!DevRead(ActiveFat() + (start_off >> kSectorShift), n >> kSectorShift, win)) return false;
    win_off = start_off;
    win_len = n;
    win_valid = true;
    return true;
  }
  bool FatGet(uint32_t c, uint32_t* v) {
    uint32_t off = EntryOffset(c);
    if (!Window(off, type == kFat32 ? 4 : 2)) return false;
    const uint8_t* p = win + (off - win_off);
    if (type == kFat12) {
      uint32_t x = LoadLe16(p);
      *v = (c & 1) ? x >> 4 : x & 0xFFF;
    } else if (type == kFat16) {
      *v = LoadLe16(p);
    } else {
      *v = LoadLe32(p) & 0x0FFFFFFF;
    }
    return true;
  }
  bool FatSet(uint32_t c, uint32_t v) {
    uint32_t off = EntryOffset(c);
    if (!Window(off, type == kFat32 ? 4 : 2)) return false;
    uint8_t* p = win + (off - win_off);
    if (type == kFat12) {
      uint32_t x = LoadLe16(p);
      x = (c & 1) ? (x & 0x000F) | (v << 4) : (x & 0xF000) | (v & 0xFFF);
      StoreLe16(p, static_cast<uint16_t>(x));
    } else if (type == kFat16) {
      StoreLe16(p, static_cast<uint16_t>(v));
    } else {
      StoreLe32(p, (LoadLe32(p) & 0xF0000000) | (v & 0x0FFFFFFF));
    }
    win_dirty = true;
    return true;
  }

  // ---- clusters ----
  // Grants up to n clusters chained behind `last` (0 starts a new chain).
  int Allocate(uint32_t last, uint32_t n, uint32_t* first_out, uint32_t* last_out,
               uint32_t* granted_out) {
    if (n == 0 || free_count < n) return Fail(fat_err::kVolumeFull);
    std::pair<uint32_t, uint32_t> runs[16];
    int nruns = 0;
    uint32_t granted = 0;
    if (cl_end - 1 - highest_used >= n) {
      runs[nruns++] = {highest_used + 1, n};
      granted = n;
    } else {
      uint32_t from = last ? last : lowest_free;
      if (!ValidCluster(from)) from = 2;
      uint32_t c = from;
      for (uint32_t i = 0; i < cl_end - 2 && granted < n; ++i) {
        uint32_t v;
        if (!FatGet(c, &v)) return Fail(fat_err::kWriteFailed);
        if (v == 0) {
          if (nruns > 0 && runs[nruns - 1].first + runs[nruns - 1].second == c) {
            ++runs[nruns - 1].second;
          } else {
            if (nruns == 16) break;
            runs[nruns++] = {c, 1};
          }
          ++granted;
        }
        c = c + 1 == cl_end ? 2 : c + 1;
      }
      if (granted == 0) return Fail(fat_err::kVolumeFull);
    }
    uint32_t prev = last, first = 0;
    for (int r = 0; r < nruns; ++r) {
      for (uint32_t k = 0; k < runs[r].second; ++k) {
        uint32_t c = runs[r].first + k;
        if (prev && !FatSet(prev, c)) return Fail(fat_err::kWriteFailed);
        if (!first) first = c;
        prev = c;
      }
    }
    if (!FatSet(prev, Eoc())) return Fail(fat_err::kWriteFailed);
    free_count -= granted;
    highest_used = std::max(highest_used, prev);
    for (int r = 0; r < nruns; ++r)
      highest_used = std::max(highest_used, runs[r].first + runs[r].second - 1);
    lowest_free = prev + 1 < cl_end ? prev + 1 : 2;
    // The window stays dirty: it goes back when it moves, on sync and at unmount.
    *first_out = first;
    *last_out = prev;
    *granted_out = granted;
    return 0;
  }
  int FreeChain(uint32_t first) {
    uint32_t c = first, freed = 0;
    while (ValidCluster(c) && freed < cl_end) {
      uint32_t v;
      if (!FatGet(c, &v) || !FatSet(c, 0)) return Fail(fat_err::kDeleteFailed);
      ++freed;
      if (IsEoc(v) || !ValidCluster(v)) break;
      c = v;
    }
    free_count += freed;
    if (ValidCluster(first)) lowest_free = first;
    return 0;
  }
  // Finds the last cluster of a chain (bounded against loops).
  int ChainEnd(uint32_t first, uint32_t* last) {
    uint32_t c = first;
    for (uint32_t i = 0; i < cl_end; ++i) {
      uint32_t v;
      if (!FatGet(c, &v)) return -1;
      if (IsEoc(v)) {
        *last = c;
        return 0;
      }
      if (!ValidCluster(v)) return -1;
      c = v;
    }
    return -1;
  }

  // ---- mount-time set-up ----
  int Start() {
    uint8_t bs[kSectorSize];
    if (dev->read_sectors(handle, start, 1, bs) != 1) return Fail(fat_err::kBootUnreadable);
    if (bs[BPB_NumFATs] == 0 || bs[BS_Signature] != 0x55 || bs[BS_Signature + 1] != 0xAA)
      return Fail(fat_err::kNotFatBoot);
    uint32_t bps = LoadLe16(bs + BPB_BytsPerSec);
    spc = bs[BPB_SecPerClus];
    reserved = LoadLe16(bs + BPB_RsvdSecCnt);
    nfats = bs[BPB_NumFATs];
    root_entries = LoadLe16(bs + BPB_RootEntCnt);
    // The engine works in 512-byte sectors only.
    if (bps != kSectorSize || spc == 0 || (spc & (spc - 1)) != 0 || reserved == 0)
      return Fail(fat_err::kNotFatBoot);
    cshift = 0;
    while ((1u << cshift) < spc) ++cshift;
    cbshift = cshift + kSectorShift;
    csize = 1u << cbshift;
    spf = LoadLe16(bs + BPB_FATSz16);
    if (spf != 0) {
      type = kFat16;
      total = LoadLe16(bs + BPB_TotSec16);
      if (total == 0) total = LoadLe32(bs + BPB_TotSec32);
    } else {
      type = kFat32;
      total = LoadLe32(bs + BPB_TotSec32);
      spf = LoadLe32(bs + BPB_FATSz32);
      root_cluster = LoadLe32(bs + BPB_RootClus);
      fsinfo = LoadLe16(bs + BPB_FSInfo);
      backup = LoadLe16(bs + BPB_BkBootSec);
      root_entries = 0;
    }
    root_sectors = (root_entries * kDirEntrySize + kSectorMask) / kSectorSize;
    uint64_t fd = static_cast<uint64_t>(reserved) + static_cast<uint64_t>(nfats) * spf + root_sectors;
    uint32_t dev_sectors = 0;
    if (dev->sector_count(handle, &dev_sectors) != 1) return Fail(fat_err::kNotFatBoot);
    if (spf == 0 || fd >= total || total > dev_sectors || start > dev_sectors - total ||
        spf > (0xFFFFFFFFu >> kSectorShift))
      return Fail(fat_err::kNotFatBoot);
    first_root = reserved + nfats * spf;
    first_data = static_cast<uint32_t>(fd);
    data_sectors = total - first_data;
    uint32_t clusters = data_sectors / spc;
    if (clusters == 0) return Fail(fat_err::kNotFatBoot);
    if (clusters < kFat12Max) {
      // A FAT32 layout with so few clusters cannot be told apart from FAT12 safely.
      if (type == kFat32) return Fail(fat_err::kNotFatBoot);
      type = kFat12;
    } else if (type == kFat16 && clusters >= kFat16Max) {
      return Fail(fat_err::kNotFatBoot);
    }
    if (type == kFat32 && clusters > 0x0FFFFFF5) return Fail(fat_err::kNotFatBoot);
    cl_end = clusters + 2;
    // The FAT must hold an entry for every cluster.
    uint64_t need = type == kFat12 ? (static_cast<uint64_t>(cl_end) * 3 + 1) / 2
                                   : static_cast<uint64_t>(cl_end) * (type == kFat16 ? 2 : 4);
    if (need > (static_cast<uint64_t>(spf) << kSectorShift)) return Fail(fat_err::kNotFatBoot);
    fixed_root = type != kFat32;
    if (type == kFat32) {
      if (!ValidCluster(root_cluster)) return Fail(fat_err::kNotFatBoot);
      next_free_hint = 2;
      if (fsinfo >= 1 && fsinfo < reserved) {
        uint8_t fs[kSectorSize];
        if (DevRead(fsinfo, 1, fs)) {
          uint32_t nf = LoadLe32(fs + FSI_Nxt_Free);
          if (nf != 0xFFFFFFFF) next_free_hint = nf;
        }
      }
    } else if (root_entries == 0) {
      return Fail(fat_err::kNotFatBoot);
    }
    // One scan of the FAT: free clusters, lowest free, highest used.
    free_count = 0;
    lowest_free = 0;
    highest_used = 1;
    for (uint32_t c = 2; c < cl_end; ++c) {
      uint32_t v;
      if (!FatGet(c, &v)) return Fail(fat_err::kMountStartUp);
      if (v == 0) {
        ++free_count;
        if (!lowest_free) lowest_free = c;
      } else {
        highest_used = c;
      }
    }
    if (!lowest_free) lowest_free = 2;
    root = &dir_nodes[0];
    *root = Node{};
    root->used = true;
    root->is_dir = true;
    root->attr = kAttrDirectory;
    root->first_cluster = type == kFat32 ? root_cluster : 0;
    cwd = root;
    return 0;
  }

  // ---- directories ----
  uint32_t SlotSector(const DirIndex& idx, uint32_t slot) const {
    uint32_t byte = slot * kDirEntrySize;
    if (idx.clusters.empty()) return first_root + (byte >> kSectorShift);
    return ClusterSector(idx.clusters[byte >> cbshift]) + ((byte & (csize - 1)) >> kSectorShift);
  }

  static void AddNames(DirIndex& idx, uint32_t i) {
    const auto& e = idx.entries[i];
    if (!e.name.empty()) idx.by_name.emplace(Fold(e.name), i);
    idx.by_name.emplace(Fold(e.short_name), i);
  }

  int LoadIndex(Node* d) {
    if (d->index) return 0;
    auto idx = std::make_unique<DirIndex>();
    std::vector<uint8_t> buf;
    uint32_t chunk_sectors;
    std::vector<uint32_t> sectors_of_chunk;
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
          en.name = NameFromUcs2(eng->codec_, en.ucs);
          en.nslots = static_cast<uint32_t>(lfn_total) + 1;
        }
        idx->entries.push_back(std::move(en));
        AddNames(*idx, static_cast<uint32_t>(idx->entries.size() - 1));
      }
    }
    d->index = std::move(idx);
    return 0;
  }

  DirIndex::Entry* Find(Node* d, std::string_view name) {
    auto it = d->index->by_name.find(Fold(name));
    if (it == d->index->by_name.end()) return nullptr;
    auto& e = d->index->entries[it->second];
    return e.live ? &e : nullptr;
  }

  // Reserves n consecutive slots, growing the directory when needed.
  int PlaceSlots(Node* d, uint32_t n, int failed, uint32_t* slot_out) {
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

  uint8_t* SlotPtr(const DirIndex& idx, uint32_t slot, uint32_t* sector) {
    *sector = SlotSector(idx, slot);
    uint8_t* p = CacheGet(*sector, kDirSlot, true);
    return p ? p + (slot * kDirEntrySize & kSectorMask) : nullptr;
  }

  // Short name for a long one: base and extension with the first free numeric tail.
  int MakeShortName(DirIndex& idx, std::string_view name, uint8_t* out) {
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

  void Stamp(uint8_t* e) {
    if (!eng->clock_) return;
    uint16_t d, t;
    FatTimestamp(eng->clock_() + 28800, &d, &t);
    StoreLe16(e + DIR_CrtTime, t);
    StoreLe16(e + DIR_CrtDate, d);
    StoreLe16(e + DIR_LstAccDate, d);
    StoreLe16(e + DIR_WrtTime, t);
    StoreLe16(e + DIR_WrtDate, d);
  }

  // Writes the entries of a new name into directory d; returns the entry's index.
  int AddEntry(Node* d, std::string_view name, uint8_t attr, uint32_t first_cluster, int failed,
               uint32_t* index_out) {
    DirIndex& idx = *d->index;
    uint8_t short_name[11];
    std::u16string ucs;
    bool need_long = !FitsShortName(name);
    uint32_t nslots = 1;
    if (need_long) {
      ucs = NameToUcs2(eng->codec_, name);
      if (ucs.size() > kMaxLongChars) return Fail(fat_err::kBadName);
      nslots = static_cast<uint32_t>((ucs.size() * 2 + 25) / 26 + 1);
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
    Stamp(e);
    MarkDirty(sector);
    DirIndex::Entry en;
    en.slot = slot0 + nlfn;
    en.nslots = nslots;
    en.attr = attr;
    en.first_cluster = first_cluster;
    en.short_name = ShortDisplay(short_name);
    if (need_long) {
      en.name = NameFromUcs2(eng->codec_, ucs);
      en.ucs = std::move(ucs);
    }
    idx.entries.push_back(std::move(en));
    *index_out = static_cast<uint32_t>(idx.entries.size() - 1);
    AddNames(idx, *index_out);
    return 0;
  }

  // ---- nodes ----
  bool Evictable(const Node& n) const {
    if (!n.used || n.open_count || n.pins) return false;
    if (n.is_dir) return &n != root && &n != cwd && n.child == nullptr;
    return true;
  }
  void Unlink(Node* n) {
    if (n->parent) {
      Node** p = &n->parent->child;
      while (*p && *p != n) p = &(*p)->sibling;
      if (*p) *p = n->sibling;
    }
    *n = Node{};
  }
  Node* NewNode(bool dir) {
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
      if (!n.used || &n == root || &n == cwd || n.open_count || n.pins) continue;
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
  Node* DirNodeByCluster(uint32_t c) {
    for (auto& n : dir_nodes)
      if (n.used && &n != root && n.first_cluster == c) return &n;
    return nullptr;
  }
  // The parent of a directory; a detached one finds it through its ".." entry.
  Node* ParentOf(Node* d) {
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
  Node* NodeFor(Node* d, uint32_t entry_index) {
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
      if (n && n->parent == nullptr && n != d) {
        n->parent = d;
        n->entry_index = entry_index;
        n->entry_sector = SlotSector(*d->index, e.slot);
        n->entry_offset = e.slot * kDirEntrySize & kSectorMask;
        n->sibling = d->child;
        d->child = n;
        return n;
      }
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
    n->parent = d;
    n->entry_index = entry_index;
    n->entry_sector = SlotSector(*d->index, e.slot);
    n->entry_offset = e.slot * kDirEntrySize & kSectorMask;
    n->sibling = d->child;
    d->child = n;
    return n;
  }
  // Writes a file node's size, first cluster and times back into its entry.
  bool WriteBack(Node* n) {
    if (!n->dirty) return true;
    uint8_t* p = CacheGet(n->entry_sector, kDirSlot, true);
    if (!p) return false;
    uint8_t* e = p + n->entry_offset;
    StoreLe16(e + DIR_FstClusLO, static_cast<uint16_t>(n->first_cluster));
    if (type == kFat32) StoreLe16(e + DIR_FstClusHI, static_cast<uint16_t>(n->first_cluster >> 16));
    if (!n->is_dir) StoreLe32(e + DIR_FileSize, n->size);
    if (n->time_set) {
      StoreLe16(e + DIR_WrtDate, n->wdate);
      StoreLe16(e + DIR_WrtTime, n->wtime);
    } else if (eng->clock_) {
      uint16_t d, t;
      FatTimestamp(eng->clock_() + 28800, &d, &t);
      StoreLe16(e + DIR_WrtDate, d);
      StoreLe16(e + DIR_WrtTime, t);
    }
    MarkDirty(n->entry_sector);
    if (n->parent && n->parent->index) {
      auto& en = n->parent->index->entries[n->entry_index];
      en.size = n->is_dir ? 0 : n->size;
      en.first_cluster = n->first_cluster;
    }
    n->dirty = false;
    return true;
  }

  // ---- file data ----
  // Moves the handle's cluster to chain index k; with `alloc`, grows the chain so that
  // indexes k .. end_index - 1 exist where it ends early.
  int SeekCluster(Handle& h, uint32_t k, bool alloc, uint32_t end_index) {
    Node* f = h.node;
    if (f->first_cluster == 0) {
      if (!alloc) return 1;
      uint32_t first, last, got;
      int rc = Allocate(0, end_index, &first, &last, &got);
      if (rc < 0) return rc;
      f->first_cluster = first;
      f->last_cluster = last;
      f->dirty = true;
      h.cur_index = 0;
      h.cur_cluster = first;
    }
    if (h.cur_cluster == 0 || k < h.cur_index) {
      h.cur_index = 0;
      h.cur_cluster = f->first_cluster;
    }
    while (h.cur_index < k) {
      uint32_t v;
      if (!FatGet(h.cur_cluster, &v)) return Fail(fat_err::kReadFailed);
      if (IsEoc(v)) {
        if (!alloc) return 1;
        uint32_t first, last, got;
        int rc = Allocate(h.cur_cluster, end_index - (h.cur_index + 1), &first, &last, &got);
        if (rc < 0) return rc;
        f->last_cluster = last;
        v = first;
      } else if (!ValidCluster(v)) {
        return Fail(fat_err::kReadFailed);
      }
      h.cur_cluster = v;
      ++h.cur_index;
    }
    return 0;
  }
  // Number of clusters that follow `c` contiguously in its chain, up to `limit`.
  uint32_t RunLength(uint32_t c, uint32_t limit) {
    uint32_t run = 1;
    while (run < limit) {
      uint32_t v;
      if (!FatGet(c, &v) || v != c + 1) break;
      ++c;
      ++run;
    }
    return run;
  }

  int Write(Handle& h, const uint8_t* data, uint32_t n) {
    Node* f = h.node;
    if (static_cast<uint64_t>(h.pos) + n > 0xFFFFFFFFu) return Fail(fat_err::kWriteFailed);
    uint32_t old_size = f->size, done = 0;
    while (done < n) {
      uint32_t k = h.pos >> cbshift, off = h.pos & (csize - 1);
      uint32_t end_index =
          static_cast<uint32_t>((static_cast<uint64_t>(h.pos) + (n - done) + csize - 1) >> cbshift);
      int rc = SeekCluster(h, k, true, end_index);
      if (rc < 0) break;
      uint32_t run = RunLength(h.cur_cluster, end_index - k);
      uint32_t chunk = static_cast<uint32_t>(
          std::min<uint64_t>(n - done, static_cast<uint64_t>(run) * csize - off));
      if (!PutBytes(ClusterSector(h.cur_cluster), off, data + done, chunk, h.pos, old_size)) {
        Fail(fat_err::kWriteFailed);
        break;
      }
      done += chunk;
      h.pos += chunk;
      uint32_t last_index = (off + chunk - 1) >> cbshift;
      h.cur_index = k + last_index;
      h.cur_cluster += last_index;
      if (h.pos > f->size) {
        f->size = h.pos;
        f->dirty = true;
      }
    }
    if (done < n && done == 0) return eng->last_error_ ? eng->last_error_ : fat_err::kWriteFailed;
    return static_cast<int>(done);
  }
  // Bytes at byte `off` of a run that starts at `sector`: partial sectors through the cache,
  // whole sectors straight to the device.
  bool PutBytes(uint32_t sector, uint32_t off, const uint8_t* data, uint32_t len, uint32_t fpos,
                uint32_t old_size) {
    sector += off >> kSectorShift;
    uint32_t so = off & kSectorMask;
    // A short run that ends in a new partial sector goes out as one request, padded with
    // zeros; the last sector stays cached for the next append.
    if (so == 0 && (len & kSectorMask) != 0 && len <= sizeof bounce) {
      uint32_t tail_pos = fpos + (len & ~kSectorMask);
      uint32_t tail_end = tail_pos + (len & kSectorMask);
      bool keeps_old = std::min<uint64_t>(old_size, static_cast<uint64_t>(tail_pos) + kSectorSize) > tail_end;
      if (!keeps_old) {
        uint32_t count = (len + kSectorMask) >> kSectorShift;
        std::memcpy(bounce, data, len);
        std::memset(bounce + len, 0, (count << kSectorShift) - len);
        if (!DirectWrite(sector, count, bounce)) return false;
        CacheSlot& slot = cache[kDataSlot];
        if (!FlushSlot(slot)) return false;
        slot.sector = sector + count - 1;
        std::memcpy(slot.data, bounce + ((count - 1) << kSectorShift), kSectorSize);
        return true;
      }
    }
    while (len > 0) {
      if (so != 0 || len < kSectorSize) {
        uint32_t m = std::min(kSectorSize - so, len);
        uint32_t sec_start = fpos - so;
        uint32_t kept_end = std::min<uint64_t>(old_size, static_cast<uint64_t>(sec_start) + kSectorSize);
        bool need_read = (so != 0 && old_size > sec_start) || fpos + m < kept_end;
        uint8_t* p = CacheGet(sector, kDataSlot, need_read);
        if (!p) return false;
        std::memcpy(p + so, data, m);
        MarkDirty(sector);
        data += m;
        len -= m;
        fpos += m;
        ++sector;
        so = 0;
      } else {
        uint32_t count = len >> kSectorShift;
        if (!DirectWrite(sector, count, data)) return false;
        uint32_t bytes = count << kSectorShift;
        data += bytes;
        len -= bytes;
        fpos += bytes;
        sector += count;
      }
    }
    return true;
  }

  int Read(Handle& h, uint8_t* data, uint32_t n) {
    Node* f = h.node;
    if (h.pos >= f->size) return 0;
    n = std::min(n, f->size - h.pos);
    uint32_t done = 0;
    while (done < n) {
      uint32_t k = h.pos >> cbshift, off = h.pos & (csize - 1);
      int rc = SeekCluster(h, k, false, 0);
      if (rc < 0) return rc;
      if (rc > 0) return Fail(fat_err::kReadFailed);  // chain shorter than the size
      uint32_t end_index =
          static_cast<uint32_t>((static_cast<uint64_t>(h.pos) + (n - done) + csize - 1) >> cbshift);
      uint32_t run = RunLength(h.cur_cluster, end_index - k);
      uint32_t chunk = static_cast<uint32_t>(
          std::min<uint64_t>(n - done, static_cast<uint64_t>(run) * csize - off));
      uint32_t sector = ClusterSector(h.cur_cluster) + (off >> kSectorShift);
      uint32_t so = off & kSectorMask, left = chunk;
      uint8_t* out = data + done;
      while (left > 0) {
        if (so != 0 || left < kSectorSize) {
          uint32_t m = std::min(kSectorSize - so, left);
          uint8_t* p = CacheGet(sector, kDataSlot, true);
          if (!p) return Fail(fat_err::kReadFailed);
          std::memcpy(out, p + so, m);
          out += m;
          left -= m;
          ++sector;
          so = 0;
        } else {
          uint32_t count = left >> kSectorShift;
          if (!DirectRead(sector, count, out)) return Fail(fat_err::kReadFailed);
          out += count << kSectorShift;
          left -= count << kSectorShift;
          sector += count;
        }
      }
      done += chunk;
      h.pos += chunk;
      uint32_t last_index = (off + chunk - 1) >> cbshift;
      h.cur_index = k + last_index;
      h.cur_cluster += last_index;
    }
    return static_cast<int>(done);
  }

  // Everything back to the device.
  bool Flush() {
    bool ok = true;
    for (auto& h : handles)
      if (h.used && !WriteBack(h.node)) ok = false;
    if (!FlushWindow() || !FlushCache()) ok = false;
    if (type == kFat32 && fsinfo >= 1 && fsinfo < reserved) {
      uint8_t fs[kSectorSize];
      if (DevRead(fsinfo, 1, fs) && LoadLe32(fs + FSI_LeadSig) == 0x41615252 &&
          LoadLe32(fs + FSI_StrucSig) == 0x61417272) {
        StoreLe32(fs + FSI_Free_Count, free_count);
        StoreLe32(fs + FSI_Nxt_Free, highest_used);
        if (!DevWrite(fsinfo, 1, fs)) ok = false;
      }
    }
    return ok;
  }

  int SetCopyMode(int mode) {
    if (mode < kCopyFirst || mode > kCopyBoth || (mode != kCopyFirst && nfats < 2))
      return Fail(fat_err::kSettingBad);
    if (mode == copy_mode) return 0;
    if (!FlushWindow()) return Fail(fat_err::kSettingBad);
    win_valid = false;
    if (copy_mode != kCopyBoth) {
      uint32_t from = copy_mode == kCopyFirst ? reserved : reserved + spf;
      uint32_t to = copy_mode == kCopyFirst ? reserved + spf : reserved;
      uint8_t buf[32 * kSectorSize];
      for (uint32_t s = 0; s < spf; s += 32) {
        uint32_t n = std::min<uint32_t>(32, spf - s);
        if (!DevRead(from + s, n, buf) || !DevWrite(to + s, n, buf)) return Fail(fat_err::kSettingBad);
      }
    }
    copy_mode = mode;
    return 0;
  }
};

// ---------------------------------------------------------------------------------------------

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
  for (auto*& v : volumes_) {
    if (!v) continue;
    v->Flush();
    v->dev->close(v->handle);
    FreeHook release = v->release;
    v->~Volume();
    release(v);
    v = nullptr;
  }
}

FatEngine& FatEngine::Default() {
  static FatEngine engine;
  return engine;
}

int FatEngine::FsInit() {
  last_error_ = 0;
  alloc_ = [](size_t n) { return std::malloc(n); };
  free_ = [](void* p) { std::free(p); };
  fs_types_ = {"FAT", "RAM"};
  for (auto& m : path_mounts_) m = PathMountEntry{};
  current_path_ = "/";
  return FsPathMount("RAM", "ram", "/");
}

int FatEngine::FsPathMount(const char* type, const char* device, const char* point) {
  if (!type || !device || !point || std::strlen(type) > 9 || std::strlen(device) > 255 ||
      std::find(fs_types_.begin(), fs_types_.end(), type) == fs_types_.end())
    return Fail(fat_err::kPathMountArgs);
  std::string_view p(point);
  bool ok = p == "/" || (p.size() == 5 && p.substr(0, 4) == "/hda" && p[4] >= '0' && p[4] <= '7');
  if (!ok) return Fail(fat_err::kPathMountPoint);
  PathMountEntry* slot = nullptr;
  for (auto& m : path_mounts_) {
    if (m.used && m.point == p) return Fail(fat_err::kPathMountPoint);
    if (!m.used && !slot) slot = &m;
  }
  if (!slot) return Fail(fat_err::kPathMountFull);
  int letter = 0;
  if (std::string_view(type) == "FAT") {
    // The physical-drive device is not built: such names cannot be opened.
    if (std::strncmp(device, "HDD", 3) == 0) return Fail(fat_err::kDeviceOpen);
    letter = FsMount(ImageFileDevice(), device, nullptr);
    if (letter < 0) return letter;
  }
  *slot = PathMountEntry{true, type, device, std::string(p), letter};
  return 0;
}

int ReadPartitionTable(const SectorDevice& dev, const char* name,
                       std::vector<PartitionEntry>* entries) {
  entries->clear();
  if (!DeviceComplete(dev)) return fat_err::kDeviceTable;
  DeviceHandle h = 0;
  if (dev.open(name, &h) != 1) return fat_err::kDeviceOpen;
  uint32_t count = 0;
  uint8_t s[kSectorSize];
  int rc = 0;
  if (dev.sector_count(h, &count) != 1 || dev.read_sectors(h, 0, 1, s) != 1) {
    rc = fat_err::kNotFound;
  } else if (s[510] == 0x55 && s[511] == 0xAA) {
    uint64_t prev_end = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* e = s + 446 + 16 * i;
      uint32_t st = LoadLe32(e + 8), size = LoadLe32(e + 12);
      uint64_t end = static_cast<uint64_t>(st) + size;
      if (st < 1 || size < 1 || st >= count || size > count || end > count || st < prev_end)
        continue;
      prev_end = end;
      uint8_t t = e[4];
      bool fat = t == 0x01 || t == 0x04 || t == 0x05 || t == 0x06 || t == 0x0B || t == 0x0C ||
                 t == 0x0E;
      entries->push_back({st, size, t, fat});
    }
    rc = entries->empty() ? 0 : 1;
  }
  dev.close(h);
  return rc;
}

int FatEngine::FsFormat(const SectorDevice& dev, const char* name, const Partition* part,
                        int fat_type, int sectors_per_cluster) {
  if (!DeviceComplete(dev)) return Fail(fat_err::kDeviceTable);
  if (!name) return Fail(fat_err::kFormatNoParams);
  uint32_t first = part ? part->first : 0;
  for (auto* v : volumes_)
    if (v && v->dev_name == name && v->start == first) return Fail(fat_err::kDeviceMounted);
  if (!alloc_) return Fail(fat_err::kFormatNoContext);
  DeviceHandle h = 0;
  if (std::strlen(name) > 31 || dev.open(name, &h) != 1) return Fail(fat_err::kDeviceOpen);
  struct Closer {
    const SectorDevice& d;
    DeviceHandle h;
    ~Closer() { d.close(h); }
  } closer{dev, h};
  uint32_t dev_sectors = 0;
  if (dev.sector_count(h, &dev_sectors) != 1) return Fail(fat_err::kFormatSectorCount);
  uint32_t T = dev_sectors;
  if (part) {
    if (part->last < part->first || part->last >= dev_sectors) return Fail(fat_err::kFormatParams);
    T = part->last - part->first + 1;
  }
  int type = fat_type;
  uint32_t spc = static_cast<uint32_t>(sectors_per_cluster);
  if (sectors_per_cluster < 0 || fat_type < kFatAuto || fat_type > kFat32)
    return Fail(fat_err::kFormatNoParams);
  if (type != kFatAuto && spc == 0) {
    spc = TableSize(type == kFat12 ? kFat12Sizes : type == kFat16 ? kFat16Sizes : kFat32Sizes, T);
  } else if (type == kFatAuto && spc == 0) {
    type = kFat32;
    spc = TableSize(kFat32Sizes, T);
  } else if (type == kFatAuto) {
    uint32_t c = T / spc;
    type = c < kFat12Max ? kFat12 : c < kFat16Max ? kFat16 : kFat32;
  }
  if (spc != 1 && spc != 2 && spc != 4 && spc != 8 && spc != 16 && spc != 32 && spc != 64)
    return Fail(fat_err::kFormatClusterSize);
  auto range_check = [&](uint32_t c) {
    if (c < kFat12Max) return type == kFat12 ? 0 : fat_err::kFormatTooFew;
    if (c < kFat16Max) return type == kFat16 ? 0 : fat_err::kFormatFat16Range;
    return type == kFat32 ? 0 : fat_err::kFormatTooMany;
  };
  if (int rc = range_check(T / spc)) return Fail(rc);
  uint32_t reserved = type == kFat32 ? 32 : 1;
  uint32_t root_entries = type == kFat32 ? 0 : 512;
  uint32_t nfats = 2;
  uint32_t R = (root_entries * 32 + 511) / 512;
  if (T <= reserved + R) return Fail(fat_err::kFormatTooFew);
  uint64_t D = T - reserved - R;
  uint64_t V = 256ull * spc + nfats;
  if (type == kFat32) V = V / 2;
  if (type == kFat12) V = V * 4 / 3;
  uint32_t spf = static_cast<uint32_t>((D + V - 1) / V);
  uint32_t first_root = reserved + nfats * spf;
  uint32_t first_data = first_root + R;
  if (first_data >= T) return Fail(fat_err::kFormatTooFew);
  // The data area itself must hold a cluster count of the chosen type, or the volume
  // would be read as another type.
  uint32_t data_clusters = (T - first_data) / spc;
  if (int rc = range_check(data_clusters)) return Fail(rc);
  uint64_t need = type == kFat12 ? (static_cast<uint64_t>(data_clusters + 2) * 3 + 1) / 2
                                 : static_cast<uint64_t>(data_clusters + 2) * (type == kFat16 ? 2 : 4);
  if (need > static_cast<uint64_t>(spf) * 512) return Fail(fat_err::kFormatParams);

  uint8_t bs[kSectorSize] = {};
  bs[BS_jmpBoot] = 0xE9;
  std::memcpy(bs + BS_OEMName, "KELDRAN ", 8);
  StoreLe16(bs + BPB_BytsPerSec, 512);
  bs[BPB_SecPerClus] = static_cast<uint8_t>(spc);
  StoreLe16(bs + BPB_RsvdSecCnt, static_cast<uint16_t>(reserved));
  bs[BPB_NumFATs] = static_cast<uint8_t>(nfats);
  StoreLe16(bs + BPB_RootEntCnt, static_cast<uint16_t>(root_entries));
  bool small = type != kFat32 && T <= 65535;
  StoreLe16(bs + BPB_TotSec16, small ? static_cast<uint16_t>(T) : 0);
  bs[BPB_Media] = 0xF8;
  StoreLe16(bs + BPB_FATSz16, type == kFat32 ? 0 : static_cast<uint16_t>(spf));
  StoreLe16(bs + BPB_SecPerTrk, 63);
  StoreLe16(bs + BPB_NumHeads, 16);
  StoreLe32(bs + BPB_HiddSec, 63);
  StoreLe32(bs + BPB_TotSec32, small ? 0 : T);
  if (type != kFat32) {
    bs[BS_DrvNum] = 0x80;
    bs[BS_BootSig] = 0x29;
    std::memcpy(bs + BS_FilSysType, type == kFat12 ? "FAT12   " : "FAT16   ", 8);
  } else {
    StoreLe32(bs + BPB_FATSz32, spf);
    StoreLe32(bs + BPB_RootClus, 2);
    StoreLe16(bs + BPB_FSInfo, 1);
    StoreLe16(bs + BPB_BkBootSec, 6);
    bs[BS32_DrvNum] = 0x80;
    bs[BS32_BootSig] = 0x29;
    std::memcpy(bs + BS32_FilSysType, "FAT32   ", 8);
  }
  bs[BS_Signature] = 0x55;
  bs[BS_Signature + 1] = 0xAA;
  auto put = [&](uint32_t sector, uint32_t n, const void* buf) {
    return dev.write_sectors(h, first + sector, n, buf) == 1;
  };
  if (!put(0, 1, bs)) return Fail(fat_err::kFormatWrite);
  if (type == kFat32) {
    if (!put(6, 1, bs)) return Fail(fat_err::kFormatWrite);
    uint8_t fs[kSectorSize] = {};
    StoreLe32(fs + FSI_LeadSig, 0x41615252);
    StoreLe32(fs + FSI_StrucSig, 0x61417272);
    StoreLe32(fs + FSI_Free_Count, 0xFFFFFFFF);
    StoreLe32(fs + FSI_Nxt_Free, 3);
    StoreLe32(fs + FSI_TrailSig, 0xAA550000);
    if (!put(1, 1, fs)) return Fail(fat_err::kFormatWrite);
  }
  std::vector<uint8_t> zero(64 * kSectorSize, 0);
  std::vector<uint8_t> head(14 * kSectorSize, 0);
  static const uint8_t kFat12Head[] = {0xF8, 0xFF, 0xFF};
  static const uint8_t kFat16Head[] = {0xF8, 0xFF, 0xFF, 0xFF};
  static const uint8_t kFat32Head[] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  if (type == kFat12) std::memcpy(head.data(), kFat12Head, sizeof kFat12Head);
  if (type == kFat16) std::memcpy(head.data(), kFat16Head, sizeof kFat16Head);
  if (type == kFat32) std::memcpy(head.data(), kFat32Head, sizeof kFat32Head);
  for (uint32_t f = 0; f < nfats; ++f) {
    uint32_t s = reserved + f * spf, left = spf;
    bool first_run = true;
    while (left >= 14) {
      if (!put(s, 14, first_run ? head.data() : zero.data())) return Fail(fat_err::kFormatWrite);
      first_run = false;
      s += 14;
      left -= 14;
    }
    while (left > 0) {
      if (!put(s, 1, first_run ? head.data() : zero.data())) return Fail(fat_err::kFormatWrite);
      first_run = false;
      ++s;
      --left;
    }
  }
  uint32_t zero_end = first_data + (type == kFat32 ? spc : 0);
  for (uint32_t s = first_root; s < zero_end;) {
    uint32_t n = std::min<uint32_t>(64, zero_end - s);
    if (!put(s, n, zero.data())) return Fail(fat_err::kFormatWrite);
    s += n;
  }
  return 0;
}

int FatEngine::FsMount(const SectorDevice& dev, const char* name, const Partition* part) {
  if (!first_mount_done_) {
    first_mount_done_ = true;
    codec_ = NameCodecAvailable(kCodecUtf8) ? kCodecUtf8 : kCodecLatin1;
  }
  if (!DeviceComplete(dev)) return Fail(fat_err::kDeviceTable);
  if (!name) return Fail(fat_err::kDeviceOpen);
  uint32_t first = part ? part->first : 0;
  for (auto* v : volumes_) {
    if (v && v->dev_name == name && v->start == first) {
      ++v->refs;
      return v->letter;
    }
  }
  int used = 0;
  for (auto* v : volumes_) used += v != nullptr;
  if (used >= kMaxVolumes) return Fail(fat_err::kMountTooMany);
  DeviceHandle h = 0;
  if (std::strlen(name) > 31 || dev.open(name, &h) != 1) return Fail(fat_err::kDeviceOpen);
  int slot = -1;
  for (int i = 0; i < kMaxVolumes && slot < 0; ++i)
    if (!volumes_[i]) slot = i;
  if (slot < 0) {
    dev.close(h);
    return Fail(fat_err::kMountNoSlot);
  }
  if (!alloc_) {
    dev.close(h);
    return Fail(fat_err::kMountNoAllocator);
  }
  void* mem = alloc_(sizeof(Volume));
  if (!mem) {
    dev.close(h);
    return Fail(fat_err::kNoMemory);
  }
  Volume* v = new (mem) Volume(this);
  v->dev_name = name;
  v->release = free_;
  v->dev = &dev;
  v->handle = h;
  v->start = first;
  v->letter = 'A' + slot;
  if (int rc = v->Start(); rc < 0) {
    dev.close(h);
    v->~Volume();
    free_(mem);
    return rc;
  }
  if (part && static_cast<uint64_t>(part->last) - part->first + 1 < v->total) {
    dev.close(h);
    v->~Volume();
    free_(mem);
    return Fail(fat_err::kNotFatBoot);
  }
  volumes_[slot] = v;
  current_volume_ = slot;
  return v->letter;
}

int FatEngine::FsUnmount(int letter) {
  int i = (letter >= 'a' && letter <= 'z' ? letter - 32 : letter) - 'A';
  if (i < 0 || i >= kMaxVolumes || !volumes_[i]) return Fail(fat_err::kUnmountUnknown);
  Volume* v = volumes_[i];
  bool ok = v->Flush();
  if (--v->refs > 0) return ok ? 0 : Fail(fat_err::kUnmountWriteBack);
  v->dev->close(v->handle);
  volumes_[i] = nullptr;
  FreeHook release = v->release;
  v->~Volume();
  release(v);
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
  Volume* v = volumes_[vi];
  out->vol = v;
  Volume::Node* d = (*p == '/' || *p == '\\') ? v->root : v->cwd;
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
  *vol = volumes_[vi];
  if (hi >= kHandles || !(*vol)->handles[hi].used) return -2;
  *index = hi;
  return 0;
}

namespace {
// Places "." and ".." at the start of a new directory's cluster.
void DotEntries(uint8_t* buf, uint32_t self, uint32_t parent, bool fat32) {
  std::memset(buf, ' ', 11);
  buf[0] = '.';
  std::memset(buf + 32, ' ', 11);
  buf[32] = '.';
  buf[33] = '.';
  buf[DIR_Attr] = kAttrDirectory;
  buf[32 + DIR_Attr] = kAttrDirectory;
  StoreLe16(buf + DIR_FstClusLO, static_cast<uint16_t>(self));
  StoreLe16(buf + 32 + DIR_FstClusLO, static_cast<uint16_t>(parent));
  if (fat32) {
    StoreLe16(buf + DIR_FstClusHI, static_cast<uint16_t>(self >> 16));
    StoreLe16(buf + 32 + DIR_FstClusHI, static_cast<uint16_t>(parent >> 16));
  }
}
}  // namespace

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
    std::vector<uint8_t> buf(v->csize, 0);
    uint32_t parent = r.dir == v->root ? 0 : r.dir->first_cluster;
    DotEntries(buf.data(), c, parent, v->type == kFat32);
    if (!v->DirectWrite(v->ClusterSector(c), v->spc, buf.data())) {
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

int FatEngine::FsChdir(const char* path) {
  Resolved r;
  if (int rc = ResolveDir(path, fat_err::kChdirVolume, &r); rc < 0) return rc;
  r.vol->cwd = r.target;
  current_volume_ = r.vol->letter - 'A';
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
    if (n->open_count || n->child || n == v->cwd) return Fail(fat_err::kDeleteBusy);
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
  return 0;
}

int FatEngine::FsVolumeInfo(int letter, VolumeInfo* info) {
  int i = (letter >= 'a' && letter <= 'z' ? letter - 32 : letter) - 'A';
  if (i < 0 || i >= kMaxVolumes || !volumes_[i] || !info) return Fail(fat_err::kInfoVolume);
  Volume* v = volumes_[i];
  info->cluster_bytes = v->csize;
  info->sector_bytes = kSectorSize;
  info->free_clusters = v->free_count;
  info->total_clusters = v->cl_end - 2;
  info->fat_type = v->type;
  return 0;
}

int FatEngine::FsSync(int letter) {
  int i = (letter >= 'a' && letter <= 'z' ? letter - 32 : letter) - 'A';
  if (i < 0 || i >= kMaxVolumes || !volumes_[i]) return Fail(fat_err::kInfoVolume);
  return volumes_[i]->Flush() ? 0 : Fail(fat_err::kUnmountWriteBack);
}

int FatEngine::FsSetCodec(int codec) {
  if (!NameCodecAvailable(codec)) return Fail(fat_err::kSettingBad);
  first_mount_done_ = true;
  if (codec == codec_) return 0;
  codec_ = codec;
  // Cached listings hold names in the old codec: re-read them on next use.
  for (auto* v : volumes_) {
    if (!v) continue;
    for (auto& n : v->dir_nodes) {
      if (!n.used || !n.index) continue;
      for (auto& e : n.index->entries)
        if (!e.ucs.empty()) e.name = NameFromUcs2(codec_, e.ucs);
      n.index->by_name.clear();
      for (uint32_t k = 0; k < n.index->entries.size(); ++k)
        if (n.index->entries[k].live) Volume::AddNames(*n.index, k);
    }
  }
  return 0;
}

int FatEngine::FsSetClock(ClockHook hook) {
  clock_ = hook;
  return 0;
}

int FatEngine::FsSetAllocHooks(AllocHook alloc, FreeHook release) {
  if ((alloc == nullptr) != (release == nullptr)) return Fail(fat_err::kSettingBad);
  alloc_ = alloc;
  free_ = release;
  return 0;
}

int FatEngine::FsSetCopyMode(int letter, int mode) {
  int i = (letter >= 'a' && letter <= 'z' ? letter - 32 : letter) - 'A';
  if (i < 0 || i >= kMaxVolumes || !volumes_[i]) return Fail(fat_err::kSettingBad);
  return volumes_[i]->SetCopyMode(mode);
}

int FatEngine::FsSetFileTime(int handle, uint16_t date, uint16_t time) {
  Volume* v;
  int hi;
  if (HandleOf(handle, &v, &hi) < 0) return Fail(fat_err::kSettingBad);
  Volume::Node* n = v->handles[hi].node;
  n->wdate = date;
  n->wtime = time;
  n->time_set = true;
  n->dirty = true;
  return 0;
}

}  // namespace kiv::fat
