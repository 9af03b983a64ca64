// The firmware operations through libtravox's exported functions against kivsim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "testing/sim_session.h"
#include "tools/fat/fat_check.h"

namespace {

using namespace kiv::testing;  // NOLINT
namespace fs = std::filesystem;

const std::string kProgramDir = SourcePath("data/program/");

const std::string kCore = kProgramDir + "kv100_isp.bin";  // 70000 bytes, version 2.5
const std::string kAltCore = kProgramDir + "kv100_isp_alt.bin";
constexpr uint32_t kSizeA = 0x400000, kSizeB = 0x200000;
constexpr uint32_t kBlockBytes = 32u << 12;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::vector<uint8_t> Pattern(std::size_t n, uint32_t salt) {
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>((salt = salt * 1103515245u + 12345u) >> 16);
  return b;
}

std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// Core running, NAND erased, reserved area allocated and formatted, drives mounted.
void Prepare(SimSession& sim, uint32_t sizeA = kSizeA, uint32_t sizeB = kSizeB) {
  uint32_t method = 99;
  ASSERT_EQ(KivChcekIspCon(kCore.c_str(), nullptr, 0, &method, 0), 0);
  ASSERT_EQ(KivNandTotalErase(0, 0), 0);
  ASSERT_EQ(KivRsvAllocate(sizeA, sizeB, 0, 0), 0);
  ASSERT_EQ(KivNandFormat(0), 0);
  ASSERT_EQ(NandRsvMount(0), 0);
  sim.clock.clear();
}

// Writes one device file the way the job does: create, chunks, close.
int PutFile(const std::string& path, const std::vector<uint8_t>& data, uint32_t chunk = 4096) {
  int rc = CreateFileResourceFile(path.c_str(), 0);
  for (std::size_t off = 0; rc == 0 && off < data.size(); off += chunk)
    rc = WriteFileBuffer2Dram(data.data() + off, static_cast<uint32_t>(std::min<std::size_t>(chunk, data.size() - off)), 0);
  return rc == 0 ? CloseResourceFile(0) : rc;
}

struct Entry {
  int type;
  uint32_t size;
};

// A directory listing as the job reads it: packs, "*" fill skipped, "." and ".." left out.
std::map<std::string, Entry> List(const std::string& path) {
  std::map<std::string, Entry> out;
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
    std::string name(buf.begin() + static_cast<long>(i), buf.begin() + static_cast<long>(end));
    if (name != "." && name != "..") out[name] = {buf[end + 1], Le32(&buf[end + 2])};
    i = end + 14;
  }
  return out;
}

std::vector<uint8_t> Fetch(const std::string& devicePath, const std::string& pcPath) {
  const int fd = ::open(pcPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int32_t percent = 0;
  const int rc = GetBulkDataFromFW(reinterpret_cast<const uint8_t*>(devicePath.c_str()),
                                   static_cast<uint32_t>(devicePath.size() + 1), fd, &percent, 0);
  ::close(fd);
  EXPECT_EQ(rc, 0);
  return ReadBytes(pcPath);
}

// What a shell command line prints on stdout (its stderr dropped before Shell joins it).
std::string Stdout(const std::string& cmd) { return kiv::testing::Shell("{ { " + cmd + "\n} 2>/dev/null\n}"); }

// ---- ISP core ----

struct BootCase {
  const char* name;
  std::vector<std::string> options;
  uint32_t method;
  bool probed;  // the started core is read back after the 5000 ms wait
  bool reset;   // the device is reset into its mask ROM first
};

TEST(IspCore, EachBootMethodEndsWithTheCoreRunning) {
  const BootCase cases[] = {
      {"mask rom", {"--boot-method", "0"}, 0, true, false},
      {"download and run", {"--boot-method", "1", "--load-address", "0x200000"}, 1, true, false},
      {"download and run, method 2", {"--boot-method", "2", "--load-address", "0x200000"}, 2, true, false},
      {"reset into mask rom", {"--boot-method", "2", "--load-address", "0"}, 2, true, true},
      {"resident", {"--boot-method", "3"}, 3, false, false},
      {"other: no download", {"--boot-answer", "4", "--load-address", "0x1000"}, 4, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimSession sim;
    sim.start(1, SimOptions::Firmware(c.options));
    sim.traceOn();
    uint8_t before[8] = {}, after[8] = {};
    Sys_GetDevNmESCById(0, before);
    uint32_t method = 99;
    ASSERT_EQ(KivChcekIspCon(kCore.c_str(), nullptr, 0, &method, 0), 0);
    EXPECT_EQ(method, c.method);
    const auto sleeps = sim.clock.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5000u), c.probed ? 1 : 0);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1000u), c.reset ? 1 : 0);
    Sys_GetDevNmESCById(0, after);
    EXPECT_EQ(std::memcmp(before, after, 8), 0) << "the device keeps its index";
    uint8_t version[8] = {};
    const int versionRead = Kiv_ISPVersionGet(version, 0);
    // Everything before the version question has been traced.
    EXPECT_EQ(Commands(sim.trace().waitForText("\"NandDetect\""), "CpuReset").size(), c.reset ? 1u : 0u);
    if (c.method > 3) {
      EXPECT_NE(versionRead, 0) << "nothing was loaded";
      continue;
    }
    ASSERT_EQ(versionRead, 0);
    if (c.method == 3) {
      EXPECT_EQ(Le32(version + 4), 1u);  // the resident core's version
    } else {
      EXPECT_EQ(Le32(version), 5u);      // minor
      EXPECT_EQ(Le32(version + 4), 2u);  // major: shown as 2.5
    }
    EXPECT_EQ(KivNandDetect(0), 0);
  }
}

