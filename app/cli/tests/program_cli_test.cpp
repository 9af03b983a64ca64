// kivpro-cli program with --port and --report against kivsim: only the matching
// devices are programmed, each gets one whole record, and a report that cannot be
// written stops the command before anything else happens.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "app/report/run_report.h"
#include "testing/kivsim.h"
#include "travox.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

const std::string kCli = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli";

TEST(ProgramCommand, PortFilterAndRunReport) {
  testing::TempDir tmp("kivprogcli");
  testing::Kivsim sim(tmp.path(), testing::Kivsim::Options{.devices = 0, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  for (const char* name : {"LINEA001", "LINEB001", "LINEA002"}) ASSERT_TRUE(sim.plug(name));
  const std::string prog = testing::CopyProgramAndWorkingFolder(tmp.path());
  const std::string report = tmp / "run.jsonl";
  auto program = [&](const std::string& extra, int* status) {
    return testing::Shell("cd '" + tmp.path() + "' && '" + kCli + "' --sim '" + sim.socket() +
                              "' program --mode all --program-dir '" + prog + "' " + extra + " 2>&1",
                          status);
  };

  int status = -1;
  std::string out = program("--verify --port 'LINEA*' --port '9-9' --report '" + report + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("kivpro-cli: --port '9-9' matches no attached device"), std::string::npos) << out;
  const std::vector<std::string> lines = testing::Lines(testing::ReadText(report));
  ASSERT_EQ(lines.size(), 2u);
  std::string fwDigest;
  uint64_t fwSize = 0;
  ASSERT_TRUE(Sha256OfFile(tmp / "work/fw.bin", &fwDigest, &fwSize));
  std::string coreDigest, settingsDigest;
  ASSERT_TRUE(Sha256OfFile(prog + "/kv100_isp.bin", &coreDigest, nullptr));
  ASSERT_TRUE(Sha256OfFile(prog + "/Kiv_Setting.ini", &settingsDigest, nullptr));
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    UnitRecord r;
    std::string why;
    ASSERT_TRUE(ParseJsonLine(line, &r, &why)) << why;
    names.push_back(r.deviceName);
    EXPECT_EQ(r.resultCode, 0);
    EXPECT_EQ(r.resultName, "KIV_SUCCESS");
    EXPECT_EQ(r.mode, 0u);
    EXPECT_EQ(r.firmwareSha256, fwDigest);
    EXPECT_EQ(r.firmwareSize, fwSize);
    EXPECT_EQ(r.ispCorePath, prog + "/kv100_isp.bin");  // the sample family's sr_flag=1 core
    EXPECT_EQ(r.ispCoreSha256, coreDigest);
    EXPECT_EQ(r.settingsPath, prog + "/Kiv_Setting.ini");
    EXPECT_EQ(r.settingsSha256, settingsDigest);
    EXPECT_EQ(r.kivproVersion, Travox_Version());  // one version for the programs and the library
    EXPECT_EQ(r.libraryVersion, Travox_Version());
    EXPECT_GE(r.bytesSent, fwSize);
    EXPECT_EQ(r.bytes, r.bytesSent + r.bytesReceived);
    EXPECT_TRUE(r.readVerify);
    EXPECT_GE(r.bytesReceived, fwSize) << "the firmware is read back";
    EXPECT_LE(r.start, r.end);
    ASSERT_FALSE(r.steps.empty());
    EXPECT_TRUE(r.steps.back().success);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"LINEA001", "LINEA002"}));

  // A report in a folder that does not exist: nothing starts, no log is begun.
  fs::remove(tmp / "DEFAULT.LOG");
  out = program("--report '" + (tmp / "no/such/run.jsonl") + "'", &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("cannot write report"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(tmp / "DEFAULT.LOG"));

  // A report that takes the start check and then refuses every record (a file of
  // the kernel's): the run says how many records were lost and does not pass.
  out = program("--port 'LINEA001' --report /proc/version", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("kivpro-cli: 1 of 1 run records could not be written to /proc/version"), std::string::npos)
      << out;
}

// The first interrupt stops the running units at their next safe point: each gets
// its result line, the failed units and the summary are printed, exit 1.
TEST(ProgramCommand, InterruptStopsTheUnitsAndSummarises) {
  testing::TempDir tmp("kivprogint");
  testing::Kivsim sim(tmp.path(), testing::Kivsim::Options{.devices = 2, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  const std::string prog = testing::CopyProgramAndWorkingFolder(tmp.path());
  const std::string out = tmp / "out.txt";
  testing::Child cli(testing::Spawn({kCli, "--sim", sim.socket(), "program", "--mode", "all", "--program-dir", prog},
                                    out, tmp.path()));
  // Interrupt while the units are in their first steps (the ISP core's start takes seconds).
  for (int i = 0; i < 200 && testing::ReadText(out).find("2 devices Detected") == std::string::npos; ++i) {
    usleep(20'000);
  }
  ASSERT_EQ(::kill(cli.pid(), SIGINT), 0);
  const int status = cli.wait();
  const std::string text = testing::ReadText(out);
  EXPECT_EQ(status, 1) << text;
  EXPECT_NE(text.find("stopping the running units"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed devices:"), std::string::npos) << text;
  EXPECT_NE(text.find("0 passed \u00b7 2 failed: KS000001, KS000002"), std::string::npos) << text;
}

}  // namespace
}  // namespace kiv
