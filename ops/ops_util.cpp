/*
 * Wraps the entries of the vendor command table in small senders and readers, plus whole-buffer
 * file reads and writes. Parameter words are packed little-endian into a zero-padded block before
 * sending. The plain forms go through the bulk vendor helpers; the Core forms call ControlCore
 * with the same request, index and value. ReadFd and WriteFd loop until the whole count has moved
 * and retry when interrupted.
 */
#include "ops/ops_util.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/le.h"
#include "link/primitives.h"
#include "travox.h"

namespace travox::ops {
namespace {

// Sized to the larger of four bytes per word and the table length. With three words and a table
// length of 64, the block is 64 bytes, the first 12 holding the words in order and the rest zero.
std::vector<uint8_t> Words(Cmd c, std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> b(std::max<std::size_t>(words.size() * 4, Command(c).length), 0);
  std::size_t i = 0;
  for (uint32_t w : words) kiv::StoreLe32(b.data() + 4 * i++, w);
  return b;
}

}  // namespace

// Only the table length is passed as the data-stage length, so any words built past it stay in the
// buffer and are not sent.
int SendWords(Cmd c, std::initializer_list<uint32_t> words, uint32_t device) {
  std::vector<uint8_t> b = Words(c, words);
  const VendorCommand& v = Command(c);
  return VendorCommandBulkWrite64(v.request, v.index, v.value, v.length, b.data(), device);
}

// A watchMs of 0 is passed through to ControlCore unchanged.
int SendWordsCore(Cmd c, std::initializer_list<uint32_t> words, uint32_t device, uint32_t watchMs) {
  std::vector<uint8_t> b = Words(c, words);
  const VendorCommand& v = Command(c);
  return ControlCore(device, v.request, v.index, v.value, v.length, false, b.data(), watchMs);
}

int SendPlain(Cmd c, uint32_t device) {
  const VendorCommand& v = Command(c);
  return VendorCommandBulkWrite(v.request, v.index, v.value, v.length, device);
}

int ReadReply(Cmd c, uint8_t* buf, uint32_t capacity, uint32_t device) {
  std::memset(buf, 0, capacity);
  const VendorCommand& v = Command(c);
  const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(v.length, capacity));
  return VendorCommandBulkRead(v.request, v.index, v.value, len, buf, device);
}

int ReadReplyCore(Cmd c, uint8_t* buf, uint32_t capacity, uint32_t device) {
  std::memset(buf, 0, capacity);
  const VendorCommand& v = Command(c);
  const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(v.length, capacity));
  return ControlCore(device, v.request, v.index, v.value, len, true, buf);
}

// Both wValue and the data length carry n + 1: a four-character path goes out as five bytes ending
// in its NUL.
int SendPath(Cmd c, const char* path, uint32_t device, bool filtered) {
  if (path == nullptr) return TRAVOX_ERR_CONTROL;
  const std::size_t n = strnlen(path, 65535);
  // strnlen stops at 65535, so a path of that length or longer is refused here and n + 1 always
  // fits in 16 bits.
  if (n >= 65535) return TRAVOX_ERR_CONTROL;  // with its NUL it must fit a data stage
  const uint16_t len = static_cast<uint16_t>(n + 1);
  std::vector<uint8_t> data(path, path + n + 1);
  const VendorCommand& v = Command(c);
  if (filtered) return VendorCommandBulkWrite64(v.request, v.index, len, len, data.data(), device);
  return ControlCore(device, v.request, v.index, len, len, false, data.data());
}

// End of file stops the loop early and returns the shorter count, so callers compare the result
// with the length they asked for.
long ReadFd(int fd, uint8_t* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::read(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

long WriteFd(int fd, const uint8_t* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure; without that the loop could spin forever.
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

}  // namespace travox::ops