TEST(IspCore, BootMethodCarriesTheCoreSizeAndMethodThreeSendsNothingMore) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware({"--boot-method", "3"}));
  sim.traceOn();
  uint32_t method = 0;
  ASSERT_EQ(KivChcekIspCon(kCore.c_str(), nullptr, 0, &method, 0), 0);
  ASSERT_EQ(Check_FW_Idle(0), 0);  // a fence: everything before it has been traced
  const auto lines = sim.trace().waitForText("Check_FW_Idle");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Field(lines[0], "command"), "BootMethod");
  EXPECT_EQ(Field(lines[0], "wIndex"), "1");
  EXPECT_EQ(Field(lines[0], "wValue"), "4464");
  EXPECT_EQ(Field(lines[1], "command"), "Check_FW_Idle");
}

TEST(IspCore, AlternateCoreSizesTheRequestButTheMaskRomPathNeedsTheFirst) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware({"--boot-method", "0"}));
  sim.traceOn();
  uint32_t method = 9;
  EXPECT_EQ(KivChcekIspCon((sim.dir() + "/missing.bin").c_str(), kAltCore.c_str(), 0, &method, 0), 2);
  EXPECT_EQ(method, 0u);
  const auto boot = Commands(sim.trace().waitForText("BootMethod"), "BootMethod");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(Field(boot[0], "wIndex"), "0");
  EXPECT_EQ(Field(boot[0], "wValue"), "40000");
}

TEST(IspCore, DeviceRefusesACoreThatIsNotOfTheFamily) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware({"--boot-method", "0"}));
  std::vector<uint8_t> bad = ReadBytes(kCore);
  bad[100] ^= 1;  // the body no longer matches its check
  const std::string path = sim.dir() + "/bad.bin";
  WriteBytes(path, bad);
  uint32_t method = 9;
  EXPECT_EQ(KivChcekIspCon(path.c_str(), nullptr, 0, &method, 0), TRAVOX_ERR_CONTROL);
  uint8_t version[8];
  EXPECT_NE(Kiv_ISPVersionGet(version, 0), 0) << "no core runs";
}

// ---- NAND ----

TEST(Nand, AllocationWritesAValidHeaderAndTheGettersHonourCapacity) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  std::vector<uint8_t> h(512, 0xEE);
  ASSERT_EQ(KivRsvaHeaderGet(h.data(), 512, 0), 0);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "NAND RSV");
  EXPECT_EQ(Le16(&h[8]), 0xBEEF);
  EXPECT_EQ(static_cast<uint16_t>(Le16(&h[12]) + Le16(&h[14])), 0);
  EXPECT_EQ(Le16(&h[36]), kSizeA / kBlockBytes + 5);
  EXPECT_EQ(Le16(&h[38]), kSizeB / kBlockBytes + 5);

  // Capacity: the reserved-area header is cut, the information header refused.
  std::vector<uint8_t> cut(120, 0xEE);
  ASSERT_EQ(KivRsvaHeaderGet(cut.data(), 100, 0), 0);
  EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + 100, h.begin()));
  EXPECT_EQ(cut[100], 0xEE) << "nothing past capacity";
  uint8_t info[64];
  std::memset(info, 0xEE, sizeof info);
  EXPECT_EQ(KivNandInfoHeaderGet(info, 8, 0), TRAVOX_ERR_ALLOC);
  EXPECT_EQ(info[0], 0xEE);
  ASSERT_EQ(KivNandInfoHeaderGet(info, sizeof info, 0), 0);  // 16 bytes, inline
  EXPECT_EQ(Le16(info), 64);
  uint8_t block[8];
  ASSERT_EQ(KivNandBlockInfoGet(block, 0), 0);
  EXPECT_EQ(Le32(block), 32u);
  EXPECT_EQ(Le32(block + 4), 12u);

  // Header set: new image sizes in blocks.
  ASSERT_EQ(KivRsvaHeaderSet(10, 8, 0, 0), 0);
  ASSERT_EQ(KivRsvaHeaderGet(h.data(), 512, 0), 0);
  EXPECT_EQ(Le16(&h[36]), 10);
  EXPECT_EQ(Le16(&h[38]), 8);

  // After a total erase the header is gone.
  ASSERT_EQ(KivNandTotalErase(0, 0), 0);
  ASSERT_EQ(KivRsvaHeaderGet(h.data(), 512, 0), 0);
  EXPECT_NE(std::string(h.begin(), h.begin() + 8), "NAND RSV");
}

