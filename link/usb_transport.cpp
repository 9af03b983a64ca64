// The libusb transport: the family's devices on the USB buses of this machine.
//
// Interface path of a device (positions counted from 0):
//
//   \\?\usb#vid_1209&pid_0001#usbport#3-1.4___#3-1.4
//   0   4   8       16       25      34       43
//
// - 0..33: "\\?\usb#vid_" VID "&pid_" PID "#usbport#", VID and PID as four
//   lower-case hexadecimal digits;
// - 34..41: the 8-character name of the physical port: the kernel's port text
//   padded with '_' when it fits in 8 characters, else '~' and 7 lower-case
//   hexadecimal digits of the FNV-1a hash of the port text;
// - 42: '#'; 43..: the port text "BUS-P1.P2...", bus and the port numbers from
//   the root hub down, in decimal ("3-1.4" is port 4 of the hub in port 1 of bus 3).
//
// A device is the family's when its VID:PID is CurrentUsbFamily(), which
// Load_IniFile sets from section "USB" of the family's TRAVOX.ini.
//
// The path names where a device is plugged, not which address it has now: a
// device that re-enumerates in the same port (after a reset, or a new ISP core)
// keeps its path and its name, and an open finds it again. Paths sort by bus and
// port chain, which is the enumeration order.
//
// Holding devices: a device of the family is opened and its interface claimed
// once, when the transport first reports it (enumeration, a hotplug arrival, or
// the first open of its path), and held until it leaves the bus; opening a pipe
// is then a lookup in the map of held devices by path, with no bus scan, open or
// claim. A path whose device is gone (a transfer saw it leave, or it is not held
// yet) is looked up on the bus once more, so a device plugged in again is opened
// afresh. Each path has its own lock for the open and claim of its device: a
// device that is slow to open holds up no other.
//
// Pipes: "PIPE00" is the control endpoint and the first bulk-IN endpoint of the
// device's first interface (alternate setting 0) that has bulk endpoints;
// "PIPE01" that interface's first bulk-OUT endpoint. A pipe shares the held
// device and must not outlive its transport. Transfers end with timeout when the
// device does not answer within the time-out (0 waits without limit, as libusb
// does), and with disconnected at once when the device leaves the bus, in flight
// or before.
//
// Hotplug: libusb's hotplug callbacks where libusb_has_capability says the
// platform has them, else enumeration every pollIntervalMs. Events reach the
// HotplugFn on the transport's watcher thread, never inside libusb's event
// handling, and stop cooperatively when the function is replaced or the
// transport is destroyed.
#include "link/usb_transport.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/ini.h"

namespace travox {
namespace {

constexpr char kPathHead[] = "\\\\?\\usb#vid_";  // then VID, "&pid_", PID, "#usbport#"
constexpr std::size_t kNameOffset = 34;
constexpr std::size_t kNameLength = 8;
constexpr std::size_t kPortOffset = kNameOffset + kNameLength + 1;

std::atomic<uint32_t> g_family{0};  // vid << 16 | pid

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
std::string PathIfFamily(libusb_device* dev, UsbFamily family) {
  libusb_device_descriptor dd;
  if (libusb_get_device_descriptor(dev, &dd) != LIBUSB_SUCCESS) return {};
  if (family.vid == 0 && family.pid == 0) return {};
  if (dd.idVendor != family.vid || dd.idProduct != family.pid) return {};
  UsbPort port;
  if (!PortOf(dev, &port)) return {};
  return UsbInterfacePath(dd.idVendor, dd.idProduct, port);
}

bool PortLess(const UsbPort& a, const UsbPort& b) {
  if (a.bus != b.bus) return a.bus < b.bus;
  return std::lexicographical_compare(a.ports, a.ports + a.depth, b.ports, b.ports + b.depth);
}

// The bulk endpoints the pipes use.
struct BulkLayout {
  int interface = -1;
  uint8_t in = 0;   // endpoint address, 0 when none
  uint8_t out = 0;
};

bool FindBulkLayout(libusb_device* dev, BulkLayout* layout) {
  libusb_config_descriptor* cfg = nullptr;
  if (libusb_get_active_config_descriptor(dev, &cfg) != LIBUSB_SUCCESS) return false;
  bool found = false;
  for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
    if (cfg->interface[i].num_altsetting < 1) continue;
    const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[0];
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      found = true;
      layout->interface = alt.bInterfaceNumber;
      if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
        if (layout->in == 0) layout->in = ep.bEndpointAddress;
      } else if (layout->out == 0) {
        layout->out = ep.bEndpointAddress;
      }
    }
  }
  libusb_free_config_descriptor(cfg);
  return found;
}

