// Sector transfers of a mounted volume and its two-sector cache (one slot for directory
// sectors, one for partial data sectors); whole sectors bypass the cache.
#include <cstring>

#include "common/le.h"
#include "fat/fat_volume.h"

namespace kiv::fat {

bool FatEngine::Volume::DevRead(uint32_t sector, uint32_t count, void* buf) {
  if (static_cast<uint64_t>(sector) + count > total) return false;
  return dev->read_sectors(handle, start + sector, count, buf) == 1;
}

bool FatEngine::Volume::DevWrite(uint32_t sector, uint32_t count, const void* buf) {
  if (static_cast<uint64_t>(sector) + count > total) return false;
  return dev->write_sectors(handle, start + sector, count, buf) == 1;
}

bool FatEngine::Volume::FlushSlot(CacheSlot& s) {
  if (!s.dirty) return true;
  if (!DevWrite(s.sector, 1, s.data)) return false;
  s.dirty = false;
  return true;
}

// A sector through the cache; without need_read a newly taken sector starts zeroed.
uint8_t* FatEngine::Volume::CacheGet(uint32_t sector, int pref, bool need_read) {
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

void FatEngine::Volume::MarkDirty(uint32_t sector) {
  for (auto& s : cache)
    if (s.sector == sector) s.dirty = true;
}

// Whole sectors straight to the device; cached copies of them are dropped.
bool FatEngine::Volume::DirectWrite(uint32_t sector, uint32_t count, const void* buf) {
  for (auto& s : cache)
    if (s.sector >= sector && s.sector - sector < count) s = CacheSlot{};
  return DevWrite(sector, count, buf);
}

bool FatEngine::Volume::DirectRead(uint32_t sector, uint32_t count, void* buf) {
  for (auto& s : cache)
    if (s.sector >= sector && s.sector - sector < count && !FlushSlot(s)) return false;
  return DevRead(sector, count, buf);
}

// Everything back to the device.
bool FatEngine::Volume::Flush() {
  bool ok = true;
  for (auto& h : handles)
    if (h.used && !WriteBack(h.node)) ok = false;
  if (!FlushWindow() || !FlushCache()) ok = false;
  if (type == kFat32 && fsinfo >= 1 && fsinfo < reserved) {
    uint8_t fs[kSectorSize];
    if (DevRead(fsinfo, 1, fs) && LoadLe32(fs + FSI_LeadSig) == kFsiLeadSig &&
        LoadLe32(fs + FSI_StrucSig) == kFsiStrucSig) {
      StoreLe32(fs + FSI_Free_Count, free_count);
      StoreLe32(fs + FSI_Nxt_Free, highest_used);
      if (!DevWrite(fsinfo, 1, fs)) ok = false;
    }
  }
  return ok;
}

int FatEngine::Volume::Settle() {
  for (const auto& h : handles)
    if (h.used) return 0;
  // What was read stays only as the device's bytes: a fresh mount has none of it.
  for (auto& s : cache) s.sector = 0xFFFFFFFF, s.dirty = false;
  win_valid = win_dirty = false;
  if (!changed) return 0;
  // Nodes and directory indexes keep hints (free slots in the order they were freed,
  // numeric tails taken) that a fresh mount would not have.
  for (auto& n : file_nodes) n = Node{};
  for (auto& n : dir_nodes) n = Node{};
  ResetRoot();
  changed = false;
  return ScanFat();
}
}  // namespace kiv::fat