TEST(Nand, FirmwareProgramAndReadBackAreByteExact) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  sim.traceOn();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"1000 bytes, one rounded chunk", Pattern(1000, 1)},
      {"empty", {}},
      {"sample firmware", ReadBytes(std::string(KIV_SOURCE_DIR) + "/data/work/fw.bin")},
      {"several chunks and a tail", Pattern(3 * 65536 + 777, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = sim.dir() + "/fw_in.bin", out = sim.dir() + "/fw_out.bin";
    WriteBytes(in, c.bytes);
    sim.clock.clear();
    sim.trace().mark();
    ASSERT_EQ(KivNandFwProgram(in.c_str(), 0), 0);
    const auto sleeps = sim.clock.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000u), 1);
    ASSERT_EQ(KivNandFwRead(out.c_str(), 0), 0);
    EXPECT_EQ(ReadBytes(out), c.bytes);
    uint32_t offset = 0;
    EXPECT_EQ(CompareFiles(in.c_str(), out.c_str(), false, &offset), 0);
    if (c.bytes.size() == 1000) {
      auto sent = Commands(sim.trace().waitForText("NandFWRead_0"), "NandFWProgram");
      ASSERT_EQ(sent.size(), 3u);  // phases 0, 1, 2
      const auto block = HexBytes(Field(sent[1], "data"));
      ASSERT_GE(block.size(), 16u);
      EXPECT_EQ(Le32(&block[0]), 1u);
      EXPECT_EQ(Le32(&block[4]), 1024u);
      EXPECT_EQ(Le32(&block[12]), 0u);
      EXPECT_EQ(Le32(HexBytes(Field(sent[0], "data")).data() + 4), 1000u);
    }
    if (c.bytes.empty()) {
      auto sent = Commands(sim.trace().waitForText("NandFWRead_0"), "NandFWProgram");
      EXPECT_EQ(sent.size(), 2u) << "phase 0 and phase 2 only";
    }
  }
}

TEST(Nand, ACorruptedReadBackIsFoundByComparison) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  const std::string in = sim.dir() + "/fw_in.bin", out = sim.dir() + "/fw_out.bin";
  WriteBytes(in, Pattern(200000, 3));
  ASSERT_EQ(KivNandFwProgram(in.c_str(), 0), 0);
  ASSERT_TRUE(sim.admin("fault 0 corrupt 2"));
  ASSERT_EQ(KivNandFwRead(out.c_str(), 0), 0);
  uint32_t offset = 0;
  EXPECT_EQ(CompareFiles(in.c_str(), out.c_str(), false, &offset), 1);
  EXPECT_GT(offset, 65535u) << "the second chunk carries the changed byte";
}

TEST(Nand, UnusableChunkSizesAreRefused) {
  for (const char* chunk : {"0", "1000"}) {
    SCOPED_TRACE(chunk);
    SimSession sim;
    sim.start(1, SimOptions::Firmware({"--fw-chunk", chunk}));
    Prepare(sim);
    const std::string in = sim.dir() + "/fw_in.bin", out = sim.dir() + "/fw_out.bin";
    WriteBytes(in, Pattern(5000, 4));
    EXPECT_EQ(KivNandFwProgram(in.c_str(), 0), TRAVOX_ERR_DEVICE_REPLY);
    EXPECT_EQ(KivNandFwRead(out.c_str(), 0), TRAVOX_ERR_DEVICE_REPLY);
  }
}

TEST(Nand, ContentSurvivesReplugAndRestart) {
  SimSession sim;
  SimOptions kept = SimOptions::Firmware();
  kept.keepState = true;
  sim.start(1, kept);
  Prepare(sim);
  const std::string in = sim.dir() + "/fw_in.bin", out = sim.dir() + "/fw_out.bin";
  WriteBytes(in, Pattern(100000, 5));
  ASSERT_EQ(KivNandFwProgram(in.c_str(), 0), 0);
  ASSERT_EQ(PutFile("A:\\keep.txt", Pattern(3000, 6)), 0);
  uint8_t name[8];
  Sys_GetDevNmESCById(0, name);
  const std::string dev(reinterpret_cast<char*>(name), 8);

  auto check = [&] {
    ASSERT_EQ(Sys_EnumDevice(), 0);
    uint32_t method = 0;
    ASSERT_EQ(KivChcekIspCon(kCore.c_str(), nullptr, 0, &method, 0), 0);
    ASSERT_EQ(KivNandFwRead(out.c_str(), 0), 0);
    EXPECT_EQ(ReadBytes(out), ReadBytes(in));
    ASSERT_EQ(NandRsvMount(0), 0);
    EXPECT_EQ(Fetch("A:\\keep.txt", sim.dir() + "/keep.txt"), Pattern(3000, 6));
  };
  ASSERT_TRUE(sim.admin("unplug 0"));
  ASSERT_TRUE(sim.admin("plug --name " + dev));
  check();
  sim.stop();
  sim.start(-1, kept);  // the devices of the state folder come back
  check();
}

