// Burn files checked field by field against the layout's numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

#include "app/cardisp/burn_file.h"
#include "common/le.h"

namespace kiv::cardisp {
namespace {

class BurnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C.UTF-8");
    char tmpl[] = "/tmp/burn_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/prog").c_str(), 0755);
    mkdir((dir_ + "/work").c_str(), 0755);
    s_.workingPath = dir_ + "/work";
    s_.srFlag = 1;
    s_.ispPath1 = dir_ + "/prog/core.bin";
    s_.fwPath = dir_ + "/work/fw.bin";
    s_.nandType = 7;
    s_.aSize = 0x400000;
    s_.bSize = 0x200000;
    s_.readVerify = 1;
    File("prog/core.bin", 10000, 'I');
    File("work/fw.bin", 200000, 'F');
    out_ = dir_ + "/CARD.BRN";
  }
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }
  void File(const std::string& rel, std::size_t size, char fill) {
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << std::string(size, fill);
  }
  void Dir(const std::string& rel) { mkdir((dir_ + "/" + rel).c_str(), 0755); }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Write(int mode, const SelectionList& sel = {}) {
    std::vector<BurnItem> items;
    ParameterBlock params;
    uint32_t flags = CollectBurnItems(s_, mode, sel, items, params, [&](const std::string& l) { log_.push_back(l); });
    return WriteBurnFile(out_, flags, params, items, [&](const std::string& l) { log_.push_back(l); });
  }
  static uint32_t U32(const std::string& f, std::size_t off) { return LoadLe32(f.data() + off); }
  std::string dir_, out_;
  SettingsRecord s_;
  std::vector<std::string> log_;
};

TEST_F(BurnFile, FirmwareOnly) {
  ASSERT_TRUE(Write(2));
  std::string f = Read(out_);
  ASSERT_EQ(f.size(), 214640u);
  EXPECT_EQ(f.substr(0, 16), std::string("MORV BURN FILE\0\0", 16));
  EXPECT_EQ(U32(f, 16), 214640u);
  EXPECT_EQ(U32(f, 20), 10512u);
  EXPECT_EQ(U32(f, 24), 14608u);
  EXPECT_EQ(U32(f, 28), 14640u);
  EXPECT_EQ(f.substr(512, 10000), std::string(10000, 'I'));
  EXPECT_EQ(f.substr(10512, 16), std::string("MORV BURN HDR 1\0", 16));
  EXPECT_EQ(U32(f, 10512 + 32), 7u);
  EXPECT_EQ(U32(f, 10512 + 112), 2u);
  EXPECT_EQ(U32(f, 10512 + 116), 0x400000u);
  EXPECT_EQ(U32(f, 10512 + 120), 0x200000u);
  EXPECT_EQ(U32(f, 10512 + 128), 1u);
  EXPECT_EQ(f.substr(10512 + 132, 4096 - 132), std::string(4096 - 132, '\0'));
  EXPECT_EQ(f.substr(14608, 16), std::string("MORV BURN HDR 2\0", 16));
  EXPECT_EQ(U32(f, 14608 + 16), 0u);
  EXPECT_EQ(f.substr(14640), std::string(200000, 'F'));
}

TEST_F(BurnFile, ProgramAllWithTwoFiles) {
  Dir("work/A");
  Dir("work/B");
  Dir("work/B/empty");  // folders are not carried
  File("work/A/one.mp3", 1000, '1');
  File("work/B/two.dat", 3000, '2');
  ASSERT_TRUE(Write(0));
  std::string f = Read(out_);
  ASSERT_EQ(f.size(), 218928u);
  EXPECT_EQ(U32(f, 28), 18928u);
  EXPECT_EQ(U32(f, 14608 + 16), 2u);
  EXPECT_STREQ(f.c_str() + 14640, "A:\\one.mp3");
  EXPECT_EQ(U32(f, 14640 + 112), 14896u);
  EXPECT_EQ(U32(f, 14640 + 116), 1000u);
  EXPECT_STREQ(f.c_str() + 14768, "B:\\two.dat");
  EXPECT_EQ(U32(f, 14768 + 112), 15896u);
  EXPECT_EQ(U32(f, 14768 + 116), 3000u);
  EXPECT_EQ(f.substr(14896, 1000), std::string(1000, '1'));
  EXPECT_EQ(f.substr(15896, 3000), std::string(3000, '2'));
  EXPECT_EQ(f.substr(18896, 32), std::string(32, '\0'));
  EXPECT_EQ(f.substr(18928, 10), std::string(10, 'F'));
}

