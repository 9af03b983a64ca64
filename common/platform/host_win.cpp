#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <vector>

#include "common/platform/host.h"
#include "common/platform/text_codec.h"
#include "common/platform/wide_path.h"

namespace kiv::platform {

namespace {
// One character of a set "[...]" at p (just past '['): whether c is in it; *end is
// past the closing ']'. false with *end == npos when the set does not close, in which
// case '[' is an ordinary character (as fnmatch takes it).
bool InSet(const std::string& p, std::size_t i, char c, std::size_t* end) {
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  for (; i < p.size(); first = false) {
    char lo = p[i];
    if (lo == ']' && !first) {
      *end = i + 1;
      return found != negate;
    }
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    ++i;
    char hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      if (hi == '\\' && i + 2 < p.size()) hi = p[++i + 1];
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) found = true;
  }
  *end = std::string::npos;
  return false;
}

bool Match(const std::string& p, std::size_t pi, const std::string& t, std::size_t ti) {
  // '*' backtracks to the last star only: a later star covers whatever an earlier
  // one could have.
  std::size_t starP = std::string::npos, starT = 0;
  while (ti < t.size()) {
    bool step = false;
    if (pi < p.size()) {
      const char pc = p[pi];
      if (pc == '*') {
        starP = ++pi;
        starT = ti;
        continue;
      }
      if (pc == '?') {
        step = true;
        ++pi;
      } else if (pc == '[') {
        std::size_t end = 0;
        const bool in = InSet(p, pi + 1, t[ti], &end);
        if (end == std::string::npos) {
          step = t[ti] == '[';
          if (step) ++pi;
        } else if (in) {
          step = true;
          pi = end;
        }
      } else {
        const std::size_t at = pc == '\\' && pi + 1 < p.size() ? pi + 1 : pi;
        if (p[at] == t[ti]) {
          step = true;
          pi = at + 1;
        }
      }
    }
    if (step) {
      ++ti;
    } else if (starP != std::string::npos) {
      pi = starP;
      ti = ++starT;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}
}  // namespace

std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return FromUtf16(std::vector<uint16_t>(buf.data(), buf.data() + n));
    buf.resize(buf.size() * 2);
  }
}

std::string HostName() {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return FromUtf16(std::vector<uint16_t>(name, name + size));
}

bool RandomBytes(void* out, std::size_t len) {
  auto* b = static_cast<PUCHAR>(out);
  while (len > 0) {
    const ULONG part = len > 0x10000000u ? 0x10000000u : static_cast<ULONG>(len);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, b, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    b += part;
    len -= part;
  }
  return true;
}

EntryKind StatEntry(const std::string& path, struct stat* st) {
  const DWORD attributes = ::GetFileAttributesW(WidePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::gone;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
  return ::stat(path.c_str(), st) == 0 ? EntryKind::other : EntryKind::gone;
}

bool MatchesPattern(const std::string& pattern, const std::string& text) { return Match(pattern, 0, text, 0); }

// A pid that names no process any more cannot be opened (ERROR_INVALID_PARAMETER); one
// that can is waited on without waiting: signalled once it has ended.
bool ProcessEnded(pid_t pid) {
  if (pid <= 0) return false;
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

}  // namespace kiv::platform
