// The settings reader against small Kiv_Setting.ini files in a temporary program folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/settings/result_codes.h"
#include "app/settings/library_setup.h"
#include "app/settings/settings.h"
#include "common/ini.h"
#include "travox.h"

namespace kiv {
namespace {

// Each test starts with a fresh temporary folder, and the reader is bound to rec_ and that folder
// before the test body runs, so settingsPath and travoxPath already name files inside it.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/settings_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    reader_.setPaths(&rec_, dir_);
  }
  // Removes the whole folder, including TRAVOX.ini and any file written back during the test.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void WriteSettings(const std::string& text) { std::ofstream(dir_ + "/Kiv_Setting.ini") << text; }
  std::string ReadSettings() {
    // Opened in binary so the \r\n endings written back are compared byte for byte.
    std::ifstream in(dir_ + "/Kiv_Setting.ini", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The three reads run in a fixed order: reserved-area settings, then main settings, then the
  // platform map, which can replace ispName1. Only readMainSettings' result is returned.
  int ReadAll() {
    reader_.readRsvSettings();
    int rc = reader_.readMainSettings();
    reader_.readPlatformMap();
    return rc;
  }
  std::string dir_;
  SettingsRecord rec_;
  SettingsReader reader_;
};

TEST_F(Settings, PathsBesideTheProgram) {
  EXPECT_EQ(reader_.settingsPath(), dir_ + "/Kiv_Setting.ini");
  EXPECT_EQ(reader_.travoxPath(), dir_ + "/TRAVOX.ini");
}

TEST_F(Settings, MissingFileKeepsDefaultsAndReports33) {
  rec_.aSize = 1234;  // step 4 reads nothing when the file is missing
  EXPECT_EQ(reader_.readRsvSettings(), KIV_SUCCESS);
  // The reserved-area read still succeeds on a missing file, while the main read reports 33
  // (KIV_SETTING_FILE_NOT_EXIST_ERROR). Every value checked below keeps the record's default.
  EXPECT_EQ(reader_.readMainSettings(), KIV_SETTING_FILE_NOT_EXIST_ERROR);
  EXPECT_EQ(rec_.aSize, 1234u);
  EXPECT_EQ(rec_.swapBlocks, 3u);
  EXPECT_EQ(rec_.blockSize, 0x20000u);
  EXPECT_EQ(rec_.minFwKByte, 4096u);
  EXPECT_EQ(rec_.minPartitionSize, 0x100000u);
  EXPECT_EQ(rec_.sizeClasses[6].clustSize, 0x2000u);
}

TEST_F(Settings, ReadsEveryField) {
  // One file holding every section the reader knows. WorkingPath and F/W Name are separate keys,
  // and ClustSize4 is left out on purpose.
  WriteSettings(
      "[Main]\nulCoreAddr=0x1000\nsr_flag=1\nsrISPName=core_a.bin\nnsrIspName=core_b.bin\n"
      "NandType=2\nNandErase=1\nDnBlk_Size=0x8000\nFwSize_limit=16384\n"
      "[AllocOpt]\nADefSize=0x400000\nBDefSize=0x200000\nAllocOpt=1\n"
      "[Platform]\nplatform_type=1\n"
      "[IspMapTbl]\nplatform0=core0.bin\nplatform1=core_p1.bin\n"
      "[UI_flag]\nISP_Mode=1\nReadVerify=1\nAutoPowerOff=1\nFW_RdVerify=1\nFWbin0Path=/fw/card.bin\n"
      "ReadVerifyName=rv\nDefaultFwName=fw_up.bin\nDskImgMode=1\nCstmFldCrtFlg=1\n"
      "[RsvSetting]\nRsvName=rsv\nWorkingPath=/work/folder\nF/W Name=/work/folder/fw.bin\n"
      "Rsv_Swap_Blk=5\nSectBlkDefSize=0x40000\nMinFWKByte=2048\nMinPartionSize=0x200000\n"
      "MaxMegaByte0=2\nRsvSectSize0=0x4000\nClustSize0=0x1000\nClustSize3=0x8000\n"
      "[user folder]\nfolder1=A:\\MUSIC\nfolder2=B:\\DATA\n");
  std::vector<std::string> lines;
  // The observer receives one "Section/Key=value" line for each key the reader finds.
  reader_.setObserver([&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(ReadAll(), KIV_SUCCESS);
  EXPECT_EQ(rec_.coreAddr, 0x1000u);
  EXPECT_EQ(rec_.srFlag, 1u);
  EXPECT_EQ(rec_.ispName1, "core_p1.bin");  // the platform map replaces srISPName
  EXPECT_EQ(rec_.ispPath1, dir_ + "/core_p1.bin");
  EXPECT_EQ(rec_.ispName2, "core_b.bin");
  EXPECT_EQ(rec_.ispPath2, dir_ + "/core_b.bin");
  EXPECT_EQ(rec_.nandType, 2u);
  EXPECT_EQ(rec_.nandErase, 1u);
  EXPECT_EQ(rec_.dnBlkSize, 0x8000u);
  EXPECT_EQ(rec_.fwSizeLimit, 16384u);
  EXPECT_EQ(rec_.aSize, 0x400000u);
  EXPECT_EQ(rec_.bSize, 0x200000u);
  EXPECT_EQ(rec_.allocOpt, 1u);
  EXPECT_EQ(rec_.platform, 1u);
  EXPECT_EQ(rec_.ispMode, 1u);
  EXPECT_EQ(rec_.readVerify, 1u);
  EXPECT_EQ(rec_.autoPowerOff, 1u);
  EXPECT_EQ(rec_.fwReadVerify, 1u);
  EXPECT_EQ(rec_.cardIspFwPath, "/fw/card.bin");
  EXPECT_EQ(rec_.readVerifyName, "rv");
  EXPECT_EQ(rec_.defaultFwName, "fw_up.bin");
  EXPECT_EQ(rec_.dskImgMode, 1u);
  EXPECT_EQ(rec_.createUserFolders, 1u);
  EXPECT_EQ(rec_.rsvName, "rsv");
  EXPECT_EQ(rec_.workingPath, "/work/folder");
  EXPECT_EQ(rec_.fwPath, "/work/folder/fw.bin");
  EXPECT_EQ(rec_.swapBlocks, 5u);
  EXPECT_EQ(rec_.blockSize, 0x40000u);
  EXPECT_EQ(rec_.minFwKByte, 2048u);
  EXPECT_EQ(rec_.minPartitionSize, 0x200000u);
  EXPECT_EQ(rec_.sizeClasses[0].maxMegaByte, 2u);
  EXPECT_EQ(rec_.sizeClasses[0].sectSize, 0x4000u);
  EXPECT_EQ(rec_.sizeClasses[0].clustSize, 0x1000u);
  EXPECT_EQ(rec_.sizeClasses[3].clustSize, 0x8000u);
  EXPECT_EQ(rec_.sizeClasses[4].clustSize, 0x2000u);  // ClustSize4 missing: the default
  // The user folder section is kept as raw key=value entries, each ending in NUL.
  // "folder1=A:\MUSIC" is 16 bytes plus NUL and "folder2=B:\DATA" is 15 plus NUL, 33 in all;
  // sizeof want is 34 because it counts the literal's own terminator.
  const char want[] = "folder1=A:\\MUSIC\0folder2=B:\\DATA\0";
  EXPECT_EQ(rec_.userFoldersLength, sizeof want - 1);
  EXPECT_EQ(std::memcmp(rec_.userFolders.data(), want, sizeof want), 0);
  // 512 although the file names no such key.
  EXPECT_EQ(rec_.bytesPerSector, 512u);
  // The observer sees the keys in read order.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "RsvSetting/RsvName=rsv");
  // Index 3 is MaxMegaByte0 rather than the file's fourth RsvSetting key, so keys come in the
  // reader's own order, not the file's.
  EXPECT_EQ(lines[3], "RsvSetting/MaxMegaByte0=2");
  EXPECT_EQ(lines.back(), "IspMapTbl/platform1=core_p1.bin");
  // The user folder entries are reported just before the platform map's entries, which come last.
  EXPECT_EQ(lines[lines.size() - 2], "user folder/folder2=B:\\DATA");
}

TEST_F(Settings, WorkingFolderAndPlatformEdgeCases) {
  struct Case {
    const char* file;
    const char* workingPath;
    const char* isp1;
  } cases[] = {
      {"[RsvSetting]\nWorkingPath=D:\n", "D:\\", "platform0"},
      {"[RsvSetting]\nWorkingPath=D:\\work\n", "D:\\work", "platform0"},
      {"[Platform]\nplatform_type=3\n[IspMapTbl]\nplatform0=zero.bin\n", "", "platform0"},
      {"[Platform]\nplatform_type=0\n[IspMapTbl]\nplatform0=zero.bin\n", "", "zero.bin"},
      // The key takes the index as a signed number: -1 (or its 32-bit form) is "platform-1".
      {"[Platform]\nplatform_type=-1\n[IspMapTbl]\nplatform-1=minus.bin\nplatform4294967295=u.bin\n", "",
       "minus.bin"},
      {"[Platform]\nplatform_type=0xffffffff\n[IspMapTbl]\nplatform-1=minus.bin\n", "", "minus.bin"},
      // The platform entry is read into 32 characters: 31 survive.
      {"[IspMapTbl]\nplatform0=abcdefghijklmnopqrstuvwxyz0123456789\n", "",
       "abcdefghijklmnopqrstuvwxyz01234"},
  };
  for (const Case& c : cases) {
    // Both the record and the file are replaced for each case, so no working path or platform
    // carries over from the case before.
    rec_ = SettingsRecord{};
    WriteSettings(c.file);
    ASSERT_EQ(ReadAll(), KIV_SUCCESS);
    EXPECT_EQ(rec_.workingPath, c.workingPath) << c.file;
    EXPECT_EQ(rec_.ispName1, c.isp1) << c.file;
  }
}

TEST_F(Settings, WriteBackTouchesOnlyItsKeys) {
  const std::string before =
      "; production line 3\r\n[RsvSetting]\r\nWorkingPath=/old\r\nRsv_Swap_Blk=5\r\n\r\n"
      "[UI_flag]\r\nreadverify=0\r\nFW_RdVerify=1\r\n";
  // The file has a comment line, a blank line and a lower-case "readverify", all of which have to
  // come back unchanged.
  WriteSettings(before);
  ASSERT_EQ(ReadAll(), KIV_SUCCESS);
  rec_.workingPath = "/new";
  rec_.fwPath = "/new/fw.bin";
  rec_.aSize = 0x400000;
  rec_.readVerify = 1;
  rec_.platform = 2;
  // Keys already present are rewritten in place as hex ("readverify=0" becomes "readverify=0x1",
  // in its own spelling). Missing keys are added at the end of their section, before its blank
  // line, and missing sections are added at the end of the file. FW_RdVerify keeps "1", so
  // writeBack does not write that key.
  ASSERT_TRUE(reader_.writeBack());
  EXPECT_EQ(ReadSettings(),
            "; production line 3\r\n[RsvSetting]\r\nWorkingPath=/new\r\nRsv_Swap_Blk=5\r\n"
            "F/W Name=/new/fw.bin\r\n\r\n"
            "[UI_flag]\r\nreadverify=0x1\r\nFW_RdVerify=1\r\nISP_Mode=0x0\r\nDskImgMode=0x0\r\n"
            "[AllocOpt]\r\nADefSize=0x400000\r\nBDefSize=0x0\r\n"
            "[Platform]\r\nplatform_type=0x2\r\n");
  // Written back as "0x1", read again as 1.
  SettingsRecord again;
  // A second reader over the same folder shows that the hex values read back as numbers.
  // FastVerify is still absent from the file here, hence 0.
  SettingsReader r2;
  r2.setPaths(&again, dir_);
  r2.readRsvSettings();
  ASSERT_EQ(r2.readMainSettings(), KIV_SUCCESS);
  EXPECT_EQ(again.readVerify, 1u);
  EXPECT_EQ(again.platform, 2u);
  EXPECT_EQ(again.aSize, 0x400000u);
  EXPECT_EQ(again.fastVerify, 0u);

  // The fast verify's key appears once it is used, and stays to be turned off.
  for (uint32_t fast : {1u, 0u}) {
    rec_.fastVerify = fast;
    ASSERT_TRUE(reader_.writeBack());
    // r2 is still bound to again, so each call reads the freshly written file into it.
    ASSERT_EQ(r2.readMainSettings(), KIV_SUCCESS);
    EXPECT_EQ(again.fastVerify, fast);
    EXPECT_NE(ReadSettings().find("FastVerify=0x" + std::to_string(fast) + "\r\n"), std::string::npos);
  }

  // writeBlockSize updates both the record and the SectBlkDefSize key.
  ASSERT_TRUE(reader_.writeBlockSize(0x40000));
  EXPECT_EQ(rec_.blockSize, 0x40000u);
  EXPECT_NE(ReadSettings().find("SectBlkDefSize=0x40000\r\n"), std::string::npos);
}

TEST_F(Settings, ChecksNameFileAndKey) {
  WriteSettings("[Main]\nDnBlk_Size=0\n[RsvSetting]\nSectBlkDefSize=0x20000\nClustSize2=1000\n");
  ASSERT_EQ(ReadAll(), KIV_SUCCESS);
  // Two problems, in file order, each starting with "path: Section/Key=value: ".
  // SectBlkDefSize=0x20000 raises none.
  auto problems = CheckSettings(rec_, reader_.settingsPath());
  ASSERT_EQ(problems.size(), 2u);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(problems[0].rfind(reader_.settingsPath() + ": Main/DnBlk_Size=0: ", 0), 0u);
  EXPECT_EQ(problems[1].rfind(reader_.settingsPath() + ": RsvSetting/ClustSize2=1000: ", 0), 0u);
}

TEST_F(Settings, LibraryHandOver) {
  WriteSettings("[RsvSetting]\nRsv_Swap_Blk=6\n");
  ASSERT_EQ(ReadAll(), KIV_SUCCESS);
  uint32_t other = 9;
  // The library's swap-block count is set to 9 first, so a 6 can only have come from
  // ApplyToLibrary.
  KivRSVDependSet(&other, 1);
  EXPECT_EQ(Travox_GetSwapBlocks(), 9u);  // reading hands nothing over
  // Without TRAVOX.ini the call returns 1 but still hands over the swap blocks. Once the file
  // exists it returns 0.
  EXPECT_EQ(ApplyToLibrary(rec_, reader_.travoxPath()), 1);  // no TRAVOX.ini
  EXPECT_EQ(Travox_GetSwapBlocks(), 6u);  // the swap blocks go over even so
  std::ofstream(dir_ + "/TRAVOX.ini") << "[VENDORCOMMAND]\nKIV_Start_Request=12\n";
  EXPECT_EQ(ApplyToLibrary(rec_, reader_.travoxPath()), 0);
}

}  // namespace
}  // namespace kiv
