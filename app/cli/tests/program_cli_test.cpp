// kivpro-cli program with --port and --report against kivsim: only the matching
// devices are programmed, each gets one whole record, and a report that cannot be
// written stops the command before anything else happens.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/report/run_report.h"
#include "testing/kivsim.h"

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
}

}  // namespace
}  // namespace kiv