TEST_F(BurnFile, RsvAllWithEmptyFolders) {
  Dir("work/A");
  Dir("work/B");
  ASSERT_TRUE(Write(3));
  std::string f = Read(out_);
  EXPECT_EQ(f.size(), 512u + 10000 + 4096 + 64);
  EXPECT_EQ(U32(f, 28), 0u);
  EXPECT_EQ(U32(f, 10512 + 112), 3u);
  EXPECT_EQ(U32(f, 14608 + 16), 0u);
}

TEST_F(BurnFile, PartialRsvLeavesOutWhatCannotBeRead) {
  Dir("work/A");
  Dir("work/A/sub");
  File("work/A/a.bin", 100, 'a');
  File("work/A/locked.bin", 50, 'l');
  File("work/A/c.bin", 30, 'c');
  chmod((dir_ + "/work/A/locked.bin").c_str(), 0);
  const bool canLock = geteuid() != 0;  // root reads everything
  SelectionList sel;  // newest first
  sel.push_front({dir_ + "/work/A/a.bin", "", "a.bin"});
  sel.push_back({dir_ + "/work/A/sub", "", "sub"});
  sel.push_back({dir_ + "/work/A/locked.bin", "", "locked.bin"});
  sel.push_back({dir_ + "/work/A/c.bin", "", "c.bin"});
  sel.push_back({s_.fwPath, "", "fw.bin"});  // the firmware is no resource file
  ASSERT_TRUE(Write(4, sel));
  std::string f = Read(out_);
  const uint32_t h = 14608, n = 4;
  const uint32_t k = canLock ? 2 : 3;
  EXPECT_EQ(U32(f, 10512 + 112), 3u);  // mode code of "Partial RSV"
  EXPECT_EQ(U32(f, h + 16), k);
  EXPECT_STREQ(f.c_str() + h + 32, "A:\\a.bin");
  EXPECT_EQ(U32(f, h + 32 + 112), h + 32 + 128 * n);  // slots for all 4 offered files
  const uint32_t cSlot = h + 32 + 128 * (k - 1);
  EXPECT_STREQ(f.c_str() + cSlot, "A:\\c.bin");
  const uint32_t contentsEnd = h + 32 + 128 * n + 100 + (canLock ? 0 : 50) + 30;
  EXPECT_EQ(f.size(), contentsEnd + 32u);
  EXPECT_EQ(f.substr(U32(f, cSlot + 112), 30), std::string(30, 'c'));
  EXPECT_EQ(U32(f, 28), 0u);
  EXPECT_FALSE(log_.empty());
}

TEST_F(BurnFile, FailuresLeaveNoFile) {
  ASSERT_TRUE(Write(2));
  const std::string good = Read(out_);
  unlink(s_.ispPath1.c_str());
  for (int mode = 0; mode < kModeCount; ++mode) {
    EXPECT_FALSE(Write(mode)) << mode;
    EXPECT_EQ(Read(out_), good) << "an existing file survives a failed write";
  }
  std::string message;
  unlink(out_.c_str());
  EXPECT_FALSE(CreateCardIsp(s_, 0, out_, {}, nullptr, message));
  EXPECT_EQ(message, "Fail to Create Card ISP !");
  EXPECT_NE(access(out_.c_str(), F_OK), 0);
  File("prog/core.bin", 10, 'I');
  unlink(s_.fwPath.c_str());
  EXPECT_FALSE(Write(2));  // no firmware
  EXPECT_TRUE(Write(3));   // but no mode without firmware needs it
}

