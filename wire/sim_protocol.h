// Wire protocol between the sim transport and kivsim, over a Unix stream socket or TCP
// (wire/sim_endpoint.h).
//
// Every message is a frame: u32 length of what follows (little-endian), u8 op, then
// the op's fields. Integers are little-endian; a string is u16 length + bytes; a
// blob is u32 length + bytes. One connection carries one conversation:
//   kList     class:str                       -> status:u8 count:u32 path:str*
//   kProbe    path:str                        -> status:u8
//   kOpen     path:str pipe:str               -> status:u8   (binds the connection to a pipe;
//                                                          a later kOpen rebinds it)
//   kClaim    path:str                        -> status:u8   (the connection holds the device
//                                                          for its process while it stays open)
//   kControl  bRequest:u8 wValue:u16 wIndex:u16 dir:u8 length:u16 ioctl:u32 timeout:u32 out:blob
//                                             -> io:u8 actual:u32 in:blob
//   kBulkIn   length:u32 timeout:u32          -> io:u8 actual:u32 data:blob
//   kBulkOut  timeout:u32 data:blob           -> io:u8 actual:u32
//   kClearHalt in:u8                          -> status:u8  (clears a halted bulk endpoint)
//   kEvents                                   -> status:u8 once subscribed, then a stream
//                                                of kEvent (arrived:u8 path:str)
//   kTrace                                    -> status:u8 once subscribed, then a stream
//                                                of kTraceLine (line:str32) JSON lines
//   kAdmin    line:str data:blob              -> status:u8 text:blob
// Replies are frames with op kReply. When a device leaves the bus, kivsim shuts down
// the connections bound to it; the client reads end-of-stream as "disconnected".
// Status of kOpen and kClaim: 0 done, 1 no such device (or it cannot be opened),
// kInUse when another process holds the device (by its claim): as a USB interface
// claimed by one process, a device serves one process at a time. kOpen answers
// kUnclaimed while no process holds the device: the client claims it, then opens.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/le.h"
#include "common/platform/socket.h"
#include "wire/sim_endpoint.h"

