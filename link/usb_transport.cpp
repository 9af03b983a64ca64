// The libusb transport: the family's devices on the USB buses of this machine.
//
// Interface path of a device (positions counted from 0):
//
//   \\?\usb#vid_1209&pid_0001#usbport#3-1.4___#3-1.4
//   0   4   8       16       25      34       43
//
// - 0..33: "\\?\usb#vid_" VID "&pid_" PID "#usbport#", VID and PID as four
//   lower-case hexadecimal digits: the family's first identity, whichever of its
//   identities the device presents;
// - 34..41: the 8-character name of the physical port: the kernel's port text
//   padded with '_' when it fits in 8 characters, else '~' and 7 lower-case
//   hexadecimal digits of the FNV-1a hash of the port text;
// - 42: '#'; 43..: the port text "BUS-P1.P2...", bus and the port numbers from
//   the root hub down, in decimal ("3-1.4" is port 4 of the hub in port 1 of bus 3).
//
// A device is the family's when its VID:PID is one of the identities of
// CurrentUsbFamily(), which Load_IniFile sets from section "USB" of the family's
// TRAVOX.ini (the mask ROM and the ISP core may present different ones).
//
// The path names where a device is plugged, not which address or identity it has
// now: a device that re-enumerates in the same port (after a reset, or a new ISP
// core) keeps its path and its name, and an open finds it again. Paths sort by
// bus and port chain, which is the enumeration order.
//
// Holding devices: a device of the family is opened and its vendor interface
// claimed once, when the transport first reports it (enumeration, a hotplug
// arrival, or the first open of its path), and held until it leaves the bus;
// opening a pipe is then a lookup in the map of held devices by path, with no bus
// scan, open or claim. A path whose device is gone (a transfer saw it leave, or it
// is not held yet) is looked up on the bus once more, so a device plugged in again
// is opened afresh. Each path has its own lock for the open and claim of its
// device: a device that is slow to open holds up no other. Why a present device
// cannot be held is kept per path (problem()) in words that say what to do.
//
// Kernel drivers: automatic detaching is off, because libusb re-attaches the
// driver at every release, and a player that also offers mass storage would get
// usb-storage bound between two requests. A driver bound to the vendor interface
// is detached once when the device is taken and never re-attached while it is
// held; when it cannot be detached the device is refused, naming the driver.
//
// Pipes: "PIPE00" is the control endpoint and the first bulk-IN endpoint of the
// vendor interface (ChooseVendorInterface), "PIPE01" its first bulk-OUT
// endpoint. A pipe shares the held device and must not outlive its transport.
// Transfers end with timeout when the device does not answer within the time-out
// (0 waits without limit, as libusb does), and with disconnected at once when the
// device leaves the bus, in flight or before. A bulk endpoint that the device
// halts (STALL) is cleared before the failure is reported, so the next transfer
// works. Bulk-IN reads are made in whole packets; bulk transfers move in pieces
// of kUsbfsPiece bytes, so that 25 devices stay inside usbfs's memory limit.
//
// Discovery (UsbDiscovery): libusb's device list and its hotplug callbacks where
// the platform has them; libusb's list read every pollIntervalMs where it has
// none; and on Linux without a running udev (a container), where libusb reads
// its list once and never hears of a change, the kernel's own list in
// /sys/bus/usb/devices read every pollIntervalMs, each device opened through its
// node in /dev/bus/usb and handed to libusb with libusb_wrap_sys_device. A callback may run on
// any thread that handles libusb's events (a worker inside a synchronous
// transfer), and libusb may still run one that has begun when deregistration
// returns: the callback's context lives until the libusb context is gone and
// ignores a registration that has ended. Events reach the HotplugFn on the
// transport's watcher thread, the device already held, and stop cooperatively
// when the function is replaced or the transport is destroyed.
#include "link/usb_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/ini.h"