TEST_F(BurnFile, EightDotThreeNames) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"CARD.BRN", true}, {"ABCDEFGH.BRN", true}, {"A.B", true}, {"card.brn", true}, {"~1$&-_.B!N", true},
      {"\xC4\xFC.BRN", true},  // bytes of the code page
      {"ABCDEFGHI.BRN", false}, {"CARD.BRNX", false}, {"CARDISP", false},
      // Names a FAT volume cannot hold: the platform fails to create them.
      {"A*.BRN", false}, {"A?.BRN", false}, {"A|B.BRN", false}, {"A.B.C", false}, {".BRN", false},
      {"ABC.", false}, {"A B.BRN", false}, {"A\"B.BRN", false}, {"A<B.BRN", false}, {"A+B.BRN", false},
      {"A,B.BRN", false}, {"A;B.BRN", false}, {"A=B.BRN", false}, {"A[B.BRN", false}, {"A\tB.BRN", false},
      // Reserved device names, whatever the extension and case.
      {"CON.BRN", false}, {"prn.brn", false}, {"AUX.BRN", false}, {"NUL.X", false}, {"COM1.BRN", false},
      {"com9.brn", false}, {"LPT1.BRN", false}, {"LPT0.BRN", false}, {"CLOCK$.BRN", false},
      {"CONOUT$.BRN", false}, {"COM10.BRN", true}, {"CONS.BRN", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckBurnFileName(dir_ + "/" + c.name), c.ok ? NameCheck::ok : NameCheck::bad_name) << c.name;
  }
  // A folder that is not there is said to be missing, not a bad name.
  EXPECT_EQ(CheckBurnFileName(dir_ + "/missing/CARD.BRN"), NameCheck::missing_folder);
  File("KEEP.BRN", 5, 'k');
  EXPECT_EQ(CheckBurnFileName(dir_ + "/KEEP.BRN/CARD.BRN"), NameCheck::missing_folder);
  EXPECT_EQ(CheckBurnFileName(dir_ + "/missing/CARD*.BRN"), NameCheck::bad_name);
  EXPECT_EQ(CheckBurnFileName(dir_ + "/KEEP.BRN"), NameCheck::ok);
  EXPECT_EQ(Read(dir_ + "/KEEP.BRN"), "kkkkk");  // the check never deletes it
  EXPECT_EQ(CurrentChoice().fileName, DefaultBurnFileName());
  EXPECT_EQ(CurrentChoice().mode, 0);
}

// The first proposal is a file in the user's home folder, which a Linux user can write,
// where a Windows-style drive path would name no folder at all.
TEST(BurnFileName, TheFirstProposalIsInTheHomeFolder) {
  const char* saved = std::getenv("HOME");
  const std::string keep = saved != nullptr ? saved : "";
  const std::pair<const char*, std::string> cases[] = {
      {"/home/op", "/home/op/VELD742.BRN"}, {"/home/op/", "/home/op/VELD742.BRN"}, {"", "VELD742.BRN"}};
  for (const auto& [home, want] : cases) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(DefaultBurnFileName(), want) << home;
  }
  ::unsetenv("HOME");
  EXPECT_EQ(DefaultBurnFileName(), "VELD742.BRN");
  if (saved != nullptr) ::setenv("HOME", keep.c_str(), 1);
}

// An output that is one of the inputs is refused before anything is written,
// whichever input it is and whatever path leads to it.
TEST_F(BurnFile, OutputThatIsAnInputIsRefused) {
  Dir("work/A");
  File("work/A/a.bin", 100, 'a');
  symlink((dir_ + "/work/fw.bin").c_str(), (dir_ + "/FW.LNK").c_str());
  SelectionList sel{{dir_ + "/work/A/a.bin", "", "a.bin"}};
  const struct {
    std::string out;
    int mode;
    const char* role;
  } cases[] = {
      {s_.fwPath, 2, "the firmware"},
      {dir_ + "/work/../work/fw.bin", 2, "the firmware"},
      {dir_ + "/FW.LNK", 0, "the firmware"},
      {s_.ispPath1, 3, "the ISP core"},
      {dir_ + "/work/A/a.bin", 1, "a resource file"},
  };
  for (const auto& c : cases) {
    const std::string before = Read(c.out);
    std::vector<BurnItem> items;
    ParameterBlock params;
    const uint32_t flags = CollectBurnItems(s_, c.mode, sel, items, params);
    std::string why;
    EXPECT_FALSE(WriteBurnFile(c.out, flags, params, items, {}, &why)) << c.out;
    EXPECT_NE(why.find(c.role), std::string::npos) << why;
    EXPECT_EQ(Read(c.out), before) << c.out;
  }
}

