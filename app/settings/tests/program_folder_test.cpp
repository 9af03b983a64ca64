// The program folder without --program-dir: beside the executable when settings
// are there, else the per-user XDG folder filled once from the installed sample.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/settings/program_folder.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kivprogdir_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // An installed tree: <prefix>/bin and <prefix>/share/kivpro/program.
    fs::create_directories(root_ / "usr" / "bin");
    fs::create_directories(sample());
    std::ofstream(sample() / "Kiv_Setting.ini") << "[Main]\r\nsr_flag=1\r\n";
    std::ofstream(sample() / "TRAVOX.ini") << "[USB]\r\n";
    std::ofstream(sample() / "kv100_isp.bin") << "core";
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path bin() const { return root_ / "usr" / "bin"; }
  fs::path sample() const { return root_ / "usr" / "share" / "kivpro" / "program"; }

  fs::path root_;
};

TEST_F(ProgramFolder, SettingsBesideTheExecutableKeepTheOldRule) {
  std::ofstream(bin() / "Kiv_Setting.ini") << "[Main]\r\n";
  ProgramFolderChoice c = ChooseProgramFolder(bin().string(), "", (root_ / "home").string());
  EXPECT_EQ(c.folder, bin().string());
  EXPECT_FALSE(c.perUser);
  EXPECT_FALSE(fs::exists(root_ / "home" / ".config"));
}

TEST_F(ProgramFolder, AnInstalledProgramFillsThePerUserFolderOnce) {
  const fs::path home = root_ / "home";
  struct Case {
    std::string xdg;
    fs::path expected;
  } cases[] = {
      {"", home / ".config" / "kivpro"},
      {"relative/config", home / ".config" / "kivpro"},  // not absolute: ignored
      {(root_ / "xdg").string(), root_ / "xdg" / "kivpro"},
  };
  for (const Case& c : cases) {
    ProgramFolderChoice first = ChooseProgramFolder(bin().string(), c.xdg, home.string());
    EXPECT_EQ(first.folder, c.expected.string()) << c.xdg;
    EXPECT_TRUE(first.perUser);
    EXPECT_TRUE(first.problem.empty()) << first.problem;
    for (const char* name : {"Kiv_Setting.ini", "TRAVOX.ini", "kv100_isp.bin"}) {
      EXPECT_EQ(ReadAll(c.expected / name), ReadAll(sample() / name)) << name;
    }
    // Settings written back by the operator survive the next start.
    std::ofstream(c.expected / "Kiv_Setting.ini") << "[Main]\r\nsr_flag=0\r\n";
    fs::remove(c.expected / "kv100_isp.bin");
    ProgramFolderChoice again = ChooseProgramFolder(bin().string(), c.xdg, home.string());
    EXPECT_EQ(again.folder, first.folder);
    EXPECT_FALSE(again.seeded);
    EXPECT_EQ(ReadAll(c.expected / "Kiv_Setting.ini"), "[Main]\r\nsr_flag=0\r\n");
    EXPECT_FALSE(fs::exists(c.expected / "kv100_isp.bin"));
    fs::remove_all(c.expected);
  }
}

TEST_F(ProgramFolder, AnInterruptedFirstUseIsFinishedAndNothingIsReplaced) {
  const fs::path folder = root_ / "home" / ".config" / "kivpro";
  fs::create_directories(folder);
  std::ofstream(folder / "TRAVOX.ini") << "mine";  // copied before the interruption, then edited
  ProgramFolderChoice c = ChooseProgramFolder(bin().string(), "", (root_ / "home").string());
  EXPECT_TRUE(c.seeded);
  EXPECT_EQ(ReadAll(folder / "TRAVOX.ini"), "mine");
  EXPECT_EQ(ReadAll(folder / "Kiv_Setting.ini"), ReadAll(sample() / "Kiv_Setting.ini"));
  EXPECT_EQ(ReadAll(folder / "kv100_isp.bin"), "core");
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
  }
}

TEST_F(ProgramFolder, WhatCannotBeUsedIsSaid) {
  // No home at all: the executable's folder, with the reason.
  ProgramFolderChoice c = ChooseProgramFolder(bin().string(), "", "");
  EXPECT_EQ(c.folder, bin().string());
  EXPECT_FALSE(c.problem.empty());
  // No installed sample: the per-user folder, empty, with the reason.
  fs::remove_all(root_ / "usr" / "share");
  c = ChooseProgramFolder(bin().string(), "", (root_ / "home").string());
  EXPECT_TRUE(c.perUser);
  EXPECT_FALSE(c.seeded);
  EXPECT_NE(c.problem.find("no installed sample family"), std::string::npos) << c.problem;
  // A per-user folder that cannot be made.
  fs::create_directories(sample());
  std::ofstream(sample() / "Kiv_Setting.ini") << "[Main]\r\n";
  std::ofstream(root_ / "file") << "x";
  c = ChooseProgramFolder(bin().string(), (root_ / "file").string(), "");
  EXPECT_NE(c.problem.find("cannot create"), std::string::npos) << c.problem;
}

}  // namespace
}  // namespace kiv
