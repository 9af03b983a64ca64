// Naming of the libusb transport's devices: interface paths, the kernel's port
// texts and the 8-character port names (link/usb_path.cpp). Every function here is
// pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace travox {

// Where a device sits: its bus and the port numbers from the root hub down.
struct UsbPort {
  uint8_t bus = 0;
  uint8_t ports[7] = {};
  int depth = 0;  // 1 to 7
};

// "BUS-P1.P2.P3" in decimal, as the kernel names the port ("3-1.4.2").
std::string UsbPortText(const UsbPort& port);
// The 8-character name of a port: its text padded with '_' when it fits in 8
// characters, else '~' and 7 hexadecimal digits of a hash of the text.
std::string UsbPortName(const UsbPort& port);
// The interface path of the device of identity vid:pid at port.
std::string UsbInterfacePath(uint16_t vid, uint16_t pid, const UsbPort& port);
// Reads a port text ("3-1.4.2") back; false when it is not one.
bool ParseUsbPortText(std::string_view text, UsbPort* port);
// Splits an interface path back into identity and port; false when it is not one.
bool ParseUsbInterfacePath(const std::string& path, uint16_t* vid, uint16_t* pid, UsbPort* port);

// Enumeration order: by bus, then by port chain.
bool UsbPortLess(const UsbPort& a, const UsbPort& b);
// A bus, port or device number as the kernel writes it: 1 to 3 decimal digits, at
// most 255.
bool ParseUsbNumber(std::string_view text, uint8_t* out);
// The device node of a device: "/dev/bus/usb/BBB/DDD".
std::string UsbNodePath(unsigned bus, unsigned address);

// The kernel's list of USB devices, each named by its port text.
inline constexpr char kSysfsUsbDevices[] = "/sys/bus/usb/devices";

}  // namespace travox
