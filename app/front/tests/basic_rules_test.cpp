/*
 * Checks DecideIsp and DiskImageEnabled against a fresh temporary folder that serves as the
 * working folder. Each case sets up which disk image file is present and then compares the start
 * flag, the mode and the refusal text.
 */
#include "app/front/basic_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kiv::front {
namespace {

namespace fs = std::filesystem;

class BasicRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test runs out of each other's folder, and any
    // leftover folder is wiped first.
    dir_ = fs::temp_directory_path() / ("kiv_basic_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const char* name) { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

TEST_F(BasicRulesTest, ModeAndDiskImageCheck) {
  struct Case {
    int radio;
    bool diskImage;
    const char* image;  // file present in the working folder, or null
    bool start;
    uint32_t mode;
  } cases[] = {
      {kProgramAll, true, "AIMG", true, kModeDiskImages},
      {kProgramAll, true, "BIMG", true, kModeDiskImages},   // only BIMG present
      {kProgramAll, false, nullptr, true, 0},               // no image looked for
      {kRsvOnly, true, "AIMG", true, 3},                    // disabled but checked
      {kRsvOnly, true, nullptr, false, 3},                  // still requires an image
      {kProgramAll, true, nullptr, false, kModeDiskImages},
      {kFwOnly, false, nullptr, true, 2},
  };
  for (const Case& c : cases) {
    // Both images are removed before each case, so a case sees only the file it names.
    fs::remove(dir_ / "AIMG");
    fs::remove(dir_ / "BIMG");
    if (c.image) touch(c.image);
    IspDecision d = DecideIsp(c.radio, c.diskImage, dir_.string());
    EXPECT_EQ(d.start, c.start) << c.radio << " " << c.diskImage;
    EXPECT_EQ(d.mode, c.mode) << c.radio << " " << c.diskImage;
    // The refusal text is empty exactly when the run may start, and otherwise it is kNoDiskImage.
    EXPECT_EQ(d.refusal, c.start ? "" : kNoDiskImage);
  }
  EXPECT_TRUE(DiskImageEnabled(kProgramAll));
  EXPECT_FALSE(DiskImageEnabled(kFwPartialRsv));
  EXPECT_FALSE(DiskImageEnabled(kRsvOnly));
}

}  // namespace
}  // namespace kiv::front
