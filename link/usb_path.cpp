// The libusb transport's names for the family's devices.
//
// Interface path of a device (positions counted from 0):
//
//   \\?\usb#vid_1209&pid_0001#usbport#3-1.4___#3-1.4
//   0   4   8       16       25      34       43
//
// - 0..33: "\\?\usb#vid_" VID "&pid_" PID "#usbport#", VID and PID as four
//   lower-case hexadecimal digits: the family's first identity, whichever of its
//   identities the device presents;
// - 34..41: the 8-character name of the physical port: the kernel's port text
//   padded with '_' when it fits in 8 characters, else '~' and 7 lower-case
//   hexadecimal digits of the FNV-1a hash of the port text;
// - 42: '#'; 43..: the port text "BUS-P1.P2...", bus and the port numbers from
//   the root hub down, in decimal ("3-1.4" is port 4 of the hub in port 1 of bus 3).
//
// A device is the family's when its VID:PID is one of the identities of
// CurrentUsbFamily(), which Load_IniFile sets from section "USB" of the family's
// TRAVOX.ini (the mask ROM and the ISP core may present different ones).
//
// The path names where a device is plugged, not which address or identity it has
// now: a device that re-enumerates in the same port (after a reset, or a new ISP
// core) keeps its path and its name, and an open finds it again. Paths sort by
// bus and port chain, which is the enumeration order.
#include "link/usb_path.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "link/transport.h"
#include "wire/vendor_table.h"

namespace travox {
namespace {

constexpr char kPathHead[] = "\\\\?\\usb#vid_";  // then VID, "&pid_", PID, "#usbport#"
constexpr std::size_t kNameOffset = 34;
constexpr std::size_t kNameLength = 8;
constexpr std::size_t kPortOffset = kNameOffset + kNameLength + 1;

std::mutex g_familyMu;  // guards g_family
UsbFamily g_family;

uint32_t Fnv1a(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

void SetUsbFamily(UsbFamily family) {
  std::lock_guard<std::mutex> lock(g_familyMu);
  g_family = std::move(family);
}

UsbFamily CurrentUsbFamily() {
  std::lock_guard<std::mutex> lock(g_familyMu);
  return g_family;
}

bool ParseUsbNumber(std::string_view text, uint8_t* out) {
  if (text.empty() || text.size() > 3) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

bool UsbPortLess(const UsbPort& a, const UsbPort& b) {
  if (a.bus != b.bus) return a.bus < b.bus;
  return std::lexicographical_compare(a.ports, a.ports + a.depth, b.ports, b.ports + b.depth);
}

std::string UsbNodePath(unsigned bus, unsigned address) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
  return node;
}

std::string UsbPortText(const UsbPort& port) {
  std::string s = std::to_string(port.bus) + "-";
  for (int i = 0; i < port.depth; ++i) {
    if (i > 0) s += '.';
    s += std::to_string(port.ports[i]);
  }
  return s;
}

std::string UsbPortName(const UsbPort& port) {
  std::string text = UsbPortText(port);
  if (text.size() <= kNameLength) return text + std::string(kNameLength - text.size(), '_');
  char hashed[kNameLength + 1];
  std::snprintf(hashed, sizeof hashed, "~%07x", Fnv1a(text) & 0x0fffffffu);
  return hashed;
}

std::string UsbInterfacePath(uint16_t vid, uint16_t pid, const UsbPort& port) {
  char head[kNameOffset + 1];
  std::snprintf(head, sizeof head, "%s%04x&pid_%04x#usbport#", kPathHead, vid, pid);
  return head + UsbPortName(port) + "#" + UsbPortText(port);
}

bool ParseUsbPortText(std::string_view text, UsbPort* port) {
  const std::size_t dash = text.find('-');
  UsbPort p;
  if (dash == std::string_view::npos || !ParseUsbNumber(text.substr(0, dash), &p.bus)) return false;
  text.remove_prefix(dash + 1);
  for (;;) {
    const std::size_t dot = text.find('.');
    if (p.depth == 7 || !ParseUsbNumber(text.substr(0, dot), &p.ports[p.depth])) return false;
    ++p.depth;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  *port = p;
  return true;
}

bool ParseUsbInterfacePath(const std::string& path, uint16_t* vid, uint16_t* pid, UsbPort* port) {
  const std::string_view p(path);
  const std::size_t headLen = sizeof kPathHead - 1;
  if (p.size() <= kPortOffset || p.substr(0, headLen) != kPathHead || p.substr(16, 5) != "&pid_" ||
      p.substr(25, 9) != "#usbport#" || p[kPortOffset - 1] != '#') {
    return false;
  }
  if (!ParseHex16(p.substr(headLen, 4), vid) || !ParseHex16(p.substr(21, 4), pid)) return false;
  if (!ParseUsbPortText(p.substr(kPortOffset), port)) return false;
  // The path is exactly what this transport would build for that port.
  return UsbInterfacePath(*vid, *pid, *port) == path;
}

}  // namespace travox
