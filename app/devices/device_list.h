// The learnt device list: a device's number is the position of its 8-byte name,
// kept across runs in the file "DevInfo" in the program folder.
//
// Thread rule: owned by the device manager on the front end's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/pc_file.h"

namespace kiv {

inline constexpr std::size_t kDeviceNameSize = 8;
using DeviceName = std::array<uint8_t, kDeviceNameSize>;

// The answer of every lookup that finds no device.
inline constexpr uint32_t kNoDevice = 1073;

// "DevInfo": u32 count at 0, bytes 4 to 11 reserved (never written or read),
// name i at 12 + 8 * i; little-endian.
inline constexpr const char* kDevInfoName = "DevInfo";
inline constexpr std::size_t kDevInfoCountOffset = 0;
inline constexpr std::size_t kDevInfoNamesOffset = 12;

class DeviceList {
 public:
  // The number of name (its position), or kNoDevice.
  uint32_t find(const DeviceName& name) const;
  // The number of name, appending it when it is new.
  uint32_t add(const DeviceName& name);
  void clear() { names_.clear(); }
  std::size_t size() const { return names_.size(); }
  const DeviceName& at(std::size_t number) const { return names_.at(number); }

  // Replaces the list by the file's names. A short file gives the names it holds
  // in full. false, with an empty list, when the file is missing or cannot be
  // read (a folder, a FIFO, no permission); why says which.
  bool load(const std::string& path, PcFileStatus* why = nullptr);
  // Writes the list, creating the file when it is missing and keeping bytes 4 to
  // 11 of an existing one; the file ends after the last name. false when it
  // cannot be written (why: not_regular or unreadable; never blocks).
  bool save(const std::string& path, PcFileStatus* why = nullptr) const;

 private:
  std::vector<DeviceName> names_;
};

}  // namespace kiv
