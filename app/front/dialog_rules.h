// The checks and texts of the small dialogs, free of any UI toolkit: the windows
// show what these functions return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::front {

// The version text "x.y.z" of the program.
std::string VersionText();
// The main window's title: "KivPro [x.y.z]".
std::string MainTitle();
// The About box's line: "KivPro  Version x.y.z".
std::string AboutText();
// What a program prints for --version: "PROGRAM x.y.z", and "libtravox a.b.c"
// on a second line when the loaded library is of another version.
std::string VersionLines(const std::string& program);

// The File Replace question for a file name or path: a name of 50 characters or
// more is cut to its first 46 followed by "...". Characters, not bytes, count.
std::string FileReplaceText(const std::string& name);

// The reserved-area information record, all in KB.
struct RsvInfo {
  uint32_t aSize = 0;
  uint32_t bSize = 0;
  uint32_t fwStart = 0;
  uint32_t fwSize = 0;
  uint32_t nandSize = 0;
  uint32_t rsvSize() const { return aSize + bSize + fwSize; }
};

enum class RsvInfoVerdict { kUnchanged, kReallocate, kIllegal, kTooLarge };
inline constexpr const char* kRsvIllegal = "Realloc A/B size is illegal, please reset it!";
// The largest A or B size: the settings and the allocation hold sizes in bytes in
// 32 bits (4 GB less 1 KB).
inline constexpr uint32_t kMaxRsvKB = 0xFFFFFFFFu / 1024;
inline constexpr const char* kRsvTooLarge =
    "Realloc A/B size is illegal, please reset it!\nA and B can each be at most 4194303 KB.";
// "Set Size" with the edited sizes in KB: unchanged sizes close without
// reallocation; new ones must each be at most kMaxRsvKB (kTooLarge) and fit, with
// the firmware, into half the NAND (kIllegal).
RsvInfoVerdict CheckRsvInfo(const RsvInfo& info, uint32_t aKB, uint32_t bKB);

// The "*.bin" files of a folder, in listing order.
std::vector<std::string> ListBinFiles(const std::string& folder);

// Set File: the message that keeps the dialog open when the chosen file is larger
// than limitKB (the double-click and the OK button word it differently); empty
// when the choice may close the dialog. A missing file passes.
enum class SetFileTrigger { kDoubleClick, kOkButton };
std::string CheckFirmwareFile(const std::string& path, uint32_t limitKB, SetFileTrigger trigger);

}  // namespace kiv::front
