#include "common/pc_file.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/platform/file_io.h"
#include "common/platform/wide_path.h"

namespace kiv {

// Windows has no FIFOs or pseudo file systems to refuse: a folder or a device name
// ("NUL", "CON") is what is not a regular file here.
int OpenRegularFile(const std::string& path, PcFileStatus* status, uint64_t* size) {
  PcFileStatus ignored;
  PcFileStatus& st = status ? *status : ignored;
  if (path.empty()) {
    st = PcFileStatus::missing;
    return -1;
  }
  const std::wstring wide = platform::WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    st = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME
             ? PcFileStatus::missing
             : PcFileStatus::unreadable;
    return -1;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    st = PcFileStatus::not_regular;
    return -1;
  }
  const int fd = platform::OpenFile(path, platform::FileAccess::read);
  if (fd < 0) {
    st = errno == ENOENT ? PcFileStatus::missing : PcFileStatus::unreadable;
    return -1;
  }
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  LARGE_INTEGER length{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &length)) {
    ::_close(fd);
    st = PcFileStatus::not_regular;
    return -1;
  }
  if (size) *size = static_cast<uint64_t>(length.QuadPart);
  st = PcFileStatus::ok;
  return fd;
}

namespace {

constexpr std::size_t kPathBytes = 4096;

// Paths of files being written, as on Linux; the console's Ctrl+C and Ctrl+Break
// (and closing the console) remove them.
struct PendingSlot {
  std::atomic<bool> used{false};
  std::atomic<bool> armed{false};
  char path[kPathBytes];
};
PendingSlot g_pending[PendingFile::kMaxPendingFiles];

BOOL WINAPI RemovePendingFiles(DWORD) {
  for (PendingSlot& s : g_pending) {
    if (s.armed.load(std::memory_order_acquire)) ::DeleteFileW(platform::WidePath(s.path).c_str());
  }
  return FALSE;  // the default handler ends the process
}

}  // namespace

PendingFile::PendingFile(const std::string& path) { cover(path); }

int PendingFile::create(std::string& pattern) {
  // The name is covered before the file exists: nothing can be left uncovered.
  const std::size_t x = pattern.size() >= 6 ? pattern.size() - 6 : 0;
  static std::atomic<unsigned> counter{0};
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%06x",
                  static_cast<unsigned>((static_cast<unsigned>(::_getpid()) * 7919u + counter++ * 104729u +
                                          static_cast<unsigned>(::GetTickCount())) & 0xFFFFFFu));
    pattern.replace(x, 6, tail);
    if (slot_ < 0) cover(pattern);
    const int fd = platform::OpenFile(pattern, platform::FileAccess::create_new);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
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

std::size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// A hidden name beside path, as on Linux (the caller creates it exclusively).
std::string HiddenName(const std::string& path, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  constexpr std::size_t kNameMax = 255;
  const std::size_t slash = LastSeparator(path);
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto t = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%d-%u-%lx", ::_getpid(), counter++ + attempt, t & 0xFFFFFF);
  if (1 + base.size() + std::strlen(tail) > kNameMax) return folder + ".kivpro" + tail;
  return folder + "." + base + tail;
}

}  // namespace

// The new content goes to a hidden temporary beside the file; commit flushes it and
// moves it over the old file in one step (MoveFileExW, replacing, written through).
ReplacementFile::ReplacementFile(const std::string& finalPath) : final_(finalPath) {
  if (final_.empty()) return;
  const DWORD attributes = ::GetFileAttributesW(platform::WidePath(final_).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  for (unsigned attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
    const std::string name = HiddenName(final_, attempt);
    auto pending = std::make_unique<PendingFile>(name);
    fd_ = platform::OpenFile(name, platform::FileAccess::create_new);
    if (fd_ >= 0) {
      temp_ = name;
      pending_ = std::move(pending);
      ::SetFileAttributesW(platform::WidePath(temp_).c_str(), FILE_ATTRIBUTE_HIDDEN);
    } else if (errno != EEXIST) {
      break;
    }
  }
}

ReplacementFile::~ReplacementFile() { drop(); }

void ReplacementFile::drop() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::DeleteFileW(platform::WidePath(temp_).c_str());
  temp_.clear();
  pending_.reset();
}

bool ReplacementFile::commit() {
  if (fd_ < 0) return false;
  if (platform::SyncFile(fd_) != 0) {
    drop();
    return false;
  }
  const bool closed = ::_close(fd_) == 0;
  fd_ = -1;
  // The temporary keeps its hidden mark until it has its final name.
  const std::wstring from = platform::WidePath(temp_);
  const std::wstring to = platform::WidePath(final_);
  ::SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
  const bool ok = closed && ::MoveFileExW(from.c_str(), to.c_str(),
                                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (ok) temp_.clear();
  drop();  // on failure the temporary goes; the old file stays as it was
  return ok;
}

void InstallInterruptCleanup() { ::SetConsoleCtrlHandler(RemovePendingFiles, TRUE); }

void EndAsInterrupted() {
  RemovePendingFiles(CTRL_C_EVENT);
  ::ExitProcess(STATUS_CONTROL_C_EXIT);  // what the console's default handler ends a process with
}

}  // namespace kiv