// A failure says why after "Create Card ISP failed!"; resource entries that are
// no regular files are named and left out in every mode that carries files,
// without waiting on a FIFO.
TEST_F(BurnFile, FailuresSayWhyAndOddEntriesAreNamed) {
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::string reason;
  } failures[] = {
      {"no core", [&] { unlink(s_.ispPath1.c_str()); }, "Card ISP: the ISP core " + s_.ispPath1 + " does not exist"},
      {"core is a FIFO", [&] { mkfifo(s_.ispPath1.c_str(), 0644); },
       "Card ISP: the ISP core " + s_.ispPath1 + " is not a regular file"},
      {"no firmware", [&] { unlink(s_.ispPath1.c_str()); File("prog/core.bin", 10, 'I'); unlink(s_.fwPath.c_str()); },
       "Card ISP: the firmware " + s_.fwPath + " does not exist"},
  };
  for (const auto& f : failures) {
    f.prepare();
    log_.clear();
    std::string message;
    EXPECT_FALSE(CreateCardIsp(s_, 2, out_, {}, [&](const std::string& l) { log_.push_back(l); }, message)) << f.what;
    ASSERT_GE(log_.size(), 2u) << f.what;
    EXPECT_EQ(log_[log_.size() - 2], "Create Card ISP failed!") << f.what;
    EXPECT_EQ(log_.back(), f.reason) << f.what;
  }
  File("work/fw.bin", 100, 'F');
  Dir("work/A");
  Dir("work/B");
  File("work/A/a.bin", 10, 'a');
  ASSERT_EQ(mkfifo((dir_ + "/work/A/pipe").c_str(), 0644), 0);
  symlink((dir_ + "/work/gone").c_str(), (dir_ + "/work/B/dangling").c_str());
  for (int mode : {0, 1, 3, 4}) {
    log_.clear();
    SelectionList sel{{dir_ + "/work/A/a.bin", "", "a.bin"},
                      {dir_ + "/work/A/pipe", "", "pipe"},
                      {dir_ + "/work/B/dangling", "", "dangling"}};
    ASSERT_TRUE(Write(mode, sel)) << mode;
    const std::string all = [&] { std::string t; for (const auto& l : log_) t += l + "\n"; return t; }();
    EXPECT_NE(all.find(dir_ + "/work/A/pipe is not a regular file; it is left out"), std::string::npos) << mode << all;
    EXPECT_NE(all.find(dir_ + "/work/B/dangling"), std::string::npos) << mode << all;
    EXPECT_EQ(U32(Read(out_), 512 + 10 + 4096 + 16), 1u) << mode << ": only a.bin is stored";
  }
  // A device path of 112 bytes leaves no room for its terminator: the entry is
  // stored without it, and named.
  const std::string name(109, 'n');  // "A:\" and 109 bytes
  File("work/A/" + name, 5, 'n');
  log_.clear();
  ASSERT_TRUE(Write(4, {{dir_ + "/work/A/" + name, "", name}}));
  EXPECT_EQ(Read(out_).substr(512 + 10 + 4096 + 32, 112), std::string(112, '\0'));
  EXPECT_EQ(log_, std::vector<std::string>{"Card ISP: the device path of " + dir_ + "/work/A/" + name +
                                           " takes 112 bytes or more; stored without it"});
}

// An entry of the partial-RSV section that cannot be written fails the whole
// file, rather than leaving the file out and reporting success. The burn file is
// written onto a 4-page tmpfs, in a child with a mount namespace of its own: with
// a 3584-byte core the section starts on page 2, 64 entries reach into page 4
// and the contents begin there, so pages 0, 1, 2 and 4 fill the volume and the
// entry that crosses into page 3 finds no space.
TEST_F(BurnFile, EntryThatCannotBeWrittenFailsTheWholeFile) {
  File("prog/core.bin", 3584, 'I');
  SelectionList sel;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".bin";
    File("work/" + name, 1, 'x');
    sel.push_back({dir_ + "/work/" + name, "", name});
  }
  Dir("small");
  const std::string out = dir_ + "/small/CARD.BRN";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
    if (uid != 0) {
      auto put = [](const char* file, const std::string& text) {
        const int fd = open(file, O_WRONLY);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        return ok;
      };
      put("/proc/self/setgroups", "deny");
      if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        _exit(77);
      }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", (dir_ + "/small").c_str(), "tmpfs", 0, "size=16k") != 0) {
      _exit(77);
    }
    std::vector<BurnItem> items;
    ParameterBlock params;
    const uint32_t flags = CollectBurnItems(s_, 4, sel, items, params);
    const bool written = WriteBurnFile(out, flags, params, items);
    const bool leftovers = std::system(("ls -A '" + dir_ + "/small' | grep -q .").c_str()) == 0;
    _exit(written ? 1 : leftovers ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written with entries left out, 2: files left behind";
}

}  // namespace
}  // namespace kiv::cardisp