// ---- device file system ----

TEST(DeviceFiles, DirExCreatesOnlyWhatIsMissingAndEndsInTheDeepest) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  ASSERT_EQ(CreateDirctoryResourceFile("A:\\A", 0), 0);
  sim.traceOn();
  ASSERT_EQ(KivDirEx("A:\\A\\B", 0), 0);
  uint32_t space = 0;
  ASSERT_EQ(GetFreeVfsSpace(&space, 0), 0);  // a fence for the trace
  std::vector<std::string> seen;
  for (auto& l : sim.trace().waitForText("GetFreeVfsSpace")) {
    const std::string c = Field(l, "command");
    if (c == "ResChangeDirectory" || c == "ResCreateDirectory") seen.push_back(c + " " + Field(l, "wValue"));
  }
  const std::vector<std::string> want = {"ResChangeDirectory 4", "ResChangeDirectory 4", "ResChangeDirectory 5",
                                         "ResChangeDirectory 5", "ResChangeDirectory 7", "ResCreateDirectory 7",
                                         "ResChangeDirectory 7"};
  EXPECT_EQ(seen, want);
  uint8_t status[1] = {0};
  ASSERT_EQ(GetStatusChangeDir(status, 0), 0);
  EXPECT_NE(status[0], 0);
  ASSERT_EQ(PutFile("here.txt", Pattern(10, 7)), 0);  // relative: lands in the current directory
  EXPECT_EQ(List("A:\\A\\B").count("here.txt"), 1u);
}

TEST(DeviceFiles, WireFormsOfPathsWritesAndListings) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  sim.traceOn();
  ASSERT_EQ(CreateDirctoryResourceFile("A:\\ABCDEFG", 0), 0);  // 10 characters
  const auto mk = Commands(sim.trace().waitForText("ResCreateDirectory"), "ResCreateDirectory");
  ASSERT_EQ(mk.size(), 1u);
  EXPECT_EQ(Field(mk[0], "wValue"), "11");
  EXPECT_EQ(Field(mk[0], "length"), "11");
  EXPECT_EQ(Field(mk[0], "data"), "413a5c4142434445464700");

  sim.trace().mark();
  ASSERT_EQ(PutFile("A:\\seven.bin", Pattern(7, 8)), 0);
  const auto lines = sim.trace().waitForText("ResCloseFile");
  const auto wr = Commands(lines, "WriteFileBuffer2Dram");
  ASSERT_EQ(wr.size(), 1u);
  EXPECT_EQ(Field(wr[0], "data").substr(0, 16), "0700000008000000");
  bool wrote7 = false;
  for (auto& l : lines) wrote7 |= Field(l, "kind") == "bulk-out" && Field(l, "length") == "7";
  EXPECT_TRUE(wrote7);

  // A listing pack starts with fill; a 1000-byte read takes one block.
  uint16_t packs = 0;
  ASSERT_EQ(GetFileInfoBulkPackCount("A:\\", &packs, 0), 0);
  ASSERT_EQ(packs, 1);
  std::vector<uint8_t> buf(2048, 0xEE);
  ASSERT_EQ(GetResourceFileFromFW(buf.data(), 1000, 0), 0);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "***");
  EXPECT_EQ(buf[512], 0xEE);
  auto listing = List("A:\\");
  ASSERT_EQ(listing.count("seven.bin"), 1u);
  EXPECT_EQ(listing["seven.bin"].type, 1);
  EXPECT_EQ(listing["seven.bin"].size, 7u);
  EXPECT_EQ(listing["ABCDEFG"].type, 0);
}

