// kivpro-cli report: the summary of a report file, malformed lines named.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/report/run_report.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes so the command's stdout and stderr can be compared exactly,
// line breaks included.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReportCommand, SummarisesAndNamesMalformedLines) {
  const fs::path dir = fs::temp_directory_path() / ("kivreportcli_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  UnitRecord r;
  r.port = "2-1";
  r.resultName = "KIV_SUCCESS";
  r.seconds = 1;
  r.steps = {{"Program F/W", 0.75, true}};
  std::ofstream(dir / "run.jsonl") << ToJsonLine(r) << "\n{\"port\":\"2-2\"}\n";
  const std::string cli = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli";
  auto run = [&](const std::string& file) {
    // Paths are single-quoted for the shell, and stdout and stderr go to separate files so each
    // can be checked after the run.
    std::string cmd = cli + " report '" + file + "' >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
    int status = std::system(cmd.c_str());
    // -1 stands for a command that did not exit normally, such as one killed by a signal, so it
    // never equals an expected exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run((dir / "run.jsonl").string()), 1);
  EXPECT_EQ(ReadAll(dir / "err"),
            (dir / "run.jsonl").string() + ": line 2: \"result\" is not present: malformed record skipped\n");
  const std::string out = ReadAll(dir / "out");
  // rfind at position 0 only matches when the output begins with the unit count line.
  EXPECT_EQ(out.rfind("1 units: 1 passed, 0 failed\n", 0), 0u) << out;
  EXPECT_NE(out.find("  KIV_SUCCESS(0)"), std::string::npos) << out;
  EXPECT_NE(out.find("  2-1              1 passed, 0 failed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("0.75 s  Program F/W"), std::string::npos) << out;

  EXPECT_EQ(run((dir / "missing.jsonl").string()), 2);
  EXPECT_NE(ReadAll(dir / "err").find("cannot read report"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kiv
