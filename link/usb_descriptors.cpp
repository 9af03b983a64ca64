// Walking a configuration descriptor: each descriptor starts with its length and
// its type; interfaces (type 4) are followed by their endpoints (type 5), with
// class-specific descriptors anywhere between. Only alternate setting 0 of an
// interface counts, as for the libusb transport.
#include "link/usb_descriptors.h"

namespace travox {
namespace {

constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kBulk = 2;

}  // namespace

bool FindVendorInterface(const uint8_t* config, std::size_t size, int wanted, VendorInterface* choice) {
  if (config == nullptr || size < 9 || config[0] < 9 || config[1] != kConfigurationType) return false;
  const std::size_t total = static_cast<std::size_t>(config[2] | (config[3] << 8));
  if (total < size) size = total;

  // The interface being read: alternate setting 0 of one that may be chosen.
  bool reading = false;
  bool found = false;     // c is the choice
  bool rejected = false;  // the wanted interface has no bulk endpoint
  VendorInterface c;
  auto finish = [&]() {
    if (!reading) return;
    reading = false;
    if (c.in != 0 || c.out != 0) {
      found = true;
    } else if (wanted >= 0) {
      rejected = true;
    }  // else a vendor interface without bulk endpoints (a second function): go on
  };

  std::size_t at = config[0];
  while (at + 2 <= size) {
    const uint8_t length = config[at];
    const uint8_t type = config[at + 1];
    if (length < 2 || at + length > size) {
      reading = false;  // malformed or cut short: read no further, and not this interface
      break;
    }
    const uint8_t* d = config + at;
    if (type == kInterfaceType && length >= 9) {
      finish();
      if (found || rejected) break;
      if (d[3] == 0 && (wanted >= 0 ? d[2] == wanted : d[5] == kVendorClass)) {
        c = VendorInterface{};
        c.number = d[2];
        reading = true;
      }
    } else if (type == kEndpointType && length >= 7 && reading) {
      const uint8_t address = d[2];
      const auto maxPacket = static_cast<uint16_t>((d[4] | (d[5] << 8)) & 0x7FF);
      if ((d[3] & 0x03) == kBulk) {
        if ((address & 0x80) != 0) {
          if (c.in == 0) c.in = address, c.inMaxPacket = maxPacket;
        } else if (c.out == 0) {
          c.out = address, c.outMaxPacket = maxPacket;
        }
      }
    }
    at += length;
  }
  finish();
  if (!found) return false;
  *choice = c;
  return true;
}

uint32_t WholePackets(uint32_t len, uint16_t maxPacket) {
  if (maxPacket == 0 || len % maxPacket == 0) return len;
  return len + (maxPacket - len % maxPacket);
}

}  // namespace travox
