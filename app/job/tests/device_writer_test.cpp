// Writing PC files into a device's file system, against kivsim: chunking, the
// free-space rule, the questions and their shared answer, folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "app/job/device_listing.h"
#include "app/job/device_writer.h"
#include "app/job/tests/job_fixture.h"

namespace kiv {
namespace {

using testing::JobSim;
using testing::ReadFile;

class DeviceWriterSim : public JobSim {
 protected:
  void SetUp() override {
    JobSim::SetUp();
    startBus(1);
    modeBlock_ = {kModeProgramAll, 0};
    ProgrammingJob job(page(), &settings_);
    auto all = runOnAll(job);
    ASSERT_TRUE(Has(all, "[Dev NO.Undefined] -- SUCCESS -- ! ")) << view_.text();
    ASSERT_EQ(ChangeCurrentDirectory("A:", 0), TRAVOX_OK);
  }
  bool exists(const std::string& devicePath) {
    int32_t e = 0;
    return FileExist(devicePath.c_str(), &e, 0) == TRAVOX_OK && e != 0;
  }
  uint32_t freeBytes() {
    uint32_t f = 0;
    EXPECT_EQ(GetFreeVfsSpace(&f, 0), TRAVOX_OK);
    return f;
  }
  // Lines of a command in the trace until `until` shows.
  int traced(const std::string& command, const std::string& until) {
    int n = 0;
    for (const std::string& l : traceLines(until)) n += TraceField(l, "command") == command ? 1 : 0;
    return n;
  }
};

// Files are sent in chunks of DnBlk_Size and a shorter last one; an exact
// multiple ends without an empty chunk.
TEST_F(DeviceWriterSim, ChunksOfDnBlkSizeWithoutAnEmptyLastChunk) {
  settings_.dnBlkSize = 4096;
  DeviceWriter writer(settings_, page(), nullptr, 0);
  traceOn();
  struct {
    std::size_t size;
    int chunks;
  } cases[] = {{8192, 2}, {8193, 3}, {4095, 1}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(c.size) + ".bin";
    const std::string content = Pattern(c.size, static_cast<uint32_t>(c.size));
    WriteFile(work_ + "/" + name, content);
    ASSERT_EQ(writer.writeFile(name, work_ + "/" + name, "A:", kOverwrite, nullptr), KIV_SUCCESS) << c.size;
    EXPECT_EQ(traced("WriteFileBuffer2Dram", "ResCloseFile"), c.chunks) << c.size;
    EXPECT_TRUE(deviceFile(0, "A:\\" + name) == content) << c.size;
  }
}

// Replacing a file counts the old file's size as free; a write that cannot go
// ahead leaves the old file as it was.
TEST_F(DeviceWriterSim, ReplacingOnAnAlmostFullDevice) {
  DeviceWriter writer(settings_, page(), nullptr, 0);
  const uint32_t cluster = 4096;
  const std::size_t oldSize = freeBytes() - cluster;
  const std::string old = Pattern(oldSize, 7);
  WriteFile(work_ + "/pc/old.bin", old);
  ASSERT_EQ(writer.writeFile("data.bin", work_ + "/pc/old.bin", "A:", kOverwrite, nullptr), KIV_SUCCESS);
  ASSERT_LT(freeBytes(), 2 * cluster);
  // A file that exactly fills what is left is written.
  WriteFile(work_ + "/pc/fill.bin", Pattern(freeBytes(), 10));
  EXPECT_EQ(writer.writeFile("fill.bin", work_ + "/pc/fill.bin", "A:", kOverwrite, nullptr), KIV_SUCCESS);
  EXPECT_EQ(freeBytes(), 0u);
  ASSERT_EQ(DeleteResourceDirectory("A:\\fill.bin", 0), TRAVOX_OK);

  const std::string bigger = Pattern(oldSize + cluster / 2, 8);
  WriteFile(work_ + "/pc/too_big.bin", Pattern(oldSize + 2 * cluster + 1, 9));
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((work_ + "/pc/fifo").c_str(), 0600), 0);
#endif
  struct {
    const char* what;
    std::string pcFile;
    int32_t code;
  } refused[] = {
      {"does not fit even without the old file", work_ + "/pc/too_big.bin", KIV_VFS_NOT_ENOUGH_FREE_SPACE_ERROR},
      {"cannot be opened", work_ + "/pc/missing.bin", KIV_OPEN_FILE_ERROR},
      {"is a folder", work_ + "/pc", KIV_OPEN_FILE_ERROR},
#ifndef _WIN32
      {"is a FIFO without a writer", work_ + "/pc/fifo", KIV_OPEN_FILE_ERROR},
#endif
  };
  for (const auto& r : refused) {
    EXPECT_EQ(writer.writeFile("data.bin", r.pcFile, "A:", kOverwrite, nullptr), r.code) << r.what;
    EXPECT_TRUE(deviceFile(0, "A:\\data.bin") == old) << r.what;
  }
  settings_.dnBlkSize = 0;  // no chunk size: nothing can be sent
  EXPECT_EQ(writer.writeFile("data.bin", work_ + "/pc/old.bin", "A:", kOverwrite, nullptr), KIV_MALLOC_SIZE_ERROR);
  EXPECT_TRUE(deviceFile(0, "A:\\data.bin") == old);
  settings_.dnBlkSize = 0x10000;
  WriteFile(work_ + "/pc/new.bin", bigger);
  ASSERT_EQ(writer.writeFile("data.bin", work_ + "/pc/new.bin", "A:", kOverwrite, nullptr), KIV_SUCCESS);
  EXPECT_TRUE(deviceFile(0, "A:\\data.bin") == bigger);
}

// Questions are asked only for files the reserved-area tree shows; "no to all"
// skips every later shown file of the command without asking.
TEST_F(DeviceWriterSim, QuestionsAndTheSharedAnswer) {
  ListingRsvTree tree(work_);
  ASSERT_EQ(tree.fill("A:\\", 0), KIV_SUCCESS);
  ASSERT_TRUE(tree.shows("A:\\MUSIC\\tone440.wav"));
  const std::string src = work_ + "/A/readme.txt";
  const SelectionList selection = {
      {src, "A:\\MUSIC\\tone440.wav", "tone440.wav"},
      {src, "A:\\NEWDIR\\fresh.txt", "fresh.txt"},  // not shown: written without a question
      {src, "A:\\MUSIC\\playlist.m3u", "playlist.m3u"},
  };
  DeviceWriter writer(settings_, page(), &tree, 0);
  const std::string tone = deviceFile(0, "A:\\MUSIC\\tone440.wav");
  const std::string playlist = deviceFile(0, "A:\\MUSIC\\playlist.m3u");

  page_.answers = {REPLACE_NO_TO_ALL};
  int answer = kNoAnswer;
  ASSERT_EQ(writer.writeSelection(selection, "", kAskReplace, &answer), KIV_SUCCESS);
  EXPECT_EQ(page_.questions, std::vector<std::string>{"tone440.wav"});
  EXPECT_EQ(answer, REPLACE_NO_TO_ALL);
  EXPECT_TRUE(deviceFile(0, "A:\\MUSIC\\tone440.wav") == tone);
  EXPECT_TRUE(deviceFile(0, "A:\\MUSIC\\playlist.m3u") == playlist);
  EXPECT_TRUE(deviceFile(0, "A:\\NEWDIR\\fresh.txt") == ReadFile(src));

  page_.questions.clear();
  page_.answers = {0 /* No */, kAnswerYes};
  EXPECT_EQ(writer.writeFile("tone440.wav", src, "A:\\MUSIC", kAskYesNo, nullptr), KIV_SUCCESS);
  EXPECT_TRUE(deviceFile(0, "A:\\MUSIC\\tone440.wav") == tone);
  EXPECT_EQ(writer.writeFile("tone440.wav", src, "A:\\MUSIC", kAskYesNo, nullptr), KIV_SUCCESS);
  EXPECT_TRUE(deviceFile(0, "A:\\MUSIC\\tone440.wav") == ReadFile(src));
  EXPECT_EQ(page_.questions, (std::vector<std::string>{CoverQuestion("tone440.wav"), CoverQuestion("tone440.wav")}));

  page_.questions.clear();
  answer = REPLACE_YES_TO_ALL;
  EXPECT_EQ(writer.writeSelection(selection, work_ + "/A", kAskReplace, &answer), KIV_SUCCESS);
  EXPECT_TRUE(page_.questions.empty());
  EXPECT_TRUE(deviceFile(0, "A:\\MUSIC\\playlist.m3u") == ReadFile(src));
  answer = kNoAnswer;
  // The folder filter takes whole names: the start of a name is no folder.
  for (const std::string& filter : {work_ + "/A/read", work_ + "/A/readme", work_ + "/B"}) {
    EXPECT_EQ(writer.writeSelection(selection, filter, kAskReplace, &answer), KIV_SUCCESS);
    EXPECT_TRUE(page_.questions.empty()) << filter << " leaves every entry out";
  }
}

TEST_F(DeviceWriterSim, AnEmptyPcFolderCreatesTheDeviceFolderOnly) {
  std::filesystem::create_directories(work_ + "/tree/EMPTY");
  WriteFile(work_ + "/tree/SUB/one.txt", "one");
  DeviceWriter writer(settings_, page(), nullptr, 0);
  ASSERT_EQ(writer.writeTree(work_ + "/tree", "A:"), KIV_SUCCESS);
  EXPECT_TRUE(exists("A:\\EMPTY"));
  EXPECT_EQ(deviceFile(0, "A:\\SUB\\one.txt"), "one");
  ListingRsvTree tree(work_);
  ASSERT_EQ(tree.fill("A:\\EMPTY", 0), KIV_SUCCESS);
  EXPECT_TRUE(tree.nodes().empty());
}

// A stop asked for at the first progress step of a burn ends it before the next file.
TEST_F(DeviceWriterSim, AStopBetweenFilesEndsTheBurn) {
  for (const char* name : {"one.txt", "three.txt", "two.txt"}) WriteFile(work_ + "/tree/" + name, name);
  // The stop comes as the first file is closed on the unit.
  std::atomic<bool> stop{false};
  Travox_SetTransferHook(
      [](const char* line, void* ctx) {
        if (std::string_view(line).find("ResCloseFile") != std::string_view::npos)
          static_cast<std::atomic<bool>*>(ctx)->store(true);
      },
      &stop);
  DeviceWriter writer(settings_, page(), nullptr, 0, &stop);
  const int32_t rc = writer.writeTree(work_ + "/tree", "A:");
  Travox_SetTransferHook(nullptr, nullptr);
  EXPECT_EQ(rc, KIV_ERR_FAILED);
  EXPECT_EQ(deviceFile(0, "A:\\one.txt"), "one.txt");
  EXPECT_FALSE(exists("A:\\three.txt"));
  EXPECT_FALSE(exists("A:\\two.txt"));
}

// A device path longer than the device text is refused, not sent empty.
TEST_F(DeviceWriterSim, ADevicePathTooLongIsRefused) {
  DeviceWriter writer(settings_, page(), nullptr, 0);
  const std::string name(251, 'n');  // 9 bytes of folder and separator, 251 of name: 261 with the terminator
  WriteFile(work_ + "/pc/" + name.substr(0, 200), "x");
  EXPECT_EQ(writer.writeFile(name, work_ + "/pc/" + name.substr(0, 200), "A:\\MUSIC", kOverwrite, nullptr),
            KIV_ERR_FILE_PATH);
  EXPECT_EQ(writer.writeSelection({{work_ + "/A/readme.txt", "A:\\" + std::string(120, 'd') + "\\" + std::string(140, 'e') + "\\x.txt", "x.txt"}},
                                  "", kOverwrite, nullptr),
            KIV_ERR_FILE_PATH);
}

}  // namespace
}  // namespace kiv
