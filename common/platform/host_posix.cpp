#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/host.h"

namespace kiv::platform {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string HostName() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool RandomBytes(void* out, std::size_t len) {
  auto* b = static_cast<unsigned char*>(out);
  for (std::size_t got = 0; got < len;) {
    const ssize_t n = ::getrandom(b + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

EntryKind StatEntry(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return EntryKind::gone;
  return S_ISLNK(st->st_mode) ? EntryKind::link : EntryKind::other;
}

bool MatchesPattern(const std::string& pattern, const std::string& text) {
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool ProcessEnded(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace kiv::platform
