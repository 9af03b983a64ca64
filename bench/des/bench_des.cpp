// KivFileDES throughput as a ratio to OpenSSL's DES doing the same work: read the
// bytes of a file, encipher them in ECB mode, write them back in place.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/des.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "travox.h"

namespace {

// Runs fn once and returns the time it took on the steady clock, in seconds.
double Seconds(auto&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is a size in MiB, 16 if absent, so the default is 16 << 20 = 16,777,216 bytes;
  // shifting by 20 keeps every size a multiple of 8, the DES block length the peer loop steps by.
  const std::size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16) << 20;
  const int rounds = 5;
  char path[] = "/tmp/bench_des_XXXXXX";
  int fd = mkstemp(path);
  std::vector<unsigned char> data(size);
  // A cheap repeating pattern: the product is cut to its low byte, so i = 2 gives 262, stored as
  // 6.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131);
  if (write(fd, data.data(), size) != static_cast<ssize_t>(size)) return 1;

  // The first 8 characters make the first DES key and the next 8 the second; KivFileDES gets the
  // same text with a length of 8 or 16.
  const char key[] = "0123456789abcdef";
  DES_cblock k1, k2;
  for (int i = 0; i < 8; ++i) {
    k1[i] = static_cast<unsigned char>(key[i]);
    k2[i] = static_cast<unsigned char>(key[i + 8]);
  }
  DES_key_schedule s1, s2;
  DES_set_key_unchecked(&k1, &s1);
  DES_set_key_unchecked(&k2, &s2);

  // Pass 0 is single DES with an 8-byte key; pass 1 is two-key triple DES, where OpenSSL runs the
  // schedules s1, s2, s1.
  for (int triple = 0; triple < 2; ++triple) {
    const int keyLen = triple ? 16 : 8;
    std::vector<double> ours, peer;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(Seconds([&] {
        // Each round starts again at offset 0, so it enciphers what the previous rounds already
        // enciphered.
        lseek(fd, 0, SEEK_SET);
        if (KivFileDES(fd, static_cast<int32_t>(size), key, keyLen, false) != static_cast<int>(size)) std::abort();
      }));
      peer.push_back(Seconds([&] {
        // The peer's time includes allocating the buffer, reading the file and writing it back, so
        // both sides are timed on the same work.
        std::vector<unsigned char> buf(size);
        if (pread(fd, buf.data(), size, 0) != static_cast<ssize_t>(size)) std::abort();
        for (std::size_t off = 0; off < size; off += 8) {
          auto* b = reinterpret_cast<DES_cblock*>(buf.data() + off);
          if (triple) {
            DES_ecb3_encrypt(b, b, &s1, &s2, &s1, DES_ENCRYPT);
          } else {
            DES_ecb_encrypt(b, b, &s1, DES_ENCRYPT);
          }
        }
        if (pwrite(fd, buf.data(), size, 0) != static_cast<ssize_t>(size)) std::abort();
      }));
    }
    // After sorting, index rounds / 2 (2 of 5) holds the median.
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    // Throughput is in decimal megabytes while the label shows MiB: 16 MiB prints as 16.8 MB of
    // work.
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("%s, %zu MiB: KivFileDES %.1f MB/s, OpenSSL %.1f MB/s, ratio %.2f (medians of %d)\n",
                triple ? "triple DES" : "DES", size >> 20, mb / ours[rounds / 2], mb / peer[rounds / 2],
                peer[rounds / 2] / ours[rounds / 2], rounds);
  }
  close(fd);
  unlink(path);
  return 0;
}