TEST(DeviceFiles, WrittenListedFetchedAndDeletedOnBothDrives) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  const std::string pc = sim.dir() + "/pc";
  for (const char* drive : {"A", "B"}) {
    SCOPED_TRACE(drive);
    const std::string root = std::string(drive) + ":\\";
    fs::create_directories(pc + "/" + drive + "/MUSIC/DEEP");
    uint32_t freeBefore = 0;
    ASSERT_EQ(ChangeCurrentDirectory(root.c_str(), 0), 0);
    ASSERT_EQ(GetFreeVfsSpace(&freeBefore, 0), 0);
    ASSERT_EQ(KivDirEx((root + "MUSIC\\DEEP").c_str(), 0), 0);
    const std::map<std::string, std::vector<uint8_t>> files = {
        {"MUSIC\\song.wav", Pattern(70000, 9)},
        {"MUSIC\\DEEP\\note.txt", Pattern(513, 10)},
        {"readme.txt", Pattern(12, 11)},
        {"gone.bin", Pattern(5000, 12)},
        {"MUSIC\\DEEP\\gone too.txt", Pattern(100, 13)},
    };
    for (auto& [path, data] : files) ASSERT_EQ(PutFile(root + path, data), 0) << path;
    ASSERT_EQ(PutFile(root + "readme.txt", Pattern(21, 14)), 0);  // written again: replaced
    uint32_t freeAfter = 0;
    ASSERT_EQ(GetFreeVfsSpace(&freeAfter, 0), 0);
    EXPECT_LT(freeAfter, freeBefore);

    EXPECT_EQ(Fetch(root + "MUSIC\\song.wav", pc + "/song"), files.at("MUSIC\\song.wav"));
    EXPECT_EQ(Fetch(root + "readme.txt", pc + "/readme"), Pattern(21, 14));
    auto top = List(root);
    EXPECT_EQ(top["MUSIC"].type, 0);
    EXPECT_EQ(top["gone.bin"].size, 5000u);
    int32_t exists = 0;
    ASSERT_EQ(FileExist((root + "MUSIC\\DEEP\\note.txt").c_str(), &exists, 0), 0);
    EXPECT_NE(exists, 0);

    ASSERT_EQ(DeleteResourceDirectory((root + "gone.bin").c_str(), 0), 0);
    ASSERT_EQ(DeleteResourceDirectory((root + "MUSIC\\DEEP").c_str(), 0), 0);  // with what it holds
    ASSERT_EQ(FileExist((root + "MUSIC\\DEEP\\note.txt").c_str(), &exists, 0), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(List(root + "MUSIC").size(), 1u);
    EXPECT_EQ(List(root).count("gone.bin"), 0u);

    // The image holds exactly what is left, as the outside tools see it.
    fs::remove_all(pc + "/" + drive + "/MUSIC/DEEP");
    WriteBytes(pc + "/" + drive + "/MUSIC/song.wav", files.at("MUSIC\\song.wav"));
    WriteBytes(pc + "/" + drive + "/readme.txt", Pattern(21, 14));
    const std::string image = pc + "/" + drive + "IMG";
    ASSERT_EQ(KivRSVImgGet(drive[0] == 'A' ? 0 : 1, image.c_str(), "5820qkmv", 8, 0), 0);
    EXPECT_EQ(fs::file_size(image), drive[0] == 'A' ? kSizeA : kSizeB);
    EXPECT_EQ(kivtest::FatCheck(image, pc + "/" + drive), "OK");
    EXPECT_EQ(Stdout("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + image + " :: | sort"),
              "::/MUSIC/\n::/MUSIC/song.wav\n::/readme.txt\n");
  }
  // The simulator's output carries none of its FAT engine's texts.
  const std::string simOut = ReadText(sim.dir() + "/kivsim.out");
  for (const char* chatter : {"devid", "Mount ID", "copied", "Driver"})
    EXPECT_EQ(simOut.find(chatter), std::string::npos) << chatter << " in:\n" << simOut;
}

// ---- whole images ----

TEST(Images, AnImageSentIsWhatTheListingShows) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  const std::string src = sim.dir() + "/src", image = sim.dir() + "/AIMG";
  fs::create_directories(src + "/DOCS");
  // Mixed-case names: stored with long names, as the device's file system shows them.
  WriteBytes(src + "/DOCS/Notes.txt", Pattern(1234, 20));
  WriteBytes(src + "/Top File.bin", Pattern(40000, 21));
  ASSERT_EQ(kivtest::FatPeerImage(image, src, kSizeA / 1024, 8), 0);
  ASSERT_EQ(NandRsvUnMount(0), 0);
  ASSERT_EQ(KivRSVUpdateTurbo(0, image.c_str(), "5820qkmv", 8, 0), 0);
  ASSERT_EQ(NandRsvMount(0), 0);
  auto top = List("A:\\");
  EXPECT_EQ(top.size(), 2u);
  EXPECT_EQ(top["Top File.bin"].size, 40000u);
  EXPECT_EQ(List("A:\\DOCS")["Notes.txt"].size, 1234u);
  EXPECT_EQ(Fetch("A:\\DOCS\\Notes.txt", sim.dir() + "/notes.txt"), Pattern(1234, 20));
  const std::string back = sim.dir() + "/back";
  ASSERT_EQ(KivRSVImgGet(0, back.c_str(), "5820qkmv", 8, 0), 0);
  uint32_t offset = 0;
  EXPECT_EQ(CompareFiles(image.c_str(), back.c_str(), false, &offset), 0);
  EXPECT_TRUE(sim.shown.messages().empty());
}

