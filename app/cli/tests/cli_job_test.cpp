// kivpro-cli program and transfer against kivsim: exit statuses, the log on stdout
// and in DEFAULT.LOG, the answers to questions without a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/settings/result_codes.h"
#include "testing/kivsim.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::Kivsim;
using testing::ReadText;
using testing::Shell;
using testing::TempDir;

class CliJob : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testing::CopyProgramFolder(dir_.path());
    work_ = dir_ / "work";
    fs::copy(testing::SourcePath("data/work"), work_, fs::copy_options::recursive);
  }
  // kivpro-cli in the test folder, stdin from /dev/null; its output, status in *status.
  std::string cli(const Kivsim& sim, const std::string& words, int* status) {
    return Shell("cd '" + dir_.path() + "' && '" + std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli' --sim '" +
                     sim.socket() + "' " + words + " --program-dir '" + program_ + "' --working-folder '" + work_ +
                     "' </dev/null",
                 status);
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  TempDir dir_{"kivclijob"};
  std::string program_, work_;
};

TEST_F(CliJob, ProgramEveryDeviceAndTheExitStatus) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 2, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out = cli(sim, "program --mode all --verify --firmware '" + work_ + "/fw.bin'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Count(out, "[Dev NO.Undefined] -- SUCCESS -- ! \n"), 2u) << out;
  // DEFAULT.LOG holds the same log lines with CR LF.
  const std::string log = ReadText(dir_ / "DEFAULT.LOG");
  EXPECT_EQ(Count(log, "[Dev NO.Undefined] -- SUCCESS -- ! \r\n"), 2u) << log;
  EXPECT_EQ(Count(log, "\r\n"), Count(log, "\n"));
  EXPECT_NE(log.find("[Dev NO.Undefined]: Read Verify -- SUCCESS -- \r\n"), std::string::npos);

  // One device failing its first control request: exit 1, the device listed.
  ASSERT_TRUE(sim.fault("1", "fail-control 1"));
  out = cli(sim, "program --mode fw --firmware '" + work_ + "/fw.bin'", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Failed devices:\n  [Dev NO.Undefined] (index 1) KS000002: KIV_CHECK_ISP_STATUS_ERROR(35)"),
            std::string::npos)
      << out;

  out = cli(sim, "program --mode everything", &status);
  EXPECT_EQ(status, 2) << out;
}

// A descriptor limit too low for the line: raised when the hard limit allows,
// else the run is refused at the start with the limit and the need, no unit touched.
TEST_F(CliJob, OpenFileLimitIsRaisedOrNamed) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 25, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out;
  // Soft 40 only: raised for the run, every unit's ISP core answers (the units are
  // fresh, so the version's mount then fails alike on all of them).
  out = Shell("ulimit -Sn 40 && " + std::string("cd '") + dir_.path() + "' && '" + KIV_BINARY_DIR +
                  "/app/cli/kivpro-cli' --sim '" + sim.socket() + "' program --mode version --firmware '" + work_ + "/fw.bin' --program-dir '" + program_ +
                  "' --working-folder '" + work_ + "' </dev/null 2>&1",
              &status);
  EXPECT_EQ(Count(out, "Check ISP core -- SUCCESS -- \n"), 25u) << out;
  EXPECT_EQ(out.find("KIV_CHECK_ISP_STATUS_ERROR"), std::string::npos) << out;
  // Hard 40: refused before any unit is touched.
  out = Shell("ulimit -n 40 && " + std::string("cd '") + dir_.path() + "' && '" + KIV_BINARY_DIR +
                  "/app/cli/kivpro-cli' --sim '" + sim.socket() + "' program --mode version --firmware '" + work_ + "/fw.bin' --program-dir '" + program_ +
                  "' --working-folder '" + work_ + "' </dev/null 2>&1",
              &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("25 units need about 107 open files, but the limit is 40 (ulimit -n)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Check ISP core"), std::string::npos) << out;
}

