// The file allocation table, reached through one 1024-byte window: entries of FAT12 (packed
// in 12 bits, the only place that knows it), FAT16 and FAT32, cluster chains, and the FAT
// copies that a volume writes.
#include <algorithm>
#include <cstring>

#include "common/le.h"
#include "fat/fat_volume.h"

namespace kiv::fat {

bool FatEngine::Volume::FlushWindow() {
  if (!win_valid || !win_dirty) return true;
  uint32_t sec = win_off >> kSectorShift, n = win_len >> kSectorShift;
  if (copy_mode != kCopySecond && !DevWrite(reserved + sec, n, win)) return false;
  if (copy_mode != kCopyFirst && nfats > 1 && !DevWrite(reserved + spf + sec, n, win)) return false;
  win_dirty = false;
  return true;
}

// Makes the window cover the bytes [off, off + len) of the FAT.
bool FatEngine::Volume::Window(uint32_t off, uint32_t len) {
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

bool FatEngine::Volume::FatGet(uint32_t c, uint32_t* v) {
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

bool FatEngine::Volume::FatSet(uint32_t c, uint32_t v) {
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
  changed = true;
  return true;
}

// Grants up to n clusters chained behind `last` (0 starts a new chain).
int FatEngine::Volume::Allocate(uint32_t last, uint32_t n, uint32_t* first_out, uint32_t* last_out,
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

int FatEngine::Volume::FreeChain(uint32_t first) {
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

int FatEngine::Volume::SetCopyMode(int mode) {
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
}  // namespace kiv::fat