namespace travox {
namespace {

constexpr char kPathHead[] = "\\\\?\\usb#vid_";  // then VID, "&pid_", PID, "#usbport#"
constexpr std::size_t kNameOffset = 34;
constexpr std::size_t kNameLength = 8;
constexpr std::size_t kPortOffset = kNameOffset + kNameLength + 1;

std::mutex g_familyMu;  // guards g_family
UsbFamily g_family;

bool ParseDecimal(std::string_view text, uint8_t* out) {
  if (text.empty() || text.size() > 3) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

IoStatus StatusOf(int rc) {
  switch (rc) {
    case LIBUSB_SUCCESS:
      return IoStatus::ok;
    case LIBUSB_ERROR_TIMEOUT:
      return IoStatus::timeout;
    case LIBUSB_ERROR_NO_DEVICE:
      return IoStatus::disconnected;
    default:
      return IoStatus::failed;
  }
}

bool PortOf(libusb_device* dev, UsbPort* port) {
  int n = libusb_get_port_numbers(dev, port->ports, static_cast<int>(sizeof port->ports));
  if (n <= 0) return false;  // a root hub, or a chain libusb cannot report
  port->depth = n;
  port->bus = libusb_get_bus_number(dev);
  return true;
}

// The interface path of dev when it belongs to family; empty otherwise.
std::string PathIfFamily(libusb_device* dev, const UsbFamily& family, UsbPort* at = nullptr) {
  libusb_device_descriptor dd;
  if (libusb_get_device_descriptor(dev, &dd) != LIBUSB_SUCCESS) return {};
  if (!family.matches(dd.idVendor, dd.idProduct)) return {};
  UsbPort port;
  if (!PortOf(dev, &port)) return {};
  if (at != nullptr) *at = port;
  return UsbInterfacePath(family.vid, family.pid, port);
}

bool PortLess(const UsbPort& a, const UsbPort& b) {
  if (a.bus != b.bus) return a.bus < b.bus;
  return std::lexicographical_compare(a.ports, a.ports + a.depth, b.ports, b.ports + b.depth);
}

std::string NodeOf(unsigned bus, unsigned address) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
  return node;
}

constexpr char kSysfsUsb[] = "/sys/bus/usb/devices";

// The kernel driver bound to an interface, from sysfs; empty when none or unknown.
std::string KernelDriverOf(const UsbPort& port, int configuration, int interface) {
  const std::string link = std::string(kSysfsUsb) + "/" + UsbPortText(port) + ":" + std::to_string(configuration) +
                           "." + std::to_string(interface) + "/driver";
  char target[256];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
}

// One line of text of a sysfs attribute, without its line break; empty when it
// cannot be read.
std::string SysfsText(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string text(buf, static_cast<std::size_t>(n));
  text.erase(std::min(text.find('\n'), text.size()));
  return text;
}

// libusb's result for an errno of open(2).
int LibusbErrorOf(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return LIBUSB_ERROR_ACCESS;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return LIBUSB_ERROR_NO_DEVICE;
    case EBUSY:
      return LIBUSB_ERROR_BUSY;
    default:
      return LIBUSB_ERROR_IO;
  }
}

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

// The family's devices that the kernel lists in sysfs, in no order.
std::vector<Found> ScanSysfs(const UsbFamily& family) {
  std::vector<Found> found;
  DIR* dir = ::opendir(kSysfsUsb);
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    // A device is named by its port ("3-1.4"); "usb3" is a root hub and "3-1.4:1.0"
    // an interface.
    const std::string name = e->d_name;
    UsbPort port;
    if (!ParseUsbPortText(name, &port)) continue;
    const std::string at = std::string(kSysfsUsb) + "/" + name + "/";
    uint16_t vid, pid;
    uint8_t bus, address;
    if (!ParseHex16(SysfsText(at + "idVendor"), &vid) || !ParseHex16(SysfsText(at + "idProduct"), &pid) ||
        !family.matches(vid, pid) || !ParseDecimal(SysfsText(at + "busnum"), &bus) ||
        !ParseDecimal(SysfsText(at + "devnum"), &address) || bus != port.bus) {
      continue;
    }
    Found f;
    f.port = port;
    f.path = UsbInterfacePath(family.vid, family.pid, port);
    f.node = NodeOf(bus, address);
    found.push_back(std::move(f));
  }
  ::closedir(dir);
  return found;
}

// A device of the family as the transport holds it: opened and its interface
// claimed from the moment the transport reports it until it leaves the bus.
// Pipes and the transport share it; the last owner releases and closes it.
// Thread rule: every field but gone is set before the object is shared and only
// read afterwards; libusb's handle is itself thread-safe.
struct HeldDevice {
  libusb_device* dev = nullptr;  // referenced
  std::string node;              // "/dev/bus/usb/BBB/DDD"
  int fd = -1;                   // the node, when libusb was handed it; closed after the handle
  libusb_device_handle* handle = nullptr;
  UsbInterfaceChoice layout;
  bool claimed = false;
  std::atomic<bool> gone{false};  // a transfer found the device off the bus

  HeldDevice() = default;
  HeldDevice(const HeldDevice&) = delete;
  HeldDevice& operator=(const HeldDevice&) = delete;
  ~HeldDevice() {
    if (handle != nullptr) {
      if (claimed) libusb_release_interface(handle, layout.interface);  // fails harmlessly once unplugged
      libusb_close(handle);
    }
    if (fd >= 0) ::close(fd);
    if (dev != nullptr) libusb_unref_device(dev);
  }

