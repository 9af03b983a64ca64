// Internals of the libusb transport that its tests reach: the interface path
// format, the decisions taken on a device's descriptors, the usbfs limits and the
// choice of hotplug mechanism. The link uses MakeUsbTransport() of
// link/transport.h. Every function here is pure and may be called from any thread.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/transport.h"

namespace travox {

// How the transport finds the family's devices and hears of arrivals and removals.
enum class UsbDiscovery {
  automatic,      // ChooseUsbDiscovery on this machine
  hotplugEvents,  // libusb's device list, and its hotplug callbacks
  listPolling,    // libusb's device list, read every pollIntervalMs (platforms without hotplug
                  // callbacks, where each reading of the list scans the buses)
  sysfsPolling,   // the kernel's list in /sys/bus/usb/devices, read every pollIntervalMs, each
                  // device opened through its node in /dev/bus/usb; for Linux without a running
                  // udev (a container), where libusb's list is read once and never changes
};

struct UsbTransportOptions {
  // automatic: as $TRAVOX_USB_DISCOVERY says (ParseUsbDiscovery), else ChooseUsbDiscovery.
  UsbDiscovery discovery = UsbDiscovery::automatic;
  uint32_t pollIntervalMs = 500;
  // An arriving device that cannot be opened yet (udev has not applied its rule)
  // is tried again this many times, this many ms apart, before it is reported.
  int arrivalRetries = 10;
  uint32_t arrivalRetryMs = 200;
};

// The discovery that automatic stands for: sysfsPolling where sysfs lists USB
// devices but no udev runs to tell libusb of changes, else hotplugEvents where
// libusb has hotplug callbacks, else listPolling.
UsbDiscovery ChooseUsbDiscovery(bool libusbHotplug, bool sysfsUsb, bool udevRunning);
// The discovery named "events", "list" or "sysfs"; automatic for null or "". False,
// with automatic, for any other text.
bool ParseUsbDiscovery(const char* text, UsbDiscovery* discovery);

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
// Reads a port text ("3-1.4.2") back; false when it is not one.
bool ParseUsbPortText(std::string_view text, UsbPort* port);
// Splits an interface path back into identity and port; false when it is not one.
bool ParseUsbInterfacePath(const std::string& path, uint16_t* vid, uint16_t* pid, UsbPort* port);

// The interface the pipes use and its endpoints.
struct UsbInterfaceChoice {
  int interface = -1;
  uint8_t in = 0;   // first bulk-IN endpoint of alternate setting 0, 0 when none
  uint8_t out = 0;  // first bulk-OUT endpoint, 0 when none
  uint16_t inMaxPacket = 0;
};
// The vendor interface of a configuration: the interface numbered wanted when it
// is 0 or more, else the first of class 0xFF (vendor specific) with a bulk
// endpoint. A mass-storage, CDC or other class interface of a composite device is
// never chosen on its own. False when there is none.
bool ChooseVendorInterface(const libusb_config_descriptor& config, int wanted, UsbInterfaceChoice* choice);

// What to do about a kernel driver bound to the vendor interface, from
// libusb_kernel_driver_active: detach it once when the device is taken for the
// session (and never re-attach it while the device is held), or nothing.
enum class KernelDriverStep { none, detach };
KernelDriverStep DecideKernelDriver(int activeResult);

// The operator's explanation of why a present device of the family cannot be used.
// step: "open", "claim" or "detach"; rc: libusb's result; node: "/dev/bus/usb/BBB/DDD";
// driver: the kernel driver bound to the interface, when known; interface is not
// named for "open", which comes before the interface is known.
std::string ExplainUnusable(const char* step, int rc, const std::string& node, int interface,
                            const std::string& driver);

// usbfs limits (Linux): the URB buffers of the whole machine share 16 MiB by
// default, so one libusb transfer carries at most kUsbfsPiece bytes (25 devices
// fit); a control request's data stage is at most kUsbfsControlMax bytes.
inline constexpr uint32_t kUsbfsPiece = 512u << 10;
inline constexpr uint32_t kUsbfsControlMax = 4096;

// The length of a bulk-IN read of len bytes on an endpoint of maxPacket bytes:
// rounded up to whole packets, as a device pads its last packet.
uint32_t RoundUpToPackets(uint32_t len, uint16_t maxPacket);

}  // namespace travox
