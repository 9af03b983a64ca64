// Mounts arbitrary bytes as a FAT volume and walks it: list every directory, read every
// file, then create, grow and delete a file. Input: the device's sector count (4 bytes,
// little-endian) followed by its first bytes; sectors past the input read as zeros and
// writes land in an overlay, so large volumes cost only what the input holds.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fat/fat_engine.h"
#include "common/le.h"

namespace {

using kiv::fat::DeviceHandle;
using kiv::fat::kSectorSize;

// The input is a read-only base, and written sectors go into an overlay map keyed by sector
// number. sectors is the size the device reports, which may be far larger than the input.
struct FuzzDisk {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t sectors = 0;
  std::map<uint32_t, std::vector<uint8_t>> written;
};
// The device callbacks are plain functions that get only a handle, so they reach the disk through
// this global. It is reset for every input.
FuzzDisk g_disk;

int Count(DeviceHandle, uint32_t* n) {
  *n = g_disk.sectors;
  return 1;
}
int Reserved() { return -1; }
// The sum is taken in 64 bits so that first + count cannot wrap past 2^32 and slip under the
// bound. A rewritten sector replaces its earlier overlay copy.
int Write(DeviceHandle, uint32_t first, uint32_t count, const void* buf) {
  if (static_cast<uint64_t>(first) + count > g_disk.sectors) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    auto& s = g_disk.written[first + i];
    s.assign(static_cast<const uint8_t*>(buf) + static_cast<size_t>(i) * kSectorSize,
             static_cast<const uint8_t*>(buf) + static_cast<size_t>(i + 1) * kSectorSize);
  }
  return 1;
}
// A sector is taken from the overlay first, then from the input, and is zero past it. With 700
// input bytes, sector 1 gets input bytes 512 to 699 followed by 324 zeros.
int Read(DeviceHandle, uint32_t first, uint32_t count, void* buf) {
  if (static_cast<uint64_t>(first) + count > g_disk.sectors) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* out = static_cast<uint8_t*>(buf) + static_cast<size_t>(i) * kSectorSize;
    auto it = g_disk.written.find(first + i);
    if (it != g_disk.written.end()) {
      std::memcpy(out, it->second.data(), kSectorSize);
      continue;
    }
    std::memset(out, 0, kSectorSize);
    size_t off = static_cast<size_t>(first + i) * kSectorSize;
    if (off < g_disk.size) std::memcpy(out, g_disk.data + off, std::min<size_t>(kSectorSize, g_disk.size - off));
  }
  return 1;
}
int Open(const char*, DeviceHandle* h, const kiv::fat::MessageHook*) {
  *h = 1;
  return 1;
}
int Close(DeviceHandle) { return 1; }
// The initializers are positional, so their order must follow SectorDevice's member order. Both
// Reserved slots fail with -1.
const kiv::fat::SectorDevice kFuzzDevice = {Count, Reserved, Reserved, Write, Read, Open, Close};

// The budget is shared by the whole walk and counts directory entries visited, so looping or huge
// directories still end quickly.
int g_budget;

void Walk(kiv::fat::FatEngine& eng, const std::string& dir, int depth) {
  std::vector<kiv::fat::DirEntryInfo> list;
  // The depth cap stops directory entries that lead back to an ancestor from recursing without
  // end.
  if (depth > 6 || eng.FsList(dir.c_str(), &list) < 0) return;
  for (const auto& e : list) {
    if (--g_budget < 0) return;
    std::string path = dir + "/" + e.name;
    if (e.is_dir) {
      Walk(eng, path, depth + 1);
      continue;
    }
    int h = eng.FsOpen(path.c_str(), 0);
    if (h < 0) continue;
    // Each file gets at most 8 reads of 8192 bytes. The loop also ends on a result of 0 or an
    // error.
    static uint8_t buf[8192];
    for (int i = 0; i < 8 && eng.FsRead(h, sizeof buf, buf) > 0; ++i) {
    }
    eng.FsClose(h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  g_disk = FuzzDisk{};
  // The reported size is capped at 262144 sectors, whatever the first four bytes say.
  g_disk.sectors = std::min<uint32_t>(kiv::LoadLe32(data), 1u << 18);
  g_disk.data = data + 4;
  g_disk.size = size - 4;
  kiv::fat::FatEngine eng;
  eng.FsInit();
  // Open ignores the name and always hands out handle 1.
  int letter = eng.FsMount(kFuzzDevice, "fuzz", nullptr);
  if (letter < 0) return 0;
  g_budget = 400;
  std::string root(1, static_cast<char>(letter));
  root += ":";
  Walk(eng, root, 0);
  int h = eng.FsCreate((root + "/new file.bin").c_str());
  // The mkdir and the delete run only when the file could be created.
  if (h >= 0) {
    static uint8_t zeros[5000];
    eng.FsWrite(h, sizeof zeros, zeros);
    eng.FsClose(h);
    eng.FsMkdir((root + "/New Dir").c_str());
    eng.FsDelete((root + "/new file.bin").c_str());
  }
  eng.FsUnmount(letter);
  return 0;
}
