// The boot sector: the partition table of a device, formatting a device or partition as
// FAT12/16/32 (boot sector, FSInfo, the FATs and the root directory), and reading the
// geometry back when a volume is mounted.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/le.h"
#include "fat/fat_volume.h"

namespace kiv::fat {
namespace {

// Cluster sizes chosen by volume size: the first row whose limit exceeds the sector count.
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

}  // namespace

int ReadPartitionTable(const SectorDevice& dev, const char* name, std::vector<PartitionEntry>* entries,
                       const MessageHook* messages) {
  entries->clear();
  if (!DeviceComplete(dev)) return fat_err::kDeviceTable;
  DeviceHandle h = 0;
  if (dev.open(name, &h, messages) != 1) return fat_err::kDeviceOpen;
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
  for (const auto& v : volumes_)
    if (v && v->dev_name == name && v->start == first) return Fail(fat_err::kDeviceMounted);
  if (!ready_) return Fail(fat_err::kFormatNoContext);
  DeviceHandle h = 0;
  if (std::strlen(name) > 31 || dev.open(name, &h, &messages_) != 1) return Fail(fat_err::kDeviceOpen);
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
    StoreLe32(fs + FSI_LeadSig, kFsiLeadSig);
    StoreLe32(fs + FSI_StrucSig, kFsiStrucSig);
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

int FatEngine::Volume::Start() {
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
    // The FSInfo next-free hint is not read: the scan below finds the lowest free cluster.
    if (!ValidCluster(root_cluster)) return Fail(fat_err::kNotFatBoot);
  } else if (root_entries == 0) {
    return Fail(fat_err::kNotFatBoot);
  }
  if (int rc = ScanFat(); rc < 0) return rc;
  ResetRoot();
  return 0;
}

// One scan of the FAT: free clusters, lowest free, highest used. A table of up to
// kWholeFatBytes is read in large pieces and decoded in place; a larger one goes through
// the window.
int FatEngine::Volume::ScanFat() {
  free_count = 0;
  lowest_free = 0;
  highest_used = 1;
  auto count = [&](uint32_t c, uint32_t v) {
    if (v == 0) {
      ++free_count;
      if (!lowest_free) lowest_free = c;
    } else {
      highest_used = c;
    }
  };
  const uint32_t width = type == kFat32 ? 4 : 2;
  const uint64_t fat_bytes = uint64_t{spf} << kSectorShift;
  if (cl_end > 2 && EntryOffset(cl_end - 1) + width > fat_bytes) return Fail(fat_err::kMountStartUp);
  constexpr uint64_t kWholeFatBytes = 16u << 20;
  if (cl_end > 2 && fat_bytes <= kWholeFatBytes) {
    const uint32_t sectors = (EntryOffset(cl_end - 1) + width + kSectorSize - 1) >> kSectorShift;
    std::vector<uint8_t> table(size_t{sectors} << kSectorShift);
    constexpr uint32_t kPiece = 128;  // sectors a read
    for (uint32_t done = 0; done < sectors;) {
      const uint32_t n = std::min(kPiece, sectors - done);
      if (!DevRead(ActiveFat() + done, n, table.data() + (size_t{done} << kSectorShift)))
        return Fail(fat_err::kMountStartUp);
      done += n;
    }
    for (uint32_t c = 2; c < cl_end; ++c) {
      const uint8_t* e = table.data() + EntryOffset(c);
      const uint32_t v = type == kFat12   ? ((c & 1) ? LoadLe16(e) >> 4 : LoadLe16(e) & 0xFFF)
                         : type == kFat16 ? LoadLe16(e)
                                          : LoadLe32(e) & 0x0FFFFFFF;
      count(c, v);
    }
  } else {
    for (uint32_t c = 2; c < cl_end; ++c) {
      uint32_t v;
      if (!FatGet(c, &v)) return Fail(fat_err::kMountStartUp);
      count(c, v);
    }
  }
  if (!lowest_free) lowest_free = 2;
  return 0;
}

void FatEngine::Volume::ResetRoot() {
  root = &dir_nodes[0];
  *root = Node{};
  root->used = true;
  root->is_dir = true;
  root->attr = kAttrDirectory;
  root->first_cluster = type == kFat32 ? root_cluster : 0;
}
}  // namespace kiv::fat