  // Whether f is this device, not another one plugged in since in the same port.
  bool is(const Found& f) const { return f.dev ? f.dev.get() == dev : f.node == node; }
};

// What the transport knows of one interface path.
// Thread rule: mu guards held and lastError. It is held while this one device is
// opened and claimed, never across a transfer and never while another path's mu is.
struct PathState {
  std::mutex mu;
  std::shared_ptr<HeldDevice> held;
  std::string lastError;
};

class UsbPipe final : public Pipe {
 public:
  UsbPipe(std::shared_ptr<HeldDevice> dev, bool bulkOut) : dev_(std::move(dev)), bulkOut_(bulkOut) {}

  IoStatus control(const ControlRequest& req, uint8_t* data, uint32_t timeoutMs) override {
    if (req.length != 0 && data == nullptr) return IoStatus::failed;
    // usbfs refuses larger data stages; a vendor request cannot be split.
    if (req.length > kUsbfsControlMax) return IoStatus::failed;
    const unsigned type = unsigned{LIBUSB_REQUEST_TYPE_VENDOR} | unsigned{LIBUSB_RECIPIENT_DEVICE} |
                          (req.deviceToHost ? unsigned{LIBUSB_ENDPOINT_IN} : unsigned{LIBUSB_ENDPOINT_OUT});
    // The driver's answer counts, not the bytes of the data stage moved.
    int rc = libusb_control_transfer(dev_->handle, static_cast<uint8_t>(type), req.bRequest, req.wValue, req.wIndex,
                                     req.length != 0 ? data : nullptr, req.length, timeoutMs);
    return rc >= 0 ? IoStatus::ok : outcome(rc);
  }

  IoStatus read(uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) override {
    if (bulkOut_ || dev_->layout.in == 0 || (len != 0 && buf == nullptr)) return Finish(done, 0, IoStatus::failed);
    uint32_t got = 0;
    IoStatus st = IoStatus::ok;
    std::vector<uint8_t> padded;
    while (got < len) {
      const uint32_t ask = std::min(len - got, kUsbfsPiece);
      const uint32_t whole = RoundUpToPackets(ask, dev_->layout.inMaxPacket);
      // A piece that ends inside a packet is read into a buffer of whole packets:
      // a device pads its last packet, and more than asked would overflow.
      uint8_t* into = buf + got;
      if (whole != ask) {
        padded.resize(whole);
        into = padded.data();
      }
      uint32_t moved = 0;
      st = bulk(dev_->layout.in, into, whole, &moved, timeoutMs);
      moved = std::min(moved, ask);
      if (into != buf + got) std::memcpy(buf + got, into, moved);
      got += moved;
      if (st != IoStatus::ok || moved < ask) break;
    }
    return Finish(done, got, st);
  }

  IoStatus write(const uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) override {
    if (!bulkOut_ || dev_->layout.out == 0 || (len != 0 && buf == nullptr)) return Finish(done, 0, IoStatus::failed);
    uint32_t put = 0;
    IoStatus st = IoStatus::ok;
    do {
      const uint32_t n = std::min(len - put, kUsbfsPiece);
      uint32_t moved = 0;
      // libusb takes a mutable buffer for both directions; an OUT transfer only reads it.
      st = bulk(dev_->layout.out, const_cast<uint8_t*>(buf) + put, n, &moved, timeoutMs);
      put += std::min(moved, n);
      if (st != IoStatus::ok || moved < n) break;
    } while (put < len);
    return Finish(done, put, st);
  }

 private:
  static IoStatus Finish(uint32_t* done, uint32_t n, IoStatus s) {
    if (done != nullptr) *done = n;
    return s;
  }

  IoStatus outcome(int rc) {
    const IoStatus s = StatusOf(rc);
    if (s == IoStatus::disconnected) dev_->gone = true;
    return s;
  }

  IoStatus bulk(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) {
    int moved = 0;
    const int rc = libusb_bulk_transfer(dev_->handle, ep, buf, static_cast<int>(len), &moved, timeoutMs);
    *done = static_cast<uint32_t>(std::max(moved, 0));
    if (rc == LIBUSB_SUCCESS) return IoStatus::ok;
    if (rc == LIBUSB_ERROR_PIPE) {
      // The device halted the endpoint; it stays halted (re-claiming does not
      // clear it) until the host clears it, so clear it, then report the failure.
      const int cleared = libusb_clear_halt(dev_->handle, ep);
      if (cleared == LIBUSB_ERROR_NO_DEVICE) return outcome(cleared);
      return IoStatus::failed;
    }
    return outcome(rc);
  }

  std::shared_ptr<HeldDevice> dev_;
  bool bulkOut_;
};