TEST(Images, SizeRuleAndItsMessages) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware({"--block-shift", "11"}));  // 64 KB blocks
  Prepare(sim, 64 * 65536, 0);
  std::vector<uint8_t> h(512);
  ASSERT_EQ(KivRsvaHeaderGet(h.data(), 512, 0), 0);
  EXPECT_EQ(Le16(&h[36]), 69);
  EXPECT_EQ(Le16(&h[38]), 5);

  // Image A: 4194304 bytes; a stale longer file is cut to exactly the image.
  const std::string out = sim.dir() + "/AIMG";
  WriteBytes(out, std::vector<uint8_t>(5000000, 0x77));
  ASSERT_EQ(KivRSVImgGet(0, out.c_str(), "5820qkmv", 8, 0), 0);
  EXPECT_EQ(fs::file_size(out), 4194304u);
  // Image B has no size: a stale file is left empty, not with old bytes.
  const std::string outB = sim.dir() + "/BIMG";
  WriteBytes(outB, std::vector<uint8_t>(3000, 0x77));
  ASSERT_EQ(KivRSVImgGet(1, outB.c_str(), "5820qkmv", 8, 0), 0);
  EXPECT_EQ(fs::file_size(outB), 0u);
  EXPECT_EQ(KivRSVUpdateTurbo(1, outB.c_str(), "5820qkmv", 8, 0), 0) << "an empty image for an empty area";

  // One byte too long, one byte short: refused before any transfer, with its message.
  const std::string bad = sim.dir() + "/bad";
  sim.traceOn();
  for (const bool longer : {true, false}) {
    std::vector<uint8_t> bytes = ReadBytes(out);
    if (longer) bytes.push_back(0);
    else bytes.pop_back();
    WriteBytes(bad, bytes);
    EXPECT_EQ(KivRSVUpdateTurbo(0, bad.c_str(), "5820qkmv", 8, 0), 1) << longer;
    // Everything until a question no update asks has been traced.
    uint8_t version[8];
    ASSERT_EQ(Kiv_ISPVersionGet(version, 0), 0);
    EXPECT_TRUE(Commands(sim.trace().waitForText("ISPVersionInfoGet"), "DskImgCrt").empty()) << longer;
    sim.trace().mark();
  }
  EXPECT_EQ(KivRSVUpdateTurbo(0, (sim.dir() + "/none").c_str(), "5820qkmv", 8, 0), 1);
  EXPECT_EQ(KivRSVUpdateTurbo(0, out.c_str(), nullptr, 8, 0), 1);
  EXPECT_EQ(KivRSVImgGet(2, out.c_str(), "5820qkmv", 8, 0), 1);
  // The image request itself refused (the ninth control request of the update: the
  // geometry reads, their idle checks and the idle poll come first).
  ASSERT_TRUE(sim.admin("fault 0 fail-control 9"));
  EXPECT_EQ(KivRSVUpdateTurbo(0, out.c_str(), "5820qkmv", 8, 0), 1);
  const std::vector<std::string> want = {"Image file is not suitable !", "Image file is not suitable !", sim.dir() + "/none",
                                         "Request image download failed ! err = 22"};
  EXPECT_EQ(sim.shown.messages(), want);
}

// ---- what a device sends is bounded by the caller's buffers ----

TEST(Untrusted, ConfiguredReplyLengthsBeyondTheBuffersAreClipped) {
  SimSession sim;
  SimOptions o = SimOptions::Firmware();
  o.keys = {{"BootMethod_Length", "400"},
            {"ISPVersionInfoGet_Length", "300"},
            {"NandFWProgram_0_Length", "100"},
            {"NandFWRead_0_Length", "100"},
            {"NandFWProgram_Length", "100"},
            {"NandBlockInfoGet_Length", "300"},
            {"NandRsvaHeaderGet_Length", "300"},
            {"GetFreeVfsSpace_Length", "8"},
            {"GetStatusChangeDir_Length", "100"},
            {"GetFileInfoBulkPackCount_Length", "6"}};
  sim.start(1, o);
  Prepare(sim);
  uint8_t version[8 + 8];
  std::memset(version, 0xEE, sizeof version);
  ASSERT_EQ(Kiv_ISPVersionGet(version, 0), 0);
  EXPECT_EQ(version[0], 5);
  EXPECT_EQ(version[8], 0xEE);
  struct {
    uint32_t space;
    uint32_t guard;
  } v{0, 0xEEEEEEEE};
  ASSERT_EQ(GetFreeVfsSpace(&v.space, 0), 0);
  EXPECT_GT(v.space, 0u);
  EXPECT_EQ(v.guard, 0xEEEEEEEE);
  struct {
    uint16_t packs;
    uint16_t guard;
  } p{0, 0xEEEE};
  ASSERT_EQ(GetFileInfoBulkPackCount("A:\\", &p.packs, 0), 0);
  EXPECT_EQ(p.guard, 0xEEEE);
  uint8_t status[2] = {0, 0xEE};
  ASSERT_EQ(ChangeCurrentDirectory("A:\\", 0), 0);
  ASSERT_EQ(GetStatusChangeDir(status, 0), 0);
  EXPECT_EQ(status[1], 0xEE);
  const std::string in = sim.dir() + "/fw_in.bin", out = sim.dir() + "/fw_out.bin";
  WriteBytes(in, Pattern(70000, 40));
  ASSERT_EQ(KivNandFwProgram(in.c_str(), 0), 0);
  ASSERT_EQ(KivNandFwRead(out.c_str(), 0), 0);
  EXPECT_EQ(ReadBytes(out), ReadBytes(in));
  std::vector<uint8_t> header(512);
  ASSERT_EQ(KivRsvaHeaderGet(header.data(), 512, 0), 0);
  EXPECT_EQ(std::string(header.begin(), header.begin() + 8), "NAND RSV");
}

