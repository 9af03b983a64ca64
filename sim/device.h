// One simulated device: answers the vendor-command protocol of a device family,
// decoding commands by (request, index) from the family's TRAVOX.ini. Served to
// the link by kivsim over a socket, and to libusb by the USB emulation in tests.
//
// Thread rule: every operation locks the device; any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kivsim {

enum class Io {
  ok,
  failed,        // the device stalls the request (an error answer)
  stalled,       // the device never answers: the host's time-out ends the transfer
  disconnected,  // the device has left the bus
};

struct Setup {
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  bool deviceToHost = false;
  uint16_t length = 0;
  uint32_t ioctlCode = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // The 8-character name that the device's interface path carries.
  virtual const std::string& name() const = 0;
  // A vendor control transfer: data holds length bytes (host to device) or
  // receives up to length bytes (device to host); *actual is the bytes moved.
  virtual Io control(const Setup& setup, uint8_t* data, uint32_t* actual) = 0;
  // Bulk transfers on the device's bulk-in and bulk-out endpoints.
  virtual Io bulkIn(uint8_t* buf, uint32_t len, uint32_t* actual) = 0;
  virtual Io bulkOut(const uint8_t* buf, uint32_t len, uint32_t* actual) = 0;
  // The host clears a halt (STALL) of the bulk-in (in) or bulk-out endpoint.
  virtual void clearHalt(bool in) = 0;
};

// A device of the family described by familyIni (a TRAVOX.ini), named name.
std::unique_ptr<Device> MakeDevice(const std::string& familyIni, const std::string& name);

}  // namespace kivsim