// What a run cannot use is said before it starts: a selection outside the working
// folder's A and B is refused; a DevInfo that cannot be read is named, and the
// run goes on with unnumbered units.
TEST_F(CliJob, UnusableInputsAreNamed) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out = cli(sim, "transfer burn-selected '" + work_ + "/A' --select /etc/passwd 2>&1", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("/etc/passwd is not a file of the working folder's A or B"), std::string::npos) << out;
  EXPECT_EQ(out.find("Check ISP core"), std::string::npos) << out;

  fs::remove(fs::path(program_) / "DevInfo");
  fs::create_directory(fs::path(program_) / "DevInfo");
  out = cli(sim, "program --mode all --firmware '" + work_ + "/fw.bin' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("DevInfo"), std::string::npos) << out;
  EXPECT_NE(out.find("device numbers are kept for this run only"), std::string::npos) << out;
}

// Jobs that would erase a unit and then fail are refused before it is touched:
// Program All from disk images with neither image, and a reallocation without a
// firmware file (the sample settings name none).
TEST_F(CliJob, NothingIsErasedForAJobThatCannotEnd) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out = cli(sim, "program --mode all --firmware '" + work_ + "/fw.bin' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;

  out = cli(sim, "program --mode images --firmware '" + work_ + "/fw.bin' 2>&1", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("Please create Disk Image first!"), std::string::npos) << out;
  EXPECT_EQ(out.find("Check ISP core"), std::string::npos) << out;

  // A size whose bytes the settings cannot hold is named as too large, with the limit.
  out = cli(sim, "transfer realloc --a-kb 4294967295 --b-kb 512 2>&1", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("--a-kb 4294967295 is too large: at most 4194303"), std::string::npos) << out;
  EXPECT_EQ(out.find("Check ISP core"), std::string::npos) << out;

  out = cli(sim, "transfer realloc --a-kb 1024 --b-kb 512 2>&1", &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("KIV_FW_PATH_ILLEGAL"), std::string::npos) << out;
  EXPECT_EQ(out.find("Format Flash"), std::string::npos) << out;
  // The unit keeps what it had.
  out = cli(sim, "transfer tree", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("A:\\readme.txt"), std::string::npos) << out;
}

TEST_F(CliJob, ProgramWithoutDevicesIsRefused) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 0});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  const std::string out = cli(sim, "program --mode all --firmware '" + work_ + "/fw.bin'", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("No Device Detected ! \n"), std::string::npos) << out;
}

TEST_F(CliJob, TransferCommandsAndTheirQuestions) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out = cli(sim, "program --mode all --no-verify --firmware '" + work_ + "/fw.bin'", &status);
  ASSERT_EQ(status, 0) << out;

  out = cli(sim, "transfer --overwrite ask get 'A:\\MUSIC'", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("--overwrite ask needs a terminal"), std::string::npos) << out;

  // Without a terminal nothing on the PC is covered; with yes it is.
  testing::WriteBytes(work_ + "/A/readme.txt", {'l', 'o', 'c', 'a', 'l'});
  out = cli(sim, "transfer get 'A:'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(ReadText(work_ + "/A/readme.txt"), "local");
  out = cli(sim, "transfer --overwrite yes get 'A:\\readme.txt'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(ReadText(work_ + "/A/readme.txt"), ReadText(testing::SourcePath("data/work/A/readme.txt")));

  out = cli(sim, "transfer rsv-info", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Nand Size: 65536 KB"), std::string::npos) << out;
  out = cli(sim, "transfer realloc --a-kb 30000 --b-kb 4000", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("Realloc A/B size is illegal, please reset it!"), std::string::npos) << out;
  out = cli(sim, "transfer get 'A:\\NOTHERE.TXT'", &status);
  EXPECT_EQ(status, 1) << out;
}

}  // namespace
}  // namespace kiv
