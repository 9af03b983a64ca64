// Exported file operations that need no device: comparison of PC files and the
// family's file encryption.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/platform/file_io.h"
#include "ops/des.h"
#include "ops/ops_util.h"
#include "travox.h"

namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

extern "C" {

TRAVOX_API int CompareFiles(const char* pathA, const char* pathB, bool prefix, uint32_t* offset) {
  if (pathA == nullptr || pathB == nullptr) return TRAVOX_ERR_FILE_OPEN;
  Fd a(kiv::platform::OpenFile(pathA, kiv::platform::FileAccess::read)),
      b(kiv::platform::OpenFile(pathB, kiv::platform::FileAccess::read));
  if (a.fd < 0 || b.fd < 0) return TRAVOX_ERR_FILE_OPEN;
  uint32_t at = 0;
  if (offset) *offset = 0;
  struct stat sa {}, sb {};
  if (::fstat(a.fd, &sa) != 0 || ::fstat(b.fd, &sb) != 0) return TRAVOX_ERR_FILE_OPEN;
  const uint64_t la = static_cast<uint64_t>(sa.st_size), lb = static_cast<uint64_t>(sb.st_size);
  if (prefix && lb < la) return 1;
  uint64_t left = prefix ? la : std::min(la, lb);
  // Read in large blocks, compared in pieces of 1 KiB: a piece either file cannot
  // give whole ends the compare as before, at the same offset.
  constexpr std::size_t kPiece = 1024, kBlock = 256 * 1024;
  const std::size_t block = static_cast<std::size_t>(std::min<uint64_t>(left, kBlock));
  std::unique_ptr<uint8_t[]> ba(new (std::nothrow) uint8_t[std::max<std::size_t>(block, 1)]),
      bb(new (std::nothrow) uint8_t[std::max<std::size_t>(block, 1)]);
  if (!ba || !bb) return TRAVOX_ERR_ALLOC;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, block));
    const long ra = travox::ops::ReadFd(a.fd, ba.get(), n), rb = travox::ops::ReadFd(b.fd, bb.get(), n);
    const std::size_t got = static_cast<std::size_t>(std::max(0L, std::min(ra, rb)));
    for (std::size_t p = 0; p < n; p += kPiece) {
      const std::size_t m = std::min(kPiece, n - p);
      if (p + m > got) return TRAVOX_ERR_FILE_OPEN;  // the file changed or failed while being read
      if (std::memcmp(ba.get() + p, bb.get() + p, m) != 0) {
        std::size_t i = p;
        while (ba[i] == bb[i]) ++i;
        if (offset) *offset = at + static_cast<uint32_t>(i - p);
        return 1;
      }
      at += static_cast<uint32_t>(m);
      if (offset) *offset = at;
    }
    left -= n;
  }
  return 0;
}

TRAVOX_API int KivFileDES(int file, int32_t count, const char* key, int32_t keyLength, bool decrypt) {
  if (key == nullptr || count <= 0) return -1;
  const off_t pos = ::lseek(file, 0, SEEK_CUR);
  if (pos < 0) return -1;
  const std::size_t padded = (static_cast<std::size_t>(count) + 7) / 8 * 8;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[padded]());
  std::unique_ptr<uint8_t[]> original(new (std::nothrow) uint8_t[padded]);
  if (!buf || !original) return -1;
  const long n = travox::ops::ReadFd(file, buf.get(), static_cast<std::size_t>(count));
  if (n <= 0) return -1;
  std::memcpy(original.get(), buf.get(), static_cast<std::size_t>(n));
  // Whole blocks only: a piece shorter than a block at the end of the file stays
  // as it is, so that deciphering the same range gives the bytes back.
  travox::FileCipher(reinterpret_cast<const uint8_t*>(key), keyLength)
      .process(buf.get(), static_cast<std::size_t>(n) / 8 * 8, decrypt);
  if (::lseek(file, pos, SEEK_SET) != pos) return -1;
  if (travox::ops::WriteFd(file, buf.get(), static_cast<std::size_t>(n)) != n) {
    ::lseek(file, pos, SEEK_SET);
    travox::ops::WriteFd(file, original.get(), static_cast<std::size_t>(n));
    return -1;
  }
  return static_cast<int>(n);
}

TRAVOX_API int KivEncryptImg(const char* path, const char* key, int32_t keyLength) {
  if (path == nullptr) return 0;
  Fd f(kiv::platform::OpenFile(path, kiv::platform::FileAccess::read_write));
  if (f.fd < 0) return 0;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return 0;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  // The positions below a quarter of the length, in whole bytes: a file shorter
  // than 4 bytes has none and stays as it is.
  for (uint64_t pos = 0; pos < length / 4; pos += 1024) {
    if (::lseek(f.fd, static_cast<off_t>(pos), SEEK_SET) < 0) return 0;
    if (KivFileDES(f.fd, 256, key, keyLength, false) != 256) return 0;
  }
  return 1;
}

}  // extern "C"