struct Event {
  bool arrived = false;
  Found found;
};

// What a hotplug callback reaches: it lives until the libusb context is gone, so
// a callback that libusb runs after deregistration still finds it.
// Thread rule: mu guards registration and events; the callback may run on any
// thread that handles libusb's events.
struct HotplugSink {
  std::mutex mu;
  uint64_t registration = 0;  // the one whose events are wanted, 0 for none
  std::deque<Event> events;
};
struct CallbackContext {
  HotplugSink* sink;
  uint64_t registration;
};

// Thread rule: every public operation may be called from any thread. mapMu_
// guards paths_ (the map only, held for a lookup or an insertion); each
// PathState has its own lock for the open and claim of its device, so a device
// that is slow to open stalls no other. watchMu_ guards the watcher's function
// and stop flag; setMu_ serialises setHotplug. libusb's context is itself
// thread-safe.
class UsbTransport final : public Transport {
 public:
  UsbTransport(libusb_context* ctx, UsbTransportOptions options, UsbDiscovery discovery)
      : ctx_(ctx), options_(options), discovery_(discovery) {}

  ~UsbTransport() override {
    stopWatcher();
    paths_.clear();  // releases and closes every held device
    libusb_exit(ctx_);  // no callback runs after this
  }

  // The family's devices on the bus; each is held from now on (one that cannot be
  // opened is listed all the same: probe tells).
  std::vector<std::string> enumerate() override {
    std::vector<Found> found = scan();
    std::set<std::string> present;
    for (const Found& f : found) {
      hold(f.path, f);
      present.insert(f.path);
    }
    for (const std::string& path : knownPaths()) {
      if (present.count(path) == 0) drop(path, nullptr);
    }
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (auto& f : found) paths.push_back(std::move(f.path));
    return paths;
  }

  // Usable means opened with its interface claimed: a device that another program
  // holds is as unusable as one this user may not open.
  bool probe(const std::string& interfacePath) override { return lookup(interfacePath) != nullptr; }

  std::string problem(const std::string& interfacePath) override {
    std::shared_ptr<PathState> s = existingState(interfacePath);
    if (!s) return {};
    std::lock_guard<std::mutex> lock(s->mu);
    return s->held ? std::string() : s->lastError;
  }

  std::unique_ptr<Pipe> openPipe(const std::string& interfacePath, std::string_view pipeName) override {
    bool bulkOut;
    if (pipeName == "PIPE00") {
      bulkOut = false;
    } else if (pipeName == "PIPE01") {
      bulkOut = true;
    } else {
      return nullptr;
    }
    std::shared_ptr<HeldDevice> held = lookup(interfacePath);
    if (!held || (bulkOut ? held->layout.out : held->layout.in) == 0) return nullptr;
    return std::make_unique<UsbPipe>(std::move(held), bulkOut);
  }

  void setHotplug(HotplugFn fn) override {
    std::lock_guard<std::mutex> serial(setMu_);
    stopWatcher();
    if (!fn) return;
    {
      std::lock_guard<std::mutex> lock(watchMu_);
      fn_ = std::move(fn);
      stop_ = false;
    }
    if (discovery_ == UsbDiscovery::hotplugEvents) {
      uint64_t registration;
      {
        std::lock_guard<std::mutex> lock(sink_.mu);
        registration = sink_.registration = ++lastRegistration_;
        sink_.events.clear();
      }
      contexts_.push_back(std::make_unique<CallbackContext>(CallbackContext{&sink_, registration}));
      int rc = libusb_hotplug_register_callback(
          ctx_,
          static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          &UsbTransport::OnHotplug, contexts_.back().get(), &callback_);
      if (rc == LIBUSB_SUCCESS) {
        registered_ = true;
        watcher_ = std::thread([this] { runCallbackWatcher(); });
        return;
      }
      std::lock_guard<std::mutex> lock(sink_.mu);
      sink_.registration = 0;
    }
    // The devices present now are known: what arrives after setHotplug returns is news.
    watcher_ = std::thread([this, known = enumerate()]() mutable { runPollWatcher(std::move(known)); });
  }

 private:
  std::shared_ptr<PathState> state(const std::string& path) {
    std::lock_guard<std::mutex> lock(mapMu_);
    std::shared_ptr<PathState>& s = paths_[path];
    if (!s) s = std::make_shared<PathState>();
    return s;
  }

  std::shared_ptr<PathState> existingState(const std::string& path) {
    std::lock_guard<std::mutex> lock(mapMu_);
    auto it = paths_.find(path);
    return it == paths_.end() ? nullptr : it->second;
  }

