// Device link throughput over the sim transport, against plain copies over the same
// kind of socket measured in the same run (best of several interleaved trials each):
//   KIVBulkOut / KIVBulkIn: bytes per second as a ratio to copying the same bytes in the
//   same chunk size through a Unix socket to or from another process, each chunk
//   answered before the next (target >= 0.7). Every bulk transfer of the link ends with
//   the device's answer (its status and the bytes moved) before the next one starts, as
//   a USB bulk transfer completes; a floor that streams without answers overlaps
//   sender and receiver on two cores, which no transfer-by-transfer protocol can, and
//   loses that overlap when other work takes the cores. The ratio to that stream is
//   printed as well: it swings with the machine's load, while the answered copy is the
//   same exchange as the link's.
//   control request: round-trip time of one Check_FW_Idle, and its ratio to one
//   plain request/reply exchange over a Unix socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "travox.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kChunk = 0x10000;        // the sample family's BULK_UPLOAD_SIZE
constexpr uint32_t kTransfer = 32u << 20;   // bytes per KIVBulkOut / KIVBulkIn call
constexpr int kRounds = 4;
constexpr int kPings = 5000;
constexpr int kTrials = 5;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

bool ReadAll(int fd, uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= static_cast<std::size_t>(r);
  }
  return true;
}
bool WriteAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w, n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A peer process on a Unix socket, its memory touched before it reports ready:
//   sink:     reads everything it is sent into memory, answering nothing;
//   answered: reads each chunk into memory, then answers it with 16 bytes;
//   source:   answers each 16-byte request with the next chunk of its memory;
//   pong:     answers each 16-byte request with 16 bytes.
enum class Role { sink, answered, source, pong };
struct Peer {
  int fd = -1;
  pid_t pid = -1;
  explicit Peer(Role role) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      std::vector<uint8_t> mem(kTransfer, 0x5A);
      std::vector<uint8_t> buf(kChunk, 0);
      uint8_t m[16] = {};
      bool go = WriteAll(sv[1], m, 1);
      for (std::size_t off = 0; go; off = (off + kChunk) % kTransfer) {
        switch (role) {
          case Role::sink:
          case Role::answered:
            go = ReadAll(sv[1], buf.data(), kChunk);
            if (go) std::memcpy(mem.data() + off, buf.data(), kChunk);
            if (go && role == Role::answered) go = WriteAll(sv[1], m, 16);
            break;
          case Role::source:
            go = ReadAll(sv[1], m, 16) && WriteAll(sv[1], mem.data() + off, kChunk);
            break;
          case Role::pong:
            go = ReadAll(sv[1], m, 16) && WriteAll(sv[1], m, 16);
            break;
        }
      }
      ::_exit(0);
    }
    ::close(sv[1]);
    fd = sv[0];
    uint8_t ready;
    ReadAll(fd, &ready, 1);
  }
  ~Peer() {
    ::close(fd);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

double PlainStream() {
  Peer peer(Role::sink);
  std::vector<uint8_t> data(kTransfer, 0x5A);
  const auto t0 = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (uint32_t off = 0; off < kTransfer; off += kChunk) WriteAll(peer.fd, data.data() + off, kChunk);
  }
  const auto t1 = Clock::now();
  return double(kTransfer) * kRounds / Seconds(t0, t1);
}

// The same bytes with each chunk answered: out sends a chunk and waits for 16 bytes;
// in sends 16 bytes and waits for a chunk, received into place.
double PlainAnswered(bool in, std::vector<uint8_t>& data) {
  Peer peer(in ? Role::source : Role::answered);
  uint8_t m[16] = {};
  const auto t0 = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (uint32_t off = 0; off < kTransfer; off += kChunk) {
      if (in) {
        WriteAll(peer.fd, m, 16);
        ReadAll(peer.fd, data.data() + off, kChunk);
      } else {
        WriteAll(peer.fd, data.data() + off, kChunk);
        ReadAll(peer.fd, m, 16);
      }
    }
  }
  return double(kTransfer) * kRounds / Seconds(t0, Clock::now());
}

double PlainPing() {
  Peer peer(Role::pong);
  uint8_t m[16] = {};
  const auto t0 = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    WriteAll(peer.fd, m, 16);
    ReadAll(peer.fd, m, 16);
  }
  return Seconds(t0, Clock::now()) / kPings;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kivbenchXXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string socket = dir + "/kivsim.sock";
  const std::string family = std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini";
  const pid_t sim = ::fork();
  if (sim == 0) {
    ::execl(KIVSIM_PATH, "kivsim", "serve", "--socket", socket.c_str(), "--family", family.c_str(), "--devices",
            "1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (Load_IniFile(family.c_str()) != TRAVOX_OK || Sys_SetTransport(("sim:" + socket).c_str()) != 0) return 1;
  for (int i = 0; i < 500 && Sys_EnumDevice() != TRAVOX_OK; ++i) ::usleep(10000);
  if (!Sys_ChkDevValide(0)) {
    std::fprintf(stderr, "bench_link: kivsim did not start\n");
    return 1;
  }

  std::vector<uint8_t> data(kTransfer), back(kTransfer);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  KIVBulkOut(kTransfer, 0, data.data(), 0);  // warm up device memory

  // The machine is shared: each figure is the best of several interleaved trials.
  double plain = 0, plainOut = 0, plainIn = 0, out = 0, in = 0, ping = 1e9, control = 1e9;
  int rc = 0;
  std::vector<uint8_t> scratch(kTransfer, 1);
  for (int trial = 0; trial < kTrials; ++trial) {
    plain = std::max(plain, PlainStream());
    plainOut = std::max(plainOut, PlainAnswered(false, scratch));
    plainIn = std::max(plainIn, PlainAnswered(true, scratch));
    auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) rc |= KIVBulkOut(kTransfer, 0, data.data(), 0);
    out = std::max(out, double(kTransfer) * kRounds / Seconds(t0, Clock::now()));
    t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) rc |= KIVBulkIn(kTransfer, 0, back.data(), 0);
    in = std::max(in, double(kTransfer) * kRounds / Seconds(t0, Clock::now()));
    ping = std::min(ping, PlainPing());
    t0 = Clock::now();
    for (int i = 0; i < kPings; ++i) rc |= Check_FW_Idle(0);
    control = std::min(control, Seconds(t0, Clock::now()) / kPings);
  }
  const bool intact = back == data;

  ::kill(sim, SIGTERM);
  int st;
  ::waitpid(sim, &st, 0);
  std::system(("rm -rf " + dir).c_str());

  std::printf("plain socket copy, each chunk answered: out %8.1f MB/s, in %8.1f MB/s (chunks of %u bytes)\n",
              plainOut / 1e6, plainIn / 1e6, kChunk);
  std::printf("plain socket stream, no answers:          %8.1f MB/s\n", plain / 1e6);
  std::printf("KIVBulkOut         %8.1f MB/s  ratio %.2f to the answered copy (target >= 0.70), %.2f to the stream\n",
              out / 1e6, out / plainOut, out / plain);
  std::printf("KIVBulkIn          %8.1f MB/s  ratio %.2f to the answered copy (target >= 0.70), %.2f to the stream\n",
              in / 1e6, in / plainIn, in / plain);
  std::printf("control round trip %8.1f us    ratio %.2f to a plain socket round trip (%.1f us)\n", control * 1e6,
              control / ping, ping * 1e6);
  if (rc != 0 || !intact) {
    std::fprintf(stderr, "bench_link: a transfer failed\n");
    return 1;
  }
  return 0;
}