// A device of the family as the transport holds it: opened and its interface
// claimed from the moment the transport reports it until it leaves the bus.
// Pipes and the transport share it; the last owner releases and closes it.
// Thread rule: every field but gone is set before the object is shared and only
// read afterwards; libusb's handle is itself thread-safe.
struct HeldDevice {
  libusb_device* dev = nullptr;  // referenced
  libusb_device_handle* handle = nullptr;
  BulkLayout layout;
  std::atomic<bool> gone{false};  // a transfer found the device off the bus

  HeldDevice() = default;
  HeldDevice(const HeldDevice&) = delete;
  HeldDevice& operator=(const HeldDevice&) = delete;
  ~HeldDevice() {
    if (handle != nullptr) {
      libusb_release_interface(handle, layout.interface);  // fails harmlessly once unplugged
      libusb_close(handle);
    }
    if (dev != nullptr) libusb_unref_device(dev);
  }
};

// What the transport knows of one interface path.
// Thread rule: mu guards held and lastError. It is held while this one device is
// opened and claimed, never across a transfer and never while another path's mu is.
struct PathState {
  std::mutex mu;
  std::shared_ptr<HeldDevice> held;
  std::string lastError;
};

// A family device found on the bus, referenced.
struct Found {
  UsbPort port;
  std::string path;
  libusb_device* dev = nullptr;
};

class UsbPipe final : public Pipe {
 public:
  UsbPipe(std::shared_ptr<HeldDevice> dev, bool bulkOut) : dev_(std::move(dev)), bulkOut_(bulkOut) {}

  IoStatus control(const ControlRequest& req, uint8_t* data, uint32_t timeoutMs) override {
    if (req.length != 0 && data == nullptr) return IoStatus::failed;
    const unsigned type = unsigned{LIBUSB_REQUEST_TYPE_VENDOR} | unsigned{LIBUSB_RECIPIENT_DEVICE} |
                          (req.deviceToHost ? unsigned{LIBUSB_ENDPOINT_IN} : unsigned{LIBUSB_ENDPOINT_OUT});
    // The driver's answer counts, not the bytes of the data stage moved.
    int rc = libusb_control_transfer(dev_->handle, static_cast<uint8_t>(type), req.bRequest, req.wValue, req.wIndex,
                                     req.length != 0 ? data : nullptr, req.length, timeoutMs);
    return rc >= 0 ? IoStatus::ok : outcome(rc);
  }

  IoStatus read(uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) override {
    if (bulkOut_) return Finish(done, 0, IoStatus::failed);
    return bulk(dev_->layout.in, buf, len, done, timeoutMs);
  }

  IoStatus write(const uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) override {
    if (!bulkOut_) return Finish(done, 0, IoStatus::failed);
    // libusb takes a mutable buffer for both directions; an OUT transfer only reads it.
    return bulk(dev_->layout.out, const_cast<uint8_t*>(buf), len, done, timeoutMs);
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
    if (ep == 0 || len > static_cast<uint32_t>(INT_MAX) || (len != 0 && buf == nullptr)) {
      return Finish(done, 0, IoStatus::failed);
    }
    int moved = 0;
    int rc = libusb_bulk_transfer(dev_->handle, ep, buf, static_cast<int>(len), &moved, timeoutMs);
    return Finish(done, static_cast<uint32_t>(std::max(moved, 0)), rc == LIBUSB_SUCCESS ? IoStatus::ok : outcome(rc));
  }

  std::shared_ptr<HeldDevice> dev_;
  bool bulkOut_;
};

// Thread rule: every public operation may be called from any thread. mapMu_
// guards paths_ (the map only, held for a lookup or an insertion); each
// PathState has its own lock for the open and claim of its device, so a device
// that is slow to open stalls no other. watchMu_ guards the watcher's function,
// queue and stop flag; setMu_ serialises setHotplug. libusb's context is itself
// thread-safe.
class UsbTransport final : public Transport {
 public:
  UsbTransport(libusb_context* ctx, UsbTransportOptions options) : ctx_(ctx), options_(options) {}

