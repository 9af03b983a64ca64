// The simulated device's firmware above the link: the boot ROM with its ISP core
// download paths, and the ISP core's NAND, NOR, file-system and image commands.
//
// A device's lasting part is its Unit: configuration and NAND content, kept by the
// simulator across unplug, reset and (with a state folder) restarts. Images A and B
// and the customer area are FAT12 volumes kept whole in memory and written through
// the project's FAT engine, so they are valid volumes after every command.
//
// Thread rule: a Unit is shared by the device incarnations that carry its name and by
// the simulator; every access locks Unit::mu (handlers lock it under the device lock,
// the simulator without it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace kiv::fat {
class MountedVolume;
}

namespace kivsim {

struct UnitConfig {
  uint32_t bootMethod = 0;      // answered to BootMethod: 0 mask ROM, 1/2 download and run, 3 core resident
  uint32_t loadAddress = 0;     // answered with it (0: none, the device must be reset into mask ROM)
  uint32_t nandMb = 64;
  uint32_t blockMult = 32;      // block bytes = blockMult << blockShift
  uint32_t blockShift = 12;
  uint32_t fwChunk = 131072;    // firmware buffer offered to the staged transfer (one block)
  uint32_t resetDelayMs = 300;  // absence from the bus after a reset
};
// Sets one key ("boot-method", "boot-answer", "load-address", "nand-mb", "block-mult", "block-shift",
// "fw-chunk", "reset-delay"); false with a reason.
bool SetConfigKey(UnitConfig& c, const std::string& key, long value, std::string* why);
const char* ConfigUsage();

// Sample ISP cores: a 32-byte header and the core's body.
//   0  8  magic "KVISPCOR"
//   8  2  family id (the family's IC_ID)
//   10 2  header size, 32
//   12 4  version word 1 (minor)     -- bytes 0 to 19 are what ISPVersionInfoGet
//   16 4  version word 2 (major)        answers while the core runs
//   20 4  body length in bytes (the file is header + body)
//   24 4  CRC-32 of the body
//   28 4  CRC-32 of bytes 0 to 27
inline constexpr uint32_t kCoreHeaderSize = 32;
bool ValidCore(const uint8_t* bytes, uint32_t count, uint16_t familyId);
uint32_t Crc32(const uint8_t* p, std::size_t n);

// A drive's bytes (image A, image B, the customer area). They read as zero from the
// start and take memory only where they have been written, so that the large areas of
// many units cost what they hold.
class Area {
 public:
  explicit Area(std::size_t size);  // all zero; throws std::bad_alloc
  ~Area();
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  uint8_t* begin() { return bytes_; }
  uint8_t* end() { return bytes_ + size_; }
  // All zero again, the memory given back.
  void clear();

 private:
  uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

struct Unit {
  std::mutex mu;
  UnitConfig cfg;
  bool maskRomOnce = false;  // the next start after a special-data reset boots from mask ROM
  // NAND content.
  bool allocated = false;
  uint32_t geometryBlockBytes = 0;  // block size the allocation was made with
  uint16_t aBlocks = 0, bBlocks = 0;
  uint32_t option = 0;
  std::vector<uint8_t> fw;
  std::shared_ptr<Area> volA, volB, volC;
  std::vector<uint8_t> nor;
  // Each drive's volume (A, B, customer) stays mounted from one request to the next, on
  // the bytes it was mounted from; between requests those bytes hold all it wrote.
  // Whatever changes a drive's bytes other than through its mount drops the mount.
  struct Mount {
    std::shared_ptr<Area> bytes;
    std::shared_ptr<kiv::fat::MountedVolume> volume;
  };
  Mount mounts[3];
  void dropMounts() {
    for (auto& m : mounts) m = Mount{};
  }

  uint32_t blockBytes() const;
  bool save(const std::string& file) const;  // mu held or exclusive
  bool load(const std::string& file);
};

std::unique_ptr<CommandHandler> MakeFirmware(std::shared_ptr<Unit> unit, uint16_t familyId);

}  // namespace kivsim
