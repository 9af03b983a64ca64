// Naming of the WinUSB transport's devices (link/winusb_path.cpp): the interface
// paths Windows gives the family's devices, and the family's device-interface class
// as a GUID. Every function here is pure, built on every platform, and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace travox {

// A device-interface class ("{CB519FA1-E908-11D2-AADD-0060673487B7}") in the
// fields of a Windows GUID.
struct InterfaceGuid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const InterfaceGuid&) const = default;
};
// Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces required, either case);
// false when text is not one.
bool ParseInterfaceGuid(std::string_view text, InterfaceGuid* guid);
// The class in braces, in lower case, as Windows writes it in interface paths.
std::string InterfaceGuidText(const InterfaceGuid& guid);

// What an interface path of a USB device tells:
//   \\?\usb#vid_VVVV&pid_PPPP#INSTANCE#{GUID}
//   \\?\usb#vid_VVVV&pid_PPPP&mi_NN#INSTANCE#{GUID}   (one function of a composite device)
// INSTANCE is the device's serial number, or the instance that Windows makes up for
// a device without one ("6&1a2b3c4d&0&2"); it holds no '#'.
struct WinUsbPath {
  uint16_t vid = 0;
  uint16_t pid = 0;
  int function = -1;     // NN of "&mi_NN" (hexadecimal), -1 without
  std::string instance;  // lower case
  InterfaceGuid guid;
};
// The interface path of a device, in lower case.
std::string WinUsbInterfacePath(const WinUsbPath& p);
// Splits an interface path, whatever the case of its letters; false when it is not
// the interface path of a USB device.
bool ParseWinUsbInterfacePath(std::string_view path, WinUsbPath* p);
// The path in lower case (Windows' notifications may write parts of it in capitals;
// the transport names each device by one spelling).
std::string LowerAsciiPath(std::string_view path);

}  // namespace travox
