// Internals of the libusb transport that its tests reach: the interface path
// format and the choice of hotplug mechanism. The link uses MakeUsbTransport()
// of link/transport.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/transport.h"

namespace travox {

struct UsbTransportOptions {
  // Watch arrivals and removals by enumerating every pollIntervalMs instead of
  // libusb's hotplug callbacks (the only way on platforms without them).
  bool pollHotplug = false;
  uint32_t pollIntervalMs = 500;
};

std::unique_ptr<Transport> MakeUsbTransport(const UsbTransportOptions& options);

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
// Splits an interface path back into identity and port; false when it is not one.
bool ParseUsbInterfacePath(const std::string& path, uint16_t* vid, uint16_t* pid, UsbPort* port);

}  // namespace travox
