#include "common/pc_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdlib>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

namespace kiv {
namespace {

// File systems whose files show a size that is not their content (often 0 or 4096),
// and some of which stream without end.
bool OnPseudoFileSystem(int fd) {
#if defined(__linux__)
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC: return true;
    default: return false;
  }
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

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
  if (!S_ISREG(sb.st_mode) || OnPseudoFileSystem(fd)) {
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

namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A hidden name beside path, unlikely to be taken (the caller creates it exclusively).
// A name near the file system's limit of 255 bytes leaves no room for the file's own
// name in it: the temporary then takes a short name of its own in the same folder.
std::string HiddenName(const std::string& path, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  constexpr std::size_t kNameMax = 255;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto t = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%d-%u-%lx", static_cast<int>(::getpid()), counter++ + attempt, t & 0xFFFFFF);
  if (1 + base.size() + std::strlen(tail) > kNameMax) return folder + ".kivpro" + tail;
  return folder + "." + base + tail;
}

}  // namespace

ReplacementFile::ReplacementFile(const std::string& finalPath) : final_(finalPath) {
  if (final_.empty()) return;
  struct stat st {};
  if (::lstat(final_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Writing through a link fills its target, as opening the name would.
    if (char* real = ::realpath(final_.c_str(), nullptr)) {
      final_ = real;
      std::free(real);
    }
  }
  const bool exists = ::stat(final_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return;
#if defined(O_TMPFILE)
  fd_ = ::open(FolderOf(final_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  anonymous_ = fd_ >= 0;
#endif
  for (unsigned attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
    const std::string name = HiddenName(final_, attempt);
    auto pending = std::make_unique<PendingFile>(name);
    fd_ = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temp_ = name;
      pending_ = std::move(pending);
    } else if (errno != EEXIST) {
      break;
    }
  }
  // The new file keeps the old one's permissions, as rewriting it in place would.
  if (fd_ >= 0 && exists) (void)::fchmod(fd_, st.st_mode & 07777);
}

ReplacementFile::~ReplacementFile() { drop(); }

void ReplacementFile::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  pending_.reset();
}

bool ReplacementFile::commit() {
  if (fd_ < 0) return false;
  if (::fsync(fd_) != 0) {
    drop();
    return false;
  }
  if (anonymous_) {
    // The unnamed file gets a hidden name first, so that rename replaces the old file
    // at once. Linking by descriptor needs a privilege; /proc's link to it does not.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    for (unsigned attempt = 0; temp_.empty() && attempt < 100; ++attempt) {
      const std::string name = HiddenName(final_, attempt);
      auto pending = std::make_unique<PendingFile>(name);
      if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
          ::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = name;
        pending_ = std::move(pending);
        break;
      }
      if (errno != EEXIST) break;
    }
    if (temp_.empty()) {
      drop();
      return false;
    }
  }
  const bool ok = ::close(fd_) == 0 && ::rename(temp_.c_str(), final_.c_str()) == 0;
  fd_ = -1;
  if (ok) temp_.clear();
  drop();
  return ok;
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

void EndAsInterrupted() {
  InstallInterruptCleanup();
  ::raise(SIGINT);
  ::_exit(128 + SIGINT);  // SIGINT was blocked
}

}  // namespace kiv
