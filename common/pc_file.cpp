#include "common/pc_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>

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

int OpenRegularFile(const std::string& path, PcFileStatus* status, uint64_t* size) {
  PcFileStatus ignored;
  PcFileStatus& st = status ? *status : ignored;
  if (path.empty()) {
    st = PcFileStatus::missing;
    return -1;
  }
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; it is
  // refused below before anything is read from it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    st = errno == ENOENT || errno == ENOTDIR ? PcFileStatus::missing
         : errno == ENXIO                    ? PcFileStatus::not_regular  // a socket
                                             : PcFileStatus::unreadable;
    if (errno == EISDIR) st = PcFileStatus::not_regular;
    return -1;
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    ::close(fd);
    st = PcFileStatus::unreadable;
    return -1;
  }
  if (!S_ISREG(sb.st_mode)) {
    ::close(fd);
    st = PcFileStatus::not_regular;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    st = PcFileStatus::unreadable;
    return -1;
  }
  if (size) *size = static_cast<uint64_t>(sb.st_size);
  st = PcFileStatus::ok;
  return fd;
}

PcFileStatus CheckRegularFile(const std::string& path, uint64_t* size) {
  PcFileStatus st;
  const int fd = OpenRegularFile(path, &st, size);
  if (fd >= 0) ::close(fd);
  return st;
}

namespace {

constexpr std::size_t kPathBytes = 4096;

// Paths of files being written. A slot's path is complete before its flag is set
// and the flag is cleared before the path changes, so the handler never reads a
// path being written.
struct PendingSlot {
  std::atomic<bool> used{false};
  std::atomic<bool> armed{false};
  char path[kPathBytes];
};
PendingSlot g_pending[PendingFile::kMaxPendingFiles];

extern "C" void RemovePendingFiles(int sig) {
  for (PendingSlot& s : g_pending) {
    if (s.armed.load(std::memory_order_acquire)) ::unlink(s.path);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

PendingFile::PendingFile(const std::string& path) { cover(path); }

int PendingFile::create(std::string& pattern) {
  sigset_t held, before;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &held, &before);
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0 && slot_ < 0) cover(pattern);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return fd;
}

void PendingFile::cover(const std::string& path) {
  if (path.size() >= kPathBytes) return;
  for (int i = 0; i < kMaxPendingFiles; ++i) {
    bool expected = false;
    if (!g_pending[i].used.compare_exchange_strong(expected, true)) continue;
    std::memcpy(g_pending[i].path, path.c_str(), path.size() + 1);
    g_pending[i].armed.store(true, std::memory_order_release);
    slot_ = i;
    return;
  }
}

PendingFile::~PendingFile() {
  if (slot_ < 0) return;
  g_pending[slot_].armed.store(false, std::memory_order_release);
  g_pending[slot_].used.store(false, std::memory_order_release);
}

void InstallInterruptCleanup() {
  struct sigaction sa {};
  sa.sa_handler = RemovePendingFiles;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace kiv
