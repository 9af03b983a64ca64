// Image sizing from a working folder, the build cluster rule and the size dialog's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/image/folder_walker.h"
#include "app/image/image_sizing.h"

namespace kiv::image {
namespace {

class Sizing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sizing_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    settings_.workingPath = dir_;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void File(const std::string& rel, std::size_t size) {
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << std::string(size, 'x');
  }
  void Dir(const std::string& rel) { mkdir((dir_ + "/" + rel).c_str(), 0755); }
  std::string dir_;
  SettingsRecord settings_;  // defaults: 8 MB classes, 8192-byte clusters, 128 KB blocks, 3 swap, 1 MB minimum
  SizingState state_;
};

TEST_F(Sizing, WalksPreOrderDepthFirst) {
  Dir("w");
  Dir("w/a");
  File("w/a/x", 1);
  File("w/b", 2);
  Dir("w/c");
  Dir("w/c/d");
  File("w/c/d/e", 3);
  File("w/c/f", 4);
  FolderWalker walker;
  ASSERT_TRUE(walker.start(dir_ + "/w"));
  std::vector<std::string> seen;
  FolderWalker::Entry e;
  while (walker.next(e)) seen.push_back(e.path.substr(dir_.size() + 3) + (e.kind == FolderWalker::Kind::directory ? "/" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "a/x", "b", "c/", "c/d/", "c/d/e", "c/f"}));
  EXPECT_FALSE(walker.failed());
  EXPECT_EQ(walker.top(), ":BOTTOM");
  EXPECT_FALSE(walker.start(dir_ + "/none"));
  EXPECT_FALSE(walker.start("/" + std::string(300, 'x')));
}

TEST_F(Sizing, ProposesSizesFromTheFolders) {
  Dir("A");
  File("A/song.mp3", 100000);
  uint32_t a = 1, b = 1;
  EstimateImageSizes(settings_, state_, a, b);
  EXPECT_EQ(state_.a.raw[0], 32768u + 106496u);
  EXPECT_EQ(a, 655360u);  // 786432 raised to 1 MB, less three blocks: 640 KB
  EXPECT_EQ(b, 0u);       // no folder B
  EXPECT_EQ(state_.a.clusterSectors, 16u);
  EXPECT_EQ(BuildClusterSectors(a / 1024, state_.a), 16u);  // 1280 sectors: max(1, 16)

  Dir("b");  // either case
  Dir("b/sub");
  File("b/sub/one", 1);
  EstimateImageSizes(settings_, state_, a, b);
  // 32768 + one 8 KB cluster for the sub-folder's 3 entries + one for the file.
  EXPECT_EQ(state_.b.raw[0], 32768u + 8192u + 8192u);
  EXPECT_EQ(b, 655360u);
  // 126 more (empty) files: with "." and ".." 129 entries of 64 bytes, over one cluster.
  for (int i = 0; i < 126; ++i) File("b/sub/e" + std::to_string(i), 0);
  EstimateImageSizes(settings_, state_, a, b);
  EXPECT_EQ(state_.b.raw[0], 32768u + 2 * 8192u + 8192u);
}

TEST_F(Sizing, ClassChoiceAndClusterRule) {
  for (int k = 0; k < 7; ++k) settings_.sizeClasses[static_cast<std::size_t>(k)] = {static_cast<uint32_t>(1u << k), 0x8000, 512u << k};
  Dir("A");
  File("A/big", 3u << 20);  // needs the 4 MB class (k = 2)
  uint32_t a, b;
  EstimateImageSizes(settings_, state_, a, b);
  EXPECT_EQ(state_.a.classIndex, 2);
  EXPECT_EQ(state_.a.clusterSectors, 4u);
  File("A/big", 3637248);  // 32768 + 3637248 is 28 blocks: with 4 more, exactly 4 MB
  EstimateImageSizes(settings_, state_, a, b);
  EXPECT_EQ(state_.a.classIndex, 2);
  EXPECT_EQ(a, (4u << 20) - 3 * 131072);
  struct Case {
    uint32_t kb, classSectors, spc;
  } cases[] = {
      {640, 16, 16}, {2042, 0, 1}, {2043, 0, 2}, {65360, 32, 64}, {65360, 0, 64}, {130720, 0, 0}, {4096, 8, 8},
  };
  for (const Case& c : cases) {
    ImageSizing s;
    s.clusterSectors = c.classSectors;
    EXPECT_EQ(BuildClusterSectors(c.kb, s), c.spc) << c.kb;
  }
}

TEST_F(Sizing, SaveBlockSizeRecomputes) {
  ImageSizing s;
  s.raw[0] = 139264;
  EXPECT_EQ(ResizeForBlockSize(s, 65536, settings_), 832u);  // below the minimum: 1 MB less three blocks
  s.raw[0] = 3000000;
  EXPECT_EQ(ResizeForBlockSize(s, 65536, settings_), 3008u);  // 47 blocks
}

TEST_F(Sizing, DialogOkChecks) {
  Dir("A");
  File("A/song.mp3", 100000);
  Dir("B");
  const std::string a = dir_ + "/A", b = dir_ + "/B";
  struct Case {
    uint32_t aKB, aShown, bKB, bShown;
    bool close;
    const char* message;
    uint32_t aAfter, bAfter;
  } cases[] = {
      {640, 640, 256, 256, true, "", 640, 256},          // both unchanged and aligned
      {100, 640, 256, 256, false, "Image A Size should be multiples of 128K and more than 640K!", 640, 256},
      {768, 640, 256, 256, true, "", 768, 256},         // A changed, large enough
      {640, 640, 300000, 256, false, "the set value is invalid!", 640, 256},
      {640, 640, 32, 256, false, "Image B Size should be multiples of 128K and more than 256K!", 640, 256},
  };
  for (const Case& c : cases) {
    SizeDialog d{c.aKB, c.bKB, c.aShown, c.bShown};
    SizeDialogResult r = CheckSizeDialog(d, 128, a, b);
    EXPECT_EQ(r.close, c.close) << c.aKB << "/" << c.bKB;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(d.aKB, c.aAfter);
    EXPECT_EQ(d.bKB, c.bAfter);
  }
}

}  // namespace
}  // namespace kiv::image
