// Card-ISP burn files (.BRN): the ISP core, a parameter block, resource files of
// the reserved area and the firmware, packed at offsets named by a 512-byte header,
// from which a device programs itself off a memory card.
//
// Thread rule: runs on the front end's thread; the chosen name and mode are
// process-wide and touched only there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/settings/settings.h"

namespace kiv::cardisp {

enum class BurnKind : int { isp_core = 0, firmware = 1, rsv_file = 3 };

struct BurnItem {
  std::string pcPath;
  std::string devicePath;  // UTF-8, backslashes
  BurnKind kind;
};

// Flags of a mode.
enum : uint32_t { kFlagFirmware = 1, kFlagAllFiles = 2, kFlagSelectedFiles = 4 };

inline constexpr int kModeCount = 5;  // "Program All" .. "Partial RSV"
inline constexpr std::size_t kParamFields = 160;
using ParameterBlock = std::array<uint8_t, kParamFields>;

// Layout.
inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint32_t kParamBlockSize = 4096;
inline constexpr uint32_t kEntrySize = 128;
inline constexpr uint32_t kEntryPathBytes = 112;

// Log lines of the writer (resource files left out and why).
using LogFn = std::function<void(const std::string&)>;

// Fills items and params for mode index 0..4 and returns the mode's flags
// (0 for an unknown mode). Selected files are PC paths inside the working folder.
uint32_t CollectBurnItems(const SettingsRecord& settings, int mode, const SelectionList& selection,
                          std::vector<BurnItem>& items, ParameterBlock& params, const LogFn& log = {});

// Writes the burn file. A failed or interrupted write leaves no file under path
// (an existing file there survives); true on success. An output that is one of
// the inputs is refused before anything is written. On failure why says what
// went wrong.
bool WriteBurnFile(const std::string& path, uint32_t flags, const ParameterBlock& params,
                   std::vector<BurnItem> items, const LogFn& log = {}, std::string* why = nullptr);

// The dialog's name check. A name is a valid 8.3 name on a FAT volume: one dot,
// 1 to 8 characters before it and 1 to 3 after, none of the characters FAT
// refuses in a short name (blanks and control characters included), and not a
// reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CLOCK$, CONIN$,
// CONOUT$, with any extension). An existing file is left alone.
enum class NameCheck {
  ok,
  bad_name,        // not a valid 8.3 name: kNameErrorMessage
  missing_folder,  // the folder of the path does not exist (or is no folder)
  not_creatable,   // the folder exists but no file can be created in it
};
NameCheck CheckBurnFileName(const std::string& path);
// The name part of that check.
bool IsEightDotThreeName(const std::string& name);
inline constexpr const char* kNameErrorMessage =
    "Card ISP pathname is error !\nThe pathname must be an avliable 8.3 file name.";

// The file name the dialog proposes first: VELD742.BRN in the user's home folder
// ($HOME; the current folder when it is not set), the root of the system drive on
// Windows.
std::string DefaultBurnFileName();

// The name and mode chosen last in the dialog, for the rest of the run.
struct CardIspChoice {
  std::string fileName = DefaultBurnFileName();
  int mode = 0;
};
CardIspChoice& CurrentChoice();

// The whole "create" step with its log lines and result message, as the front
// ends run it: returns true on success. message receives the text for the box.
bool CreateCardIsp(const SettingsRecord& settings, int mode, const std::string& path,
                   const SelectionList& selection, const LogFn& log, std::string& message);

}  // namespace kiv::cardisp
