// The transfer job's commands against kivsim through the real libtravox.
#include <unistd.h>

#include "app/job/device_fetch.h"
#include "app/job/device_writer.h"
#include "app/job/tests/job_fixture.h"
#include "app/job/transfer_job.h"

namespace kiv {
namespace {

using testing::JobSim;
using testing::ReadFile;

const std::string kDev = "[Dev NO.Undefined]: ";

class TransferJobSim : public JobSim {
 protected:
  void SetUp() override {
    JobSim::SetUp();
    startBus(1);
    modeBlock_ = {kModeProgramAll, 0};
    ProgrammingJob program(page(), &settings_);
    auto all = runOnAll(program);
    ASSERT_TRUE(Has(all, "[Dev NO.Undefined] -- SUCCESS -- ! ")) << view_.text();
    work_tree_ = std::make_unique<FileSystemWorkTree>(work_);
    rsv_tree_ = std::make_unique<ListingRsvTree>(work_);
    job_ = std::make_unique<TransferJob>(page(), &settings_);
    job_->setTreeFillers(work_tree_.get(), rsv_tree_.get());
  }
  // One command; its lines without the ISP check and the result line, and the code.
  std::vector<std::string> command(uint32_t cmd, uint32_t arg, int32_t* code = nullptr) {
    // The item by its path, as the front ends name it.
    std::string target;
    if (RsvItem it; TransferJob::OnRsvItem(cmd) && rsv_tree_->item(arg, &it)) target = it.devicePath;
    if (WorkItem it; TransferJob::OnWorkItem(cmd) && work_tree_->item(arg, &it)) target = it.pcPath;
    job_->setRequest({cmd, target, selection_});
    {
      std::lock_guard<std::mutex> lock(page_.mu);
      page_.seen.clear();
      page_.questions.clear();
    }
    auto all = runOnOne(*job_);
    std::vector<std::string> out;
    for (const std::string& l : Of(all, kDev)) {
      if (l != "Check ISP core -- SUCCESS -- ") out.push_back(l);
    }
    if (code) *code = Has(all, "[Dev NO.Undefined] -- SUCCESS -- ! ") ? 0 : -1;
    return out;
  }
  bool posted(const std::string& message) {
    std::lock_guard<std::mutex> lock(page_.mu);
    return std::find(page_.seen.begin(), page_.seen.end(), message) != page_.seen.end();
  }

