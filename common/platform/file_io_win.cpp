#include "common/platform/file_io.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <vector>

#include "common/platform/wide_path.h"

namespace kiv::platform {

std::wstring WidePath(const std::string& path) {
  if (path.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
  if (wide.size() < MAX_PATH || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  // Long: the \\?\ form takes neither relative parts nor forward slashes.
  const DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return wide;
  std::wstring full(need, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  full.resize(got);
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

int OpenFile(const std::string& path, FileAccess access) {
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (access) {
    case FileAccess::read:
    case FileAccess::read_noblock: flags |= _O_RDONLY; break;
    case FileAccess::read_write:
    case FileAccess::read_write_noblock: flags |= _O_RDWR; break;
    case FileAccess::create_new: flags |= _O_RDWR | _O_CREAT | _O_EXCL; break;
    case FileAccess::open_or_create: flags |= _O_RDWR | _O_CREAT; break;
    case FileAccess::append_or_create: flags |= _O_WRONLY | _O_APPEND | _O_CREAT; break;
  }
  const std::wstring wide = WidePath(path);
  if (wide.empty()) {
    errno = ENOENT;
    return -1;
  }
  int fd = -1;
  if (::_wsopen_s(&fd, wide.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) return -1;
  return fd;
}

namespace {

long Positioned(int fd, void* buf, std::size_t len, uint64_t offset, bool write) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
  DWORD moved = 0;
  const BOOL ok = write ? ::WriteFile(h, buf, want, &moved, &at) : ::ReadFile(h, buf, want, &moved, &at);
  if (!ok) {
    if (!write && ::GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<long>(moved);
}

}  // namespace

long ReadAt(int fd, void* buf, std::size_t len, uint64_t offset) { return Positioned(fd, buf, len, offset, false); }

long WriteAt(int fd, const void* buf, std::size_t len, uint64_t offset) {
  return Positioned(fd, const_cast<void*>(buf), len, offset, true);
}

int SyncFile(int fd) { return ::_commit(fd); }

int SetFileMode(int, unsigned) { return 0; }

int DuplicateFile(int fd) { return ::_dup(fd); }

}  // namespace kiv::platform
