// The programming job against kivsim through the real libtravox: each mode's
// sequence and log lines, the size check, read verify and the device writer.
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "app/job/device_writer.h"
#include "app/job/tests/job_fixture.h"

namespace kiv {
namespace {

using testing::JobSim;
using testing::ReadFile;
namespace fs = std::filesystem;

const std::string kUndef = "[Dev NO.Undefined]: ";

class ProgrammingJobSim : public JobSim {
 protected:
  // Program All without verify, as the start of a test on a programmed device.
  void programmed() {
    modeBlock_ = {kModeProgramAll, 0};
    ProgrammingJob job(page(), &settings_);
    auto all = runOnAll(job);
    ASSERT_TRUE(Has(all, "[Dev NO.Undefined] -- SUCCESS -- ! ")) << view_.text();
  }
  std::string pc(const std::string& rel) { return ReadFile(work_ + "/" + rel); }
};

TEST_F(ProgrammingJobSim, ProgramAllWithReadVerifyWritesEveryFileAndReadsItBack) {
  startBus(1);
  settings_.fwReadVerify = 1;
  settings_.createUserFolders = 1;
  modeBlock_ = {kModeProgramAll, 1};
  ProgrammingJob job(page(), &settings_);
  job.setRequest({modeBlock_, selection_});
  EXPECT_EQ(job.stepsPerDevice(), 2u * (7 + 1) + 4);  // A: 3 files + MUSIC, B: 2 files + SYSTEM
  auto all = runOnAll(job);
  EXPECT_EQ(all, (std::vector<std::string>{
                     "1 devices Detected ! ",
                     kUndef + "Check ISP core -- SUCCESS -- ",
                     kUndef + "Judge burn size -- SUCCESS -- ",
                     kUndef + "Format Flash -- SUCCESS -- ",
                     kUndef + "Update RSV ",
                     kUndef + "Program All -- SUCCESS -- ",
                     kUndef + "Read Verify... ",
                     kUndef + "Read Verify -- SUCCESS -- ",
                     "[Dev NO.Undefined] -- SUCCESS -- ! ",
                 }));
  for (const char* f : {"A/readme.txt", "A/MUSIC/tone440.wav", "A/MUSIC/playlist.m3u", "B/readme.txt",
                        "B/SYSTEM/config.ini"}) {
    std::string dev = std::string(f, 1) + ":\\" + std::string(f + 2);
    std::replace(dev.begin(), dev.end(), '/', '\\');
    EXPECT_TRUE(deviceFile(0, dev) == pc(f)) << f;
    // The read-back copy of a device without a number lies in a folder of its index.
    EXPECT_TRUE(ReadFile(work_ + "/TempIndex0/" + f) == pc(f)) << f;
  }
  EXPECT_TRUE(ReadFile(work_ + "/TempIndex0/fw.bin") == pc("fw.bin"));
  int32_t exists = 0;
  EXPECT_EQ(FileExist("A:\\VOICE", &exists, 0), TRAVOX_OK);  // a user folder of the settings
  EXPECT_NE(exists, 0);
}

// The fast verify of Program All reads images A and B back whole and compares
// every file on the PC: a run passes; a changed byte, a file the unit lacks and a
// file the unit has beyond the folder are each named.
TEST_F(ProgrammingJobSim, FastVerifyComparesEveryFileOfTheImages) {
  startBus(1);
  settings_.createUserFolders = 1;  // empty user folders are no difference
  modeBlock_ = {kModeProgramAll, kVerifyFast};
  ProgrammingJob job(page(), &settings_);
  job.setRequest({modeBlock_, selection_});
  EXPECT_EQ(job.stepsPerDevice(), (7u + 1) + 3 + 4);
  auto all = runOnAll(job);
  ASSERT_TRUE(Has(all, "[Dev NO.Undefined] -- SUCCESS -- ! ")) << view_.text();
  EXPECT_TRUE(Has(all, kUndef + "Read Verify -- SUCCESS -- ")) << view_.text();
  EXPECT_TRUE(fs::exists(work_ + "/TempIndex0/AIMG"));

  const std::string tone = pc("A/MUSIC/tone440.wav");
  struct Case {
    const char* what;
    std::function<void()> change, undo;
    const char* named;
  } cases[] = {
      {"a changed byte", [&] { std::string t = tone; t[t.size() / 2] ^= 1; WriteFile(work_ + "/A/MUSIC/tone440.wav", t); },
       [&] { WriteFile(work_ + "/A/MUSIC/tone440.wav", tone); }, "tone440.wav"},
      {"a file the unit lacks", [&] { WriteFile(work_ + "/B/SYSTEM/new.cfg", "n"); },
       [&] { fs::remove(work_ + "/B/SYSTEM/new.cfg"); }, "new.cfg"},
      {"a file only the unit has", [&] { fs::rename(work_ + "/A/readme.txt", dir_ / "readme.txt"); },
       [&] { fs::rename(dir_ / "readme.txt", work_ + "/A/readme.txt"); }, "readme.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    prepare(job);
    view_.clear();
    EXPECT_EQ(job.steps().readVerify(kModeProgramAll, 0), KIV_READ_DIFFERENT_ERROR);
    dispatcher_.processPending();
    EXPECT_EQ(lines(), (std::vector<std::string>{"[Dev NO.Undefined] Read verify error: ",
                                                 std::string(" \t") + c.named + " "}));
    c.undo();
  }
  prepare(job);
  EXPECT_EQ(job.steps().readVerify(kModeProgramAll, 0), KIV_SUCCESS);
}

// Modes on a programmed device: the lines each logs between the ISP check and
// the result line.
TEST_F(ProgrammingJobSim, EachModesSequenceAndLogLines) {
  startBus(1);
  programmed();
  selection_ = {{work_ + "/A/MUSIC/playlist.m3u", "A:\\NEW\\DEEP\\playlist.m3u", "playlist.m3u"}};
  struct Case {
    uint32_t mode;
    uint32_t verify;
    std::vector<std::string> lines;
  } cases[] = {
      {kModeFwOnly, 0, {"F/W Only -- SUCCESS -- "}},
      {kModeFwOnly, 1, {"F/W Only -- SUCCESS -- ", "Read Verify... ", "Read Verify -- SUCCESS -- "}},
      {kModeRsvOnly, 0, {"Judge burn size -- SUCCESS -- ", "RSV Only -- SUCCESS -- "}},
      {kModeRsvOnly, 1, {"Judge burn size -- SUCCESS -- ", "RSV Only -- SUCCESS -- ", "Read Verify... ", "Read Verify -- SUCCESS -- "}},
      {kModeFwPartialRsv, 0, {"Update partial RSV ... ", "Update Fw... ", "F/W + Partial RSV -- SUCCESS -- "}},
      {kModeFwPartialRsv, 1, {"Update partial RSV ... ", "Update Fw... ", "F/W + Partial RSV -- SUCCESS -- ", "Read Verify... ", "Read Verify -- SUCCESS -- "}},
      {kModeUnmountRsv, 0, {"Unmount Rsv Vfs -- SUCCESS -- "}},
      {kModeMountRsv, 0, {"Mount Rsv Vfs -- SUCCESS -- "}},
      {kModeIspVersion, 0, {"ISP VER:  2.5! "}},
      {8, 0, {}},
      {9, 0, {}},
  };
  for (const Case& c : cases) {
    modeBlock_ = {c.mode, c.verify};
    ProgrammingJob job(page(), &settings_);
    std::vector<std::string> want = {kUndef + "Check ISP core -- SUCCESS -- "};
    for (const std::string& l : c.lines) want.push_back(kUndef + l);
    want.push_back("[Dev NO.Undefined] -- SUCCESS -- ! ");
    auto all = runOnAll(job);
    all.erase(all.begin());  // the device count
    EXPECT_EQ(all, want) << "mode " << c.mode << " verify " << c.verify;
  }
  // The partial check read the selected file back below its drive.
  EXPECT_TRUE(ReadFile(work_ + "/TempIndex0/A/NEW/DEEP/playlist.m3u") == pc("A/MUSIC/playlist.m3u"));
  EXPECT_TRUE(deviceFile(0, "A:\\NEW\\DEEP\\playlist.m3u") == pc("A/MUSIC/playlist.m3u"));
}

#ifndef _WIN32  // names a Windows folder cannot hold (':', '?'), links
// Failures on the PC side, each with its result line; none erases or formats the
// unit. What the unit's FAT drives cannot keep as it is, and a read-back folder that
// is a link, are found before the unit is touched (no ISP check), each entry named.
TEST_F(ProgrammingJobSim, InputAndSizeChecksRefuseWithTheirCodes) {
  startBus(1);
  programmed();
  traceOn();
  const std::string outside = (dir_ / "fw.bin").string();
  std::filesystem::copy_file(work_ + "/fw.bin", outside);
  const std::string cannotHold = ", which a FAT name cannot hold";
  struct Case {
    const char* what;
    std::function<void()> set;
    uint32_t mode;
    std::vector<std::string> lines;
    uint32_t verify = 0;
  } cases[] = {
      {"firmware outside the working folder", [&] { settings_.fwPath = outside; }, kModeFwOnly,
       {"[Dev NO.Undefined] -- FAIL -- ", "KIV_FW_PATH_ILLEGAL(39) -- !  "}},
      {"a working folder that is missing", [&] { settings_.workingPath = work_ + "/none"; }, kModeFwOnly,
       {"[Dev NO.Undefined] -- FAIL -- ", "KIV_WORK_PATH_ILLEGAL(38) -- !  "}},
      {"firmware over the size limit", [&] { settings_.fwSizeLimit = 1; }, kModeFwOnly,
       {"[Dev NO.Undefined] -- FAIL -- ", "KIV_FW_SIZE_OVER_RANGE(43) -- !  "}},
      {"image A above 261440 sectors",
       [&] { settings_.aSize = 261441u * 512; },
       kModeProgramAll,
       {kUndef + "Check ISP core -- SUCCESS -- ", kUndef + "Judge burn size -- FAIL -- RSV Size = 133857792 ",
        kUndef + "Program All -- FAIL -- ", "[Dev NO.Undefined] -- FAIL -- ", "KIV_RES_SIZE_BIGGER_ERROR(22) -- !  "}},
      {"folder A larger than image A",
       [&] { WriteFile(work_ + "/A/big.bin", Pattern(0x300000, 1)); settings_.aSize = 0x300000; },
       kModeRsvOnly,
       {kUndef + "Check ISP core -- SUCCESS -- ", kUndef + "Judge burn size -- FAIL -- RSV Size = 3145728 ",
        "[Dev NO.Undefined] -- FAIL -- ", "KIV_RES_SIZE_BIGGER_ERROR(22) -- !  "}},
      {"a name with a colon", [&] { WriteFile(work_ + "/A/a:b.txt", "x"); }, kModeProgramAll,
       {kUndef + work_ + "/A/a:b.txt: the name holds ':'" + cannotHold + " ", "[Dev NO.Undefined] -- FAIL -- ",
        "KIV_ERR_FILE_PATH(51) -- !  "}},
      {"names FAT would change, each named",
       [&] {
         WriteFile(work_ + "/B/SYSTEM/trail.", "x");
         WriteFile(work_ + "/B/why?", "x");
       },
       kModeRsvOnly,
       {kUndef + work_ + "/B/SYSTEM/trail.: a FAT name cannot end in a dot or a space: it would be stored as 'trail' ",
        kUndef + work_ + "/B/why?: the name holds '?'" + cannotHold + " ", "[Dev NO.Undefined] -- FAIL -- ",
        "KIV_ERR_FILE_PATH(51) -- !  "}},
      {"more names than the root folder of A: holds",
       [&] {
         for (int i = 0; i < 300; ++i) WriteFile(work_ + "/A/file number " + std::to_string(1000 + i) + ".txt", "x");
       },
       kModeProgramAll,
       {kUndef + work_ + "/A: its 302 names need 903 directory entries in the root folder of the FAT volume (a long "
                         "name takes one per 13 characters and one more), which holds 512 ",
        "[Dev NO.Undefined] -- FAIL -- ", "KIV_RES_SIZE_BIGGER_ERROR(22) -- !  "}},
      {"a selected file's device folder",
       [&] { selection_ = {{work_ + "/A/readme.txt", "A:\\NEW?\\readme.txt", "readme.txt"}}; }, kModeFwPartialRsv,
       {kUndef + work_ + "/A/readme.txt (A:\\NEW?\\readme.txt): the name holds '?'" + cannotHold + " ",
        "[Dev NO.Undefined] -- FAIL -- ", "KIV_ERR_FILE_PATH(51) -- !  "}},
      {"a read-back folder that is a link",
       [&] {
         std::filesystem::create_directory(dir_ / "elsewhere");
         std::filesystem::create_directory_symlink(dir_ / "elsewhere", work_ + "/TempIndex0");
       },
       kModeProgramAll,
       {kUndef + work_ + "/TempIndex0 is a link: read-back copies are never written through a link; remove it ",
        "[Dev NO.Undefined] -- FAIL -- ", "KIV_READ_VERIFY_PATH_ERROR(31) -- !  "},
       1},
      {"folder B larger than image B",
       [&] { WriteFile(work_ + "/B/big.bin", Pattern(0x300000, 2)); settings_.bSize = 0x300000; },
       kModeProgramAll,
       {kUndef + "Check ISP core -- SUCCESS -- ",
        kUndef + "Judge burn size -- FAIL -- RSV Size = " + std::to_string(static_cast<int32_t>(settings_.aSize)) + " ",
        kUndef + "Program All -- FAIL -- ", "[Dev NO.Undefined] -- FAIL -- ", "KIV_RES_SIZE_BIGGER_ERROR(22) -- !  "}},
  };
  const SettingsRecord saved = settings_;
  for (const Case& c : cases) {
    settings_ = saved;
    selection_.clear();
    c.set();
    modeBlock_ = {c.mode, c.verify};
    ProgrammingJob job(page(), &settings_);
    auto all = runOnAll(job);
    all.erase(all.begin());
    EXPECT_EQ(all, c.lines) << c.what;
    std::filesystem::remove_all(work_);
    std::filesystem::copy(std::string(KIV_SOURCE_DIR) + "/data/work", work_, std::filesystem::copy_options::recursive);
    // Everything until a question no run asks has been traced: nothing erased or formatted.
    uint8_t version[8];
    ASSERT_EQ(Kiv_ISPVersionGet(version, 0), TRAVOX_OK);
    for (const std::string& l : traceLines("ISPVersionInfoGet")) {
      const std::string command = TraceField(l, "command");
      EXPECT_TRUE(command != "NandTotalErase" && command.find("Format") == std::string::npos) << c.what << ": " << l;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
  // The unit holds what it held.
  int32_t exists = 0;
  ASSERT_EQ(FileExist("A:\\readme.txt", &exists, 0), TRAVOX_OK);
  EXPECT_NE(exists, 0);
}
#endif

#ifndef _WIN32  // links and FIFOs of a Linux file system
// Links that lead back into their own tree, a link that leads nowhere and a FIFO in
// a resource folder: Program All neither loops on them nor blocks; each is named
// and left out, as the image builder leaves them out, and the rest is written and
// verified.
TEST_F(ProgrammingJobSim, LinksAndFifosInAResourceFolderAreLeftOutAndNamed) {
  startBus(1);
  const std::string a = work_ + "/A";
  for (const char* name : {"l1", "l2", "l3"}) std::filesystem::create_directory_symlink(".", a + "/" + name);
  std::filesystem::create_directory_symlink("..", a + "/loop");
  std::filesystem::create_symlink(a + "/gone.bin", a + "/dangling");
  ASSERT_EQ(::mkfifo((a + "/pipe").c_str(), 0600), 0);
  modeBlock_ = {kModeProgramAll, 1};
  ProgrammingJob job(page(), &settings_);
  auto all = runOnAll(job);
  EXPECT_TRUE(Has(all, "[Dev NO.Undefined] -- SUCCESS -- ! ")) << view_.text();
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"l1", "is a link to a folder"}, {"loop", "is a link to a folder"},
           {"dangling", "is a link that leads nowhere"}, {"pipe", "is not a regular file"}}) {
    EXPECT_TRUE(Has(all, kUndef + a + "/" + name + " " + why + "; it is left out ")) << name << "\n" << view_.text();
  }
}
#endif

#ifndef _WIN32  // kivsim tells processes apart on its Unix socket only
// A unit another process holds fails its ISP check, which says so first, as
// `kivpro-cli device` does; once that process lets go the unit answers.
TEST_F(ProgrammingJobSim, AUnitHeldByAnotherProcessIsSaidToBeInUse) {
  startBus(1);
  ASSERT_EQ(admin({"fault", "0", "held"}), 0);
  modeBlock_ = {kModeFwOnly, 0};
  ProgrammingJob job(page(), &settings_);
  auto all = runOnAll(job);
  EXPECT_EQ(Of(all, kUndef),
            (std::vector<std::string>{"device 0 is in use by another process ", "Check ISP core -- FAIL -- "}))
      << view_.text();
  EXPECT_TRUE(Has(all, "KIV_CHECK_ISP_STATUS_ERROR(35) -- !  ")) << view_.text();
  ASSERT_EQ(admin({"fault", "0", "held", "0"}), 0);
  all = runOnAll(job);
  EXPECT_EQ(Of(all, kUndef).front(), "Check ISP core -- SUCCESS -- ") << view_.text();
}
#endif

TEST_F(ProgrammingJobSim, AWorkingFolderWithoutAAndBCopiesNothingInRsvOnly) {
  startBus(1);
  programmed();
  std::filesystem::remove_all(work_ + "/A");
  std::filesystem::remove_all(work_ + "/B");
  modeBlock_ = {kModeRsvOnly, 0};
  ProgrammingJob job(page(), &settings_);
  job.setRequest({modeBlock_, selection_});
  EXPECT_EQ(job.stepsPerDevice(), 2u);
  auto all = runOnAll(job);
  EXPECT_TRUE(Has(all, kUndef + "RSV Only -- SUCCESS -- ")) << view_.text();
  EXPECT_TRUE(Has(all, "[Dev NO.Undefined] -- SUCCESS -- ! "));
}

// Mode 4 takes the image sizes from AIMG and BIMG; without AIMG image A gets
// size 0 and only B is uploaded; the verify compares the image and the firmware.
TEST_F(ProgrammingJobSim, DiskImageModeWithoutAimgUploadsOnlyB) {
  startBus(1);
  programmed();
  char key[kImageKeyBuffer];
  const int32_t keyLength = ImageKey(key, sizeof key);
  ASSERT_EQ(NandRsvUnMount(0), TRAVOX_OK);
  ASSERT_EQ(KivRSVImgGet(1, (work_ + "/BIMG").c_str(), key, keyLength, 0), TRAVOX_OK);
  modeBlock_ = {kModeImages, 1};
  ProgrammingJob job(page(), &settings_);
  job.setRequest({modeBlock_, selection_});
  EXPECT_EQ(job.stepsPerDevice(), 3u * 2 + 4);
  auto all = runOnAll(job);
  EXPECT_EQ(Of(all, kUndef), (std::vector<std::string>{
                                 "Check ISP core -- SUCCESS -- ", "Judge burn size -- SUCCESS -- ",
                                 "Format Flash -- SUCCESS -- ", "Update RSV ", "Program All -- SUCCESS -- ",
                                 "Read Verify... ", "Get RSV B Image ... ", "Read Verify -- SUCCESS -- "}))
      << view_.text();
  EXPECT_TRUE(deviceFile(0, "B:\\SYSTEM\\config.ini") == pc("B/SYSTEM/config.ini"));
  int32_t exists = 1;
  EXPECT_EQ(FileExist("A:\\readme.txt", &exists, 0), TRAVOX_OK);
  EXPECT_EQ(exists, 0) << "image A was formatted empty";

  // An image that differs from the unit's fails the verify and is named.
  std::string image = ReadFile(work_ + "/BIMG");
  image[image.size() / 2] ^= 0x5A;
  WriteFile(work_ + "/BIMG", image);
  view_.clear();
  EXPECT_EQ(job.steps().readVerify(kModeImages, 0), KIV_READ_DIFFERENT_ERROR);
  dispatcher_.processPending();
  EXPECT_EQ(lines(), (std::vector<std::string>{kUndef + "Get RSV B Image ... ", kUndef + "Disk B is different! ",
                                               "[Dev NO.Undefined] Read verify error: ", " \tBIMG "}));
}

// The read verify finds a byte the link corrupted and names the file: the firmware,
// or the first resource file each mode that reads resource files back fetches.
TEST_F(ProgrammingJobSim, ReadVerifyReportsACorruptedReadBack) {
  startBus(1);
  programmed();
  selection_ = {{work_ + "/A/MUSIC/playlist.m3u", "A:\\MUSIC\\playlist.m3u", "playlist.m3u"}};
  struct Case {
    uint32_t mode;
    std::string file;  // the file whose read-back is corrupted
  } cases[] = {
      {kModeFwOnly, "fw.bin"},  // the first bulk transfer
      {kModeRsvOnly, "readme.txt"},
      {kModeProgramAll, "readme.txt"},
      {kModeFwPartialRsv, "playlist.m3u"},
  };
  traceOn();
  for (const Case& c : cases) {
    modeBlock_ = {c.mode, 1};
    ProgrammingJob job(page(), &settings_);
    prepare(job);
    uint32_t bulk = 1;
    if (c.file != "fw.bin") {
      // A clean verify first: the bulk transfers before the first file's upload
      // request, then its size block; the next one carries its content.
      ASSERT_EQ(job.steps().readVerify(c.mode, 0), KIV_SUCCESS) << c.mode;
      for (const std::string& l : session_.trace().waitForText("\"command\":\"ResUploadToPC\"")) {
        if (TraceField(l, "command") == "ResUploadToPC") break;
        bulk += TraceField(l, "kind") != "control" ? 1 : 0;
      }
      bulk += 1;
    }
    ASSERT_EQ(admin({"fault", "0", "corrupt", std::to_string(bulk)}), 0);
    view_.clear();
    EXPECT_EQ(job.steps().readVerify(c.mode, 0), KIV_READ_DIFFERENT_ERROR) << c.mode;
    dispatcher_.processPending();
    EXPECT_EQ(lines(), (std::vector<std::string>{"[Dev NO.Undefined] Read verify error: ", " \t" + c.file + " "}))
        << c.mode;
    // Everything until a question no verify asks has been traced: the next case starts after it.
    uint8_t version[8];
    ASSERT_EQ(Kiv_ISPVersionGet(version, 0), TRAVOX_OK);
    traceLines("ISPVersionInfoGet");
  }
}

// A numbered device reads back into "Temp" and its number.
TEST_F(ProgrammingJobSim, ANumberedDeviceReadsBackIntoItsNumberedFolder) {
  startBus(2);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  uint8_t raw[8];
  ASSERT_EQ(Sys_GetDevNmESCById(1, raw), 1);
  DeviceName name;
  std::copy(std::begin(raw), std::end(raw), name.begin());
  DeviceList learnt;
  learnt.add(DeviceName{});  // number 0 is some other unit
  learnt.add(name);
  modeBlock_ = {kModeProgramAll, 1};
  ProgrammingJob job(page(), &settings_);
  job.setLearntDevices(learnt);
  EXPECT_EQ(job.steps().tempFolderName(1), "Temp1");
  EXPECT_EQ(job.steps().tempFolderName(0), "TempIndex0");
  auto all = runOnAll(job);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.find("-- SUCCESS -- !") != std::string::npos; }), 2) << view_.text();
  EXPECT_TRUE(ReadFile(work_ + "/Temp1/fw.bin") == pc("fw.bin"));
  EXPECT_TRUE(ReadFile(work_ + "/TempIndex0/fw.bin") == pc("fw.bin"));
}

// Mode 7 asks the worker's own device: device 0 fails its next control
// request, device 1's worker still reads its version.
TEST_F(ProgrammingJobSim, IspVersionIsReadFromTheWorkersOwnDevice) {
  startBus(2);
  modeBlock_ = {kModeProgramAll, 0};
  {
    ProgrammingJob job(page(), &settings_);
    auto all = runOnAll(job);
    ASSERT_EQ(std::count(all.begin(), all.end(), "[Dev NO.Undefined] -- SUCCESS -- ! "), 2) << view_.text();
  }
  modeBlock_ = {kModeIspVersion, 0};
  ProgrammingJob job(page(), &settings_);
  prepare(job);
  ASSERT_EQ(admin({"fault", "0", "fail-control", "1"}), 0);
  view_.clear();
  EXPECT_EQ(job.run(1), KIV_SUCCESS);
  dispatcher_.processPending();
  EXPECT_TRUE(Has(lines(), "[Dev NO.Undefined]: ISP VER:  2.5! ")) << view_.text();
}

}  // namespace
}  // namespace kiv
