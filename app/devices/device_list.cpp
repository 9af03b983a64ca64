#include "app/devices/device_list.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/le.h"

namespace kiv {

uint32_t DeviceList::find(const DeviceName& name) const {
  auto it = std::find(names_.begin(), names_.end(), name);
  return it == names_.end() ? kNoDevice : static_cast<uint32_t>(it - names_.begin());
}

uint32_t DeviceList::add(const DeviceName& name) {
  uint32_t number = find(name);
  if (number != kNoDevice) return number;
  names_.push_back(name);
  return static_cast<uint32_t>(names_.size() - 1);
}

bool DeviceList::load(const std::string& path) {
  names_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < kDevInfoCountOffset + 4) return true;
  uint64_t count = LoadLe32(data.data() + kDevInfoCountOffset);
  // A count beyond the file's end keeps only the names that are there in full.
  uint64_t present = data.size() > kDevInfoNamesOffset ? (data.size() - kDevInfoNamesOffset) / kDeviceNameSize : 0;
  count = std::min(count, present);
  for (uint64_t i = 0; i < count; ++i) {
    DeviceName name;
    std::copy_n(data.data() + kDevInfoNamesOffset + i * kDeviceNameSize, kDeviceNameSize, name.begin());
    names_.push_back(name);
  }
  return true;
}

bool DeviceList::save(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) f = std::fopen(path.c_str(), "w+b");  // learnt numbers are kept even on a first run
  if (!f) return false;
  uint8_t count[4];
  StoreLe32(count, static_cast<uint32_t>(names_.size()));
  bool ok = std::fseek(f, kDevInfoCountOffset, SEEK_SET) == 0 && std::fwrite(count, 1, 4, f) == 4 &&
            std::fseek(f, kDevInfoNamesOffset, SEEK_SET) == 0;
  for (const DeviceName& name : names_) {
    if (!ok) break;
    ok = std::fwrite(name.data(), 1, name.size(), f) == name.size();
  }
  // Seeking past the end leaves the reserved bytes of a new file as zeros.
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return false;
  std::error_code ec;
  std::filesystem::resize_file(path, kDevInfoNamesOffset + names_.size() * kDeviceNameSize, ec);
  return !ec;
}

}  // namespace kiv
