#include "common/file_digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/platform/file_io.h"
#include "common/platform/sha256.h"

namespace kiv {

namespace {
std::string Hex(const platform::Sha256::Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}
}  // namespace

std::string Sha256OfText(std::string_view bytes) {
  platform::Sha256 sha;
  platform::Sha256::Digest digest;
  if (!sha.update(bytes.data(), bytes.size()) || !sha.finish(&digest)) return {};
  return Hex(digest);
}

bool Sha256OfFile(const std::string& path, std::string* hex, uint64_t* size) {
  // Only a regular file is read: a FIFO or a device would block, or never end.
  // It is opened without blocking and checked again once open (it may have been
  // replaced in between).
  const int fd = platform::OpenFile(path, platform::FileAccess::read_noblock);
  if (fd < 0) return false;
  struct stat st {};
  bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  platform::Sha256 sha;
  std::vector<unsigned char> buf(1 << 16);
  uint64_t total = 0;
  while (good) {
    const long n = platform::ReadAt(fd, buf.data(), buf.size(), total);
    if (n < 0) good = false;
    if (n <= 0) break;
    good = sha.update(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  platform::Sha256::Digest digest;
  if (!good || !sha.finish(&digest)) return false;
  *hex = Hex(digest);
  if (size) *size = total;
  return true;
}

}  // namespace kiv
