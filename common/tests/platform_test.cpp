// What the platform modules give the same on Linux and on Windows: the PC's text
// (the locale's character set through iconv, the ANSI code page through Windows),
// shell patterns (fnmatch on Linux, our matcher on Windows), SHA-256 (libcrypto, CNG),
// the program's own path and random bytes, sockets shut down and their peers, zero pages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/file_io.h"
#include "common/platform/host.h"
#include "common/platform/memory.h"
#include "common/platform/sha256.h"
#include "common/platform/socket.h"
#include "common/platform/text_codec.h"
#include "testing/kivsim.h"

namespace kiv::platform {
namespace {

// Names with characters past ASCII that the PC's set holds (a UTF-8 locale on Linux;
// on Windows every ANSI code page of Latin script, and UTF-8) go to UTF-16 and back
// unchanged, and a file made under such a name is found again by it.
TEST(Platform, PcTextOfNonAsciiNamesRoundTrips) {
#ifndef _WIN32
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
#endif
  const std::string charset = LocaleCharset();
  EXPECT_TRUE(charset == "UTF-8" || charset.rfind("CP", 0) == 0) << charset;
  const std::vector<std::vector<uint16_t>> names = {
      {'c', 'a', 'f', 0xE9, '.', 'w', 'a', 'v'},        // café.wav
      {0xDC, 'b', 'e', 'r', ' ', 'M', 0xFC, 'n', 'z'},  // Über Münz
      {'n', 'a', 0xEF, 'v', 'e', ' ', 0xC5, 'r'},       // naïve År
  };
  testing::TempDir dir("kivcodepage");
  for (const std::vector<uint16_t>& units : names) {
    const std::string pc = FromUtf16(units);
    ASSERT_EQ(pc.find('?'), std::string::npos) << "not in " << charset;
    bool exact = false;
    EXPECT_EQ(ToUtf16(pc, &exact), units) << pc;
    EXPECT_TRUE(exact) << pc;

    const std::string path = dir.path() + "/" + pc;
    const int made = OpenFile(path, FileAccess::create_new);
    ASSERT_GE(made, 0) << pc;
    EXPECT_EQ(WriteAt(made, pc.data(), pc.size(), 0), static_cast<long>(pc.size()));
    ::close(made);
    const int again = OpenFile(path, FileAccess::read);
    ASSERT_GE(again, 0) << pc;
    std::string back(pc.size(), '\0');
    EXPECT_EQ(ReadAt(again, back.data(), back.size(), 0), static_cast<long>(pc.size()));
    ::close(again);
    EXPECT_EQ(back, pc);
  }
  // A character the set lacks becomes '?'; bytes that are not text become U+FFFD.
  EXPECT_EQ(FromUtf16({'a', 0xD800, 'b'}), "a?b");
#ifndef _WIN32
  bool exact = true;
  EXPECT_EQ(ToUtf16("a\xFF", &exact), (std::vector<uint16_t>{'a', 0xFFFD}));
  EXPECT_FALSE(exact);
  std::setlocale(LC_ALL, "C");
#endif
}

TEST(Platform, ShellPatternsMatchAsFnmatchDoes) {
  struct Case {
    const char *pattern, *text;
    bool match;
  } cases[] = {
      {"LINEA*", "LINEA001", true},   {"LINEA*", "LINEB001", false}, {"*", "", true},
      {"1-1.?", "1-1.4", true},       {"1-1.?", "1-1.14", false},    {"1-*.4", "1-1.2.4", true},
      {"*A*B", "xxAyyAzzB", true},    {"*A*B", "xxAyyBz", false},    {"KS00000[1-3]", "KS000002", true},
      {"KS00000[1-3]", "KS000004", false}, {"KS00000[!1-3]", "KS000004", true}, {"KS00000[!1-3]", "KS000001", false},
      {"[]]x", "]x", true},           {"a[", "a[", true},            {"a\\*", "a*", true},
      {"a\\*", "ab", false},          {"**.bin", "fw.bin", true},    {"", "", true},
      {"", "a", false},               {"?", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesPattern(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

std::string Hex(const Sha256::Digest& d) {
  std::string hex;
  for (uint8_t b : d) {
    static const char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

TEST(Platform, Sha256OfKnownTexts) {
  struct Case {
    std::string text;
    std::size_t pieces;  // given in this many updates
    const char* digest;
  } cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), 7, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256 sha;
    ASSERT_TRUE(sha.ok());
    const std::size_t step = c.text.size() / c.pieces + 1;
    for (std::size_t at = 0; at < c.text.size(); at += step)
      ASSERT_TRUE(sha.update(c.text.data() + at, std::min(step, c.text.size() - at)));
    Sha256::Digest d;
    ASSERT_TRUE(sha.finish(&d));
    EXPECT_EQ(Hex(d), c.digest) << c.text.size();
    EXPECT_FALSE(sha.finish(&d)) << "a finished digest is spent";
  }
}

TEST(Platform, OwnPathAndRandomBytes) {
  const std::string self = ExecutablePath();
  EXPECT_NE(self.find("platform_test"), std::string::npos) << self;
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
  EXPECT_FALSE(HostName().empty());
}

// A listening socket that was shut down accepts nothing more, not even a connection
// that was waiting (Linux's shutdown does it, Windows' needs our help). The peer of a
// connection within this process is this process, or unknown (0) over TCP where the
// system does not say (Linux; Wine). A running process has not ended.
TEST(Platform, SocketsShutDownAndTheirPeers) {
  uint16_t port = 0;
  std::string why;
  const int listening = ListenTcp("127.0.0.1", 0, "tcp:127.0.0.1:0", &port, &why);
  ASSERT_GE(listening, 0) << why;
  const int client = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(client, 0);
  const int served = AcceptConnection(listening);
  ASSERT_GE(served, 0);
  const pid_t peer = PeerProcess(served);
  EXPECT_TRUE(peer == 0 || peer == ::getpid()) << peer;
  const int waiting = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(waiting, 0);
  ShutdownSocket(listening);
  EXPECT_EQ(AcceptConnection(listening), -1);
  EXPECT_EQ(AcceptConnection(listening), -1) << "and every accept after it";
  for (int s : {client, served, waiting, listening}) CloseSocket(s);

  // A Unix socket, where there are any (Linux): its peer is known.
  testing::TempDir tmp("kivplatform");
  const int unixListening = ListenUnix(tmp / "s.sock", &why);
  if (unixListening >= 0) {
    const int unixClient = ConnectUnix(tmp / "s.sock");
    ASSERT_GE(unixClient, 0);
    const int unixServed = AcceptConnection(unixListening);
    ASSERT_GE(unixServed, 0);
    EXPECT_EQ(PeerProcess(unixServed), ::getpid());
    for (int s : {unixClient, unixServed, unixListening}) CloseSocket(s);
  } else {
    EXPECT_NE(why.find("Unix sockets are not available on Windows"), std::string::npos) << why;
  }

  EXPECT_FALSE(ProcessEnded(::getpid()));
  EXPECT_FALSE(ProcessEnded(0));
}

// Zero pages read as zero, keep what is written, and are zero again once given back.
TEST(Platform, ZeroPages) {
  constexpr std::size_t kSize = 64u << 20;  // more than is ever touched
  auto* area = static_cast<unsigned char*>(MapZeroPages(kSize));
  ASSERT_NE(area, nullptr);
  const std::size_t places[] = {0, 4095, 4096, kSize / 2 + 17, kSize - 1};
  for (std::size_t at : places) EXPECT_EQ(area[at], 0) << at;
  for (std::size_t at : places) area[at] = static_cast<unsigned char>(at % 251 + 1);
  for (std::size_t at : places) EXPECT_EQ(area[at], at % 251 + 1) << at;
  ZeroPagesAgain(area, kSize);
  for (std::size_t at : places) EXPECT_EQ(area[at], 0) << at;
  area[kSize - 1] = 7;
  EXPECT_EQ(area[kSize - 1], 7);
  UnmapZeroPages(area, kSize);
}

}  // namespace
}  // namespace kiv::platform
