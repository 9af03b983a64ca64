#include "common/pc_file.h"

// The platform's part (opening, pending and replacement files, the interrupt
// cleanup): platform/pc_file_posix.cpp and platform/pc_file_win.cpp.

#include <unistd.h>

namespace kiv {

const char* PcFileStatusText(PcFileStatus status) {
  switch (status) {
    case PcFileStatus::ok: return "is a regular file";
    case PcFileStatus::missing: return "does not exist";
    case PcFileStatus::not_regular: return "is not a regular file";
    case PcFileStatus::unreadable: return "cannot be read";
  }
  return "cannot be read";
}

PcFileStatus CheckRegularFile(const std::string& path, uint64_t* size) {
  PcFileStatus st;
  const int fd = OpenRegularFile(path, &st, size);
  if (fd >= 0) ::close(fd);
  return st;
}

}  // namespace kiv
