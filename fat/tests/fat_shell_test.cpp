/*
 * These tests drive FatShell through Run with word lists, the way a command line would. They check
 * return codes, the text the command sent to the engine's message hook, and the bytes left in
 * image files. Each test gets a fresh engine, a shell bound to it and a temp folder. An image is a
 * host file registered as a stream, and its numeric id is the device name the commands take. A
 * finished image is compared by OracleCheck with a host folder that mirrors the tree the test
 * expects.
 */
#include "fat/fat_shell.h"

#include "fat/tests/fat_test_util.h"
#include "common/le.h"

namespace kiv::fat::testing {
namespace {

// Members are built in declaration order, so eng exists before shell{eng} binds to it.
class FatShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(eng.FsInit(), 0);
    eng.SetMessageHook([this](std::string_view text) { said.append(text); });
  }
  int Run(const std::vector<std::string>& words) { return shell.Run(words); }
  // What the command told the engine's message hook; nothing goes to stdout.
  std::string RunOut(const std::vector<std::string>& words, int* rc) {
    // Clearing first makes the returned text hold only this command's messages.
    said.clear();
    ::testing::internal::CaptureStdout();
    *rc = shell.Run(words);
    // Stdout is flushed before the capture is read, so that buffered output is counted too. Any
    // such output fails the test.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    return said;
  }
  // Returns the stream id, the number that the import command takes as its first argument.
  int Source(const std::string& name, const std::string& bytes) {
    WriteHostFile(tmp / name, bytes);
    return streams::OpenFile(tmp / name, false);
  }
  FatEngine eng;
  FatShell shell{eng};
  std::string said;
  TempDir tmp;
};

TEST_F(FatShellTest, BuildsAnImageLikeTheImageBuilder) {
  ImageFile img(tmp / "AIMG", 2048);
  std::string dev = img.dev();
  int rc;
  EXPECT_EQ(RunOut({"format", dev, "FAT12:8"}, &rc), "devid = " + dev + "\n");
  ASSERT_EQ(rc, 0);
  // Byte 13 of a FAT boot sector is the sectors-per-cluster count, which the ":8" suffix sets to
  // 8.
  EXPECT_EQ(img.Sector(0)[13], 8);
  // Mount reports the device twice, then a blank line and its mount number. On success rc is the
  // drive letter.
  EXPECT_EQ(RunOut({"mount", dev, "6"}, &rc), "devid = " + dev + "\ndevid = " + dev + "\n\nMount ID : 6");
  ASSERT_EQ(rc, 'A');
  ASSERT_EQ(eng.FsSetCopyMode(rc, kCopyBoth), 0);
  EXPECT_EQ(Run({"mkdir", "A:/Music"}), 0);
  // Making the same directory a second time fails, and LastError then reports kExists.
  EXPECT_EQ(Run({"mkdir", "A:/Music"}), -1);
  EXPECT_EQ(eng.LastError(), fat_err::kExists);
  int src = Source("song.mp3", Bytes(40000, 1));
  EXPECT_EQ(RunOut({"import", std::to_string(src), "A:/Music/Song one.mp3"}, &rc),
            "\n\t A file was copied,size:        40000 bytes");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(streams::Find(src), nullptr);  // the source stream is closed
  int empty = Source("empty", "");
  EXPECT_EQ(RunOut({"import", std::to_string(empty), "A:/empty"}, &rc),
            "\n\t A file was copied,size:            0 bytes");
  EXPECT_EQ(rc, 0);
  int again = Source("again", "x");
  // This name differs from the existing "Song one.mp3" only in case, so creating it fails. The
  // source stream is still closed.
  EXPECT_EQ(RunOut({"import", std::to_string(again), "A:/Music/song ONE.mp3"}, &rc),
            "\ncreate file fail!");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(streams::Find(again), nullptr);
  EXPECT_EQ(Run({"umount", "6"}), 0);
  // Number 6 is no longer mounted after the first umount, so the second one fails.
  EXPECT_EQ(Run({"umount", "6"}), -1);

  // The host tree holds only the two files that were imported; the refused import added nothing.
  WriteHostFile(tmp / "tree/Music/Song one.mp3", Bytes(40000, 1));
  WriteHostFile(tmp / "tree/empty", "");
  EXPECT_EQ(OracleCheck(img.path(), tmp / "tree"), "OK");
}

TEST_F(FatShellTest, MountNumbers) {
  ImageFile a(tmp / "a", 2048), b(tmp / "b", 2048);
  ASSERT_EQ(Run({"format", a.dev(), "FAT12"}), 0);
  ASSERT_EQ(Run({"format", b.dev(), "FAT12"}), 0);
  // Number 0, number 10 and a missing number are all refused.
  EXPECT_EQ(Run({"mount", a.dev(), "0"}), -1);
  EXPECT_EQ(Run({"mount", a.dev(), "10"}), -1);
  EXPECT_EQ(Run({"mount", a.dev()}), -1);
  EXPECT_EQ(Run({"mount", a.dev(), "1"}), 'A');
  // A number already in the list: the new volume is unmounted again.
  EXPECT_EQ(Run({"mount", b.dev(), "1"}), -1);
  VolumeInfo info;
  // kInfoVolume for B shows that the refused mount left nothing mounted there.
  EXPECT_EQ(eng.FsVolumeInfo('B', &info), fat_err::kInfoVolume);
  EXPECT_EQ(Run({"mount", b.dev(), "2", "FAT12"}), -1);  // at most three words
  EXPECT_EQ(Run({"mount", b.dev(), "2"}), 'B');
  EXPECT_EQ(Run({"umount", "3"}), -1);
  EXPECT_EQ(Run({"umount", "2"}), 0);
  EXPECT_EQ(Run({"umount", "1"}), 0);
  // "HDD0" names no registered stream, so opening the device fails with kDeviceOpen.
  eng.FsInit();
  EXPECT_EQ(Run({"mount", "HDD0", "1"}), -1);
  EXPECT_EQ(eng.LastError(), fat_err::kDeviceOpen);
}