  ~UsbTransport() override {
    stopWatcher();
    paths_.clear();  // releases and closes every held device
    libusb_exit(ctx_);
  }

  // The family's devices on the bus; each is held from now on (one that cannot be
  // opened is listed all the same: probe tells).
  std::vector<std::string> enumerate() override {
    std::vector<Found> found = scan();
    std::set<std::string> present;
    for (Found& f : found) {
      hold(f.path, f.dev);
      present.insert(f.path);
      libusb_unref_device(f.dev);
    }
    for (const std::string& path : heldPaths()) {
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
      events_.clear();
    }
    const bool callbacks = !options_.pollHotplug && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (callbacks) {
      int rc = libusb_hotplug_register_callback(
          ctx_,
          static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          &UsbTransport::OnHotplug, this, &callback_);
      if (rc == LIBUSB_SUCCESS) {
        registered_ = true;
        watcher_ = std::thread([this] { runCallbackWatcher(); });
        return;
      }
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

  std::vector<std::string> heldPaths() {
    std::lock_guard<std::mutex> lock(mapMu_);
    std::vector<std::string> v;
    for (const auto& [path, s] : paths_) v.push_back(path);
    return v;
  }

  // The family's devices on the bus, in enumeration order (by bus and port chain).
  std::vector<Found> scan() {
    const UsbFamily family = CurrentUsbFamily();
    std::vector<Found> found;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) {
      std::string path = PathIfFamily(list[i], family);
      if (path.empty()) continue;
      Found f;
      PortOf(list[i], &f.port);
      f.path = std::move(path);
      f.dev = libusb_ref_device(list[i]);
      found.push_back(std::move(f));
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return PortLess(a.port, b.port); });
    return found;
  }