  std::vector<std::string> knownPaths() {
    std::lock_guard<std::mutex> lock(mapMu_);
    std::vector<std::string> v;
    for (const auto& [path, s] : paths_) v.push_back(path);
    return v;
  }

  // The family's devices on the bus, in enumeration order (by bus and port chain).
  std::vector<Found> scan() {
    const UsbFamily family = CurrentUsbFamily();
    std::vector<Found> found;
    if (discovery_ == UsbDiscovery::sysfsPolling) {
      found = ScanSysfs(family);
    } else {
      libusb_device** list = nullptr;
      const ssize_t n = libusb_get_device_list(ctx_, &list);
      for (ssize_t i = 0; i < n; ++i) {
        Found f;
        f.path = PathIfFamily(list[i], family, &f.port);
        if (f.path.empty()) continue;
        f.node = NodeOf(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
        f.dev.reset(libusb_ref_device(list[i]));
        found.push_back(std::move(f));
      }
      if (n >= 0) libusb_free_device_list(list, 1);
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return PortLess(a.port, b.port); });
    return found;
  }

  // Opens the device found and takes its vendor interface for the session; the
  // reason in *why when it cannot.
  std::shared_ptr<HeldDevice> take(const Found& f, std::string* why) {
    auto h = std::make_shared<HeldDevice>();
    h->node = f.node;
    if (f.dev) {
      h->dev = libusb_ref_device(f.dev.get());
    } else {
      // Found in sysfs: libusb is handed the open node, which it reads the
      // descriptors from.
      h->fd = ::open(f.node.c_str(), O_RDWR | O_CLOEXEC);
      if (h->fd < 0) {
        *why = ExplainUnusable("open", LibusbErrorOf(errno), f.node, -1, {});
        return nullptr;
      }
      if (int rc = libusb_wrap_sys_device(ctx_, h->fd, &h->handle); rc != LIBUSB_SUCCESS) {
        h->handle = nullptr;
        *why = ExplainUnusable("open", rc, f.node, -1, {});
        return nullptr;
      }
      h->dev = libusb_ref_device(libusb_get_device(h->handle));
    }
    libusb_config_descriptor* cfg = nullptr;
    if (int rc = libusb_get_active_config_descriptor(h->dev, &cfg); rc != LIBUSB_SUCCESS) {
      *why = "the device at " + f.node + " is not configured (" + libusb_error_name(rc) + ")";
      return nullptr;
    }
    const int configuration = cfg->bConfigurationValue;
    const bool chosen = ChooseVendorInterface(*cfg, CurrentUsbFamily().interfaceNumber, &h->layout);
    libusb_free_config_descriptor(cfg);
    if (!chosen) {
      *why = "the device at " + f.node +
             " has no vendor interface (class 0xFF) with bulk endpoints; name it with Interface= in section [USB]";
      return nullptr;
    }
    if (h->handle == nullptr) {
      if (int rc = libusb_open(h->dev, &h->handle); rc != LIBUSB_SUCCESS) {
        h->handle = nullptr;
        *why = ExplainUnusable("open", rc, f.node, h->layout.interface, {});
        return nullptr;
      }
    }
    libusb_set_auto_detach_kernel_driver(h->handle, 0);
    if (DecideKernelDriver(libusb_kernel_driver_active(h->handle, h->layout.interface)) == KernelDriverStep::detach) {
      const std::string driver = KernelDriverOf(f.port, configuration, h->layout.interface);
      if (int rc = libusb_detach_kernel_driver(h->handle, h->layout.interface);
          rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_NOT_FOUND) {
        *why = ExplainUnusable("detach", rc, f.node, h->layout.interface, driver);
        return nullptr;
      }
    }
    if (int rc = libusb_claim_interface(h->handle, h->layout.interface); rc != LIBUSB_SUCCESS) {
      *why = ExplainUnusable("claim", rc, f.node, h->layout.interface,
                             KernelDriverOf(f.port, configuration, h->layout.interface));
      return nullptr;
    }
    h->claimed = true;
    return h;
  }

