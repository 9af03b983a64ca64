// The transport under the device link: how interface paths are found, pipes are
// opened and vendor control and bulk transfers reach a device. One transport is
// chosen per process ("usb" through libusb, or "sim:SOCKET" for kivsim).
//
// Thread rule: a Transport is shared by all threads and must be safe to call from
// any of them. A Pipe belongs to the one call that opened it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/vendor_table.h"

namespace kiv::ini {
class Profile;
}

namespace travox {

enum class IoStatus {
  ok,
  failed,        // the device or the stack refused the transfer (stall, error)
  timeout,       // no answer within the time-out
  disconnected,  // the device left the bus
};

// A vendor control request as the link sends it.
struct ControlRequest {
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  bool deviceToHost = false;
  uint16_t length = 0;      // data stage in bytes, 0 for none
  uint32_t ioctlCode = 0;   // 0x22000C, or 0x220010 for a request 9 without data (traced only)
};

// The bulk direction of a USB transport's pipe name: "PIPE00" is the control endpoint
// and bulk-IN, "PIPE01" bulk-OUT; false for any other name.
inline bool BulkDirectionOfPipe(std::string_view pipeName, bool* bulkOut) {
  if (pipeName != "PIPE00" && pipeName != "PIPE01") return false;
  *bulkOut = pipeName == "PIPE01";
  return true;
}

class Pipe {
 public:
  virtual ~Pipe() = default;
  // Control transfer on the device's control endpoint; data has length bytes.
  virtual IoStatus control(const ControlRequest& req, uint8_t* data, uint32_t timeoutMs) = 0;
  // Bulk read (pipe "PIPE00") or write (pipe "PIPE01"); *done is the bytes moved.
  virtual IoStatus read(uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) = 0;
  virtual IoStatus write(const uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Interface paths of the present devices of the family, in enumeration order.
  virtual std::vector<std::string> enumerate() = 0;
  // Whether the device behind an interface path can be opened now.
  virtual bool probe(const std::string& interfacePath) = 0;
  // Why a present device of the family cannot be used, in words that say what to
  // do; empty when it can, or when nothing is known.
  virtual std::string problem(const std::string&) { return {}; }
  // Opens pipe "PIPE00" or "PIPE01" of a device; nullptr when it cannot be opened
  // (also when another process holds it).
  virtual std::unique_ptr<Pipe> openPipe(const std::string& interfacePath, std::string_view pipeName) = 0;
  // Holds the device for this process from now until it leaves the bus, as opening a
  // pipe does: while one process holds a device, no other can open it.
  enum class Claim { held, absent, inUse };
  virtual Claim claim(const std::string& interfacePath) {
    return probe(interfacePath) ? Claim::held : Claim::absent;
  }
  // Arrival (true) and removal (false) of devices, by interface path. The callback
  // runs on a thread of the transport and must not call back into the transport.
  using HotplugFn = std::function<void(bool arrived, const std::string& interfacePath)>;
  virtual void setHotplug(HotplugFn fn) = 0;
};

// The identity the USB transport matches devices against; Load_IniFile sets it.
// Any thread may call both; a change applies from the next enumeration or event.
void SetUsbFamily(UsbFamily family);
UsbFamily CurrentUsbFamily();

// The USB transport: libusb's on Linux (link/usb_discovery.cpp), one without
// devices when libusb cannot start; WinUSB's on Windows (link/winusb_transport.cpp).
std::unique_ptr<Transport> MakeUsbTransport();

}  // namespace travox
