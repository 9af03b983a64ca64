// The vendor interface of a device and its bulk endpoints, chosen from the bytes of
// its configuration descriptor (link/usb_descriptors.cpp), as the WinUSB transport
// reads them. The rule is the libusb transport's (ChooseVendorInterface in
// link/usb_hold.h). Pure; built on every platform; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace travox {

struct VendorInterface {
  int number = -1;  // bInterfaceNumber
  uint8_t in = 0;           // first bulk-IN endpoint of alternate setting 0, 0 when none
  uint8_t out = 0;          // first bulk-OUT endpoint, 0 when none
  uint16_t inMaxPacket = 0;
  uint16_t outMaxPacket = 0;
};

// From a configuration descriptor with its interface, endpoint and other
// descriptors (wTotalLength bytes, as GET_DESCRIPTOR returns it; fewer bytes are
// read as far as they go): the interface numbered wanted when it is 0 or more,
// else the first of class 0xFF (vendor specific) with a bulk endpoint, looking at
// alternate setting 0 only. False when there is none, or the descriptors are
// malformed before it is found.
bool FindVendorInterface(const uint8_t* config, std::size_t size, int wanted, VendorInterface* choice);

// The length of a bulk-IN read of len bytes on an endpoint of maxPacket bytes:
// rounded up to whole packets, as a device pads its last packet.
uint32_t WholePackets(uint32_t len, uint16_t maxPacket);

}  // namespace travox