  // Holds the device found at path: the device already held there, or the one
  // found taken afresh (a device plugged in again is a new device). nullptr, with
  // the reason kept for the path, when it cannot be taken.
  std::shared_ptr<HeldDevice> hold(const std::string& path, const Found& f) {
    std::shared_ptr<PathState> s = state(path);
    std::shared_ptr<HeldDevice> old;  // closed after the lock is let go
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->held && s->held->is(f) && !s->held->gone) return s->held;
    old = std::move(s->held);
    old.reset();  // the old handle lets go of the interface before the new one claims it
    std::string why;
    std::shared_ptr<HeldDevice> h = take(f, &why);
    s->lastError = h ? std::string() : why;
    s->held = h;
    return h;
  }

  // Lets go of the device held at path (only when it is the one found, unless none is given).
  void drop(const std::string& path, const Found* found) {
    std::shared_ptr<PathState> s = existingState(path);
    if (!s) return;
    std::shared_ptr<HeldDevice> old;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->held && (found == nullptr || s->held->is(*found))) old = std::move(s->held);
    if (found == nullptr) s->lastError.clear();
  }

  // The device held at path; when there is none yet, or the one held has left the
  // bus, the bus is searched for the path and what is there is held.
  std::shared_ptr<HeldDevice> lookup(const std::string& path) {
    if (std::shared_ptr<PathState> s = existingState(path)) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->held && !s->held->gone) return s->held;
    }
    std::optional<Found> f = resolve(path);
    if (!f) {
      drop(path, nullptr);
      return nullptr;
    }
    return hold(path, *f);
  }

  // The present device behind an interface path; none when there is none.
  std::optional<Found> resolve(const std::string& interfacePath) {
    uint16_t vid, pid;
    UsbPort want;
    if (!ParseUsbInterfacePath(interfacePath, &vid, &pid, &want)) return std::nullopt;
    const UsbFamily family = CurrentUsbFamily();
    if (vid != family.vid || pid != family.pid) return std::nullopt;
    for (Found& f : scan()) {
      if (f.path == interfacePath) return std::move(f);
    }
    return std::nullopt;
  }

  static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* context) {
    // Runs inside libusb's event handling, on whichever thread handles events,
    // possibly after its registration has ended: only queue the event here.
    const auto* c = static_cast<const CallbackContext*>(context);
    Event e;
    e.arrived = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
    e.found.path = PathIfFamily(dev, CurrentUsbFamily(), &e.found.port);
    if (e.found.path.empty()) return 0;
    e.found.node = NodeOf(libusb_get_bus_number(dev), libusb_get_device_address(dev));
    e.found.dev.reset(libusb_ref_device(dev));
    std::lock_guard<std::mutex> lock(c->sink->mu);
    if (c->sink->registration != c->registration) return 0;
    c->sink->events.push_back(std::move(e));
    return 0;  // stay registered
  }

  // Holds an arriving device: the one found when given, else the one at path,
  // which enumerate has tried to take once already. It is tried again for a while
  // when it cannot be taken yet (udev applies its permissions a moment after the
  // device appears).
  void holdArrival(const std::string& path, const Found* found) {
    if (found != nullptr ? hold(path, *found) != nullptr : isHeld(path)) return;
    for (int retry = 0; retry < options_.arrivalRetries; ++retry) {
      {
        std::unique_lock<std::mutex> lock(watchMu_);
        if (watchCv_.wait_for(lock, std::chrono::milliseconds(options_.arrivalRetryMs), [this] { return stop_; })) {
          return;
        }
      }
      if (lookup(path) != nullptr) return;
    }
  }

  bool isHeld(const std::string& path) {
    std::shared_ptr<PathState> s = existingState(path);
    if (!s) return false;
    std::lock_guard<std::mutex> lock(s->mu);
    return s->held && !s->held->gone;
  }

  void runCallbackWatcher() {
    for (;;) {
      timeval tv{0, 100000};  // stopWatcher interrupts the wait at once
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      std::deque<Event> batch;
      HotplugFn fn;
      {
        std::lock_guard<std::mutex> lock(watchMu_);
        if (stop_) return;
        fn = fn_;
      }
      {
        std::lock_guard<std::mutex> lock(sink_.mu);
        batch.swap(sink_.events);
      }
      for (Event& e : batch) {
        // The device is held (or let go) before anyone hears of it.
        if (e.arrived) {
          holdArrival(e.found.path, &e.found);
        } else {
          drop(e.found.path, &e.found);
        }
        e.found.dev.reset();
        fn(e.arrived, e.found.path);
      }
    }
  }

  void runPollWatcher(std::vector<std::string> known) {
    std::unique_lock<std::mutex> lock(watchMu_);
    for (;;) {
      watchCv_.wait_for(lock, std::chrono::milliseconds(options_.pollIntervalMs), [this] { return stop_; });
      if (stop_) return;
      HotplugFn fn = fn_;
      lock.unlock();
      std::vector<std::string> now = enumerate();
      std::set<std::string> before(known.begin(), known.end()), after(now.begin(), now.end());
      for (const auto& p : known) {
        if (after.count(p) == 0) fn(false, p);
      }
      for (const auto& p : now) {
        if (before.count(p) != 0) continue;
        holdArrival(p, nullptr);
        fn(true, p);
      }
      known = std::move(now);
      lock.lock();
    }
  }

  void stopWatcher() {
    {
      std::lock_guard<std::mutex> lock(watchMu_);
      stop_ = true;
    }
    {
      // A callback that libusb still runs after deregistration queues nothing.
      std::lock_guard<std::mutex> lock(sink_.mu);
      sink_.registration = 0;
      sink_.events.clear();
    }
    if (registered_) {
      libusb_hotplug_deregister_callback(ctx_, callback_);
      registered_ = false;
    }
    watchCv_.notify_all();
    libusb_interrupt_event_handler(ctx_);
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard<std::mutex> lock(watchMu_);
    fn_ = nullptr;
  }

  libusb_context* ctx_;
  const UsbTransportOptions options_;
  const UsbDiscovery discovery_;  // never automatic

  std::mutex mapMu_;
  std::map<std::string, std::shared_ptr<PathState>> paths_;

  std::mutex setMu_;
  std::thread watcher_;                 // setMu_ (or the destructor)
  bool registered_ = false;             // setMu_ (or the destructor)
  libusb_hotplug_callback_handle callback_ = 0;
  uint64_t lastRegistration_ = 0;                          // setMu_
  std::vector<std::unique_ptr<CallbackContext>> contexts_;  // setMu_; kept until libusb_exit
  HotplugSink sink_;
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool stop_ = false;
  HotplugFn fn_;
};