  std::unique_ptr<FileSystemWorkTree> work_tree_;
  std::unique_ptr<ListingRsvTree> rsv_tree_;
  std::unique_ptr<TransferJob> job_;
};

// A request names its item by path: an item neither tree shows is refused before
// anything is fetched, burnt or deleted.
TEST_F(TransferJobSim, ATargetNoTreeShowsIsRefused) {
  struct Case {
    uint32_t command;
    std::string target;
  } cases[] = {{kCmdGetFile, "A:\\NOT\\THERE.BIN"}, {kCmdDelete, "B:\\GONE"}, {kCmdBurnFile, work_ + "/A/missing.wav"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    job_->setRequest({c.command, c.target, {}});
    const auto all = runOnOne(*job_);
    EXPECT_TRUE(Has(all, "KIV_ERR_FILE_PATH(51) -- !  ")) << view_.text();
    EXPECT_TRUE(Of(all, kDev) == std::vector<std::string>{"Check ISP core -- SUCCESS -- "}) << view_.text();
  }
}

TEST_F(TransferJobSim, FetchCommandsAskBeforeCoveringPcFiles) {
  ListingRsvTree& rsv = *rsv_tree_;
  int32_t code = -1;
  EXPECT_EQ(command(kCmdRefreshTree, 0, &code), std::vector<std::string>{});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(posted("rsvTreeFilled"));
  uint32_t tone = 0, music = 0;
  ASSERT_TRUE(rsv.find("A:\\MUSIC\\tone440.wav", &tone));
  ASSERT_TRUE(rsv.find("A:\\MUSIC", &music));
  const std::string pcTone = work_ + "/A/MUSIC/tone440.wav";
  const std::string original = ReadFile(pcTone);
  WriteFile(pcTone, "local edit");

  // The PC file exists: No cancels, Yes fetches.
  page_.answers = {0};
  EXPECT_EQ(command(kCmdGetFile, tone, &code),
            (std::vector<std::string>{"Get single file... ", "Get single file -- CANCEL -- "}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(page_.questions, std::vector<std::string>{"Sure to cover file tone440.wav?"});
  EXPECT_EQ(ReadFile(pcTone), "local edit");
  page_.answers = {kAnswerYes};
  EXPECT_EQ(command(kCmdGetFile, tone, &code),
            (std::vector<std::string>{"Get single file... ", "Get single file -- SUCCESS -- "}));
  EXPECT_TRUE(ReadFile(pcTone) == original);
  EXPECT_TRUE(posted("refreshWorkTree"));

  // A folder with two shown files asks through File Replace; no to all asks once.
  WriteFile(pcTone, "local edit");
  page_.answers = {REPLACE_NO_TO_ALL};
  EXPECT_EQ(command(kCmdGetFolder, music, &code),
            (std::vector<std::string>{"Get select content... ", "Get select content -- SUCCESS -- "}));
  EXPECT_EQ(page_.questions.size(), 1u);
  EXPECT_EQ(ReadFile(pcTone), "local edit");
  // Into an empty working folder nothing is asked and everything arrives.
  std::filesystem::remove_all(work_ + "/A");
  uint32_t driveA = kRsvDriveAItem;
  job_->setRequest({kCmdGetFolder, "A:", {}});
  EXPECT_EQ(job_->stepsPerDevice(), rsv.nodes().size() - 3 /* B: readme, SYSTEM, config */ + 1);
  EXPECT_EQ(command(kCmdGetFolder, driveA, &code),
            (std::vector<std::string>{"Get select content... ", "Get select content -- SUCCESS -- "}));
  EXPECT_TRUE(page_.questions.empty());
  EXPECT_TRUE(ReadFile(pcTone) == original);
  EXPECT_EQ(ReadFile(work_ + "/A/readme.txt"), ReadFile(std::string(KIV_SOURCE_DIR) + "/data/work/A/readme.txt"));
}

// A fetch that fails on the link, a block into the file, keeps the PC file as it
// was, with nothing left beside it.
TEST_F(TransferJobSim, AFailedFetchKeepsTheOldPcFile) {
  const std::string music = work_ + "/A/MUSIC";
  WriteFile(music + "/tone440.wav", "old");
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(music)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = names();
  // The first bulk transfer carries the file's size, the second its first block.
  ASSERT_EQ(admin({"fault", "0", "fail-bulk", "3"}), 0);
  DeviceFetcher fetcher(page(), nullptr, 0);
  EXPECT_EQ(fetcher.fetchFile("A:\\MUSIC\\tone440.wav", music + "/tone440.wav"), KIV_WRITE_FILE_ERROR);
  EXPECT_TRUE(ReadFile(music + "/tone440.wav") == "old");
  EXPECT_EQ(names(), before);
}

// Deleting a folder with 30 entries below it waits 15 s (on the virtual clock).
TEST_F(TransferJobSim, DeleteWaitsForTheDeviceHalfASecondPerItem) {
  FileSystemWorkTree& work = *work_tree_;
  ListingRsvTree& rsv = *rsv_tree_;
  for (int i = 0; i < 29; ++i) WriteFile(work_ + "/A/MANY/f" + std::to_string(i) + ".txt", std::to_string(i));
  selection_.clear();
  for (int i = 0; i < 29; ++i) {
    selection_.push_back({work_ + "/A/MANY/f" + std::to_string(i) + ".txt", "A:\\MANY\\SUB\\f" + std::to_string(i) + ".txt", "f" + std::to_string(i) + ".txt"});
  }
  const uint32_t many = work.add(work_ + "/A/MANY");
  int32_t code = -1;
  EXPECT_EQ(command(kCmdBurnSelected, many, &code),
            (std::vector<std::string>{"Burn selected files... ", "Burn selected files -- SUCCESS -- "}));
  EXPECT_TRUE(posted("refreshRsvTree"));
  command(kCmdRefreshTree, 0);
  uint32_t handle = 0;
  ASSERT_TRUE(rsv.find("A:\\MANY", &handle));
  RsvItem it;
  ASSERT_TRUE(rsv.item(handle, &it));
  ASSERT_EQ(it.entriesBelow, 30u);  // SUB and its 29 files
  clock_->clear();
  EXPECT_EQ(command(kCmdDelete, handle, &code),
            (std::vector<std::string>{"It will take a few minutes, please wait... ", "Del select content -- SUCCESS -- "}));
  const auto sleeps = clock_->sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 15000u), sleeps.end());
  EXPECT_FALSE(rsv.shows("A:\\MANY"));
  int32_t exists = 1;
  EXPECT_EQ(FileExist("A:\\MANY", &exists, 0), TRAVOX_OK);
  EXPECT_EQ(exists, 0);
}

TEST_F(TransferJobSim, BurnCommandsWriteFilesAndFolders) {
  FileSystemWorkTree& work = *work_tree_;
  WriteFile(work_ + "/A/NEW/one.txt", "one");
  WriteFile(work_ + "/A/NEW/IN/two.txt", "two");
  WriteFile(work_ + "/A/MUSIC/tone440.wav", "replaced");
  int32_t code = -1;
  EXPECT_EQ(command(kCmdBurnFolder, work.add(work_ + "/A/NEW"), &code),
            (std::vector<std::string>{"Burn files... ", "Burn files -- SUCCESS -- "}));
  EXPECT_EQ(deviceFile(0, "A:\\NEW\\IN\\two.txt"), "two");
  WriteFile(work_ + "/A/NEW/IN/two.txt", "changed");
#ifndef _WIN32  // a name that a Windows folder cannot hold
  // A name the drive cannot keep is named before the unit is touched; nothing is burnt.
  WriteFile(work_ + "/A/NEW/why?.txt", "x");
  EXPECT_EQ(command(kCmdBurnFolder, work.add(work_ + "/A/NEW"), &code),
            (std::vector<std::string>{work_ + "/A/NEW/why?.txt: the name holds '?', which a FAT name cannot hold "}));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(deviceFile(0, "A:\\NEW\\IN\\two.txt"), "two");
  std::filesystem::remove(work_ + "/A/NEW/why?.txt");
#endif
  // A shown file asks Yes/No; No keeps the device file.
  page_.answers = {0};
  EXPECT_EQ(command(kCmdBurnFile, work.add(work_ + "/A/MUSIC/tone440.wav"), &code),
            (std::vector<std::string>{"Burn single file... ", "Burn single file -- SUCCESS -- "}));
  EXPECT_EQ(page_.questions, std::vector<std::string>{CoverQuestion("tone440.wav")});
  EXPECT_NE(deviceFile(0, "A:\\MUSIC\\tone440.wav"), "replaced");
  page_.answers = {kAnswerYes};
  command(kCmdBurnFile, work.add(work_ + "/A/MUSIC/tone440.wav"));
  EXPECT_EQ(deviceFile(0, "A:\\MUSIC\\tone440.wav"), "replaced");
}

TEST_F(TransferJobSim, LayoutBlockSizeFirmwareAndRealloc) {
  int32_t code = -1;
  EXPECT_EQ(command(kCmdRsvInfo, 0, &code), (std::vector<std::string>{"Rsv Info Get... ", "Get Rsv Info -- SUCCESS -- "}));
  EXPECT_TRUE(posted("showRsvInfo"));
  const RsvLayout l = job_->layout();
  EXPECT_GE(l.aKb, 4096u);
  EXPECT_GE(l.bKb, 2048u);
  EXPECT_GT(l.nandKb, l.aKb + l.bKb + l.fwSizeKb);
  EXPECT_EQ(command(kCmdBlockSize, 0, &code), std::vector<std::string>{"Rsv block size Get... "});
  EXPECT_EQ(job_->blockSize(), 32 << 12);
  EXPECT_EQ(command(kCmdFwOnly, 0, &code), std::vector<std::string>{"F/W Only -- SUCCESS -- "});
  EXPECT_EQ(command(kCmdFwUpload, 0, &code), (std::vector<std::string>{"Fw upload... ", "Fw Upload -- SUCCESS -- "}));
  EXPECT_TRUE(ReadFile(work_ + "/" + settings_.defaultFwName) == ReadFile(work_ + "/fw.bin"));

  // A detection that fails leaves no value of the one before: its control request fails.
  traceOn();
  command(kCmdBlockSize, 0);
  uint32_t controls = 0;
  for (const std::string& l : traceLines("NandBlockInfoGet")) {
    if (TraceField(l, "command") == "NandBlockInfoGet") break;
    controls += TraceField(l, "kind") == "control" ? 1 : 0;
  }
  ASSERT_EQ(admin({"fault", "0", "fail-control", std::to_string(controls + 1)}), 0);
  EXPECT_EQ(command(kCmdBlockSize, 0, &code), std::vector<std::string>{"Rsv block size Get... "});
  EXPECT_EQ(code, -1);
  EXPECT_EQ(job_->blockSize(), -1);
  ASSERT_EQ(admin({"fault", "0", "clear"}), 0);

  // Program All with the new sizes, logged by its steps alone.
  settings_.aSize = 8192 * 1024;
  session_.trace().mark();
  auto lines = command(kCmdRealloc, 0, &code);
  EXPECT_EQ(code, 0) << view_.text();
  EXPECT_EQ(lines, (std::vector<std::string>{"Judge burn size -- SUCCESS -- ", "Format Flash -- SUCCESS -- ",
                                             "Update RSV "}));
  EXPECT_TRUE(posted("refreshRsvTree"));
  // One that fails after the erase (the firmware write refused) refreshes the tree too.
  controls = 0;
  for (const std::string& l : traceLines("NandFWProgram")) {
    if (TraceField(l, "command") == "NandFWProgram") break;
    controls += TraceField(l, "kind") == "control" ? 1 : 0;
  }
  ASSERT_EQ(admin({"fault", "0", "fail-control", std::to_string(controls + 1)}), 0);
  lines = command(kCmdRealloc, 0, &code);
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(Has(lines, "Format Flash -- SUCCESS -- ")) << view_.text();
  EXPECT_TRUE(posted("refreshRsvTree"));
  ASSERT_EQ(admin({"fault", "0", "clear"}), 0);
  ASSERT_EQ(command(kCmdRealloc, 0, &code).size(), 3u);
  command(kCmdRsvInfo, 0);
  EXPECT_GE(job_->layout().aKb, 8192u);
  EXPECT_TRUE(deviceFile(0, "A:\\readme.txt") == ReadFile(work_ + "/A/readme.txt"));
}

// A listed name that a PC folder cannot hold safely is named in the log and nothing
// is written for it; the rest is fetched and the fetch fails. The reserved-area tree
// does not show it.
TEST_F(TransferJobSim, ListedNamesThatCouldLeaveTheTargetAreRefused) {
  ASSERT_EQ(CreateDirctoryResourceFile("A:\\ODD", 0), TRAVOX_OK);
  for (const char* name : {"A:\\ODD\\del\x7fname.txt", "A:\\ODD\\good.txt"}) {
    ASSERT_EQ(CreateFileResourceFile(name, 0), TRAVOX_OK);
    const uint8_t data[] = {'x'};
    ASSERT_EQ(WriteFileBuffer2Dram(data, 1, 0), TRAVOX_OK);
    ASSERT_EQ(CloseResourceFile(0), TRAVOX_OK);
  }
  int32_t code = -1;
  command(kCmdRefreshTree, 0, &code);
  uint32_t odd = 0;
  ASSERT_TRUE(rsv_tree_->find("A:\\ODD", &odd));
  EXPECT_FALSE(rsv_tree_->shows("A:\\ODD\\del\x7fname.txt"));
  auto lines = command(kCmdGetFolder, odd, &code);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Get select content... ",
                       "A:\\ODD\\del\\x7Fname.txt: a PC folder cannot hold this name safely; it is not fetched "}));
  EXPECT_EQ(code, -1);
  EXPECT_NE(view_.text().find("KIV_ERR_FILE_PATH(51)"), std::string::npos) << view_.text();
  EXPECT_EQ(ReadFile(work_ + "/A/ODD/good.txt"), "x");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_ + "/A/ODD"), {}), 1);
}