  // Holds dev at path: the device already held there, or dev opened and claimed
  // afresh (a device plugged in again is a new libusb device). nullptr, with the
  // reason kept for the path, when it cannot be opened.
  std::shared_ptr<HeldDevice> hold(const std::string& path, libusb_device* dev) {
    std::shared_ptr<PathState> s = state(path);
    std::shared_ptr<HeldDevice> old;  // closed after the lock is let go
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->held && s->held->dev == dev && !s->held->gone) return s->held;
    old = std::move(s->held);
    auto h = std::make_shared<HeldDevice>();
    h->dev = libusb_ref_device(dev);
    std::string why;
    if (!FindBulkLayout(dev, &h->layout)) {
      why = "no interface with bulk endpoints";
    } else if (int rc = libusb_open(dev, &h->handle); rc != LIBUSB_SUCCESS) {
      h->handle = nullptr;
      why = std::string("cannot open: ") + libusb_error_name(rc);
    } else {
      libusb_set_auto_detach_kernel_driver(h->handle, 1);  // unsupported on some platforms: fine
      if (int rc2 = libusb_claim_interface(h->handle, h->layout.interface); rc2 != LIBUSB_SUCCESS) {
        libusb_close(h->handle);
        h->handle = nullptr;
        why = std::string("cannot claim: ") + libusb_error_name(rc2);
      }
    }
    if (!why.empty()) {
      s->lastError = why;
      return nullptr;
    }
    s->lastError.clear();
    s->held = h;
    return h;
  }

  // Lets go of the device held at path (only when it is dev, unless dev is null).
  void drop(const std::string& path, libusb_device* dev) {
    std::shared_ptr<PathState> s = existingState(path);
    if (!s) return;
    std::shared_ptr<HeldDevice> old;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->held && (dev == nullptr || s->held->dev == dev)) old = std::move(s->held);
  }

  // The device held at path; when there is none yet, or the one held has left the
  // bus, the bus is searched for the path and what is there is held.
  std::shared_ptr<HeldDevice> lookup(const std::string& path) {
    if (std::shared_ptr<PathState> s = existingState(path)) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->held && !s->held->gone) return s->held;
    }
    libusb_device* dev = resolve(path);
    if (dev == nullptr) {
      drop(path, nullptr);
      return nullptr;
    }
    std::shared_ptr<HeldDevice> held = hold(path, dev);
    libusb_unref_device(dev);
    return held;
  }

  // The present device behind an interface path, referenced; nullptr when none.
  libusb_device* resolve(const std::string& interfacePath) {
    uint16_t vid, pid;
    UsbPort want;
    if (!ParseUsbInterfacePath(interfacePath, &vid, &pid, &want)) return nullptr;
    libusb_device* hit = nullptr;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n && hit == nullptr; ++i) {
      libusb_device_descriptor dd;
      UsbPort port;
      if (libusb_get_device_descriptor(list[i], &dd) != LIBUSB_SUCCESS) continue;
      if (dd.idVendor != vid || dd.idProduct != pid || !PortOf(list[i], &port)) continue;
      if (port.bus == want.bus && port.depth == want.depth &&
          std::equal(port.ports, port.ports + port.depth, want.ports)) {
        hit = libusb_ref_device(list[i]);
      }
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    return hit;
  }

  struct Event {
    bool arrived = false;
    std::string path;
    libusb_device* dev = nullptr;  // referenced
  };

  static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self) {
    // Runs inside libusb's event handling, on whichever thread handles events:
    // only queue the event here.
    auto* t = static_cast<UsbTransport*>(self);
    std::string path = PathIfFamily(dev, CurrentUsbFamily());
    if (!path.empty()) {
      std::lock_guard<std::mutex> lock(t->watchMu_);
      t->events_.push_back({event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, std::move(path), libusb_ref_device(dev)});
    }
    return 0;  // stay registered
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
        batch.swap(events_);
        fn = fn_;
      }
      for (Event& e : batch) {
        // The device is held (or let go) before anyone hears of it.
        if (e.arrived) {
          hold(e.path, e.dev);
        } else {
          drop(e.path, e.dev);
        }
        libusb_unref_device(e.dev);
        fn(e.arrived, e.path);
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
        if (before.count(p) == 0) fn(true, p);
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
    if (registered_) {
      libusb_hotplug_deregister_callback(ctx_, callback_);  // no callback runs after this returns
      registered_ = false;
    }
    watchCv_.notify_all();
    libusb_interrupt_event_handler(ctx_);
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard<std::mutex> lock(watchMu_);
    fn_ = nullptr;
    for (Event& e : events_) libusb_unref_device(e.dev);
    events_.clear();
  }

  libusb_context* ctx_;
  const UsbTransportOptions options_;

  std::mutex mapMu_;
  std::map<std::string, std::shared_ptr<PathState>> paths_;

  std::mutex setMu_;
  std::thread watcher_;                 // setMu_ (or the destructor)
  bool registered_ = false;             // setMu_ (or the destructor)
  libusb_hotplug_callback_handle callback_ = 0;
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool stop_ = false;
  HotplugFn fn_;
  std::deque<Event> events_;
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
  g_family.store(static_cast<uint32_t>(family.vid) << 16 | family.pid, std::memory_order_relaxed);
}

UsbFamily CurrentUsbFamily() {
  uint32_t v = g_family.load(std::memory_order_relaxed);
  return {static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v)};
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

bool ParseUsbInterfacePath(const std::string& path, uint16_t* vid, uint16_t* pid, UsbPort* port) {
  const std::string_view p(path);
  const std::size_t headLen = sizeof kPathHead - 1;
  if (p.size() <= kPortOffset || p.substr(0, headLen) != kPathHead || p.substr(16, 5) != "&pid_" ||
      p.substr(25, 9) != "#usbport#" || p[kPortOffset - 1] != '#') {
    return false;
  }
  if (!ParseHex16(p.substr(headLen, 4), vid) || !ParseHex16(p.substr(21, 4), pid)) return false;
  std::string_view text = p.substr(kPortOffset);
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || !ParseDecimal(text.substr(0, dash), &port->bus)) return false;
  text.remove_prefix(dash + 1);
  port->depth = 0;
  for (;;) {
    std::size_t dot = text.find('.');
    if (port->depth == 7 || !ParseDecimal(text.substr(0, dot), &port->ports[port->depth])) return false;
    ++port->depth;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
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
  return std::make_unique<UsbTransport>(ctx, options);
}

std::unique_ptr<Transport> MakeUsbTransport() { return MakeUsbTransport(UsbTransportOptions{}); }

}  // namespace travox