uint32_t Fnv1a(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

void SetUsbFamily(UsbFamily family) {
  std::lock_guard<std::mutex> lock(g_familyMu);
  g_family = std::move(family);
}

UsbFamily CurrentUsbFamily() {
  std::lock_guard<std::mutex> lock(g_familyMu);
  return g_family;
}

bool ChooseVendorInterface(const libusb_config_descriptor& config, int wanted, UsbInterfaceChoice* choice) {
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& iface = config.interface[i];
    if (iface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& alt = iface.altsetting[0];
    if (wanted >= 0 ? alt.bInterfaceNumber != wanted : alt.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC) continue;
    UsbInterfaceChoice c;
    c.interface = alt.bInterfaceNumber;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
        if (c.in == 0) c.in = ep.bEndpointAddress, c.inMaxPacket = ep.wMaxPacketSize;
      } else if (c.out == 0) {
        c.out = ep.bEndpointAddress;
      }
    }
    if (c.in == 0 && c.out == 0) {
      if (wanted >= 0) return false;
      continue;  // a vendor interface without bulk endpoints (a second function)
    }
    *choice = c;
    return true;
  }
  return false;
}

KernelDriverStep DecideKernelDriver(int activeResult) {
  return activeResult == 1 ? KernelDriverStep::detach : KernelDriverStep::none;
}

std::string ExplainUnusable(const char* step, int rc, const std::string& node, int interface,
                            const std::string& driver) {
  const std::string ifc = "interface " + std::to_string(interface);
  if (rc == LIBUSB_ERROR_ACCESS) {
    return "permission denied on " + node + ": install data/udev/70-kivpro.rules and replug";
  }
  if (rc == LIBUSB_ERROR_NO_DEVICE) return "the device at " + node + " left the bus";
  if (std::strcmp(step, "open") == 0) return "cannot open " + node + " (" + libusb_error_name(rc) + ")";
  if (std::strcmp(step, "claim") == 0 && rc == LIBUSB_ERROR_BUSY) {
    if (!driver.empty() && driver != "usbfs") {
      return ifc + " of " + node + " is bound to the kernel driver " + driver +
             "; unbind it or let KivPro detach it";
    }
    return "interface held by another program (" + ifc + " of " + node + "); close that program and replug";
  }
  if (std::strcmp(step, "detach") == 0) {
    return ifc + " of " + node + " is bound to the kernel driver " + (driver.empty() ? "?" : driver) +
           ", which cannot be detached (" + libusb_error_name(rc) + ")";
  }
  return std::string("cannot ") + step + " " + ifc + " of " + node + " (" + libusb_error_name(rc) + ")";
}

uint32_t RoundUpToPackets(uint32_t len, uint16_t maxPacket) {
  if (maxPacket == 0 || len % maxPacket == 0) return len;
  return len + (maxPacket - len % maxPacket);
}

std::string UsbPortText(const UsbPort& port) {
  std::string s = std::to_string(port.bus) + "-";
  for (int i = 0; i < port.depth; ++i) {
    if (i > 0) s += '.';
    s += std::to_string(port.ports[i]);
  }
  return s;
}

std::string UsbPortName(const UsbPort& port) {
  std::string text = UsbPortText(port);
  if (text.size() <= kNameLength) return text + std::string(kNameLength - text.size(), '_');
  char hashed[kNameLength + 1];
  std::snprintf(hashed, sizeof hashed, "~%07x", Fnv1a(text) & 0x0fffffffu);
  return hashed;
}

