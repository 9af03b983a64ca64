#include "fat/fat_engine.h"

#include <functional>
#include <map>

#include "fat/mounted_volume.h"
#include "fat/name_codec.h"
#include "fat/tests/fat_test_util.h"
#include "common/le.h"

namespace kiv::fat::testing {
namespace {

class FatEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(eng.FsInit(), 0); }
  FatEngine eng;
  TempDir tmp;
};

std::map<std::string, std::string> ShortNames(FatEngine& eng, const std::string& dir) {
  std::vector<DirEntryInfo> list;
  std::map<std::string, std::string> out;
  if (eng.FsList(dir.c_str(), &list) < 0) return out;
  for (const auto& e : list) out[e.name] = e.short_name;
  return out;
}

TEST_F(FatEngineTest, FormatsTheOneMegabyteFat12Example) {
  ImageFile img(tmp / "a.img", 2048);
  ASSERT_EQ(eng.FsFormat(ImageFileDevice(), img.dev().c_str(), nullptr, kFat12, 8), 0);
  auto bs = img.Sector(0);
  EXPECT_EQ(bs[0], 0xE9);
  EXPECT_EQ(bs[1], 0x00);
  EXPECT_EQ(bs[2], 0x00);
  EXPECT_EQ(std::string(bs.begin() + 3, bs.begin() + 11), "KELDRAN ");
  EXPECT_EQ(LoadLe16(&bs[11]), 512);
  EXPECT_EQ(bs[13], 8);
  EXPECT_EQ(LoadLe16(&bs[14]), 1);
  EXPECT_EQ(bs[16], 2);
  EXPECT_EQ(LoadLe16(&bs[17]), 512);
  EXPECT_EQ(LoadLe16(&bs[19]), 2048);
  EXPECT_EQ(bs[21], 0xF8);
  EXPECT_EQ(LoadLe16(&bs[22]), 1);  // sectors per FAT
  EXPECT_EQ(LoadLe16(&bs[24]), 63);
  EXPECT_EQ(LoadLe16(&bs[26]), 16);
  EXPECT_EQ(LoadLe32(&bs[28]), 63u);
  EXPECT_EQ(LoadLe32(&bs[32]), 0u);
  EXPECT_EQ(bs[36], 0x80);
  EXPECT_EQ(bs[38], 0x29);
  EXPECT_EQ(std::vector<uint8_t>(bs.begin() + 39, bs.begin() + 54), std::vector<uint8_t>(15, 0));
  EXPECT_EQ(std::string(bs.begin() + 54, bs.begin() + 62), "FAT12   ");
  EXPECT_EQ(bs[510], 0x55);
  EXPECT_EQ(bs[511], 0xAA);
  auto fat1 = img.Sector(1), fat2 = img.Sector(2);
  EXPECT_EQ(std::vector<uint8_t>(fat1.begin(), fat1.begin() + 4), (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0}));
  EXPECT_EQ(fat1, fat2);

  int letter = eng.FsMount(ImageFileDevice(), img.dev().c_str(), nullptr);
  ASSERT_EQ(letter, 'A');
  VolumeInfo info;
  ASSERT_EQ(eng.FsVolumeInfo(letter, &info), 0);
  EXPECT_EQ(info.fat_type, kFat12);
  EXPECT_EQ(info.total_clusters, 251u);
  EXPECT_EQ(info.free_clusters, 251u);
  EXPECT_EQ(info.cluster_bytes, 4096u);
  // The first file's data lands in the first data sector, 35.
  int h = eng.FsCreate("A:/X.BIN");
  std::string data = Bytes(512, 1);
  ASSERT_EQ(eng.FsWrite(h, 512, data.data()), 512);
  ASSERT_EQ(eng.FsClose(h), 0);
  ASSERT_EQ(eng.FsUnmount(letter), 0);
  auto s35 = img.Sector(35);
  EXPECT_EQ(std::string(s35.begin(), s35.end()), data);
  auto root = img.Sector(3);
  EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "X       BIN");
}

TEST_F(FatEngineTest, Fat32FormatWritesBackupAndFsInfo) {
  TestVolume v(eng, tmp, "v", 140000, kFat32, 0);
  ASSERT_EQ(v.format_rc(), 0);
  ASSERT_GT(v.letter(), 0);
  ASSERT_EQ(v.Mkdir("dir"), 0);
  ASSERT_EQ(v.Put("dir/file.txt", Bytes(3000, 2)), 0);
  EXPECT_EQ(v.Check(), "OK");
  auto bs = v.image().Sector(0), backup = v.image().Sector(6), fsi = v.image().Sector(1);
  EXPECT_EQ(bs, backup);
  EXPECT_EQ(bs[13], 2);  // 133200 <= T < 266400
  EXPECT_EQ(LoadLe32(&bs[44]), 2u);
  EXPECT_EQ(std::string(bs.begin() + 82, bs.begin() + 90), "FAT32   ");
  EXPECT_EQ(LoadLe32(&fsi[0]), 0x41615252u);
  EXPECT_EQ(LoadLe32(&fsi[484]), 0x61417272u);
  EXPECT_EQ(LoadLe32(&fsi[508]), 0xAA550000u);
}

