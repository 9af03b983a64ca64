#include "app/devices/device_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/le.h"
#include "common/platform/file_io.h"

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

bool DeviceList::load(const std::string& path, PcFileStatus* why) {
  names_.clear();
  PcFileStatus status;
  uint64_t size = 0;
  const int fd = OpenRegularFile(path, &status, &size);
  if (why) *why = status;
  if (fd < 0) return false;
  uint8_t head[4];
  bool ok = true;
  if (size >= kDevInfoCountOffset + 4) {
    ok = platform::ReadAt(fd, head, sizeof head, kDevInfoCountOffset) == static_cast<long>(sizeof head);
    // A count beyond the file's end keeps only the names that are there in full.
    const uint64_t present = size > kDevInfoNamesOffset ? (size - kDevInfoNamesOffset) / kDeviceNameSize : 0;
    const uint64_t count = ok ? std::min<uint64_t>(LoadLe32(head), present) : 0;
    std::vector<DeviceName> names(static_cast<std::size_t>(count));
    const std::size_t bytes = names.size() * kDeviceNameSize;
    ok = ok && (bytes == 0 || platform::ReadAt(fd, names.data(), bytes, kDevInfoNamesOffset) == static_cast<long>(bytes));
    if (ok) names_ = std::move(names);
  }
  ::close(fd);
  if (!ok && why) *why = PcFileStatus::unreadable;
  return ok;
}

bool DeviceList::save(const std::string& path, PcFileStatus* why) const {
  PcFileStatus ignored;
  PcFileStatus& st = why ? *why : ignored;
  // Learnt numbers are kept even on a first run: a missing file is created.
  // O_NONBLOCK: a FIFO in its place opens at once and is refused below.
  const int fd = platform::OpenFile(path, platform::FileAccess::open_or_create);
  if (fd < 0) {
    st = errno == EISDIR ? PcFileStatus::not_regular : PcFileStatus::unreadable;
    return false;
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    st = PcFileStatus::not_regular;
    ::close(fd);
    return false;
  }
  std::vector<uint8_t> bytes(names_.size() * kDeviceNameSize);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    std::copy(names_[i].begin(), names_[i].end(), bytes.begin() + static_cast<long>(i * kDeviceNameSize));
  }
  uint8_t count[4];
  StoreLe32(count, static_cast<uint32_t>(names_.size()));
  // Writing past the end leaves the reserved bytes of a new file as zeros.
  bool ok = platform::WriteAt(fd, count, sizeof count, kDevInfoCountOffset) == static_cast<long>(sizeof count) &&
            (bytes.empty() || platform::WriteAt(fd, bytes.data(), bytes.size(), kDevInfoNamesOffset) ==
                                  static_cast<long>(bytes.size())) &&
            ::ftruncate(fd, static_cast<off_t>(kDevInfoNamesOffset + bytes.size())) == 0;
  ok = ::close(fd) == 0 && ok;
  st = ok ? PcFileStatus::ok : PcFileStatus::unreadable;
  return ok;
}

}  // namespace kiv
