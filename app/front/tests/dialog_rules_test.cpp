/*
 * Tests the dialog rules: the cutting of File Replace names at the 50-character boundary, counted
 * in characters; the reserved-area verdicts around half the NAND and the 32-bit cap; the firmware
 * size limit with its two wordings; the .bin listing; and the form of the version texts. Files are
 * made in a per-process temporary folder that is removed at the end.
 */
#include "app/front/dialog_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kiv::front {
namespace {

namespace fs = std::filesystem;

TEST(DialogRules, FileReplaceCutsLongNames) {
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {std::string(49, 'n'), std::string(49, 'n')},
      {std::string(50, 'n'), std::string(46, 'n') + "..."},
      {std::string(60, 'n'), std::string(46, 'n') + "..."},
      // characters, not bytes: 50 two-byte characters are cut after 46 of them
      {[] { std::string s; for (int i = 0; i < 50; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 46; ++i) s += "\xC3\xA9"; return s + "..."; }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileReplaceText(c.name), "The file " + c.shown + " is existed, \nDo you want to cover it?");
  }
}

TEST(DialogRules, RsvInfoHalfNand) {
  // The fields are, in order, aSize 300, bSize 50, fwStart 8, fwSize 100 and nandSize 1001, so
  // half the NAND is 500 KB.
  const RsvInfo info{300, 50, 8, 100, 1001};
  struct Case {
    uint32_t a, b;
    RsvInfoVerdict verdict;
  } cases[] = {
      {300, 50, RsvInfoVerdict::kUnchanged},     // unchanged: closes, no reallocation
      {300, 100, RsvInfoVerdict::kReallocate},   // 400 + 100 = 500 = 1001 / 2
      {301, 100, RsvInfoVerdict::kIllegal},      // 401
      {0, 0, RsvInfoVerdict::kReallocate},
      {0xFFFFFFFFu, 2, RsvInfoVerdict::kTooLarge},  // would wrap in 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(CheckRsvInfo(info, c.a, c.b), c.verdict) << c.a << "+" << c.b;
  // On a NAND of 64 GB half the NAND allows more than a size in bytes can hold.
  const RsvInfo big{300, 50, 8, 100, 65535u * 1024};
  EXPECT_EQ(CheckRsvInfo(big, kMaxRsvKB, 0), RsvInfoVerdict::kReallocate);
  EXPECT_EQ(CheckRsvInfo(big, kMaxRsvKB + 1, 0), RsvInfoVerdict::kTooLarge);  // 4 GB: 0 bytes in 32 bits
  EXPECT_EQ(CheckRsvInfo(big, 0, kMaxRsvKB + 1), RsvInfoVerdict::kTooLarge);
  EXPECT_EQ(info.rsvSize(), 450u);
}

TEST(DialogRules, SetFileSizeLimit) {
  fs::path dir = fs::temp_directory_path() / ("kiv_setfile_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto make = [&](const char* name, std::size_t size) {
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'f');
    return (dir / name).string();
  };
  // With a 2 KB limit, 2048 bytes sit exactly on it and 2049 go one byte over; the uppercase
  // extension also tests the case-blind match.
  const std::string exact = make("exact.bin", 2048), over = make("over.BIN", 2049);
  // A file of another extension that must not be listed.
  make("notes.txt", 10);
  struct Case {
    std::string path;
    SetFileTrigger trigger;
    std::string message;
  } cases[] = {
      {exact, SetFileTrigger::kOkButton, ""},  // exactly the limit passes
      {over, SetFileTrigger::kOkButton, "F/w size limitation is 2 KB!"},
      {over, SetFileTrigger::kDoubleClick, "F/W size limitation is 2 KB!"},
      {(dir / "gone.bin").string(), SetFileTrigger::kOkButton, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckFirmwareFile(c.path, 2, c.trigger), c.message) << c.path;
  auto names = ListBinFiles(dir.string());
  // Sorted because the listing order is not fixed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"exact.bin", "over.BIN"}));
  EXPECT_TRUE(ListBinFiles((dir / "missing").string()).empty());
  fs::remove_all(dir);
}

TEST(DialogRules, VersionTexts) {
  const std::string v = VersionText();
  // Two dots check the x.y.z form without fixing the numbers.
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
  EXPECT_EQ(MainTitle(), "KivPro [" + v + "]");
  EXPECT_EQ(AboutText(), "KivPro  Version " + v);
}

}  // namespace
}  // namespace kiv::front
