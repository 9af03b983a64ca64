// kivpro-cli.exe, the Windows build of the command-line program, under Wine against
// kivsim over TCP, its folders named the Windows way: Program All with read verify on
// two units succeeds, and each unit then holds the firmware and image A, fetched back
// by the program itself and judged as on Linux (the image by fsck.fat and mtools
// through tools/fat/fatimg.sh).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli/tests/win_programs.h"
#include "common/ini.h"
#include "testing/kivsim.h"

namespace kiv {
namespace {

using wintest::OnZ;

// Runs kivpro-cli.exe with args, its output (stdout and stderr) in *out; the exit status.
int Cli(const std::string& dir, const std::vector<std::string>& args, std::string* out) {
  return wintest::RunProgram("kivpro-cli.exe", dir, args, out);
}

TEST(WindowsCli, ProgramAllWithVerifyOnTwoUnitsLeavesFirmwareAndImageA) {
  testing::TempDir tmp("kivwincli");
  testing::Kivsim sim(tmp.path(), testing::Kivsim::Options{.devices = 2, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  const std::string prog = testing::CopyProgramAndWorkingFolder(tmp.path());
  const std::string work = tmp / "work";
  // The folders as a Windows user names them (drive, backslashes); image A as the
  // working folder's A holds it: no custom folders of the family's own.
  const std::string settings = prog + "/Kiv_Setting.ini";
  ASSERT_TRUE(ini::WritePrivateProfileString("RsvSetting", "WorkingPath", OnZ(work).c_str(), settings));
  ASSERT_TRUE(ini::WritePrivateProfileString("RsvSetting", "F/W Name", (OnZ(work) + "\\fw.bin").c_str(), settings));
  ASSERT_TRUE(ini::WritePrivateProfileString("UI_flag", "CstmFldCrtFlg", "0", settings));
  const std::vector<std::string> base = {"--sim", sim.socket()};

  std::string out;
  std::vector<std::string> program = base;
  program.insert(program.end(), {"program", "--mode", "all", "--verify", "--program-dir", OnZ(prog)});
  ASSERT_EQ(Cli(tmp.path(), program, &out), 0) << out;
  EXPECT_NE(out.find("2 passed \xC2\xB7 0 failed"), std::string::npos) << out;

  const std::vector<uint8_t> firmware = testing::ReadBytes(work + "/fw.bin");
  ASSERT_FALSE(firmware.empty());
  for (const char* index : {"0", "1"}) {
    for (const char* command : {"fw-upload", "get-image"}) {
      std::vector<std::string> transfer = base;
      transfer.insert(transfer.end(), {"transfer", "--index", index, "--overwrite", "yes", "--program-dir", OnZ(prog),
                                       command});
      if (std::string(command) == "get-image") transfer.push_back("a");
      ASSERT_EQ(Cli(tmp.path(), transfer, &out), 0) << index << " " << command << "\n" << out;
    }
    EXPECT_TRUE(testing::ReadBytes(work + "/fw_upload.bin") == firmware) << "unit " << index;
    int status = -1;
    const std::string judged =
        testing::Shell("'" + testing::SourcePath("tools/fat/fatimg.sh") + "' check '" + work + "/AIMG' '" + work + "/A'",
                       &status);
    EXPECT_EQ(status, 0) << "unit " << index << ": " << judged;
  }
}

}  // namespace
}  // namespace kiv
