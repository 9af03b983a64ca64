#include "common/pc_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

namespace kiv {
namespace {

// File systems whose files show a size that is not their content, or none.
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

const char* KindProblem(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISSOCK(mode)) return "is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  return "is not a regular file";
}

// ---- temporaries with a name, removed when a signal ends the process ----

constexpr int kSlots = 64;
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a temporary's path
  char path[PATH_MAX];
};
Slot g_slots[kSlots];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
std::once_flag g_installed;

void RemoveTemporaries(int sig) {
  for (Slot& s : g_slots) {
    if (s.state.load() == 2) ::unlink(s.path);  // async-signal-safe
  }
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (kSignals[i] != sig) continue;
    const struct sigaction& prev = g_previous[i];
    if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
      prev.sa_handler(sig);  // a handler that was there before ours (another copy of this code)
      return;
    }
    ::sigaction(sig, &prev, nullptr);
    ::raise(sig);
  }
}

void InstallCleanup() {
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    struct sigaction cur {};
    if (::sigaction(kSignals[i], nullptr, &cur) != 0) continue;
    // A program that handles the signal itself ends its work in order (and with it
    // the ReplacementFile); an ignored signal ends nothing.
    const bool plain = (cur.sa_flags & SA_SIGINFO) == 0;
    if (!plain || cur.sa_handler == SIG_IGN) continue;
    g_previous[i] = cur;
    struct sigaction mine {};
    mine.sa_handler = RemoveTemporaries;
    sigemptyset(&mine.sa_mask);
    ::sigaction(kSignals[i], &mine, nullptr);
  }
}

int Remember(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  std::call_once(g_installed, InstallCleanup);
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(2);
    return i;
  }
  return -1;
}

void Forget(int slot) {
  if (slot >= 0) g_slots[slot].state.store(0);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A hidden name beside path that is not taken yet (the caller creates it exclusively).
std::string HiddenName(const std::string& path, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto t = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char tail[48];
  std::snprintf(tail, sizeof tail, ".%d-%u-%lx", static_cast<int>(::getpid()), counter++ + attempt, t & 0xFFFFFF);
  return folder + "." + base + tail;
}

}  // namespace

InputStatus CheckRegularFile(const char* path) {
  if (path == nullptr || *path == '\0') return InputStatus::missing;
  struct stat st {};
  if (::stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? InputStatus::missing : InputStatus::unreadable;
  return S_ISREG(st.st_mode) ? InputStatus::ok : InputStatus::notRegular;
}

std::string InputProblem(const char* path) {
  if (path == nullptr || *path == '\0') return "does not exist";
  struct stat st {};
  if (::stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "does not exist" : "cannot be read";
  if (!S_ISREG(st.st_mode)) return KindProblem(st.st_mode);
  RegularInput in;
  switch (in.open(path)) {
    case InputStatus::ok: return "";
    case InputStatus::notRegular: return "is a file of a pseudo file system";
    case InputStatus::missing: return "does not exist";
    case InputStatus::unreadable: return "cannot be read";
  }
  return "cannot be read";
}

RegularInput::~RegularInput() {
  if (fd_ >= 0) ::close(fd_);
}

InputStatus RegularInput::open(const char* path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  const InputStatus before = CheckRegularFile(path);
  if (before != InputStatus::ok) return before;
  // Non-blocking, in case the name was given to a FIFO since the check.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? InputStatus::missing : InputStatus::unreadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || OnPseudoFileSystem(fd)) {
    ::close(fd);
    return InputStatus::notRegular;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return InputStatus::ok;
}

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
  const std::string folder = FolderOf(final_);
#if defined(O_TMPFILE)
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  anonymous_ = fd_ >= 0;
#endif
  if (fd_ < 0) {
    for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temp_ = HiddenName(final_, attempt);
      slot_ = Remember(temp_);
      fd_ = ::open(temp_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        Forget(slot_);
        slot_ = -1;
        if (errno != EEXIST) break;
      }
    }
    if (fd_ < 0) temp_.clear();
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
  Forget(slot_);
  slot_ = -1;
}

bool ReplacementFile::commit() {
  if (fd_ < 0) return false;
  if (::fsync(fd_) != 0) {
    drop();
    return false;
  }
  if (anonymous_) {
    // The unnamed file gets a hidden name first: rename then replaces the old file at once.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    for (unsigned attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
      const std::string name = HiddenName(final_, attempt);
      slot_ = Remember(name);
      if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
          ::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = name;
        break;
      }
      Forget(slot_);
      slot_ = -1;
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

}  // namespace kiv
