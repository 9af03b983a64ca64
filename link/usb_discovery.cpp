// The libusb transport: the family's devices on the USB buses of this machine,
// how they are found and how arrivals and removals are heard of. Their names are
// made in usb_path.cpp; they are held, and their pipes made, in usb_hold.cpp.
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
#include "link/usb_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/usb_hold.h"
#include "link/usb_path.h"
#include "wire/vendor_table.h"

namespace travox {
namespace {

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

// The family's devices that the kernel lists in sysfs, in no order.
std::vector<Found> ScanSysfs(const UsbFamily& family) {
  std::vector<Found> found;
  DIR* dir = ::opendir(kSysfsUsbDevices);
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    // A device is named by its port ("3-1.4"); "usb3" is a root hub and "3-1.4:1.0"
    // an interface.
    const std::string name = e->d_name;
    UsbPort port;
    if (!ParseUsbPortText(name, &port)) continue;
    const std::string at = std::string(kSysfsUsbDevices) + "/" + name + "/";
    uint16_t vid, pid;
    uint8_t bus, address;
    if (!ParseHex16(SysfsText(at + "idVendor"), &vid) || !ParseHex16(SysfsText(at + "idProduct"), &pid) ||
        !family.matches(vid, pid) || !ParseUsbNumber(SysfsText(at + "busnum"), &bus) ||
        !ParseUsbNumber(SysfsText(at + "devnum"), &address) || bus != port.bus) {
      continue;
    }
    Found f;
    f.port = port;
    f.path = UsbInterfacePath(family.vid, family.pid, port);
    f.node = UsbNodePath(bus, address);
    found.push_back(std::move(f));
  }
  ::closedir(dir);
  return found;
}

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

// Thread rule: every public operation may be called from any thread. held_
// serialises the devices it holds (see UsbHeldDevices). watchMu_ guards the
// watcher's function and stop flag; setMu_ serialises setHotplug. libusb's
// context is itself thread-safe.
class UsbTransport final : public Transport {
 public:
  UsbTransport(libusb_context* ctx, UsbTransportOptions options, UsbDiscovery discovery)
      : ctx_(ctx),
        options_(options),
        discovery_(discovery),
        held_(ctx, [this](const std::string& path) { return resolve(path); }) {}

  ~UsbTransport() override {
    stopWatcher();
    held_.clear();  // releases and closes every held device
    libusb_exit(ctx_);  // no callback runs after this
  }

  // The family's devices on the bus; each is held from now on (one that cannot be
  // opened is listed all the same: probe tells).
  std::vector<std::string> enumerate() override {
    std::vector<Found> found = scan();
    std::set<std::string> present;
    for (const Found& f : found) {
      held_.hold(f.path, f);
      present.insert(f.path);
    }
    for (const std::string& path : held_.knownPaths()) {
      if (present.count(path) == 0) held_.drop(path, nullptr);
    }
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (auto& f : found) paths.push_back(std::move(f.path));
    return paths;
  }

  // Usable means opened with its interface claimed: a device that another program
  // holds is as unusable as one this user may not open.
  bool probe(const std::string& interfacePath) override { return held_.usable(interfacePath); }

  std::string problem(const std::string& interfacePath) override { return held_.problem(interfacePath); }

  std::unique_ptr<Pipe> openPipe(const std::string& interfacePath, std::string_view pipeName) override {
    return held_.openPipe(interfacePath, pipeName);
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
        f.node = UsbNodePath(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
        f.dev.reset(libusb_ref_device(list[i]));
        found.push_back(std::move(f));
      }
      if (n >= 0) libusb_free_device_list(list, 1);
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return UsbPortLess(a.port, b.port); });
    return found;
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
    e.found.node = UsbNodePath(libusb_get_bus_number(dev), libusb_get_device_address(dev));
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
    if (found != nullptr ? held_.hold(path, *found) : held_.isHeld(path)) return;
    for (int retry = 0; retry < options_.arrivalRetries; ++retry) {
      {
        std::unique_lock<std::mutex> lock(watchMu_);
        if (watchCv_.wait_for(lock, std::chrono::milliseconds(options_.arrivalRetryMs), [this] { return stop_; })) {
          return;
        }
      }
      if (held_.usable(path)) return;
    }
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
          held_.drop(e.found.path, &e.found);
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

  UsbHeldDevices held_;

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

}  // namespace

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
                                   ::access(kSysfsUsbDevices, R_OK) == 0, ::access("/run/udev/control", F_OK) == 0);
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
