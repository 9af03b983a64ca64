// A device's drives through libtravox against kivsim: what a drive shows after its
// bytes were changed other than by writing files (formatted, an image sent, the NAND
// erased and allocated anew), and after the device was plugged in again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/sim_session.h"
#include "tools/fat/fat_check.h"

namespace {

using namespace kiv::testing;  // NOLINT
namespace fs = std::filesystem;

const std::string kCore = SourcePath("data/program/kv100_isp.bin");
constexpr uint32_t kSizeA = 0x400000, kSizeB = 0x200000;
constexpr char kKey[] = "5820qkmv";

std::vector<uint8_t> Pattern(std::size_t n, uint32_t salt) {
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>((salt = salt * 1103515245u + 12345u) >> 16);
  return b;
}

// Core running, NAND erased, reserved area allocated and formatted, drives mounted.
void Prepare() {
  uint32_t method = 99;
  ASSERT_EQ(KivChcekIspCon(kCore.c_str(), nullptr, 0, &method, 0), 0);
  ASSERT_EQ(KivNandTotalErase(0, 0), 0);
  ASSERT_EQ(KivRsvAllocate(kSizeA, kSizeB, 0, 0), 0);
  ASSERT_EQ(KivNandFormat(0), 0);
  ASSERT_EQ(NandRsvMount(0), 0);
}

// One device file written the way the job writes it: create, chunks, close.
int PutFile(const std::string& path, const std::vector<uint8_t>& data) {
  int rc = CreateFileResourceFile(path.c_str(), 0);
  for (std::size_t off = 0; rc == 0 && off < data.size(); off += 4096)
    rc = WriteFileBuffer2Dram(data.data() + off, static_cast<uint32_t>(std::min<std::size_t>(4096, data.size() - off)), 0);
  return rc == 0 ? CloseResourceFile(0) : rc;
}

// The names and sizes a directory listing shows ("." and ".." left out).
std::map<std::string, uint32_t> List(const std::string& path) {
  std::map<std::string, uint32_t> out;
  uint16_t packs = 0;
  if (GetFileInfoBulkPackCount(path.c_str(), &packs, 0) != 0 || packs == 0) return out;
  std::vector<uint8_t> buf(packs * 512u + 1024, 0);
  if (GetResourceFileFromFW(buf.data(), packs * 512u, 0) != 0) return out;
  for (std::size_t i = 0; i < packs * 512u;) {
    if (buf[i] == '*') {
      ++i;
      continue;
    }
    const std::size_t end = std::find(buf.begin() + static_cast<long>(i), buf.end(), 0) - buf.begin();
    if (end + 14 > packs * 512u) break;
    const std::string name(buf.begin() + static_cast<long>(i), buf.begin() + static_cast<long>(end));
    const uint8_t* s = &buf[end + 2];
    if (name != "." && name != "..") out[name] = s[0] | s[1] << 8 | s[2] << 16 | static_cast<uint32_t>(s[3]) << 24;
    i = end + 14;
  }
  return out;
}

bool Exists(const std::string& path) {
  int32_t exists = 0;
  return FileExist(path.c_str(), &exists, 0) == 0 && exists != 0;
}

uint32_t FreeSpace() {
  uint32_t space = 0;
  EXPECT_EQ(ChangeCurrentDirectory("A:\\", 0), 0);
  EXPECT_EQ(GetFreeVfsSpace(&space, 0), 0);
  return space;
}

struct Change {
  const char* name;
  // Changes drive A other than by its files; pc is a scratch folder.
  std::function<void(SimSession&, const std::string& pc)> apply;
  std::map<std::string, std::vector<uint8_t>> after;  // what drive A's root holds then
  bool freshFree;  // the free space is that of a freshly formatted drive
};

TEST(Drives, AChangeOfTheBytesIsWhatTheNextRequestsSee) {
  const auto old = Pattern(30000, 1), peer = Pattern(7000, 2);
  const Change changes[] = {
      {"formatted",
       [](SimSession&, const std::string&) {
         ASSERT_EQ(KivNandFormat(0), 0);
         ASSERT_EQ(NandRsvMount(0), 0);
       },
       {},
       true},
      {"an image sent",
       [&](SimSession&, const std::string& pc) {
         fs::create_directories(pc + "/src");
         WriteBytes(pc + "/src/PEER.TXT", peer);
         ASSERT_EQ(kivtest::FatPeerImage(pc + "/AIMG", pc + "/src", kSizeA / 1024, 8), 0);
         ASSERT_EQ(NandRsvUnMount(0), 0);
         ASSERT_EQ(KivRSVUpdateTurbo(0, (pc + "/AIMG").c_str(), kKey, 8, 0), 0);
         ASSERT_EQ(NandRsvMount(0), 0);
       },
       {{"PEER.TXT", peer}},
       false},
      {"erased and allocated again",
       [](SimSession&, const std::string&) { Prepare(); },
       {},
       true},
      {"plugged in again: nothing changed",
       [](SimSession& sim, const std::string&) {
         uint8_t name[8];
         Sys_GetDevNmESCById(0, name);
         const std::string dev(reinterpret_cast<char*>(name), 8);
         ASSERT_TRUE(sim.admin("unplug 0"));
         ASSERT_TRUE(sim.admin("plug --name " + dev));
         ASSERT_EQ(Sys_EnumDevice(), 0);
         uint32_t method = 0;
         ASSERT_EQ(KivChcekIspCon(kCore.c_str(), nullptr, 0, &method, 0), 0);
         ASSERT_EQ(NandRsvMount(0), 0);
       },
       {{"old.bin", old}},
       false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    SimSession sim;
    sim.start(1, SimOptions::Firmware());
    Prepare();
    const std::string pc = sim.dir() + "/pc";
    fs::create_directories(pc);
    const uint32_t fresh = FreeSpace();
    // The drive is read and written first, so that whatever it keeps between requests
    // is there when its bytes change.
    ASSERT_EQ(PutFile("A:\\old.bin", old), 0);
    ASSERT_EQ(List("A:\\").size(), 1u);
    ASSERT_TRUE(Exists("A:\\old.bin"));
    ASSERT_LT(FreeSpace(), fresh);

    c.apply(sim, pc);
    if (::testing::Test::HasFatalFailure()) return;

    std::map<std::string, uint32_t> listed;
    for (const auto& [name, data] : c.after) listed[name] = static_cast<uint32_t>(data.size());
    EXPECT_EQ(List("A:\\"), listed);
    EXPECT_EQ(Exists("A:\\old.bin"), c.after.count("old.bin") == 1);
    if (c.freshFree) {
      EXPECT_EQ(FreeSpace(), fresh);
    }
    // Files written now land beside what the drive holds, and the image read back is a
    // valid volume of exactly those files.
    const auto added = Pattern(9000, 3);
    ASSERT_EQ(PutFile("A:\\added.bin", added), 0);
    listed["added.bin"] = static_cast<uint32_t>(added.size());
    EXPECT_EQ(List("A:\\"), listed);
    fs::create_directories(pc + "/tree");
    for (const auto& [name, data] : c.after) WriteBytes(pc + "/tree/" + name, data);
    WriteBytes(pc + "/tree/added.bin", added);
    ASSERT_EQ(KivRSVImgGet(0, (pc + "/back").c_str(), kKey, 8, 0), 0);
    EXPECT_EQ(kivtest::FatCheck(pc + "/back", pc + "/tree"), "OK");
  }
}

}  // namespace
