// The program folder without --program-dir: beside the executable when settings
// are there, else the per-user XDG folder filled once from the installed sample.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/settings/program_folder.h"
#include "app/settings/settings.h"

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

// An upgrade's new sample reaches the copies the user never changed, and only those.
TEST_F(ProgramFolder, AnUpgradeRefreshesTheUntouchedCopies) {
  const fs::path home = root_ / "home", folder = home / ".config" / "kivpro";
  ASSERT_TRUE(ChooseProgramFolder(bin().string(), "", home.string()).seeded);
  std::ofstream(folder / "TRAVOX.ini") << "edited";  // the user's own table
  fs::remove(folder / "kv100_isp_alt.bin");           // nothing: never shipped yet
  // The upgrade: a new ISP core, a new file, a new table and new settings.
  std::ofstream(sample() / "kv100_isp.bin") << "core 2";
  std::ofstream(sample() / "kv200_isp.bin") << "new core";
  std::ofstream(sample() / "TRAVOX.ini") << "[USB]\r\nnew\r\n";
  std::ofstream(sample() / "Kiv_Setting.ini") << "[Main]\r\nsr_flag=2\r\n";
  ProgramFolderChoice c = ChooseProgramFolder(bin().string(), "", home.string());
  EXPECT_TRUE(c.problem.empty()) << c.problem;
  EXPECT_EQ(c.refreshed, (std::vector<std::string>{"kv100_isp.bin", "kv200_isp.bin"}));
  EXPECT_EQ(ReadAll(folder / "kv100_isp.bin"), "core 2");
  EXPECT_EQ(ReadAll(folder / "kv200_isp.bin"), "new core");
  EXPECT_EQ(ReadAll(folder / "TRAVOX.ini"), "edited");
  EXPECT_EQ(ReadAll(folder / "Kiv_Setting.ini"), "[Main]\r\nsr_flag=1\r\n");
  // A file the user deleted stays deleted; an unchanged start changes nothing.
  fs::remove(folder / "kv200_isp.bin");
  c = ChooseProgramFolder(bin().string(), "", home.string());
  EXPECT_TRUE(c.refreshed.empty());
  EXPECT_FALSE(fs::exists(folder / "kv200_isp.bin"));
}

// The system-wide folder comes after the executable's and before the per-user one.
TEST_F(ProgramFolder, TheSystemFolderAndItsInstances) {
  const fs::path etc = root_ / "etc" / "kivpro", home = root_ / "home";
  const fs::path perUser = home / ".config" / "kivpro";
  fs::create_directories(etc / "line3");
  fs::create_directories(etc / "line4");  // no settings
  std::ofstream(etc / "line3" / "Kiv_Setting.ini") << "[Main]\r\n";
  struct Case {
    bool pcWide;           // /etc/kivpro itself holds settings
    std::string instance;
    fs::path expected;
    std::string problem;   // part of the problem said, "" for none
  } cases[] = {
      {false, "", perUser, ""},
      {true, "", etc, ""},
      {true, "line3", etc / "line3", ""},
      {true, "line4", perUser, "no Kiv_Setting.ini in " + (etc / "line4").string()},
      {false, "../kivpro", perUser, "is not a plain name"},
      {false, "..", perUser, "is not a plain name"},
  };
  for (const Case& c : cases) {
    fs::remove(etc / "Kiv_Setting.ini");
    if (c.pcWide) std::ofstream(etc / "Kiv_Setting.ini") << "[Main]\r\n";
    ProgramFolderChoice got = ChooseProgramFolder(bin().string(), "", home.string(), etc.string(), c.instance);
    EXPECT_EQ(got.folder, c.expected.string()) << c.instance;
    EXPECT_EQ(got.system, c.expected != perUser) << c.instance;
    if (c.problem.empty()) {
      EXPECT_TRUE(got.problem.empty()) << got.problem;
    } else {
      EXPECT_NE(got.problem.find(c.problem), std::string::npos) << got.problem;
    }
  }
  // Settings beside the executable still come first.
  std::ofstream(bin() / "Kiv_Setting.ini") << "[Main]\r\n";
  EXPECT_EQ(ChooseProgramFolder(bin().string(), "", home.string(), etc.string(), "line3").folder, bin().string());
}

// A folder that holds only its settings reads the other files they name from the
// shared folder; its own files, and names that are paths, stay its own.
TEST_F(ProgramFolder, FilesTheFolderLacksComeFromTheSharedFolder) {
  const fs::path station = root_ / "etc" / "kivpro" / "line3";
  fs::create_directories(station);
  std::ofstream(station / "Kiv_Setting.ini") << "[Main]\r\nsrISPName=kv100_isp.bin\r\nnsrIspName=../kv100_isp.bin\r\n";
  SettingsRecord record;
  SettingsReader reader;
  reader.setSharedFolder(sample().string());
  reader.setPaths(&record, station.string());
  ASSERT_EQ(reader.readMainSettings(), 0);
  EXPECT_EQ(reader.settingsPath(), (station / "Kiv_Setting.ini").string());
  EXPECT_EQ(reader.travoxPath(), (sample() / "TRAVOX.ini").string());
  EXPECT_EQ(record.ispPath1, (sample() / "kv100_isp.bin").string());
  EXPECT_EQ(record.ispPath2, (station / "../kv100_isp.bin").string());
  std::ofstream(station / "kv100_isp.bin") << "own core";
  std::ofstream(station / "TRAVOX.ini") << "own table";
  reader.setPaths(&record, station.string());
  ASSERT_EQ(reader.readMainSettings(), 0);
  EXPECT_EQ(reader.travoxPath(), (station / "TRAVOX.ini").string());
  EXPECT_EQ(record.ispPath1, (station / "kv100_isp.bin").string());
}

}  // namespace
}  // namespace kiv
