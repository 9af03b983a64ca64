// How the libusb transport finds the family's devices and hears of arrivals and
// removals (link/usb_discovery.cpp), and the transport itself. The choice functions
// are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "link/transport.h"

namespace travox {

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

}  // namespace travox