TEST(Untrusted, AFileFetchedBlockByBlockStaysInItsBlock) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  const auto data = Pattern(5000, 41);
  ASSERT_EQ(PutFile("A:\\psw.bin", data), 0);
  std::vector<uint8_t> buf(512 + 64, 0xEE);
  const std::string path = "A:\\psw.bin";
  ASSERT_EQ(GetPSWFile(reinterpret_cast<const uint8_t*>(path.c_str()), static_cast<uint32_t>(path.size() + 1), buf.data()), 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 5000 % 512, data.begin() + 5000 / 512 * 512)) << "the last block";
  EXPECT_TRUE(std::all_of(buf.begin() + 512, buf.end(), [](uint8_t b) { return b == 0xEE; }));
  const std::string none = "A:\\none.bin";
  EXPECT_EQ(GetPSWFile(reinterpret_cast<const uint8_t*>(none.c_str()), static_cast<uint32_t>(none.size() + 1), buf.data()),
            TRAVOX_ERR_NO_FILE);
}

// ---- files filled from a device ----

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A firmware read-back or an image fetch that fails at any point leaves the PC file it
// was to fill as it was, and no temporary file beside it; one that succeeds replaces it.
TEST(FetchedFiles, AFailedFetchLeavesTheOldFileWhole) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  const std::string in = sim.dir() + "/fw_in.bin";
  WriteBytes(in, Pattern(5 * 65536 + 300, 50));
  ASSERT_EQ(KivNandFwProgram(in.c_str(), 0), 0);
  const std::string folder = sim.dir() + "/out";
  fs::create_directory(folder);
  const std::string target = folder + "/target";
  const std::vector<uint8_t> old = Pattern(777, 51);
  uint8_t id[8];
  Sys_GetDevNmESCById(0, id);
  const std::string name(reinterpret_cast<char*>(id), 8);

  struct Fetch {
    const char* name;
    std::function<int()> run;
  } fetches[] = {
      {"fw-read", [&] { return KivNandFwRead(target.c_str(), 0); }},
      {"img-get", [&] { return KivRSVImgGet(0, target.c_str(), "5820qkmv", 8, 0); }},
  };
  // Faults inside the data phase (the first bulk transfers carry data already written).
  const std::vector<std::string> faults[] = {
      {"fail-bulk", "3"}, {"short", "2"}, {"stall", "12"}, {"fail-control", "6"}, {"disconnect", "14"}};
  for (const Fetch& f : fetches) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(f.name) + " " + fault[0] + " " + fault[1]);
      WriteBytes(target, old);
      ASSERT_TRUE(sim.admin("fault 0 " + fault[0] + " " + fault[1]));
      EXPECT_NE(f.run(), 0);
      if (fault[0] != "disconnect") {
        ASSERT_TRUE(sim.admin("fault 0 clear"));
      }
      EXPECT_EQ(ReadBytes(target), old);
      EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"target"});
      if (fault[0] == "disconnect") {  // the device comes back under its name
        ASSERT_TRUE(sim.admin("plug --name " + name));
        ASSERT_EQ(Sys_EnumDevice(), 0);
        uint32_t method = 0;
        ASSERT_EQ(KivChcekIspCon(kCore.c_str(), nullptr, 0, &method, 0), 0);
        ASSERT_EQ(NandRsvMount(0), 0);
      }
    }
    ASSERT_EQ(f.run(), 0) << f.name;
    EXPECT_NE(ReadBytes(target), old);
    EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"target"});
  }
  EXPECT_EQ(ReadBytes(target).size(), static_cast<std::size_t>(kSizeA));
  ASSERT_EQ(KivNandFwRead(target.c_str(), 0), 0);
  EXPECT_EQ(ReadBytes(target), ReadBytes(in));
  // Where no file can be made, nothing is asked of the device.
  EXPECT_EQ(KivNandFwRead(folder.c_str(), 0), TRAVOX_ERR_FILE_OPEN);
  EXPECT_EQ(KivNandFwRead((folder + "/no/such").c_str(), 0), TRAVOX_ERR_FILE_OPEN);
  EXPECT_EQ(KivRSVImgGet(0, folder.c_str(), "5820qkmv", 8, 0), 1);
}

