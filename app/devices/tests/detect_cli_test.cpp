// kivpro-cli detect against kivsim: numbers devices as they arrive and keeps them
// in DevInfo when it ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/devices/device_list.h"
#include "app/log/tests/log_test_util.h"
#include "testing/kivsim.h"

namespace kiv {
namespace {

using testing::Lines;

TEST(DetectCommand, NumbersArrivalsAndSavesDevInfoOnInterrupt) {
  const testing::TempDir tmp("kivdetect");
  const std::filesystem::path dir = tmp.path();
  std::filesystem::create_directories(dir / "prog");
  const testing::Kivsim bus(tmp.path(), 1);
  ASSERT_TRUE(bus.ok());
  const std::string out = (dir / "out.txt").string();
  const std::string cli = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli";
  // A failed assertion below leaves no detect command running: the child is killed.
  testing::Child detect(
      testing::Spawn({cli, "--sim", bus.socket(), "detect", "--program-dir", (dir / "prog").string()}, out, dir.string()));
  ASSERT_GT(detect.pid(), 0);

  auto waitFor = [&](std::size_t lines) {
    for (int i = 0; i < 500; ++i) {
      if (Lines(testing::ReadFile(out)).size() >= lines) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The command follows kivsim's events from a moment we cannot see: plug fresh
  // devices until one is detected; those plugged earlier stay unnumbered.
  std::string first;
  for (int i = 0; i < 50 && first.empty(); ++i) {
    std::string name = "FIRST" + std::to_string(100 + i);
    ASSERT_TRUE(bus.plug(name));
    if (waitFor(1)) first = name;
  }
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(bus.plug("SECOND01"));
  ASSERT_TRUE(waitFor(2));
  ASSERT_TRUE(bus.unplug(first));
  ASSERT_TRUE(waitFor(3));
  ::kill(detect.pid(), SIGINT);
  EXPECT_EQ(detect.wait(), 0);

  EXPECT_EQ(Lines(testing::ReadFile(out)),
            (std::vector<std::string>{"[Dev NO.0]: Detected ! ", "[Dev NO.1]: Detected ! ", "[Dev NO.0]: Removed ! "}));
  std::string devInfo = testing::ReadFile((dir / "prog" / kDevInfoName).string());
  ASSERT_EQ(devInfo.size(), 28u);
  EXPECT_EQ(devInfo.substr(0, 4), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(devInfo.substr(12), first + "SECOND01");
  EXPECT_EQ(testing::ReadFile((dir / "DEFAULT.LOG").string()),
            "[Dev NO.0]: Detected ! \r\n[Dev NO.1]: Detected ! \r\n[Dev NO.0]: Removed ! \r\n");

  // A later run with a time limit starts a new period: nothing plugged, no numbers.
  EXPECT_EQ(testing::Run({cli, "--sim", bus.socket(), "detect", "--seconds", "0", "--program-dir",
                         (dir / "prog").string()},
                        dir.string()),
            0);
  EXPECT_EQ(testing::ReadFile((dir / "prog" / kDevInfoName).string()).size(), 12u);
}

// A DevInfo that is a folder or a FIFO: detection still runs (numbers in memory),
// the command says what is wrong with the file and ends with status 1, with no
// exception and no hang.
TEST(DetectCommand, DevInfoThatCannotBeReadOrWrittenIsReported) {
  const auto dir = std::filesystem::temp_directory_path() / ("kivdetect_bad_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "prog");
  testing::Kivsim bus(dir.string(), 1);
  ASSERT_TRUE(bus.ok());
  const std::string cli = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli";
  const std::string devInfo = (dir / "prog" / kDevInfoName).string();
  for (const char* kind : {"folder", "fifo"}) {
    std::filesystem::remove_all(devInfo);
    if (std::string(kind) == "folder") {
      std::filesystem::create_directory(devInfo);
    } else {
      ASSERT_EQ(::mkfifo(devInfo.c_str(), 0644), 0);
    }
    int status = -1;
    const std::string out = testing::Shell("cd '" + dir.string() + "' && '" + cli + "' --sim '" + bus.socket() +
                                               "' detect --seconds 0 --program-dir '" + (dir / "prog").string() +
                                               "' 2>&1",
                                           &status);
    EXPECT_EQ(status, 1) << kind << ": " << out;
    EXPECT_NE(out.find(devInfo + " is not a regular file; device numbers are kept for this run only"),
              std::string::npos)
        << kind << ": " << out;
    EXPECT_NE(out.find("cannot write " + devInfo + " (it is not a regular file)"), std::string::npos)
        << kind << ": " << out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv
