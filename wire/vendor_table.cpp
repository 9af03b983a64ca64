/*
 * Reads a device family's TRAVOX.ini into VendorTables and a UsbFamily, and maps command, setting
 * and register indexes to names. The name tables expand the same macro lists as the enums in the
 * header, in the same order, so an index and its name line up. ReadVendorTables loads the file
 * itself, finds each command's keys through KeysOf, and reads each setting and register under its
 * table name. ReadUsbFamily instead works on a Profile the caller has already loaded.
 */
#include "wire/vendor_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ini.h"
#include "travox.h"

namespace travox {
namespace {

const char* const kCommandNames[kNamedCommands] = {
#define TRAVOX_NAME(n) #n,
    TRAVOX_COMMANDS(TRAVOX_NAME)
#undef TRAVOX_NAME
};
const char* const kSettingNames[kSettingCount] = {
#define TRAVOX_NAME(n) #n,
    TRAVOX_LIBRARY_SETTINGS(TRAVOX_NAME)
#undef TRAVOX_NAME
};
struct RegisterInfo {
  const char* name;
  int bits;
  int32_t def;
};
const RegisterInfo kRegisters[kRegisterCount] = {
#define TRAVOX_REG(n, bits, def) {#n, bits, def},
    TRAVOX_REGISTERS(TRAVOX_REG)
#undef TRAVOX_REG
};

// Masks v to its low bits. Widths of 32 or more keep v whole, because shifting 1u by 32 is
// undefined. With bits 12, 0x1234 becomes 0x234.
uint32_t Truncate(uint32_t v, int bits) { return bits >= 32 ? v : v & ((1u << bits) - 1u); }

}  // namespace

bool ParseHex16(std::string_view text, uint16_t* out) {
  // The prefix is dropped only when something follows it, so a bare "0x" fails on the 'x'. At most
  // four digits keep v within 16 bits, so "0x1A2B" gives 0x1A2B.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 4) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

std::vector<UsbId> UsbFamily::ids() const {
  std::vector<UsbId> v;
  // A 0:0 first identity empties the list even when MORE_IDS has entries. A repeated pair,
  // including one equal to the first, is kept once.
  if (vid == 0 && pid == 0) return v;
  v.push_back({vid, pid});
  for (const UsbId& id : more) {
    if (std::find(v.begin(), v.end(), id) == v.end()) v.push_back(id);
  }
  return v;
}

bool UsbFamily::matches(uint16_t v, uint16_t p) const {
  if (vid == 0 && pid == 0) return false;
  if (v == vid && p == pid) return true;
  return std::find(more.begin(), more.end(), UsbId{v, p}) != more.end();
}

UsbFamily ReadUsbFamily(const kiv::ini::Profile& ini) {
  UsbFamily f;
  if (!ParseHex16(ini.getText("USB", "VID", ""), &f.vid) || !ParseHex16(ini.getText("USB", "PID", ""), &f.pid)) {
    return {};
  }
  const std::string list = ini.getText("USB", "MORE_IDS", "");
  std::size_t i = 0;
  while (i < list.size()) {
    // Two separators in a row yield an empty item, which has no colon and is skipped, so
    // "1234:5678,,ABCD:0001" gives two entries.
    const std::size_t end = list.find_first_of(", \t", i);
    const std::string item = list.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? list.size() : end + 1;
    const std::size_t colon = item.find(':');
    UsbId id;
    if (colon == std::string::npos || !ParseHex16(std::string_view(item).substr(0, colon), &id.vid) ||
        !ParseHex16(std::string_view(item).substr(colon + 1), &id.pid)) {
      continue;
    }
    f.more.push_back(id);
  }
  const std::string iface = ini.getText("USB", "Interface", "");
  // getText tells an absent key from a present one. A value outside 0 to 255 leaves -1, which
  // selects the interface of class 0xFF.
  if (!iface.empty()) {
    const auto n = static_cast<int32_t>(ini.getInt("USB", "Interface", -1));
    if (n >= 0 && n <= 255) f.interfaceNumber = n;
  }
  return f;
}

const char* CommandName(int i) { return i >= 0 && i < kNamedCommands ? kCommandNames[i] : nullptr; }
const char* SettingName(int i) { return i >= 0 && i < kSettingCount ? kSettingNames[i] : nullptr; }
const char* RegisterName(int i) { return i >= 0 && i < kRegisterCount ? kRegisters[i].name : nullptr; }
int RegisterBits(int i) { return i >= 0 && i < kRegisterCount ? kRegisters[i].bits : 0; }

// Keys must match the file byte for byte. Four commands use the file's "Requset" spelling,
// KIV_Start adds one blank to each key, KIV_Complete adds two, and GetStatusExistFile adds one to
// its length key only.
CommandKeys KeysOf(int i) {
  const std::string n = kCommandNames[i];
  CommandKeys k{n + "_Request", n + "_Index", n + "_Value", n + "_Length"};
  switch (static_cast<Cmd>(i)) {
    case Cmd::GetFileInfoBulkPackCount:
    case Cmd::ResCloseFile:
    case Cmd::ResItemCount:
    case Cmd::ResGetSpecifiedPath:
      k.request = n + "_Requset";
      break;
    case Cmd::KIV_Start:
      k = {k.request + " ", k.index + " ", k.value + " ", k.length + " "};
      break;
    case Cmd::KIV_Complete:
      k = {k.request + "  ", k.index + "  ", k.value + "  ", k.length + "  "};
      break;
    case Cmd::GetStatusExistFile:
      k.length += " ";
      break;
    default:
      break;
  }
  return k;
}

std::string InterfaceClassOf(int32_t idNumber) {
  if (idNumber >= 1 && idNumber <= 25) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08X-DD15-11D5-BEBF-00606733A9BE}",
                  0xF77CCA60u + static_cast<uint32_t>(idNumber));
    return buf;
  }
  return "{CB519FA1-E908-11D2-AADD-0060673487B7}";
}

int ReadVendorTables(const std::string& path, VendorTables& t) {
  kiv::ini::Profile ini;
  // A load failure returns before t is touched.
  if (ini.load(path) != kiv::ini::LoadStatus::ok) return TRAVOX_ERR_FILE_OPEN;
  for (int i = 0; i < kNamedCommands; ++i) {
    const CommandKeys k = KeysOf(i);
    VendorCommand& c = t.commands[i];
    // A missing key gives 255 (kUnconfiguredRequest) or 65535. The casts cut larger values to the
    // field's width rather than rejecting them.
    c.request = static_cast<uint8_t>(ini.getInt("VENDORCOMMAND", k.request.c_str(), 255));
    c.index = static_cast<uint16_t>(ini.getInt("VENDORCOMMAND", k.index.c_str(), 65535));
    c.value = static_cast<uint16_t>(ini.getInt("VENDORCOMMAND", k.value.c_str(), 65535));
    c.length = static_cast<uint16_t>(ini.getInt("VENDORCOMMAND", k.length.c_str(), 65535));
  }
  for (int i = 0; i < kSettingCount; ++i) {
    t.settings[i] = static_cast<int32_t>(ini.getInt("CAMERADLL", kSettingNames[i], 255));
  }
  t.idNumber = static_cast<int32_t>(ini.getInt("BULKGUID", "ID_NUMBER", 0));
  for (int i = 0; i < kRegisterCount; ++i) {
    t.registers[i] = Truncate(ini.getInt("REGISTER", kRegisters[i].name, kRegisters[i].def), kRegisters[i].bits);
  }
  return TRAVOX_OK;
}

}  // namespace travox
