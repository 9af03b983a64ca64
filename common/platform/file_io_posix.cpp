#include "common/platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::platform {

int OpenFile(const std::string& path, FileAccess access) {
  switch (access) {
    case FileAccess::read: return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    case FileAccess::read_noblock: return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    case FileAccess::read_write: return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    case FileAccess::read_write_noblock: return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    case FileAccess::create_new: return ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    case FileAccess::open_or_create:
      return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    case FileAccess::append_or_create:
      return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  }
  return -1;
}

long ReadAt(int fd, void* buf, std::size_t len, uint64_t offset) {
  return ::pread(fd, buf, len, static_cast<off_t>(offset));
}

long WriteAt(int fd, const void* buf, std::size_t len, uint64_t offset) {
  return ::pwrite(fd, buf, len, static_cast<off_t>(offset));
}

int SyncFile(int fd) { return ::fsync(fd); }

int SetFileMode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

int DuplicateFile(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace kiv::platform