// Bytes 54 to 61 of the boot sector hold the file-system type, padded with spaces. For cases that
// fail, spc and fs_type are not used.
TEST_F(FatShellTest, FormatTypeArguments) {
  struct Case {
    std::string arg;
    int rc;
    int spc;  // in the boot sector, when it formats
    std::string fs_type;
  } cases[] = {
      {"FAT12:8", 0, 8, "FAT12   "},
      {"FAT12:8x", 0, 4, "FAT12   "},  // the value is ignored: the table gives 4
      {"FAT12:", 0, 4, "FAT12   "},
      {"FAT12", 0, 4, "FAT12   "},
      {"FAT16", 0, 2, "FAT16   "},
      {"FAT", 0, 2, "FAT16   "},
      {"FAT16:3", -1, 0, ""},
      {"NTFS", -1, 0, ""},
      {"fat12", -1, 0, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a new 9000-sector image. ImageFile truncates the file, so every format starts
    // from zeros, and the previous case's stream is closed when its object goes out of scope.
    ImageFile img(tmp / "f", 9000);
    EXPECT_EQ(Run({"format", img.dev(), c.arg}), c.rc) << c.arg;
    if (c.rc == 0) {
      auto bs = img.Sector(0);
      EXPECT_EQ(bs[13], c.spc) << c.arg;
      EXPECT_EQ(std::string(bs.begin() + 54, bs.begin() + 62), c.fs_type) << c.arg;
    }
  }
  ImageFile img(tmp / "g", 2048);
  EXPECT_EQ(Run({"format", img.dev()}), -1);  // exactly three words
  EXPECT_EQ(Run({"format", img.dev(), "FAT12", "extra"}), -1);
  EXPECT_EQ(Run({"format", img.dev() + ":0", "FAT12"}), -1);  // no partition table
  EXPECT_EQ(Run({"FORMAT", img.dev(), "FAT12"}), -1);
  EXPECT_EQ(Run({"dir", "A:"}), -1);
  // A 2049-character path is refused.
  EXPECT_EQ(Run({"mkdir", std::string(2049, 'a')}), -1);
}

// A device with a partition table: a ":d" suffix picks the d-th FAT partition.
TEST_F(FatShellTest, PartitionSuffix) {
  // In the partition table, entry i starts at offset 446 + 16 * i. Its type byte is at offset 4,
  // its start sector at 8 and its sector count at 12, both little-endian. Bytes 510 and 511 hold
  // the 0x55 0xAA signature.
  ImageFile img(tmp / "disk", 20000);
  uint8_t mbr[512] = {};
  auto entry = [&](int i, uint8_t type, uint32_t start, uint32_t size) {
    uint8_t* e = mbr + 446 + 16 * i;
    e[4] = type;
    StoreLe32(e + 8, start);
    StoreLe32(e + 12, size);
  };
  entry(0, 0x83, 63, 2000);    // not FAT
  entry(1, 0x06, 2063, 9000);  // FAT partition 0
  entry(2, 0x01, 11063, 4000); // FAT partition 1
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  streams::Find(img.id())->WriteAt(0, mbr, sizeof mbr);
  std::vector<PartitionEntry> parts;
  ASSERT_EQ(ReadPartitionTable(ImageFileDevice(), img.dev().c_str(), &parts, nullptr), 1);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_FALSE(parts[0].is_fat);
  // A ":d" index counts FAT partitions only, so ":1" is table entry 2 at sector 11063, and ":2"
  // names no partition.
  EXPECT_EQ(Run({"format", img.dev() + ":1", "FAT12"}), 0);
  EXPECT_EQ(Run({"format", img.dev() + ":0", "FAT16"}), 0);
  EXPECT_EQ(Run({"format", img.dev() + ":2", "FAT12"}), -1);
  // Byte 58 is the fifth character of the type text: '2' from "FAT12" and '6' from "FAT16". This
  // shows each format landed at its own partition's first sector.
  EXPECT_EQ(img.Sector(11063)[54 + 4], '2');
  EXPECT_EQ(img.Sector(2063)[54 + 4], '6');
  EXPECT_EQ(img.Sector(0)[510], 0x55);  // the table itself is untouched
  EXPECT_EQ(Run({"mount", img.dev() + ":1", "1"}), 'A');
  EXPECT_EQ(Run({"mkdir", "A:/on partition one"}), 0);
  EXPECT_EQ(Run({"mount", img.dev(), "2"}), 'B');  // no suffix: the first FAT partition
  VolumeInfo info;
  ASSERT_EQ(eng.FsVolumeInfo('B', &info), 0);
  EXPECT_EQ(info.fat_type, kFat16);
  EXPECT_EQ(Run({"umount", "1"}), 0);
  EXPECT_EQ(Run({"umount", "2"}), 0);
  EXPECT_EQ(Run({"mount", img.dev() + ":1", "1"}), 'A');
  std::vector<DirEntryInfo> list;
  // Mounting ":1" again reads back the volume written earlier. FsList returns 1 here.
  EXPECT_EQ(eng.FsList("A:/", &list), 1);
}

}  // namespace
}  // namespace kiv::fat::testing
