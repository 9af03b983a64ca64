// Holding the libusb transport's devices (link/usb_hold.cpp): the decisions taken on
// a device's descriptors, the usbfs limits, and the devices held, with their pipes.
//
// Thread rule: the free functions are pure and may be called from any thread;
// every operation of UsbHeldDevices may be called from any thread.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/transport.h"
#include "link/usb_path.h"

namespace travox {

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

struct DeviceUnref {
  void operator()(libusb_device* dev) const { libusb_unref_device(dev); }
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

// A family device found on the bus.
struct Found {
  UsbPort port;
  std::string path;
  std::string node;  // "/dev/bus/usb/BBB/DDD"
  DeviceRef dev;     // libusb's device; none when the device was found in sysfs
};

struct HeldDevice;
struct PathState;

// The devices the transport holds, by interface path, and what it knows of each path.
// Thread rule: mapMu_ guards paths_ (the map only, held for a lookup or an
// insertion); each PathState has its own lock for the open and claim of its
// device, so a device that is slow to open stalls no other.
class UsbHeldDevices {
 public:
  // The present device behind an interface path, searched for on the bus; none
  // when there is none. Called without any lock of this object held.
  using Resolve = std::function<std::optional<Found>(const std::string& interfacePath)>;

  UsbHeldDevices(libusb_context* ctx, Resolve resolve);
  ~UsbHeldDevices();
  UsbHeldDevices(const UsbHeldDevices&) = delete;
  UsbHeldDevices& operator=(const UsbHeldDevices&) = delete;

  // Holds the device found at path: the device already held there, or the one
  // found taken afresh (a device plugged in again is a new device). False, with
  // the reason kept for the path, when it cannot be taken.
  bool hold(const std::string& path, const Found& f);
  // Lets go of the device held at path (only when it is the one found, unless none is given).
  void drop(const std::string& path, const Found* found);
  // Whether a device is held at path, after searching the bus for the path when
  // there is none yet or the one held has left it (see lookup).
  bool usable(const std::string& path) { return lookup(path) != nullptr; }
  // Whether a device that has not left the bus is held at path, without searching.
  bool isHeld(const std::string& path);
  // Why the device at path cannot be held; empty when it is, or nothing is known.
  std::string problem(const std::string& path);
  // Every path the transport has heard of.
  std::vector<std::string> knownPaths();
  // A pipe of the device at path ("PIPE00" or "PIPE01"); nullptr when it cannot be opened.
  std::unique_ptr<Pipe> openPipe(const std::string& path, std::string_view pipeName);
  // Releases and closes every held device.
  void clear();

 private:
  std::shared_ptr<PathState> state(const std::string& path);
  std::shared_ptr<PathState> existingState(const std::string& path);
  std::shared_ptr<HeldDevice> take(const Found& f, std::string* why);
  std::shared_ptr<HeldDevice> holdDevice(const std::string& path, const Found& f);
  std::shared_ptr<HeldDevice> lookup(const std::string& path);

  libusb_context* ctx_;
  Resolve resolve_;
  std::mutex mapMu_;
  std::map<std::string, std::shared_ptr<PathState>> paths_;
};

}  // namespace travox
