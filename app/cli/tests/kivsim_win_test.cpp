// kivsim.exe, the Windows build of the simulator, under Wine: it serves two units over
// loopback TCP, kivpro-cli.exe programs both with read verify through travox.dll, and
// kivsim.exe's own control commands reach it. What Windows lacks (Unix sockets) is
// refused with the reason.
//
// Under Wine a console Ctrl-C cannot be delivered to kivsim.exe (GenerateConsoleCtrlEvent
// fails for a process started without a console of its own): the test ends it with
// TerminateProcess.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli/tests/win_programs.h"
#include "common/ini.h"
#include "common/version.h"
#include "testing/kivsim.h"

namespace kiv {
namespace {

using wintest::OnZ;

// A Windows program's text output with Linux line ends.
std::string Plain(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The address of kivsim's first line "kivsim: serving on tcp:HOST:PORT" once it is
// written (within 60 s); "" when kivsim ends first or writes something else.
std::string ServedAddress(const std::string& outPath, const wintest::Started& sim) {
  const std::string prefix = "kivsim: serving on ";
  for (int i = 0; i < 600; ++i) {
    const std::string text = Plain(testing::ReadText(outPath));
    const std::size_t eol = text.find('\n');
    if (eol != std::string::npos) {
      const std::string line = text.substr(0, eol);
      return line.starts_with(prefix) ? line.substr(prefix.size()) : "";
    }
    if (!sim.running()) return "";
    ::Sleep(100);
  }
  return "";
}

TEST(WindowsKivsim, ServesTwoUnitsOverTcpThatKivproCliProgramsWithVerify) {
  testing::TempDir tmp("kivwinsim");
  const std::string simOut = tmp / "serve.out";
  wintest::Started sim("kivsim.exe",
                       {"serve", "--listen", "tcp:127.0.0.1:0", "--family", OnZ(testing::SampleFamily()), "--devices",
                        "2", "--reset-delay", "0"},
                       simOut);
  ASSERT_TRUE(sim.ok());
  const std::string at = ServedAddress(simOut, sim);
  ASSERT_TRUE(at.starts_with("tcp:127.0.0.1:") && at.size() > 14) << testing::ReadText(simOut);

  // The units plugged at start, as the first lines and the list command show them.
  std::string out;
  ASSERT_EQ(wintest::RunProgram("kivsim.exe", tmp.path(), {"--connect", at, "list"}, &out), 0) << out;
  std::vector<std::string> units = testing::Lines(Plain(out));
  ASSERT_EQ(units.size(), 2u) << out;
  EXPECT_TRUE(units[0].starts_with("0 KS000001 ")) << out;
  EXPECT_TRUE(units[1].starts_with("1 KS000002 ")) << out;
  EXPECT_EQ(Plain(testing::ReadText(simOut)), "kivsim: serving on " + at + "\n" + Plain(out));

  const std::string prog = testing::CopyProgramAndWorkingFolder(tmp.path());
  const std::string settings = prog + "/Kiv_Setting.ini";
  const std::string work = OnZ(tmp / "work");
  ASSERT_TRUE(ini::WritePrivateProfileString("RsvSetting", "WorkingPath", work.c_str(), settings));
  ASSERT_TRUE(ini::WritePrivateProfileString("RsvSetting", "F/W Name", (work + "\\fw.bin").c_str(), settings));
  ASSERT_TRUE(ini::WritePrivateProfileString("UI_flag", "CstmFldCrtFlg", "0", settings));
  ASSERT_EQ(wintest::RunProgram("kivpro-cli.exe", tmp.path(),
                                {"--sim", at, "program", "--mode", "all", "--verify", "--program-dir", OnZ(prog)}, &out),
            0)
      << out;
  EXPECT_NE(out.find("2 passed \xC2\xB7 0 failed"), std::string::npos) << out;

  // Both units are back after the run's resets, and the transfers were theirs.
  ASSERT_EQ(wintest::RunProgram("kivsim.exe", tmp.path(), {"--connect", at, "list"}, &out), 0) << out;
  units = testing::Lines(Plain(out));
  ASSERT_EQ(units.size(), 2u) << out;
  for (const char* name : {" KS000001 ", " KS000002 "}) EXPECT_NE(out.find(name), std::string::npos) << out;
  ASSERT_EQ(wintest::RunProgram("kivsim.exe", tmp.path(), {"--connect", at, "stats"}, &out), 0) << out;
  for (const std::string& line : testing::Lines(Plain(out)))
    EXPECT_EQ(line.find(" transfers 0 "), std::string::npos) << line;

  sim.terminate();
  EXPECT_FALSE(sim.running());
  EXPECT_EQ(wintest::RunProgram("kivsim.exe", tmp.path(), {"--connect", at, "list"}, &out), 1) << out;
  EXPECT_EQ(Plain(out), "kivsim: no simulator at " + at + "\n");
}

// kivsim.exe's answers that need no running simulator: the version, and what Windows
// cannot do (a Unix socket to serve on or to reach) or was not given.
TEST(WindowsKivsim, AnswersWithoutASimulator) {
  testing::TempDir tmp("kivwinsim");
  const std::string sock = OnZ(tmp / "kivsim.sock"), family = OnZ(testing::SampleFamily());
  const std::string missing = OnZ(tmp / "none.ini");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {{"--version"}, 0, "kivsim " + std::string(kVersionText) + "\n"},
      {{"serve", "--socket", sock, "--family", family},
       1,
       "kivsim: cannot listen on " + sock + ": Unix sockets are not available on Windows; use tcp:HOST:PORT\n"},
      {{"--socket", sock, "list"}, 1, "kivsim: no simulator at " + sock + "\n"},
      {{"serve", "--listen", "tcp:127.0.0.1:0", "--family", missing}, 1, "kivsim: cannot read family file " + missing + "\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(wintest::RunProgram("kivsim.exe", tmp.path(), c.args, &out), c.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(Plain(out), c.output);
  }
}

}  // namespace
}  // namespace kiv
