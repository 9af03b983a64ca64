// What the Basic page decides, free of any UI toolkit: the programming mode that
// "ISP" starts, and when "Disk Img mode" may be changed.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::front {

// The radio buttons of group "Option", in order.
enum RadioMode : int { kProgramAll = 0, kFwPartialRsv = 1, kFwOnly = 2, kRsvOnly = 3 };
// Program All from the disk images.
inline constexpr uint32_t kModeDiskImages = 4;

// "Disk Img mode" can be changed only with Program All; it keeps its state otherwise.
inline bool DiskImageEnabled(int radioMode) { return radioMode == kProgramAll; }

// The platform list's fixed entries, in order.
inline constexpr const char* kPlatforms[] = {"VELD742", "TORQ5518", "PELM8023"};

struct IspDecision {
  uint32_t mode = 0;    // the programming mode handed to the job
  bool start = false;   // false: nothing starts; refusal says why
  std::string refusal;  // for the log and a warning box
};

inline constexpr const char* kNoDiskImage = "Please create Disk Image first!";

// "ISP": with disk image mode on, at least one of "AIMG" and "BIMG" must exist in
// the working folder, whichever mode is chosen; without it no image is looked for.
IspDecision DecideIsp(int radioMode, bool diskImageMode, const std::string& workingFolder);

}  // namespace kiv::front