// The tree follows the device into each folder: a drive it cannot change into
// gives KIV_CHANGE_VFS_FOLDER_ERROR; what fails inside a sub-folder leaves that
// folder short and the fill goes on.
TEST_F(TransferJobSim, TreeFillChangesIntoEachFolder) {
  rsv_tree_->clearDrives();
  ASSERT_EQ(admin({"fault", "0", "fail-control", "1"}), 0);  // the change into the drive
  EXPECT_EQ(rsv_tree_->fill("A:\\", 0), KIV_CHANGE_VFS_FOLDER_ERROR);
  // The second bulk read is the listing of MUSIC, after the one of the drive.
  rsv_tree_->clearDrives();
  ASSERT_EQ(admin({"fault", "0", "fail-bulk", "2"}), 0);
  EXPECT_EQ(rsv_tree_->fill("A:\\", 0), KIV_SUCCESS);
  ASSERT_EQ(admin({"fault", "0", "clear"}), 0);
  EXPECT_TRUE(rsv_tree_->shows("A:\\readme.txt"));
  EXPECT_TRUE(rsv_tree_->shows("A:\\MUSIC"));
  EXPECT_FALSE(rsv_tree_->shows("A:\\MUSIC\\tone440.wav"));
}

// Image A then B from the root item; when A cannot be read nothing else is fetched.
TEST_F(TransferJobSim, DiskImagesOfTheRootStopWhenAFails) {
  traceOn();
  int32_t code = -1;
  EXPECT_EQ(command(kCmdGetImages, kRsvRootItem, &code),
            (std::vector<std::string>{"Get RSV A Image ... ", "Get RSV B Image ... ", "Get Disk Image -- SUCCESS -- "}));
  EXPECT_EQ(code, 0);
  for (const char* image : {"A", "B"}) {
    const std::string img = work_ + "/" + image + "IMG";
#ifndef _WIN32  // the judge is a Linux program, which cannot open the Windows test's folder by its name
    EXPECT_EQ(testing::Run({std::string(KIV_SOURCE_DIR) + "/tools/fat/fatimg.sh", "check", img, work_ + "/" + image}), 0)
        << image;
#endif
    EXPECT_TRUE(std::filesystem::is_regular_file(img)) << image;
    std::filesystem::remove(img);
  }
  // The same run again, with the first bulk transfer of image A failing.
  uint32_t bulks = 0;
  for (const std::string& l : traceLines("DskImgUpload")) {
    if (TraceField(l, "command") == "DskImgUpload") break;
    bulks += TraceField(l, "kind") != "control" ? 1 : 0;
  }
  ASSERT_EQ(admin({"fault", "0", "fail-bulk", std::to_string(bulks + 1)}), 0);
  EXPECT_EQ(command(kCmdGetImages, kRsvRootItem, &code),
            (std::vector<std::string>{"Get RSV A Image ... ", "Get Disk Image -- FAIL -- "}));
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(std::filesystem::exists(work_ + "/AIMG"));
  EXPECT_FALSE(std::filesystem::exists(work_ + "/BIMG"));
}

}  // namespace
}  // namespace kiv
