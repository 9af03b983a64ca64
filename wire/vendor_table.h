// The vendor-command table and the other tables of a device family's TRAVOX.ini:
// their names, their layout and how the file is read. The library (link/) and the
// simulated device (sim/) both read the family's file with it.
//
// Thread rule: every function here is pure, or reads only the file it is given,
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <string_view>

#include "wire/vendor_names.h"

namespace kiv::ini {
class Profile;
}

namespace travox {

struct VendorCommand {
  uint8_t request = 0;
  uint16_t index = 0;
  uint16_t value = 0;
  uint16_t length = 0;
};

enum class Cmd : int {
#define TRAVOX_ENUM(n) n,
  TRAVOX_COMMANDS(TRAVOX_ENUM)
#undef TRAVOX_ENUM
};
inline constexpr int kNamedCommands = 126;
inline constexpr int kCommandSlots = 128;  // two spare entries, never named

enum class Setting : int {
#define TRAVOX_ENUM(n) n,
  TRAVOX_LIBRARY_SETTINGS(TRAVOX_ENUM)
#undef TRAVOX_ENUM
};
inline constexpr int kSettingCount = 14;

enum class Reg : int {
#define TRAVOX_ENUM(n, bits, def) n,
  TRAVOX_REGISTERS(TRAVOX_ENUM)
#undef TRAVOX_ENUM
};
inline constexpr int kRegisterCount = 142;

// Request value of a command configured to do nothing.
inline constexpr uint8_t kUnconfiguredRequest = 255;

struct VendorTables {
  VendorCommand commands[kCommandSlots];
  int32_t settings[kSettingCount];
  uint32_t registers[kRegisterCount];  // each already truncated to its width
  int32_t idNumber;                    // "BULKGUID"/"ID_NUMBER"
  uint32_t swapBlocks;                 // set by KivRSVDependSet; no operation reads it
};

const char* CommandName(int i);  // nullptr beyond the 126 names
const char* SettingName(int i);
const char* RegisterName(int i);
int RegisterBits(int i);

// The INI key names of command i: request, index, value, length (with the file's
// misspellings and trailing blanks).
struct CommandKeys {
  std::string request, index, value, length;
};
CommandKeys KeysOf(int i);

// Device-interface class selected by "ID_NUMBER": {F77CCA60+n-DD15-11D5-BEBF-00606733A9BE}
// for n from 1 to 25, else {CB519FA1-E908-11D2-AADD-0060673487B7}.
std::string InterfaceClassOf(int32_t idNumber);

// Reads every table from path into t (entries without keys get their defaults;
// the spare entries and the swap-block count keep what t held); 0, or 2.
int ReadVendorTables(const std::string& path, VendorTables& t);

// USB identities of a family's devices, from section "USB" of its TRAVOX.ini:
// "VID" and "PID" (hexadecimal, with or without 0x) are the first; "MORE_IDS" adds
// the others a device may present (mask ROM, ISP core), as VID:PID pairs separated
// by commas or blanks. "Interface" names the vendor interface by number when it is
// not the one of class 0xFF. 0:0 matches no device.
struct UsbId {
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool operator==(const UsbId&) const = default;
};
struct UsbFamily {
  uint16_t vid = 0;  // the first identity, which interface paths carry
  uint16_t pid = 0;
  std::vector<UsbId> more;
  int interfaceNumber = -1;  // -1: the interface of class 0xFF
  // Every identity, the first one first; none when VID and PID are missing.
  std::vector<UsbId> ids() const;
  bool matches(uint16_t vid, uint16_t pid) const;
};
// {0, 0} when the section, a key or its hexadecimal value is missing or bad; a
// bad entry of "MORE_IDS" is left out.
UsbFamily ReadUsbFamily(const kiv::ini::Profile& familyIni);
// Up to four hexadecimal digits, with or without 0x.
bool ParseHex16(std::string_view text, uint16_t* out);

}  // namespace travox