TEST_F(FatEngineTest, FormatRefusesSizesTheTypeCannotTake) {
  struct Case {
    uint32_t sectors;
    int type, spc, rc;
  } cases[] = {
      {8000, kFat12, 1, fat_err::kFormatFat16Range},   // 8000 clusters
      {70000, kFat12, 1, fat_err::kFormatTooMany},     // 70000 clusters
      {20000, kFat32, 8, fat_err::kFormatTooFew},      // 2500 clusters
      {20000, kFat32, 1, fat_err::kFormatFat16Range},  // 20000 clusters
      {2048, kFat12, 3, fat_err::kFormatClusterSize},
      {8000, kFat16, 0, fat_err::kFormatClusterSize},  // the FAT16 table has 0 below 8400
      {60000, kFat32, 0, fat_err::kFormatClusterSize},
      {2048, kFat16, 1, fat_err::kFormatTooFew},
      // Counted over the whole volume 4100 clusters pass, but the data area holds fewer
      // than 4085: such a volume would be read as FAT12.
      {8200, kFat16, 2, fat_err::kFormatTooFew},
  };
  for (const auto& c : cases) {
    ImageFile img(tmp / "r.img", c.sectors);
    FatEngine e;
    e.FsInit();
    EXPECT_EQ(e.FsFormat(ImageFileDevice(), img.dev().c_str(), nullptr, c.type, c.spc), c.rc)
        << c.sectors << " " << c.type << " " << c.spc;
    EXPECT_EQ(e.LastError(), c.rc);
  }
}

TEST_F(FatEngineTest, FormatRefusesAMountedDeviceAndUnknownNames) {
  TestVolume v(eng, tmp, "v", 2048, kFat12, 8);
  ASSERT_GT(v.letter(), 0);
  EXPECT_EQ(eng.FsFormat(ImageFileDevice(), v.image().dev().c_str(), nullptr, kFat12, 8),
            fat_err::kDeviceMounted);
  EXPECT_EQ(eng.FsFormat(ImageFileDevice(), "HDD0", nullptr, kFat12, 8), fat_err::kDeviceOpen);
  EXPECT_EQ(eng.FsMount(ImageFileDevice(), "HDD0", nullptr), fat_err::kDeviceOpen);
  EXPECT_EQ(eng.LastError(), fat_err::kDeviceMounted);  // the first cause is kept
}

// Every cluster size of the three tables, chosen by the table from the volume size.
TEST_F(FatEngineTest, EveryTableClusterSizeBuildsAValidVolume) {
  struct Case {
    int type;
    uint32_t sectors;
    uint32_t spc;
  } cases[] = {
      {kFat12, 4000, 1},      {kFat12, 8000, 2},       {kFat12, 16000, 4},
      {kFat12, 32000, 8},     {kFat12, 65000, 16},     {kFat12, 130000, 32},
      {kFat12, 261000, 64},   {kFat16, 8400, 2},       {kFat16, 32680, 4},
      {kFat16, 262144, 8},    {kFat16, 524288, 16},    {kFat16, 1048576, 32},
      {kFat16, 2097152, 64},  {kFat32, 66600, 1},      {kFat32, 133200, 2},
      {kFat32, 266400, 4},    {kFat32, 532480, 8},     {kFat32, 16777216, 16},
      {kFat32, 33554432, 32}, {kFat32, 67108864, 64},
  };
  int i = 0;
  for (const auto& c : cases) {
    FatEngine e;
    e.FsInit();
    std::string name = "t" + std::to_string(i++);
    TestVolume v(e, tmp, name, c.sectors, c.type, 0);
    ASSERT_EQ(v.format_rc(), 0) << name;
    ASSERT_GT(v.letter(), 0) << name;
    VolumeInfo info;
    ASSERT_EQ(e.FsVolumeInfo(v.letter(), &info), 0);
    EXPECT_EQ(info.fat_type, c.type) << name;
    EXPECT_EQ(info.cluster_bytes, c.spc * 512) << name;
    ASSERT_EQ(v.Mkdir("Sub Dir"), 0);
    ASSERT_EQ(v.Put("Sub Dir/data.bin", Bytes(c.spc * 512 * 2 + 100, i)), 0);
    ASSERT_EQ(v.Put("SMALL.TXT", "x"), 0);
    EXPECT_EQ(v.Check(), "OK") << name;
    fs::remove(v.image().path());
  }
}

// FAT12 entries 341, 682, 1365 ... straddle a sector, and the 1024-byte window ends inside
// entry 682: a long chain through them must read back and check clean.
TEST_F(FatEngineTest, Fat12ChainsAcrossSectorAndWindowBoundaries) {
  TestVolume v(eng, tmp, "v", 4000, kFat12, 1);
  ASSERT_GT(v.letter(), 0);
  ASSERT_EQ(v.Put("FIRST.BIN", Bytes(339 * 512, 1)), 0);   // clusters 2..340
  ASSERT_EQ(v.Put("SECOND.BIN", Bytes(1500 * 512 - 7, 2)), 0);  // 341 .. 1840
  ASSERT_EQ(v.Put("third.bin", Bytes(100, 3)), 0);
  EXPECT_EQ(v.Read("SECOND.BIN"), Bytes(1500 * 512 - 7, 2));
  EXPECT_EQ(v.Check(), "OK");
}

