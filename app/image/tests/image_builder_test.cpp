// Images built from working folders, checked with fsck.fat and mtools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/image/fat_names.h"
#include "app/image/image_builder.h"
#include "common/le.h"
#include "tools/fat/fat_check.h"

namespace kiv::image {
namespace {

class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C.UTF-8");
    char tmpl[] = "/tmp/builder_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    s_.workingPath = dir_;
    hooks_.log = [&](const std::string& l) { log_.push_back(l); };
    hooks_.message = [&](const std::string& m) { messages_.push_back(m); };
    hooks_.engineText = [&](const std::string& l) { engine_.push_back(l); };
  }
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }
  void File(const std::string& rel, std::size_t size) {
    std::ofstream out(dir_ + "/" + rel, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + rel.size()));
  }
  void Dir(const std::string& rel) { mkdir((dir_ + "/" + rel).c_str(), 0755); }
  std::string Read(const std::string& rel) {
    std::ifstream in(dir_ + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // fsck.fat clean (both FATs equal), strict mtools, identical tree.
  bool Oracle(const std::string& image, const std::string& source) {
    const std::string verdict = kivtest::FatCheck(dir_ + "/" + image, dir_ + "/" + source);
    if (verdict != "OK") ADD_FAILURE() << verdict;
    return verdict == "OK";
  }
  std::string dir_;
  SettingsRecord s_;  // default size classes: 8 MB, 8192-byte clusters
  SizingState sizing_;
  BuildHooks hooks_;
  std::vector<std::string> log_, messages_, engine_;
};

TEST_F(Builder, BuildsBothImagesThatOutsideToolsAccept) {
  Dir("A");
  Dir("A/MUSIC");
  Dir("A/MUSIC/Deep Folder");
  File("A/readme.txt", 1000);
  File("A/MUSIC/Long file name one.dat", 70000);
  File("A/MUSIC/Deep Folder/\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9.mp3", 12345);
  File("A/empty.bin", 0);
  Dir("B");
  File("B/config.ini", 300);
  chmod((dir_ + "/B/config.ini").c_str(), 0444);  // read-only sources build too
  uint32_t a, b;
  EstimateImageSizes(s_, sizing_, a, b);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(CreateImages(s_, sizing_, 3, a / 1024, b / 1024, hooks_));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the engine's texts go to the hook
  EXPECT_EQ(log_, (std::vector<std::string>{"Create disk image A --- SUCCESS! ---",
                                            "Create disk image B --- SUCCESS! ---"}));
  // Per image: the device opened by format and twice by mount, the mount, one line per file.
  ASSERT_EQ(engine_.size(), (4 + 4) + (4 + 1u));
  EXPECT_TRUE(engine_[0].starts_with("devid = ")) << engine_[0];
  EXPECT_EQ(engine_[3], "Mount ID : 6");
  for (const char* size : {"1000", "70000", "12345", "0"})
    EXPECT_NE(std::find(engine_.begin() + 4, engine_.begin() + 8,
                        "\t A file was copied,size: " + std::string(12 - std::strlen(size), ' ') + size + " bytes"),
              engine_.begin() + 8) << size;
  EXPECT_EQ(engine_[12], "\t A file was copied,size:          300 bytes");
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(Read("AIMG").size(), a);
  EXPECT_TRUE(Oracle("AIMG", "A"));
  EXPECT_TRUE(Oracle("BIMG", "B"));
}

TEST_F(Builder, SizesAndClustersOfTheBootSector) {
  Dir("A");
  File("A/song.mp3", 100000);
  uint32_t a, b;
  EstimateImageSizes(s_, sizing_, a, b);
  ASSERT_EQ(a, 655360u);
  ASSERT_TRUE(CreateImages(s_, sizing_, 1, 640, 0, hooks_));
  std::string img = Read("AIMG");
  ASSERT_EQ(img.size(), 655360u);
  EXPECT_EQ(static_cast<uint8_t>(img[13]), 16u);  // sectors per cluster: max(1, 16)
  EXPECT_EQ(LoadLe16(img.data() + 19), 1280u);   // sectors
  EXPECT_TRUE(Oracle("AIMG", "A"));

  // 65360 KB: 64 sectors per cluster by the table, above a class of 32.
  Dir("C");
  ImageSizing big;
  big.clusterSectors = 32;
  ASSERT_TRUE(BuildImage(dir_ + "/CIMG", dir_ + "/C", 65360, big, hooks_));
  std::ifstream in(dir_ + "/CIMG", std::ios::binary);
  char boot[32];
  in.read(boot, sizeof boot);
  EXPECT_EQ(static_cast<uint8_t>(boot[13]), 64u);
}

TEST_F(Builder, EmptyFolderGivesAnEmptyVolume) {
  Dir("A");
  ASSERT_TRUE(CreateImages(s_, sizing_, 1, 1024, 0, hooks_));
  EXPECT_EQ(log_.back(), "Create disk image A --- SUCCESS! ---");
  // The oracle's strict mdir refuses an empty root, as it does for mkfs.fat's own
  // empty images: check with fsck.fat and a plain listing instead.
  const std::string img = dir_ + "/AIMG";
  std::string fsck = "fsck.fat -n -V '" + img + "' 2>&1 | grep -v -e '^fsck.fat' -e '^Starting' -e 'files, ' "
                     "-e '^Leaving' -e \"^Label ''\" -e 'Auto-removing label' -e '^$' > '" + dir_ + "/fsck.log'";
  std::system(fsck.c_str());
  EXPECT_EQ(Read("fsck.log"), "");
  std::system(("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + img + "' :: > '" + dir_ + "/mdir.log' 2>&1").c_str());
  EXPECT_NE(Read("mdir.log").find("No files"), std::string::npos) << Read("mdir.log");
}

TEST_F(Builder, FailuresLeaveTheOldImageAndSayWhy) {
  Dir("A");
  File("A/one.txt", 10);
  ASSERT_TRUE(CreateImages(s_, sizing_, 1, 1024, 0, hooks_));
  const std::string good = Read("AIMG");
  const std::string longDir(200, 'd'), longFile(100, 'f');
  struct Case {
    const char* what;
    std::function<void()> prepare, undo;
    uint32_t kb;
    const char* message;
    std::string why;
  } cases[] = {
      {"size 0", [] {}, [] {}, 0, nullptr, "the image size is 0 KB"},
      {"volume full", [&] { File("A/huge.bin", 3 << 20); }, [&] { unlink((dir_ + "/A/huge.bin").c_str()); }, 1024,
       "Failed to Import FAT file !\n", dir_ + "/A/huge.bin (3145728 bytes) does not fit: the image of 1024 KB is full"},
      // What the volume cannot keep is found before the image is begun, and named.
      {"names differing in case", [&] { File("A/ONE.TXT", 5); }, [&] { unlink((dir_ + "/A/ONE.TXT").c_str()); }, 1024,
       nullptr, dir_ + "/A/one.txt and " + dir_ + "/A/ONE.TXT are one name on the FAT volume"},
      {"device path over 260 bytes",
       [&] { Dir("A/" + longDir); File("A/" + longDir + "/" + longFile, 1); },
       [&] { std::system(("rm -rf '" + dir_ + "/A/" + longDir + "'").c_str()); }, 1024, nullptr,
       "the volume path of " + dir_ + "/A/" + longDir + "/" + longFile + " takes more than 260 bytes"},
      {"a name FAT cannot hold", [&] { File("A/a:b.txt", 5); }, [&] { unlink((dir_ + "/A/a:b.txt").c_str()); }, 1024,
       nullptr, dir_ + "/A/a:b.txt: the name holds ':', which a FAT name cannot hold"},
      {"more names than the root folder holds",
       [&] { for (int i = 0; i < 300; ++i) File("A/file number " + std::to_string(1000 + i) + ".txt", 1); },
       [&] { std::system(("rm -f '" + dir_ + "/A/file number '*").c_str()); }, 4096, nullptr,
       dir_ + "/A: its 301 names need 902 directory entries in the root folder of the FAT volume"},
      {"missing folder", [&] { std::system(("rm -rf '" + dir_ + "/A'").c_str()); }, [] {}, 1024, nullptr,
       "the working folder " + dir_ + " has no folder A"},
  };
  for (const Case& c : cases) {
    log_.clear();
    messages_.clear();
    c.prepare();
    EXPECT_FALSE(CreateImages(s_, sizing_, 1, c.kb, 0, hooks_)) << c.what;
    ASSERT_EQ(log_.size(), 2u) << c.what;
    EXPECT_EQ(log_[0], "Create disk image A --- FAILED! ---") << c.what;
    EXPECT_EQ(log_[1].rfind("Image A: " + c.why, 0), 0u) << c.what << ": " << log_[1];
    if (c.message) {
      EXPECT_EQ(messages_, std::vector<std::string>{c.message}) << c.what;
    }
    EXPECT_EQ(Read("AIMG"), good) << c.what;
    c.undo();
  }
  // No temporary file is left beside the image.
  EXPECT_EQ(std::system(("ls '" + dir_ + "' | grep -q 'AIMG.'").c_str()) == 0, false);
}

// Names a FAT volume cannot keep as they are, each refused with its reason; the
// names beside them that it keeps reach an image intact, as the outside tools read
// them.
TEST_F(Builder, NamesFatCannotKeepAreRefusedWithTheirReason) {
  std::string emoji128;  // 256 UTF-16 units
  for (int i = 0; i < 128; ++i) emoji128 += "\xF0\x9F\x98\x80";
  const std::string held = ", which a FAT name cannot hold", ending = "a FAT name cannot end in a dot or a space";
  const std::string tooLong = "the name is longer than a FAT name can be (255 UTF-16 characters)";
  struct Case {
    std::string name;
    std::string why;  // "" for a name that is kept
  } cases[] = {
      {"a:b.txt", "the name holds ':'" + held},
      {"why?.txt", "the name holds '?'" + held},
      {"star*", "the name holds '*'" + held},
      {"less<", "the name holds '<'" + held},
      {"more>", "the name holds '>'" + held},
      {"pipe|", "the name holds '|'" + held},
      {"quote\"", "the name holds '\"'" + held},
      {"back\\slash", "the name holds '\\'" + held},
      {"tab\there", "the name holds the control character 0x09" + held},
      {"trail.", ending + ": it would be stored as 'trail'"},
      {"space ", ending + ": it would be stored as 'space'"},
      {"...", ending},
      {"caf\xE9.mp3", "the name is not valid UTF-8 text (the locale's character set)"},
      {std::string(256, 'n'), tooLong},
      {emoji128, tooLong},
      {std::string(255, 'n'), ""},
      {" leading space.txt", ""},
      {".hidden", ""},
      {"caf\xC3\xA9 \xE4\xB8\xAD.mp3", ""},
      {"a.b.c", ""},
  };
  // The folder check finds each in its walk (names over 255 bytes are no PC file name here).
  Dir("A");
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(FatNameFault(c.name), c.why) << c.name;
    if (c.name.size() > 255) continue;
    File("A/" + c.name, 3);
    if (!c.why.empty()) expected.push_back(dir_ + "/A/" + c.name + ": " + c.why);
  }
  std::vector<std::string> found;
  for (const FatNameProblem& p : CheckFatFolder(dir_ + "/A", "A:/", kRootEntries)) {
    EXPECT_EQ(p.kind, FatNameProblem::badName) << p.text;
    found.push_back(p.text);
  }
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  for (const Case& c : cases) {
    if (!c.why.empty()) unlink((dir_ + "/A/" + c.name).c_str());
  }
  ASSERT_TRUE(CreateImages(s_, sizing_, 1, 1024, 0, hooks_));
  EXPECT_TRUE(Oracle("AIMG", "A"));
}

// The root folder of a FAT12 volume holds 512 directory entries: a name in upper-case
// 8.3 form takes one, a long name one per 13 characters and one more. What the check
// lets through builds; a sub-folder has no such bound.
TEST_F(Builder, RootFolderEntriesAreCountedAsTheVolumeUsesThem) {
  auto names = [&](const std::string& folder, int count, const char* format) {
    Dir(folder);
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, format, i);
      File(folder + "/" + name, 1);
    }
  };
  struct Case {
    const char* what;
    std::function<void()> fill;
    uint32_t entries;  // the root folder's need; 0 when it fits
  } cases[] = {
      {"512 short names", [&] { names("A", 512, "F%03d.TXT"); }, 0},
      {"256 names of 13 characters", [&] { names("A", 256, "thirteen %04d"); }, 0},
      {"257 names of 13 characters", [&] { names("A", 257, "thirteen %04d"); }, 514},
      {"170 names of 14 characters and one of two entries",
       [&] { names("A", 170, "fourteen c%04d"); File("A/x.txt", 1); }, 0},
      {"171 names of 14 characters", [&] { names("A", 171, "fourteen c%04d"); }, 513},
      {"600 names in a sub-folder", [&] { Dir("A"); names("A/sub", 600, "file number %04d.txt"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -rf '" + dir_ + "/A'").c_str());
    c.fill();
    const std::vector<FatNameProblem> problems = CheckFatFolder(dir_ + "/A", "A:/", kRootEntries);
    if (c.entries == 0) {
      EXPECT_TRUE(problems.empty()) << problems.front().text;
      uint32_t a = 0, b = 0;
      EstimateImageSizes(s_, sizing_, a, b);
      EXPECT_TRUE(CreateImages(s_, sizing_, 1, a / 1024, 0, hooks_)) << log_.back();
      continue;
    }
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, FatNameProblem::rootFull);
    const std::string need = " names need " + std::to_string(c.entries) + " directory entries";
    EXPECT_NE(problems[0].text.find(need), std::string::npos) << problems[0].text;
  }
}

// A FIFO and a link that leads nowhere are named in the log and left out; the
// build neither waits on the FIFO nor fails.
TEST_F(Builder, OddEntriesAreNamedAndLeftOut) {
  Dir("A");
  File("A/one.txt", 10);
  ASSERT_EQ(mkfifo((dir_ + "/A/pipe").c_str(), 0644), 0);
  symlink((dir_ + "/gone").c_str(), (dir_ + "/A/dangling").c_str());
  ASSERT_TRUE(CreateImages(s_, sizing_, 1, 1024, 0, hooks_));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      dir_ + "/A/dangling is a link that leads nowhere; it is left out of the image",
                      dir_ + "/A/pipe is not a regular file; it is left out of the image",
                      "Create disk image A --- SUCCESS! ---",
                  }));
}