std::string UsbInterfacePath(uint16_t vid, uint16_t pid, const UsbPort& port) {
  char head[kNameOffset + 1];
  std::snprintf(head, sizeof head, "%s%04x&pid_%04x#usbport#", kPathHead, vid, pid);
  return head + UsbPortName(port) + "#" + UsbPortText(port);
}

bool ParseUsbPortText(std::string_view text, UsbPort* port) {
  const std::size_t dash = text.find('-');
  UsbPort p;
  if (dash == std::string_view::npos || !ParseDecimal(text.substr(0, dash), &p.bus)) return false;
  text.remove_prefix(dash + 1);
  for (;;) {
    const std::size_t dot = text.find('.');
    if (p.depth == 7 || !ParseDecimal(text.substr(0, dot), &p.ports[p.depth])) return false;
    ++p.depth;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  *port = p;
  return true;
}

bool ParseUsbInterfacePath(const std::string& path, uint16_t* vid, uint16_t* pid, UsbPort* port) {
  const std::string_view p(path);
  const std::size_t headLen = sizeof kPathHead - 1;
  if (p.size() <= kPortOffset || p.substr(0, headLen) != kPathHead || p.substr(16, 5) != "&pid_" ||
      p.substr(25, 9) != "#usbport#" || p[kPortOffset - 1] != '#') {
    return false;
  }
  if (!ParseHex16(p.substr(headLen, 4), vid) || !ParseHex16(p.substr(21, 4), pid)) return false;
  if (!ParseUsbPortText(p.substr(kPortOffset), port)) return false;
  // The path is exactly what this transport would build for that port.
  return UsbInterfacePath(*vid, *pid, *port) == path;
}

// Stands in when libusb cannot start (no USB stack, no usbfs in a container):
// the machine then has no devices, which the link reports as such.
namespace {
class NoUsbTransport final : public Transport {
 public:
  std::vector<std::string> enumerate() override { return {}; }
  bool probe(const std::string&) override { return false; }
  std::unique_ptr<Pipe> openPipe(const std::string&, std::string_view) override { return nullptr; }
  void setHotplug(HotplugFn) override {}
};
}  // namespace

std::unique_ptr<Transport> MakeUsbTransport(const UsbTransportOptions& options) {
  libusb_context* ctx = nullptr;
  const int rc = libusb_init(&ctx);
  if (rc != LIBUSB_SUCCESS) {
    std::fprintf(stderr, "travox: libusb cannot start (%s): no USB devices\n", libusb_error_name(rc));
    return std::make_unique<NoUsbTransport>();
  }
  UsbDiscovery discovery = options.discovery;
  if (discovery == UsbDiscovery::automatic) {
    const char* chosen = std::getenv("TRAVOX_USB_DISCOVERY");
    if (!ParseUsbDiscovery(chosen, &discovery)) {
      std::fprintf(stderr, "travox: TRAVOX_USB_DISCOVERY=%s is none of events, list, sysfs: ignored\n", chosen);
    }
  }
  if (discovery == UsbDiscovery::automatic) {
    // udev's control socket exists while udev runs; without udev, libusb hears of
    // no arrival or removal.
    discovery = ChooseUsbDiscovery(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0,
                                   ::access(kSysfsUsb, R_OK) == 0, ::access("/run/udev/control", F_OK) == 0);
  }
  return std::make_unique<UsbTransport>(ctx, options, discovery);
}

bool ParseUsbDiscovery(const char* text, UsbDiscovery* discovery) {
  static constexpr std::pair<const char*, UsbDiscovery> kNames[] = {
      {"", UsbDiscovery::automatic},
      {"events", UsbDiscovery::hotplugEvents},
      {"list", UsbDiscovery::listPolling},
      {"sysfs", UsbDiscovery::sysfsPolling},
  };
  const std::string_view want = text != nullptr ? text : "";
  for (const auto& [name, value] : kNames) {
    if (want == name) {
      *discovery = value;
      return true;
    }
  }
  *discovery = UsbDiscovery::automatic;
  return false;
}

UsbDiscovery ChooseUsbDiscovery(bool libusbHotplug, bool sysfsUsb, bool udevRunning) {
  if (sysfsUsb && !udevRunning) return UsbDiscovery::sysfsPolling;
  return libusbHotplug ? UsbDiscovery::hotplugEvents : UsbDiscovery::listPolling;
}

std::unique_ptr<Transport> MakeUsbTransport() { return MakeUsbTransport(UsbTransportOptions{}); }

}  // namespace travox