// Paths that name no file on the device: 278, and nothing reaches the PC file.
TEST(FetchedFiles, AFileTheDeviceDoesNotHoldIs278) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  ASSERT_EQ(PutFile("A:\\here.txt", Pattern(100, 52)), 0);
  ASSERT_EQ(CreateDirctoryResourceFile("A:\\FOLDER", 0), 0);
  const std::string out = sim.dir() + "/out";
  const std::string paths[] = {"A:\\NOPE.TXT", "A:\\FOLDER\\", "A:\\", "A:", "", "Q:\\X",
                               "A:\\" + std::string(300, 'x')};
  for (const std::string& p : paths) {
    SCOPED_TRACE(p.substr(0, 20));
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int32_t percent = 0;
    EXPECT_EQ(GetBulkDataFromFW(reinterpret_cast<const uint8_t*>(p.c_str()), static_cast<uint32_t>(p.size() + 1), fd,
                                &percent, 0),
              TRAVOX_ERR_NO_FILE);
    ::close(fd);
    EXPECT_EQ(fs::file_size(out), 0u);
  }
  const std::string folder = "A:\\FOLDER";  // a folder is no file: the device refuses to send it
  int32_t sent = 0;
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(GetBulkDataFromFW(reinterpret_cast<const uint8_t*>(folder.c_str()), static_cast<uint32_t>(folder.size() + 1),
                              out_fd, &sent, 0),
            TRAVOX_ERR_CONTROL);
  ::close(out_fd);
  ASSERT_EQ(NandRsvUnMount(0), 0);  // an unmounted drive holds no file
  const std::string here = "A:\\here.txt";
  int32_t percent = 0;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(GetBulkDataFromFW(reinterpret_cast<const uint8_t*>(here.c_str()), static_cast<uint32_t>(here.size() + 1), fd,
                              &percent, 0),
            TRAVOX_ERR_NO_FILE);
  ::close(fd);
  ASSERT_EQ(NandRsvMount(0), 0);
  EXPECT_EQ(Fetch(here, out), Pattern(100, 52));
}

// The device takes no more than its drive can hold: the write that would pass it is
// refused at once (the device is full), and nothing of the file stays.
TEST(DeviceFiles, AWriteBeyondTheDriveIsRefusedAtOnce) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);  // drive A holds about 4 MB
  uint32_t space = 0;
  ASSERT_EQ(ChangeCurrentDirectory("A:\\", 0), 0);
  ASSERT_EQ(GetFreeVfsSpace(&space, 0), 0);
  ASSERT_EQ(CreateFileResourceFile("A:\\big.bin", 0), 0);
  const auto chunk = Pattern(65536, 60);
  uint64_t sent = 0;
  int rc = 0;
  while (sent < 4u * kSizeA && (rc = WriteFileBuffer2Dram(chunk.data(), 65536, 0)) == 0) sent += 65536;
  EXPECT_NE(rc, 0);
  EXPECT_LE(sent, space);
  EXPECT_GT(sent + 65536, space);
  EXPECT_TRUE(List("A:\\").empty());
  // A file that fits still does, and replacing it counts its own space as free.
  ASSERT_EQ(PutFile("A:\\big.bin", Pattern(space - 65536, 61), 65536), 0);
  ASSERT_EQ(PutFile("A:\\big.bin", Pattern(space - 65536, 62), 65536), 0);
  EXPECT_EQ(List("A:\\")["big.bin"].size, space - 65536);
}

// ---- NOR and custom commands on device 0 ----

TEST(Nor, ProgramThroughTheStagedTransferAndCustomCommands) {
  SimSession sim;
  sim.start(1, SimOptions::Firmware());
  Prepare(sim);
  uint8_t id[4] = {};
  ASSERT_EQ(KivNorTypeSelect(1), 0);
  ASSERT_EQ(NorChipIdTest(id), 0);
  EXPECT_EQ(id[0], 0xBF);
  ASSERT_EQ(KivNorChipErase(0), 0);
  const std::string in = sim.dir() + "/nor.bin";
  WriteBytes(in, Pattern(3000, 30));
  EXPECT_EQ(KivNorByteProgram(in.c_str()), 0);
  for (auto f : {KivCustomMode, KivCustomMethod, KivCustomGpioId, KivCustomStatusSet}) EXPECT_EQ(f(7), 0);
  EXPECT_EQ(Kiv_Start(), 0);
  EXPECT_EQ(Kiv_Complete(), 0);
  EXPECT_EQ(KivStorageTypeSelect(1, 0, 0), 0);
  // The customer area is a volume of its own.
  ASSERT_EQ(NandCstmMount(0), 0);
  ASSERT_EQ(PutFile("C:\\cust.dat", Pattern(600, 31)), 0);
  EXPECT_EQ(List("C:\\")["cust.dat"].size, 600u);
  ASSERT_EQ(NandCstmUnmount(0), 0);
  EXPECT_NE(CreateFileResourceFile("C:\\more.dat", 0), 0) << "not mounted";
}

}  // namespace
