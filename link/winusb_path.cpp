// The WinUSB transport's names for the family's devices.
//
// Windows names a device interface by its symbolic link:
//
//   \\?\usb#vid_1209&pid_0001#kv0042#{cb519fa1-e908-11d2-aadd-0060673487b7}
//
// - "\\?\usb#vid_" VID "&pid_" PID, four hexadecimal digits each: the identity the
//   device presents now (any of the family's identities of section "USB");
// - "&mi_" NN for one function of a composite device (WinUSB bound to that
//   interface only);
// - '#', the instance: the device's serial number, or, for a device without one,
//   the instance Windows makes up from where it is plugged ("6&1a2b3c4d&0&2");
// - '#', the device-interface class the family's INF registers (section
//   "BULKGUID", see InterfaceClassOf in wire/vendor_table.h).
//
// Windows reports these paths in lower case from SetupAPI, but its notifications
// may carry capitals: the transport lower-cases every path, so one device has one
// name. A device keeps its path while it keeps its serial number (or, without one,
// its port).
#include "link/winusb_path.h"

#include <cstdio>
#include <utility>

namespace travox {
namespace {

constexpr std::string_view kHead = "\\\\?\\usb#vid_";
constexpr std::size_t kGuidLength = 38;  // "{8-4-4-4-12}"

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (Lower(text[i]) != head[i]) return false;
  }
  return true;
}

bool HexDigits(std::string_view text, std::size_t n, uint64_t* out) {
  if (text.size() != n) return false;
  uint64_t v = 0;
  for (char c : text) {
    c = Lower(c);
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

}  // namespace

bool ParseInterfaceGuid(std::string_view text, InterfaceGuid* guid) {
  if (text.size() != kGuidLength || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-') {
    return false;
  }
  uint64_t d1, d2, d3, d4a, d4b;
  if (!HexDigits(text.substr(1, 8), 8, &d1) || !HexDigits(text.substr(10, 4), 4, &d2) ||
      !HexDigits(text.substr(15, 4), 4, &d3) || !HexDigits(text.substr(20, 4), 4, &d4a) ||
      !HexDigits(text.substr(25, 12), 12, &d4b)) {
    return false;
  }
  InterfaceGuid g;
  g.data1 = static_cast<uint32_t>(d1);
  g.data2 = static_cast<uint16_t>(d2);
  g.data3 = static_cast<uint16_t>(d3);
  g.data4[0] = static_cast<uint8_t>(d4a >> 8);
  g.data4[1] = static_cast<uint8_t>(d4a);
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<uint8_t>(d4b >> (8 * (5 - i)));
  *guid = g;
  return true;
}

std::string InterfaceGuidText(const InterfaceGuid& g) {
  char buf[kGuidLength + 1];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

std::string LowerAsciiPath(std::string_view path) {
  std::string s(path);
  for (char& c : s) c = Lower(c);
  return s;
}

std::string WinUsbInterfacePath(const WinUsbPath& p) {
  char head[48];
  std::snprintf(head, sizeof head, "\\\\?\\usb#vid_%04x&pid_%04x", p.vid, p.pid);
  std::string path = head;
  if (p.function >= 0) {
    char mi[8];
    std::snprintf(mi, sizeof mi, "&mi_%02x", static_cast<unsigned>(p.function) & 0xffu);
    path += mi;
  }
  return path + "#" + LowerAsciiPath(p.instance) + "#" + InterfaceGuidText(p.guid);
}

bool ParseWinUsbInterfacePath(std::string_view path, WinUsbPath* out) {
  if (!StartsWithNoCase(path, kHead)) return false;
  std::string_view rest = path.substr(kHead.size());
  WinUsbPath p;
  uint64_t v;
  // "VVVV&pid_PPPP"
  if (rest.size() < 13 || !HexDigits(rest.substr(0, 4), 4, &v)) return false;
  p.vid = static_cast<uint16_t>(v);
  if (!StartsWithNoCase(rest.substr(4), "&pid_") || !HexDigits(rest.substr(9, 4), 4, &v)) return false;
  p.pid = static_cast<uint16_t>(v);
  rest.remove_prefix(13);
  if (StartsWithNoCase(rest, "&mi_")) {
    if (rest.size() < 6 || !HexDigits(rest.substr(4, 2), 2, &v)) return false;
    p.function = static_cast<int>(v);
    rest.remove_prefix(6);
  }
  // "#INSTANCE#{GUID}": the instance is everything between the two '#'.
  if (rest.empty() || rest.front() != '#' || rest.size() < kGuidLength + 2) return false;
  rest.remove_prefix(1);
  const std::size_t hash = rest.find('#');
  if (hash == 0 || hash == std::string_view::npos || rest.size() - hash - 1 != kGuidLength) return false;
  if (!ParseInterfaceGuid(rest.substr(hash + 1), &p.guid)) return false;
  p.instance = LowerAsciiPath(rest.substr(0, hash));
  *out = std::move(p);
  return true;
}

}  // namespace travox