namespace travox::simwire {

enum Op : uint8_t {
  kList = 1,
  kProbe = 2,
  kOpen = 3,
  kControl = 4,
  kBulkIn = 5,
  kBulkOut = 6,
  kEvents = 7,
  kTrace = 8,
  kAdmin = 9,
  kClearHalt = 10,
  kClaim = 11,
  kReply = 0x80,
  kEvent = 0x81,
  kTraceLine = 0x82,
};

// kOpen and kClaim: the device is held by another process.
inline constexpr uint8_t kInUse = 2;
// kOpen: no process holds the device yet.
inline constexpr uint8_t kUnclaimed = 3;

// Transfer outcome on the wire.
enum IoCode : uint8_t { kIoOk = 0, kIoFailed = 1, kIoStalled = 2, kIoDisconnected = 3 };

// Fixed sizes of a kBulkOut request's head (length, op, timeout, blob length) and of
// its reply frame (length, kReply, io, actual).
inline constexpr uint32_t kBulkOutHead = 13;
inline constexpr uint32_t kBulkOutReply = 10;

// Largest frame either side accepts (a bulk transfer plus headers).
inline constexpr uint32_t kMaxFrame = (16u << 20) + 4096;

class Writer {
 public:
  explicit Writer(Op op) : buf_(own_) { start(op); }
  // Builds the frame in `reuse`, whose memory serves one frame after another: a
  // connection that answers transfer after transfer allocates nothing per frame.
  Writer(Op op, std::vector<uint8_t>& reuse) : buf_(reuse) { start(op); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer& u8(uint8_t v) { return buf_.push_back(v), *this; }
  Writer& u16(uint16_t v) {
    uint8_t b[2];
    kiv::StoreLe16(b, v);
    buf_.insert(buf_.end(), b, b + 2);
    return *this;
  }
  Writer& u32(uint32_t v) {
    uint8_t b[4];
    kiv::StoreLe32(b, v);
    buf_.insert(buf_.end(), b, b + 4);
    return *this;
  }
  Writer& str(std::string_view s) {
    u16(static_cast<uint16_t>(s.size() > 65535 ? 65535 : s.size()));
    buf_.insert(buf_.end(), s.begin(), s.begin() + (s.size() > 65535 ? 65535 : s.size()));
    return *this;
  }
  // A blob whose bytes are sent separately (zero-copy for bulk data): only its length.
  Writer& blobHeader(uint32_t len) { return u32(len), tail_ = len, *this; }
  Writer& blob(const void* p, uint32_t len) {
    u32(len);
    auto b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + len);
    return *this;
  }
  // Sends the frame, followed by tail (the bytes of a blobHeader) when given.
  bool send(int fd, const void* tail = nullptr) {
    kiv::StoreLe32(buf_.data(), static_cast<uint32_t>(buf_.size() - 4 + (tail ? tail_ : 0)));
    kiv::platform::IoBuffer iov[2] = {{buf_.data(), buf_.size()}, {const_cast<void*>(tail), tail ? tail_ : 0}};
    return WriteAll(fd, iov, tail ? 2 : 1);
  }
  static bool WriteAll(int fd, kiv::platform::IoBuffer* iov, int n) {
    while (n > 0) {
      const long w = kiv::platform::SendBuffers(fd, iov, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto left = static_cast<std::size_t>(w);
      while (n > 0 && left >= iov->iov_len) left -= iov->iov_len, ++iov, --n;
      if (n > 0) iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left, iov->iov_len -= left;
    }
    return true;
  }

 private:
  void start(Op op) {
    buf_.resize(4);
    buf_.push_back(op);
  }
  std::vector<uint8_t> own_;
  std::vector<uint8_t>& buf_;
  uint32_t tail_ = 0;
};

// Waits until fd has bytes to read (or its end, or an error). A reader that sleeps
// here is woken by what arrives only: one that sleeps in recv() on a Unix socket is
// also woken, for nothing, each time its peer takes in what it sent.
inline void AwaitInput(int fd) {
  while (kiv::platform::WaitReadable(fd, -1) < 0 && errno == EINTR) {
  }
}

inline bool ReadAll(int fd, void* p, std::size_t len) {
  auto b = static_cast<uint8_t*>(p);
  while (len > 0) {
    AwaitInput(fd);
    const long r = kiv::platform::Receive(fd, b, len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r, len -= static_cast<std::size_t>(r);
  }
  return true;
}

// Reads one frame into body (op first). False on end of stream, error or an oversized frame.
inline bool ReadFrame(int fd, std::vector<uint8_t>& body) {
  uint8_t h[4];
  if (!ReadAll(fd, h, 4)) return false;
  const uint32_t len = kiv::LoadLe32(h);
  if (len == 0 || len > kMaxFrame) return false;
  body.resize(len);
  return ReadAll(fd, body.data(), len);
}

// Reads the frames of one connection, taking from the socket as much as has arrived
// in each call: a small frame costs one receive, length and body together, and
// bytes of the frames after it wait in the buffer for the next call.
class FrameReader {
 public:
  // Room of the first receive; a larger frame grows the buffer to its size.
  explicit FrameReader(std::size_t room = 4096) : buf_(room) {}

  // The next frame's body (op first), valid until the next call. False on end of
  // stream, error or an oversized frame.
  bool next(int fd, const uint8_t** body, uint32_t* len) {
    begin_ += taken_;
    taken_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;
    if (!fill(fd, 4)) return false;
    const uint32_t n = kiv::LoadLe32(buf_.data() + begin_);
    if (n == 0 || n > kMaxFrame || !fill(fd, 4 + std::size_t{n})) return false;
    *body = buf_.data() + begin_ + 4;
    *len = n;
    taken_ = 4 + std::size_t{n};
    return true;
  }
  // Whether bytes past the last frame have arrived (none may, on a connection
  // that carries one request and its reply at a time).
  bool pending() const { return end_ > begin_ + taken_; }

 private:
  // Until `want` bytes from begin_ are in the buffer.
  bool fill(int fd, std::size_t want) {
    if (end_ - begin_ >= want) return true;
    if (begin_ + want > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (want > buf_.size()) buf_.resize(want);
    }
    while (end_ - begin_ < want) {
      AwaitInput(fd);
      const long r = kiv::platform::Receive(fd, buf_.data() + end_, buf_.size() - end_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      end_ += static_cast<std::size_t>(r);
    }
    return true;
  }

  std::vector<uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0, taken_ = 0;
};

// Walks the fields of a frame; any read past the end sets failed() and yields zeros.
class Reader {
 public:
  Reader(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  explicit Reader(const std::vector<uint8_t>& v) : Reader(v.data(), v.size()) {}
  uint8_t u8() { return take(1) ? p_[pos_ - 1] : 0; }
  uint16_t u16() { return take(2) ? kiv::LoadLe16(p_ + pos_ - 2) : 0; }
  uint32_t u32() { return take(4) ? kiv::LoadLe32(p_ + pos_ - 4) : 0; }
  std::string str() {
    const uint16_t n = u16();
    if (!take(n)) return {};
    return std::string(reinterpret_cast<const char*>(p_ + pos_ - n), n);
  }
  // A blob in place: pointer into the frame and its length.
  const uint8_t* blob(uint32_t* len) {
    *len = u32();
    if (!take(*len)) return *len = 0, nullptr;
    return p_ + pos_ - *len;
  }
  bool failed() const { return failed_; }

 private:
  bool take(std::size_t n) {
    if (failed_ || n > n_ - pos_) return failed_ = true, false;
    pos_ += n;
    return true;
  }
  const uint8_t* p_;
  std::size_t n_, pos_ = 0;
  bool failed_ = false;
};

}  // namespace travox::simwire
