// File contents: reads and appends at a handle's position. Runs of contiguous clusters go
// between the caller's buffer and the device in one request; only partial sectors pass
// through the sector cache.
#include <algorithm>
#include <cstring>

#include "fat/fat_volume.h"

namespace kiv::fat {

// Moves the handle's cluster to chain index k; with `alloc`, grows the chain so that
// indexes k .. end_index - 1 exist where it ends early.
int FatEngine::Volume::SeekCluster(Handle& h, uint32_t k, bool alloc, uint32_t end_index) {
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
uint32_t FatEngine::Volume::RunLength(uint32_t c, uint32_t limit) {
  uint32_t run = 1;
  while (run < limit) {
    uint32_t v;
    if (!FatGet(c, &v) || v != c + 1) break;
    ++c;
    ++run;
  }
  return run;
}

int FatEngine::Volume::Write(Handle& h, const uint8_t* data, uint32_t n) {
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
bool FatEngine::Volume::PutBytes(uint32_t sector, uint32_t off, const uint8_t* data, uint32_t len, uint32_t fpos,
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

int FatEngine::Volume::Read(Handle& h, uint8_t* data, uint32_t n) {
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
}  // namespace kiv::fat
