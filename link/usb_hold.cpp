// The libusb transport's hold on the family's devices, and their pipes.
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
#include "link/usb_hold.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace travox {
namespace {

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

// The kernel driver bound to an interface, from sysfs; empty when none or unknown.
std::string KernelDriverOf(const UsbPort& port, int configuration, int interface) {
  const std::string link = std::string(kSysfsUsbDevices) + "/" + UsbPortText(port) + ":" +
                           std::to_string(configuration) + "." + std::to_string(interface) + "/driver";
  char target[256];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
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

}  // namespace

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

namespace {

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

}  // namespace

UsbHeldDevices::UsbHeldDevices(libusb_context* ctx, Resolve resolve) : ctx_(ctx), resolve_(std::move(resolve)) {}

UsbHeldDevices::~UsbHeldDevices() = default;

void UsbHeldDevices::clear() {
  std::lock_guard<std::mutex> lock(mapMu_);
  paths_.clear();
}

std::shared_ptr<PathState> UsbHeldDevices::state(const std::string& path) {
  std::lock_guard<std::mutex> lock(mapMu_);
  std::shared_ptr<PathState>& s = paths_[path];
  if (!s) s = std::make_shared<PathState>();
  return s;
}

std::shared_ptr<PathState> UsbHeldDevices::existingState(const std::string& path) {
  std::lock_guard<std::mutex> lock(mapMu_);
  auto it = paths_.find(path);
  return it == paths_.end() ? nullptr : it->second;
}

std::vector<std::string> UsbHeldDevices::knownPaths() {
  std::lock_guard<std::mutex> lock(mapMu_);
  std::vector<std::string> v;
  for (const auto& [path, s] : paths_) v.push_back(path);
  return v;
}

std::string UsbHeldDevices::problem(const std::string& path) {
  std::shared_ptr<PathState> s = existingState(path);
  if (!s) return {};
  std::lock_guard<std::mutex> lock(s->mu);
  return s->held ? std::string() : s->lastError;
}

std::unique_ptr<Pipe> UsbHeldDevices::openPipe(const std::string& path, std::string_view pipeName) {
  bool bulkOut = false;
  if (!BulkDirectionOfPipe(pipeName, &bulkOut)) return nullptr;
  std::shared_ptr<HeldDevice> held = lookup(path);
  if (!held || (bulkOut ? held->layout.out : held->layout.in) == 0) return nullptr;
  return std::make_unique<UsbPipe>(std::move(held), bulkOut);
}

// Opens the device found and takes its vendor interface for the session; the
// reason in *why when it cannot.
std::shared_ptr<HeldDevice> UsbHeldDevices::take(const Found& f, std::string* why) {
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

std::shared_ptr<HeldDevice> UsbHeldDevices::holdDevice(const std::string& path, const Found& f) {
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

bool UsbHeldDevices::hold(const std::string& path, const Found& f) { return holdDevice(path, f) != nullptr; }

void UsbHeldDevices::drop(const std::string& path, const Found* found) {
  std::shared_ptr<PathState> s = existingState(path);
  if (!s) return;
  std::shared_ptr<HeldDevice> old;
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->held && (found == nullptr || s->held->is(*found))) old = std::move(s->held);
  if (found == nullptr) s->lastError.clear();
}

// The device held at path; when there is none yet, or the one held has left the
// bus, the bus is searched for the path and what is there is held.
std::shared_ptr<HeldDevice> UsbHeldDevices::lookup(const std::string& path) {
  if (std::shared_ptr<PathState> s = existingState(path)) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->held && !s->held->gone) return s->held;
  }
  std::optional<Found> f = resolve_(path);
  if (!f) {
    drop(path, nullptr);
    return nullptr;
  }
  return holdDevice(path, *f);
}

bool UsbHeldDevices::isHeld(const std::string& path) {
  std::shared_ptr<PathState> s = existingState(path);
  if (!s) return false;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->held && !s->held->gone;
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

}  // namespace travox