// A sub-folder that cannot be listed fails the build: the image would otherwise
// be missing that folder's content while the build reports success. The build
// runs in a child without root's right to list any folder.
TEST_F(Builder, UnlistableSubfolderFailsTheBuild) {
  Dir("A");
  Dir("A/locked");
  File("A/one.txt", 10);
  File("A/locked/inside.txt", 10);
  ASSERT_TRUE(CreateImages(s_, sizing_, 1, 1024, 0, hooks_));
  const std::string good = Read("AIMG");
  chmod(dir_.c_str(), 0777);
  chmod((dir_ + "/A/locked").c_str(), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(3);
    std::vector<std::string> log;
    BuildHooks hooks;
    hooks.log = [&](const std::string& l) { log.push_back(l); };
    const bool built = CreateImages(s_, sizing_, 1, 1024, 0, hooks);
    _exit(built ? 1
                : log.size() == 2 && log[0] == "Create disk image A --- FAILED! ---" &&
                          log[1] == "Image A: the folder " + dir_ + "/A/locked cannot be listed"
                    ? 0
                    : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: built anyway, 2: other log lines, 3: no unprivileged user";
  EXPECT_EQ(Read("AIMG"), good);
  EXPECT_NE(std::system(("ls '" + dir_ + "' | grep -q 'AIMG.'").c_str()), 0) << "no temporary file left";
}

}  // namespace
}  // namespace kiv::image