// Deleting every other file leaves holes; a large file then fills them in runs (wrapping to
// the start) before the free space above the highest cluster runs out.
TEST_F(FatEngineTest, FragmentedAllocationReusesFreedRuns) {
  TestVolume v(eng, tmp, "v", 1200, kFat12, 1);
  ASSERT_GT(v.letter(), 0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(v.Put("F" + std::to_string(i), Bytes(5 * 512 + i, i)), 0);
  for (int i = 0; i < 40; i += 2) {
    ASSERT_EQ(eng.FsDelete(v.P("F" + std::to_string(i)).c_str()), 0);
    fs::remove(v.src() + "/F" + std::to_string(i));
  }
  VolumeInfo info;
  ASSERT_EQ(eng.FsVolumeInfo(v.letter(), &info), 0);
  uint32_t free_bytes = info.free_clusters * 512;
  std::string big = Bytes(free_bytes - 600, 99);
  ASSERT_EQ(v.Put("big file.bin", big, 2048), 0);
  EXPECT_EQ(v.Read("big file.bin"), big);
  EXPECT_EQ(v.Check(), "OK");
}

// 4083 and 4084 data clusters (64 sectors per cluster) are FAT12; 4085 is not allowed for it.
TEST_F(FatEngineTest, ClusterCountThresholds) {
  struct Case {
    uint32_t sectors;
    int type, spc;
    uint32_t clusters;
  } cases[] = {
      {261375, kFat12, 64, 4083},
      {261439, kFat12, 64, 4084},
      {8400, kFat16, 2, 4166},
      {262096, kFat16, 4, 65387},
  };
  int i = 0;
  for (const auto& c : cases) {
    FatEngine e;
    e.FsInit();
    TestVolume v(e, tmp, "c" + std::to_string(i++), c.sectors, c.type, c.spc);
    ASSERT_GT(v.letter(), 0) << c.sectors;
    VolumeInfo info;
    ASSERT_EQ(e.FsVolumeInfo(v.letter(), &info), 0);
    EXPECT_EQ(info.fat_type, c.type);
    EXPECT_EQ(info.total_clusters, c.clusters);
    ASSERT_EQ(v.Put("a.bin", Bytes(70000, i)), 0);
    EXPECT_EQ(v.Check(), "OK") << c.sectors;
    fs::remove(v.image().path());
  }
  ImageFile img(tmp / "x.img", 262100);
  EXPECT_EQ(eng.FsFormat(ImageFileDevice(), img.dev().c_str(), nullptr, kFat16, 4),
            fat_err::kFormatTooMany);  // 65525 clusters
}

TEST_F(FatEngineTest, DirectoriesGrowPastOneCluster) {
  for (int type : {kFat12, kFat32}) {
    FatEngine e;
    e.FsInit();
    TestVolume v(e, tmp, "g" + std::to_string(type), type == kFat32 ? 70000 : 3000, type, 1);
    ASSERT_GT(v.letter(), 0);
    ASSERT_EQ(v.Mkdir("grow"), 0);
    for (int i = 0; i < 60; ++i) {
      std::string name = "a rather long file name number " + std::to_string(i) + ".txt";
      ASSERT_EQ(v.Put("grow/" + name, Bytes(i * 13, i)), 0);
      if (type == kFat32) {
        ASSERT_EQ(v.Put(name, "root " + name), 0);  // the FAT32 root grows too
      }
    }
    std::vector<DirEntryInfo> list;
    EXPECT_EQ(e.FsList(v.P("grow").c_str(), &list), 60);
    EXPECT_EQ(v.Check(), "OK");
  }
}

TEST_F(FatEngineTest, Fat12And16RootFillsUp) {
  for (int type : {kFat12, kFat16}) {
    FatEngine e;
    e.FsInit();
    TestVolume v(e, tmp, "r" + std::to_string(type), type == kFat16 ? 9000 : 3000, type, 0);
    ASSERT_GT(v.letter(), 0);
    ASSERT_EQ(v.Put("Long name.txt", "2 slots"), 0);
    for (int i = 0; i < 510; ++i) ASSERT_EQ(v.Put("F" + std::to_string(i), ""), 0) << i;
    EXPECT_EQ(e.FsCreate(v.P("ONEMORE").c_str()), fat_err::kCreateFailed);
    EXPECT_EQ(e.FsMkdir(v.P("DIR").c_str()), fat_err::kMkdirFailed);
    EXPECT_EQ(v.Check(), "OK");
  }
}

TEST_F(FatEngineTest, ShortNamesAndNumericTails) {
  TestVolume v(eng, tmp, "v", 4000, kFat12, 1);
  ASSERT_GT(v.letter(), 0);
  const char* longs[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
  for (const char* n : longs) ASSERT_EQ(v.Put(std::string("Long file name ") + n + ".dat", n), 0);
  const char* abc[] = {"abc.txt",   "a bc.txt",  "ab c.txt",  "a b c.txt", "a.bc.txt",
                       "ab.c.txt",  "a.b.c.txt", "a b.c.txt", "a.b c.txt", "a  bc.txt"};
  for (const char* n : abc) ASSERT_EQ(v.Put(n, n), 0);
  struct Case {
    const char* name;
    const char* short_name;
  } cases[] = {
      {"readme.txt", "readme~1.txt"},
      {"NOTES.TXT", "NOTES.TXT"},
      {"NOEXT", "NOEXT"},
      {"A_1.B", "A_1.B"},
      {"TOOLONGNAME.TXT", "TOOLON~1.TXT"},
      {"LONG.TEXT", "LONG~1.TEX"},
      {"a+b,c;d=e[f]g.txt", "a_b_c_~1.txt"},
      {"\xe5\x9c\xba\xe6\x99\xaf.txt", "_\x9c\xba\xe6\x99\xaf~1.txt"},  // first byte 0xE5
  };
  for (const auto& c : cases) ASSERT_EQ(v.Put(c.name, c.name), 0) << c.name;
  auto names = ShortNames(eng, v.P(""));
  EXPECT_EQ(names["Long file name one.dat"], "Longfi~1.dat");
  EXPECT_EQ(names["Long file name two.dat"], "Longfi~2.dat");
  EXPECT_EQ(names["Long file name nine.dat"], "Longfi~9.dat");
  EXPECT_EQ(names["Long file name ten.dat"], "Longf~10.dat");
  EXPECT_EQ(names["abc.txt"], "abc~1.txt");
  EXPECT_EQ(names["a bc.txt"], "abc~2.txt");
  EXPECT_EQ(names["a  bc.txt"], "abc~10.txt");
  for (const auto& c : cases) EXPECT_EQ(names[c.name], c.short_name) << c.name;
  EXPECT_EQ(v.Check(), "OK");
}

TEST_F(FatEngineTest, Utf8NamesAreLongNamesThatToolsShowIntact) {
  TestVolume v(eng, tmp, "v", 4000, kFat12, 1);
  ASSERT_GT(v.letter(), 0);
  ASSERT_EQ(v.Mkdir("日本語のフォルダ"), 0);
  ASSERT_EQ(v.Put("日本語のフォルダ/中文文件名.txt", "cjk"), 0);
  ASSERT_EQ(v.Put("Ünïcödé café.txt", "accents"), 0);
  ASSERT_EQ(v.Put("Straße", "sharp s"), 0);
  EXPECT_EQ(v.Read("日本語のフォルダ/中文文件名.txt"), "cjk");
  EXPECT_EQ(v.Check(), "OK");
}

TEST_F(FatEngineTest, PathRules) {
  TestVolume v(eng, tmp, "v", 2048, kFat12, 1);
  ASSERT_GT(v.letter(), 0);
  ASSERT_EQ(v.Mkdir("a"), 0);
  ASSERT_EQ(v.Put("a/b", "file b"), 0);
  struct Case {
    std::string path;
    int open_rc;  // 0: opens a/b
  } cases[] = {
      {"a/b", 0},
      {"a/./b", 0},
      {"a\\b", 0},
      {"//a///b", 0},
      {"A/B", 0},
      {"a/b. .", 0},
      {"a/../a/b", 0},
      {"a/.../b", fat_err::kBadName},
      {"a/b*", fat_err::kBadName},
      {"x/b", fat_err::kNotFound},
      {"a/c", fat_err::kNotFound},
      {"a/" + std::string(512, 'n'), fat_err::kNameTooLong},
      {"a/" + std::string(511, 'n'), fat_err::kNotFound},
      {"E:/a/b", fat_err::kOpenVolume},
  };
  for (const auto& c : cases) {
    std::string p = c.path.size() > 1 && c.path[1] == ':' ? c.path : v.P(c.path);
    int h = eng.FsOpen(p.c_str(), 0);
    if (c.open_rc == 0) {
      ASSERT_GE(h, 0) << c.path;
      char buf[16] = {};
      EXPECT_EQ(eng.FsRead(h, sizeof buf, buf), 6);
      EXPECT_STREQ(buf, "file b");
      EXPECT_EQ(eng.FsClose(h), 0);
    } else {
      EXPECT_EQ(h, c.open_rc) << c.path;
    }
  }
  EXPECT_EQ(eng.FsMkdir(v.P("a").c_str()), fat_err::kExists);
  EXPECT_EQ(eng.FsCreate(v.P("A/B").c_str()), fat_err::kExists);
  EXPECT_EQ(eng.FsCreate(v.P("a/...").c_str()), fat_err::kBadName);
  EXPECT_EQ(eng.FsMkdir(v.P("nope/x").c_str()), fat_err::kNotFound);
  // A long name holds at most 255 characters.
  EXPECT_EQ(eng.FsCreate(v.P(std::string(256, 'n')).c_str()), fat_err::kBadName);
  int h255 = eng.FsCreate(v.P(std::string(255, 'n')).c_str());
  ASSERT_GE(h255, 0);
  EXPECT_EQ(eng.FsClose(h255), 0);
  WriteHostFile(v.src() + "/" + std::string(255, 'n'), "");
  // A path without a drive letter is on the current volume, from its root.
  int h = eng.FsOpen("a/b", 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(h >> 16, v.letter());
  EXPECT_EQ(eng.FsClose(h), 0);
  EXPECT_EQ(eng.FsClose(h), fat_err::kCloseHandle);
  EXPECT_EQ(v.Check(), "OK");
}

TEST_F(FatEngineTest, MountRules) {
  std::vector<std::unique_ptr<ImageFile>> imgs;
  for (int i = 0; i < 5; ++i) {
    imgs.push_back(std::make_unique<ImageFile>(tmp / ("m" + std::to_string(i)), 2048));
    ASSERT_EQ(eng.FsFormat(ImageFileDevice(), imgs[i]->dev().c_str(), nullptr, kFat12, 0), 0);
  }
  int a = eng.FsMount(ImageFileDevice(), imgs[0]->dev().c_str(), nullptr);
  EXPECT_EQ(a, 'A');
  EXPECT_EQ(eng.FsMount(ImageFileDevice(), imgs[0]->dev().c_str(), nullptr), 'A');
  EXPECT_EQ(eng.FsMount(ImageFileDevice(), imgs[1]->dev().c_str(), nullptr), 'B');
  EXPECT_EQ(eng.FsMount(ImageFileDevice(), imgs[2]->dev().c_str(), nullptr), 'C');
  EXPECT_EQ(eng.FsMount(ImageFileDevice(), imgs[3]->dev().c_str(), nullptr), 'D');
  EXPECT_EQ(eng.FsMount(ImageFileDevice(), imgs[4]->dev().c_str(), nullptr), fat_err::kMountTooMany);
  // Two references on A: the first unmount keeps it.
  EXPECT_EQ(eng.FsUnmount('A'), 0);
  VolumeInfo info;
  EXPECT_EQ(eng.FsVolumeInfo('A', &info), 0);
  EXPECT_EQ(eng.FsUnmount('A'), 0);
  EXPECT_EQ(eng.FsVolumeInfo('A', &info), fat_err::kInfoVolume);
  EXPECT_EQ(eng.FsUnmount('A'), fat_err::kUnmountUnknown);
  EXPECT_EQ(eng.FsMount(ImageFileDevice(), imgs[4]->dev().c_str(), nullptr), 'A');

  FatEngine e;
  e.FsInit();
  ImageFile zero(tmp / "zero", 64), empty(tmp / "empty", 0);
  EXPECT_EQ(e.FsMount(ImageFileDevice(), zero.dev().c_str(), nullptr), fat_err::kNotFatBoot);
  EXPECT_EQ(e.FsMount(ImageFileDevice(), empty.dev().c_str(), nullptr), fat_err::kBootUnreadable);
  EXPECT_EQ(e.FsMount(ImageFileDevice(), "0", nullptr), fat_err::kDeviceOpen);
  SectorDevice partial = ImageFileDevice();
  partial.reserved2 = nullptr;
  EXPECT_EQ(e.FsMount(partial, zero.dev().c_str(), nullptr), fat_err::kDeviceTable);
  FatEngine uninit;  // no allocation hooks before FsInit
  EXPECT_EQ(uninit.FsMount(ImageFileDevice(), imgs[1]->dev().c_str(), nullptr),
            fat_err::kMountNoAllocator);
}

// More files and directories than the node pools hold, in one directory and down a tree.
TEST_F(FatEngineTest, MoreEntriesThanNodePools) {
  TestVolume v(eng, tmp, "v", 16000, kFat16, 0);
  ASSERT_GT(v.letter(), 0);
  ASSERT_EQ(v.Mkdir("flat"), 0);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(v.Put("flat/file " + std::to_string(i), Bytes(i, i)), 0);
  std::string deep;
  for (int d = 0; d < 12; ++d) {
    deep += (d ? "/" : "") + std::string("level ") + std::to_string(d);
    ASSERT_EQ(v.Mkdir(deep), 0);
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(v.Mkdir(deep + "/side " + std::to_string(k)), 0);
      ASSERT_EQ(v.Put(deep + "/side " + std::to_string(k) + "/f.txt", deep), 0);
    }
  }
  // Twenty open files at once; the twenty-first handle is refused.
  std::vector<int> handles;
  for (int i = 0; i < 20; ++i) {
    handles.push_back(eng.FsOpen(v.P("flat/file " + std::to_string(i)).c_str(), 0));
    ASSERT_GE(handles.back(), 0) << i;
  }
  EXPECT_EQ(eng.FsOpen(v.P("flat/file 20").c_str(), 0), fat_err::kNoFileNode);
  EXPECT_EQ(eng.FsCreate(v.P("flat/one more").c_str()), fat_err::kNoHandle);
  for (int h : handles) EXPECT_EQ(eng.FsClose(h), 0);
  EXPECT_EQ(v.Read("flat/file 149"), Bytes(149, 149));
  EXPECT_EQ(v.Read(deep + "/side 2/f.txt"), deep);
  EXPECT_EQ(v.Check(), "OK");
}

// Files held by FatFile are closed when it goes: what was written reaches the volume,
// the handles come back, and a moved file is closed once.
TEST_F(FatEngineTest, FatFileClosesWhatItHolds) {
  TestVolume v(eng, tmp, "v", 4000, kFat12, 0);
  ASSERT_GT(v.letter(), 0);
  {
    FatFile file(eng, eng.FsCreate(v.P("kept.bin").c_str()));
    ASSERT_TRUE(file);
    ASSERT_EQ(file.write(5000, Bytes(5000, 7).data()), 5000);
  }  // no close(): the object writes it back
  EXPECT_EQ(v.Read("kept.bin"), Bytes(5000, 7));
  WriteHostFile(v.src() + "/kept.bin", Bytes(5000, 7));  // the mirror the check compares with
  for (int round = 0; round < 2; ++round) {  // every handle comes back each round
    std::vector<FatFile> open;
    for (int i = 0; i < FatEngine::kHandles; ++i) {
      open.emplace_back(eng, eng.FsOpen(v.P("kept.bin").c_str(), 0));
      ASSERT_TRUE(open.back()) << round << " " << i;
    }
    FatFile moved = std::move(open.back());
    open.pop_back();
    EXPECT_FALSE(FatFile(eng, eng.FsOpen(v.P("none").c_str(), 0)));
    EXPECT_EQ(moved.close(), 0);
    EXPECT_EQ(moved.close(), 0);  // nothing left to close
  }
  EXPECT_EQ(v.Check(), "OK");
}

// A path deeper than the directory pool: ancestors are dropped and found again.
TEST_F(FatEngineTest, PathsDeeperThanTheDirectoryPool) {
  TestVolume v(eng, tmp, "v", 4000, kFat12, 1);
  std::string deep;
  for (int d = 0; d < 30; ++d) {
    deep += (d ? "/" : "") + std::string("level ") + std::to_string(d);
    ASSERT_EQ(v.Mkdir(deep), 0) << d;
    ASSERT_EQ(v.Put(deep + "/at " + std::to_string(d), deep), 0) << d;
  }
  std::string up;
  for (int d = 0; d < 29; ++d) up += "../";
  int h = eng.FsOpen(v.P(deep + "/" + up + "at 0").c_str(), 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(eng.FsClose(h), 0);
  EXPECT_EQ(v.Put("level 0/level 1/beside", "x"), 0);
  EXPECT_EQ(v.Read(deep + "/at 29"), deep);
  EXPECT_EQ(v.Read(deep + "/../../at 27"), deep.substr(0, deep.rfind('/', deep.rfind('/') - 1)));
  EXPECT_EQ(v.Check(), "OK");
}

TEST_F(FatEngineTest, FullVolumeFailsAndStaysValid) {
  TestVolume v(eng, tmp, "v", 600, kFat12, 1);
  ASSERT_GT(v.letter(), 0);
  ASSERT_EQ(v.Put("first.bin", Bytes(100000, 1)), 0);
  int h = eng.FsCreate(v.P("second.bin").c_str());
  ASSERT_GE(h, 0);
  std::string data = Bytes(400000, 2);
  int rc = 0;
  size_t written = 0;
  for (size_t off = 0; off < data.size() && rc >= 0; off += 16384) {
    rc = eng.FsWrite(h, 16384, data.data() + off);
    if (rc > 0) written += static_cast<size_t>(rc);
  }
  EXPECT_EQ(rc, fat_err::kWriteFailed);
  EXPECT_EQ(eng.LastError(), fat_err::kVolumeFull);
  EXPECT_EQ(eng.FsClose(h), 0);
  std::vector<DirEntryInfo> list;
  ASSERT_EQ(eng.FsList(v.P("").c_str(), &list), 2);
  uint32_t size = list[1].size;
  EXPECT_GE(size, written);
  EXPECT_EQ(v.Read("second.bin"), data.substr(0, size));
  WriteHostFile(v.src() + "/second.bin", data.substr(0, size));
  ASSERT_EQ(v.Put("third.bin", ""), 0);  // an empty file needs no cluster
  EXPECT_EQ(v.Check(), "OK");
}

TEST_F(FatEngineTest, CopyModes) {
  {
    TestVolume v(eng, tmp, "one", 4000, kFat12, 1, kCopyFirst);
    ASSERT_EQ(v.Put("a.txt", Bytes(5000, 1)), 0);
    EXPECT_NE(v.Check(), "OK");  // the second FAT is as formatted
    EXPECT_EQ(OracleCheck(v.image().path(), v.src(), true), "OK");
  }
  {
    FatEngine e;
    e.FsInit();
    TestVolume v(e, tmp, "switch", 4000, kFat12, 1, kCopyFirst);
    ASSERT_EQ(v.Put("a.txt", Bytes(5000, 1)), 0);
    ASSERT_EQ(e.FsSetCopyMode(v.letter(), kCopyBoth), 0);  // copies the first FAT over
    ASSERT_EQ(v.Put("b.txt", Bytes(5000, 2)), 0);
    EXPECT_EQ(v.Check(), "OK");
  }
  {
    FatEngine e;
    e.FsInit();
    TestVolume v(e, tmp, "second", 4000, kFat12, 1, kCopyFirst);
    ASSERT_EQ(e.FsSetCopyMode(v.letter(), kCopySecond), 0);
    ASSERT_EQ(v.Put("a.txt", Bytes(5000, 1)), 0);
    ASSERT_EQ(e.FsSetCopyMode(v.letter(), kCopyBoth), 0);
    EXPECT_EQ(v.Check(), "OK");
    EXPECT_EQ(e.FsSetCopyMode('A', 4), fat_err::kSettingBad);
  }
}

TEST_F(FatEngineTest, DeleteFilesAndDirectories) {
  TestVolume v(eng, tmp, "v", 4000, kFat12, 1);
  ASSERT_EQ(v.Mkdir("d"), 0);
  ASSERT_EQ(v.Put("d/keep me.txt", "keep"), 0);
  ASSERT_EQ(v.Put("d/drop me.txt", Bytes(3000, 1)), 0);
  ASSERT_EQ(eng.FsMkdir(v.P("empty dir").c_str()), 0);
  EXPECT_EQ(eng.FsDelete(v.P("d").c_str()), fat_err::kDeleteNotEmpty);
  EXPECT_EQ(eng.FsDelete(v.P("d/drop me.txt").c_str()), 0);
  EXPECT_EQ(eng.FsDelete(v.P("d/drop me.txt").c_str()), fat_err::kNotFound);
  EXPECT_EQ(eng.FsDelete(v.P("empty dir").c_str()), 0);
  fs::remove(v.src() + "/d/drop me.txt");
  // The freed slots and clusters are used again.
  ASSERT_EQ(v.Put("d/new one.txt", Bytes(2000, 2)), 0);
  auto names = ShortNames(eng, v.P("d"));
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(v.Check(), "OK");
}

// Entries carry no time stamps: every date and time field stays zero.
TEST_F(FatEngineTest, EntriesCarryNoTimes) {
  ImageFile img(tmp / "t.img", 2048);
  ASSERT_EQ(eng.FsFormat(ImageFileDevice(), img.dev().c_str(), nullptr, kFat12, 1), 0);
  int letter = eng.FsMount(ImageFileDevice(), img.dev().c_str(), nullptr);
  int h = eng.FsCreate("A:/FILE");
  ASSERT_EQ(eng.FsWrite(h, 3, "abc"), 3);
  ASSERT_EQ(eng.FsClose(h), 0);
  ASSERT_EQ(eng.FsMkdir("A:/DIR"), 0);
  ASSERT_EQ(eng.FsUnmount(letter), 0);
  auto root = img.Sector(1 + 2 * LoadLe16(&img.Sector(0)[22]));
  for (int entry = 0; entry < 2; ++entry)
    for (int field : {14, 16, 18, 22, 24}) EXPECT_EQ(LoadLe16(&root[32 * entry + field]), 0) << entry << " " << field;
}

TEST_F(FatEngineTest, ImageFileDeviceBounds) {
  ImageFile img(tmp / "d.img", 16);
  DeviceHandle h, none;
  const SectorDevice& dev = ImageFileDevice();
  std::string said;
  const MessageHook hook = [&said](std::string_view text) { said.append(text); };
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(dev.open(img.dev().c_str(), &h, &hook), 1);
  uint32_t count = 0;
  EXPECT_EQ(dev.sector_count(h, &count), 1);
  EXPECT_EQ(count, 16u);
  std::vector<uint8_t> buf(2 * 512, 0xAB);
  EXPECT_EQ(dev.write_sectors(h, 14, 2, buf.data()), 1);
  EXPECT_EQ(dev.write_sectors(h, 15, 2, buf.data()), -1);
  std::fill(buf.begin(), buf.end(), 0);
  EXPECT_EQ(dev.read_sectors(h, 15, 2, buf.data()), -1);  // never a partial read
  EXPECT_EQ(dev.read_sectors(h, 14, 2, buf.data()), 1);
  EXPECT_EQ(buf[1023], 0xAB);
  EXPECT_EQ(dev.close(h), 1);
  EXPECT_EQ(dev.open("0", &none, &hook), -1);
  EXPECT_EQ(dev.open(img.dev().c_str(), &h, nullptr), 1);  // no hook: nothing is told
  EXPECT_EQ(dev.write_sectors(h, 15, 2, buf.data()), -1);
  EXPECT_EQ(dev.close(h), 1);
  EXPECT_EQ(dev.sector_count(0, &count), -1);
  EXPECT_EQ(dev.read_sectors(0, 0, 1, buf.data()), -1);
  EXPECT_EQ(dev.write_sectors(0, 0, 1, buf.data()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(said,
            "devid = " + img.dev() + "\n"
            "DriverWriteSector_C, overflow error!\n"
            "DriverReadSector_C, overflow error!\n"
            "devid = 0\nFAT32 Init Fail!\n");
}

TEST_F(FatEngineTest, MemoryStreamVolume) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(2048 * 512);
  int id = streams::Register(std::make_unique<MemoryStream>(bytes));
  std::string dev = std::to_string(id);
  ASSERT_EQ(eng.FsFormat(ImageFileDevice(), dev.c_str(), nullptr, kFat12, 4), 0);
  int letter = eng.FsMount(ImageFileDevice(), dev.c_str(), nullptr);
  ASSERT_GT(letter, 0);
  ASSERT_EQ(eng.FsSetCopyMode(letter, kCopyBoth), 0);
  ASSERT_EQ(eng.FsMkdir("A:/SYS"), 0);
  int h = eng.FsCreate("A:/SYS/config.ini");
  ASSERT_EQ(eng.FsWrite(h, 5, "a=1\r\n"), 5);
  ASSERT_EQ(eng.FsClose(h), 0);
  ASSERT_EQ(eng.FsUnmount(letter), 0);
  streams::Close(id);
  std::string img = tmp / "mem.img", src = tmp / "mem.src";
  WriteHostFile(img, std::string(bytes->begin(), bytes->end()));
  WriteHostFile(src + "/SYS/config.ini", "a=1\r\n");
  EXPECT_EQ(OracleCheck(img, src), "OK");
}

// A volume kept mounted and synced after each step leaves the bytes that mounting,
// doing the step and unmounting leaves, step after step: where files go, the numeric
// tails and directory slots they take, what fills the ends of their sectors.
TEST(FatSyncTest, AVolumeKeptMountedLeavesTheBytesOfOneMountPerStep) {
  auto kept = std::make_shared<std::vector<uint8_t>>(2048 * kSectorSize);
  {
    FatEngine fmt;
    fmt.FsInit();
    const int id = streams::Register(std::make_unique<MemoryStream>(kept));
    ASSERT_EQ(fmt.FsFormat(ImageFileDevice(), std::to_string(id).c_str(), nullptr, kFat12, 4), 0);
    streams::Close(id);
  }
  auto fresh = std::make_shared<std::vector<uint8_t>>(*kept);
  auto put = [](MountedVolume& v, const std::string& rel, std::size_t n, char fill) {
    FatFile f(v.engine(), v.engine().FsCreate(v.path(rel).c_str()));
    const std::string data(n, fill);
    return f && (n == 0 || f.write(static_cast<uint32_t>(n), data.data()) == static_cast<int>(n)) && f.close() >= 0;
  };
  auto del = [](MountedVolume& v, const std::string& rel) { return v.engine().FsDelete(v.path(rel).c_str()) >= 0; };
  struct Step {
    const char* name;
    std::function<bool(MountedVolume&)> run;
  };
  const Step steps[] = {
      {"a folder", [](MountedVolume& v) { return v.engine().FsMkdir(v.path("DIR").c_str()) >= 0; }},
      {"long names in it", [&](MountedVolume& v) { return put(v, "DIR\\Long file name 1.txt", 3000, 'a') &&
                                                          put(v, "DIR\\Long file name 2.txt", 5000, 'b'); }},
      {"a file at the end", [&](MountedVolume& v) { return put(v, "big.bin", 20000, 'c'); }},
      {"listed", [](MountedVolume& v) {
         std::vector<DirEntryInfo> e;
         return v.engine().FsList(v.path("DIR").c_str(), &e) >= 0 && e.size() == 2;
       }},
      {"the file at the end deleted", [&](MountedVolume& v) { return del(v, "big.bin"); }},
      {"a file where it was", [&](MountedVolume& v) { return put(v, "again.bin", 7001, 'd'); }},
      {"the first long name deleted", [&](MountedVolume& v) { return del(v, "DIR\\Long file name 1.txt"); }},
      {"a longer name", [&](MountedVolume& v) { return put(v, "DIR\\Long file name number three.txt", 100, 'e'); }},
      {"the same short base", [&](MountedVolume& v) { return put(v, "DIR\\Long file name 4.txt", 10, 'f'); }},
      {"a hole in the middle", [&](MountedVolume& v) { return del(v, "DIR\\Long file name 2.txt"); }},
      {"a short tail over old data", [&](MountedVolume& v) { return put(v, "tail.bin", 700, 'g'); }},
      {"the folder grows", [&](MountedVolume& v) {
         for (int i = 0; i < 80; ++i)
           if (!put(v, "DIR\\entry number " + std::to_string(i) + ".dat", static_cast<std::size_t>(i) * 37, 'h'))
             return false;
         return true;
       }},
      {"every other one deleted", [&](MountedVolume& v) {
         for (int i = 0; i < 80; i += 2)
           if (!del(v, "DIR\\entry number " + std::to_string(i) + ".dat")) return false;
         return true;
       }},
      {"refilled", [&](MountedVolume& v) {
         for (int i = 0; i < 20; ++i)
           if (!put(v, "DIR\\x" + std::to_string(i) + " new.dat", 2500, 'i')) return false;
         return true;
       }},
  };
  MountedVolume mounted(kept, kCopyBoth);
  ASSERT_TRUE(mounted.ok());
  ASSERT_TRUE(mounted.sync());  // the copy mode's own write
  {
    MountedVolume once(fresh, kCopyBoth);
  }
  ASSERT_TRUE(*kept == *fresh);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.run(mounted));
    ASSERT_TRUE(mounted.sync());
    {
      MountedVolume once(fresh, kCopyBoth);
      ASSERT_TRUE(once.ok());
      ASSERT_TRUE(s.run(once));
    }
    ASSERT_TRUE(*kept == *fresh);
  }
}

TEST(NameCodecTest, Utf8AndUcs2) {
  EXPECT_EQ(NameToUcs2("caf\xC3\xA9 \xE4\xB8\xAD"), u"café 中");
  EXPECT_EQ(NameFromUcs2(u"café 中"), "caf\xC3\xA9 \xE4\xB8\xAD");
  EXPECT_EQ(NameToUcs2("ok\xC3"), u"ok");                 // cut sequence
  EXPECT_EQ(NameToUcs2("a\xF0\x9F\x98\x80"), u"a\xF600");  // 16 bits kept
  EXPECT_EQ(NameToUcs2("a\xFF" "b"), u"a");                // not UTF-8: the name ends
}

}  // namespace
}  // namespace kiv::fat::testing
