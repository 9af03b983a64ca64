// The WinUSB transport: the family's devices on Windows, bound to WinUSB (the
// family's INF, data/windows/kivpro-winusb.inf, or the device's own Microsoft OS
// descriptors), found by the family's device-interface class. Built for Windows
// only (link/CMakeLists.txt); current_transport.cpp makes it for "usb".
//
// Discovery: SetupAPI lists the present interfaces of the class that section
// "BULKGUID" of TRAVOX.ini selects (InterfaceClassOf); a path is the family's when
// its VID:PID is one of the family's identities (CurrentUsbFamily). Paths are
// Windows' symbolic links in lower case (link/winusb_path.h).
//
// Holding devices: as the libusb transport does, a device is opened once, when
// the transport first reports it (enumeration, an arrival, or the first open of its
// path): one file handle (CreateFileW, overlapped, as WinUSB wants) and its WinUSB
// handle, kept until it leaves; opening a pipe is then a lookup. WinUSB lets one
// handle open a device at a time, so a device held here is held against every
// other process. The vendor interface is chosen from the configuration descriptor
// by the libusb transport's rule (FindVendorInterface); when it is not the first
// interface of what WinUSB serves, it is reached through WinUsb_GetAssociatedInterface.
//
// Pipes: "PIPE00" is the control endpoint and the first bulk-IN endpoint of the
// vendor interface, "PIPE01" its first bulk-OUT endpoint. Transfers are
// synchronous; their time-out is the pipe's PIPE_TRANSFER_TIMEOUT policy (0 waits
// without limit), set when it changes. Errors map as WinUsbOutcomeOf says: a halted
// bulk endpoint (ERROR_GEN_FAILURE) is reset before the failure is reported.
//
// Arrivals and removals: CM_Register_Notification for the class, resolved at run
// time (Windows 8 and later; Wine has none), whose callbacks only queue the event
// for the transport's watcher thread, which holds (or lets go of) the device before
// the HotplugFn hears of it, as on Linux. Without it the watcher compares
// SetupAPI's list every pollIntervalMs.
#include <windows.h>
// windows.h first: the others build on it.
#include <cfgmgr32.h>
#include <setupapi.h>
#include <winusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/transport.h"
#include "link/usb_descriptors.h"
#include "link/vendor_table.h"
#include "link/winusb_path.h"
#include "link/winusb_status.h"

namespace travox {
namespace {

constexpr uint32_t kPollIntervalMs = 500;
constexpr int kArrivalRetries = 10;
constexpr uint32_t kArrivalRetryMs = 200;
constexpr UCHAR kConfigurationDescriptor = 0x02;
constexpr UCHAR kControlPipe = 0x00;

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Interface paths are ASCII; anything else becomes '?' and names no device.
std::string Narrow(const wchar_t* text) {
  std::string s;
  for (; *text != L'\0'; ++text) s += *text < 0x80 ? static_cast<char>(*text) : '?';
  return s;
}

InterfaceGuid FamilyClass() {
  InterfaceGuid g;
  ParseInterfaceGuid(InterfaceClassOf(Tables().idNumber), &g);  // always well formed
  return g;
}

GUID ToGuid(const InterfaceGuid& g) {
  GUID w;
  w.Data1 = g.data1;
  w.Data2 = g.data2;
  w.Data3 = g.data3;
  std::memcpy(w.Data4, g.data4, sizeof w.Data4);
  return w;
}

// Whether path (lower case) names an interface of the family's class and identities.
bool IsFamilyPath(const std::string& path, const InterfaceGuid& cls, const UsbFamily& family) {
  WinUsbPath p;
  return ParseWinUsbInterfacePath(path, &p) && p.guid == cls && family.matches(p.vid, p.pid);
}

// The family's present interfaces, in SetupAPI's order.
std::vector<std::string> ScanInterfaces() {
  const InterfaceGuid cls = FamilyClass();
  const UsbFamily family = CurrentUsbFamily();
  const GUID guid = ToGuid(cls);
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return paths;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data)) break;  // ERROR_NO_MORE_ITEMS
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<uint64_t> buf((need + sizeof(uint64_t) - 1) / sizeof(uint64_t));  // aligned
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need, nullptr, nullptr)) continue;
    std::string path = LowerAsciiPath(Narrow(detail->DevicePath));
    if (IsFamilyPath(path, cls, family)) paths.push_back(std::move(path));
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// A device as the transport holds it, from the moment it is reported until it
// leaves. Pipes and the transport share it; the last owner closes it.
// Thread rule: the handles and layout are set before the object is shared and only
// read afterwards (WinUSB's calls on a handle are safe from any thread); policyMu
// guards timeouts.
struct WinUsbDevice {
  HANDLE file = INVALID_HANDLE_VALUE;
  WINUSB_INTERFACE_HANDLE first = nullptr;       // WinUsb_Initialize's
  WINUSB_INTERFACE_HANDLE associated = nullptr;  // the vendor interface when it is not the first
  WINUSB_INTERFACE_HANDLE vendor = nullptr;      // first or associated
  VendorInterface layout;
  std::atomic<bool> gone{false};  // a transfer or a removal found the device gone
  std::mutex policyMu;
  std::map<UCHAR, ULONG> timeouts;  // PIPE_TRANSFER_TIMEOUT set, by pipe

  WinUsbDevice() = default;
  WinUsbDevice(const WinUsbDevice&) = delete;
  WinUsbDevice& operator=(const WinUsbDevice&) = delete;
  ~WinUsbDevice() {
    if (associated != nullptr) WinUsb_Free(associated);
    if (first != nullptr) WinUsb_Free(first);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }

  // Sets pipe's time-out when it is not the one set last; false when it cannot.
  bool setTimeout(UCHAR pipe, uint32_t ms) {
    std::lock_guard<std::mutex> lock(policyMu);
    auto it = timeouts.find(pipe);
    if (it != timeouts.end() && it->second == ms) return true;
    ULONG value = ms;
    if (!WinUsb_SetPipePolicy(vendor, pipe, PIPE_TRANSFER_TIMEOUT, sizeof value, &value)) return false;
    timeouts[pipe] = ms;
    return true;
  }
};

struct Taken {
  std::shared_ptr<WinUsbDevice> device;
  WinUsbOpenFailure failure = WinUsbOpenFailure::refused;
  std::string why;  // empty when the device is simply not there
};

Taken Refused(WinUsbOpenFailure failure, std::string why) {
  Taken t;
  t.failure = failure;
  if (failure != WinUsbOpenFailure::absent) t.why = std::move(why);
  return t;
}

std::string ErrorText(DWORD error) { return "Windows error " + std::to_string(error); }

// Opens the device at path and finds its vendor interface.
Taken TakeDevice(const std::string& path, int wantedInterface) {
  auto d = std::make_shared<WinUsbDevice>();
  d->file = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (d->file == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    const WinUsbOpenFailure f = WinUsbOpenFailureOf(e);
    return Refused(f, f == WinUsbOpenFailure::inUse
                          ? "the device is held by another program; close that program and replug"
                          : "cannot open the device (" + ErrorText(e) + ")");
  }
  if (!WinUsb_Initialize(d->file, &d->first)) {
    const DWORD e = GetLastError();
    d->first = nullptr;
    return Refused(WinUsbOpenFailureOf(e) == WinUsbOpenFailure::absent ? WinUsbOpenFailure::absent
                                                                      : WinUsbOpenFailure::refused,
                   "WinUSB cannot take the device (" + ErrorText(e) +
                       "); install kivpro-winusb.inf for it and replug");
  }
  // The configuration descriptor: its head, then all wTotalLength bytes.
  std::vector<uint8_t> config(9);
  ULONG got = 0;
  if (WinUsb_GetDescriptor(d->first, kConfigurationDescriptor, 0, 0, config.data(), 9, &got) && got == 9) {
    config.resize(static_cast<std::size_t>(config[2] | (config[3] << 8)));
    if (config.size() < 9 ||
        !WinUsb_GetDescriptor(d->first, kConfigurationDescriptor, 0, 0, config.data(),
                              static_cast<ULONG>(config.size()), &got)) {
      got = 0;
    }
  } else {
    got = 0;
  }
  if (got == 0) {
    const DWORD e = GetLastError();
    return Refused(WinUsbOpenFailureOf(e) == WinUsbOpenFailure::absent ? WinUsbOpenFailure::absent
                                                                      : WinUsbOpenFailure::refused,
                   "cannot read the device's configuration (" + ErrorText(e) + ")");
  }
  const std::string noVendor =
      "the device has no vendor interface (class 0xFF) with bulk endpoints; name it with Interface= in section [USB]";
  if (!FindVendorInterface(config.data(), got, wantedInterface, &d->layout)) {
    return Refused(WinUsbOpenFailure::refused, noVendor);
  }
  // The handle of the chosen interface: the first one WinUSB serves, or one
  // associated with it.
  USB_INTERFACE_DESCRIPTOR id{};
  if (WinUsb_QueryInterfaceSettings(d->first, 0, &id) && id.bInterfaceNumber == d->layout.number) {
    d->vendor = d->first;
  } else {
    for (UCHAR i = 0; i < 255 && d->vendor == nullptr; ++i) {
      WINUSB_INTERFACE_HANDLE h = nullptr;
      if (!WinUsb_GetAssociatedInterface(d->first, i, &h)) break;  // ERROR_NO_MORE_ITEMS
      if (WinUsb_QueryInterfaceSettings(h, 0, &id) && id.bInterfaceNumber == d->layout.number) {
        d->associated = d->vendor = h;
      } else {
        WinUsb_Free(h);
      }
    }
  }
  if (d->vendor == nullptr) {
    return Refused(WinUsbOpenFailure::refused, "interface " + std::to_string(d->layout.number) +
                                                   " of the device is not served by WinUSB; bind WinUSB to the "
                                                   "whole device (kivpro-winusb.inf) and replug");
  }
  Taken t;
  t.device = std::move(d);
  return t;
}

class WinUsbPipe final : public Pipe {
 public:
  WinUsbPipe(std::shared_ptr<WinUsbDevice> dev, bool bulkOut) : dev_(std::move(dev)), bulkOut_(bulkOut) {}

  IoStatus control(const ControlRequest& req, uint8_t* data, uint32_t timeoutMs) override {
    if (req.length != 0 && data == nullptr) return IoStatus::failed;
    if (!dev_->setTimeout(kControlPipe, timeoutMs)) return outcome(GetLastError(), kControlPipe);
    WINUSB_SETUP_PACKET setup{};
    // Vendor type, recipient device: WinUSB passes wIndex on as it is (to an
    // interface it would put the interface number into its low byte).
    setup.RequestType = static_cast<UCHAR>(0x40 | (req.deviceToHost ? 0x80 : 0x00));
    setup.Request = req.bRequest;
    setup.Value = req.wValue;
    setup.Index = req.wIndex;
    setup.Length = req.length;
    ULONG moved = 0;
    // The driver's answer counts, not the bytes of the data stage moved.
    if (WinUsb_ControlTransfer(dev_->vendor, setup, req.length != 0 ? data : nullptr, req.length, &moved, nullptr)) {
      return IoStatus::ok;
    }
    return outcome(GetLastError(), kControlPipe);
  }

  IoStatus read(uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) override {
    const UCHAR in = dev_->layout.in;
    if (bulkOut_ || in == 0 || (len != 0 && buf == nullptr)) return Finish(done, 0, IoStatus::failed);
    if (!dev_->setTimeout(in, timeoutMs)) return Finish(done, 0, outcome(GetLastError(), in));
    // A read that ends inside a packet is made into a buffer of whole packets: a
    // device pads its last packet, and more than asked would overflow.
    const uint32_t whole = WholePackets(len, dev_->layout.inMaxPacket);
    std::vector<uint8_t> padded;
    uint8_t* into = buf;
    if (whole != len) {
      padded.resize(whole);
      into = padded.data();
    }
    ULONG moved = 0;
    const BOOL ok = WinUsb_ReadPipe(dev_->vendor, in, into, whole, &moved, nullptr);
    const DWORD error = ok ? 0 : GetLastError();
    const uint32_t n = std::min<uint32_t>(moved, len);
    if (into != buf && n != 0) std::memcpy(buf, into, n);
    return Finish(done, n, ok ? IoStatus::ok : outcome(error, in));
  }

  IoStatus write(const uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) override {
    const UCHAR out = dev_->layout.out;
    if (!bulkOut_ || out == 0 || (len != 0 && buf == nullptr)) return Finish(done, 0, IoStatus::failed);
    if (!dev_->setTimeout(out, timeoutMs)) return Finish(done, 0, outcome(GetLastError(), out));
    ULONG moved = 0;
    // WinUSB takes a mutable buffer for both directions; a write only reads it.
    const BOOL ok = WinUsb_WritePipe(dev_->vendor, out, const_cast<uint8_t*>(buf), len, &moved, nullptr);
    const DWORD error = ok ? 0 : GetLastError();
    return Finish(done, std::min<uint32_t>(moved, len), ok ? IoStatus::ok : outcome(error, out));
  }

 private:
  static IoStatus Finish(uint32_t* done, uint32_t n, IoStatus s) {
    if (done != nullptr) *done = n;
    return s;
  }

  // What a failed call on pipe means; a halted bulk endpoint is reset first, so
  // the next transfer works.
  IoStatus outcome(DWORD error, UCHAR pipe) {
    const WinUsbOutcome o = WinUsbOutcomeOf(error);
    if (o.resetPipe && pipe != kControlPipe && !WinUsb_ResetPipe(dev_->vendor, pipe) &&
        WinUsbOutcomeOf(GetLastError()).status == IoStatus::disconnected) {
      dev_->gone = true;
      return IoStatus::disconnected;
    }
    if (o.status == IoStatus::disconnected) dev_->gone = true;
    return o.status;
  }

  std::shared_ptr<WinUsbDevice> dev_;
  bool bulkOut_;
};

// What the transport knows of one interface path.
// Thread rule: mu guards the rest; it is held while this one device is opened,
// never across a transfer and never while another path's mu is.
struct PathState {
  std::mutex mu;
  std::shared_ptr<WinUsbDevice> held;
  WinUsbOpenFailure failure = WinUsbOpenFailure::absent;  // of the last open that failed
  std::string lastError;
};

using CmRegisterFn = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
using CmUnregisterFn = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

// CM_Register_Notification and CM_Unregister_Notification when this Windows has
// them: a static import of either would keep travox.dll from loading where they
// are missing.
struct CmNotifications {
  CmRegisterFn registerFn = nullptr;
  CmUnregisterFn unregisterFn = nullptr;
};
const CmNotifications& Notifications() {
  static const CmNotifications fns = [] {
    CmNotifications n;
    HMODULE cfgmgr = LoadLibraryW(L"cfgmgr32.dll");
    if (cfgmgr == nullptr) return n;
    FARPROC reg = GetProcAddress(cfgmgr, "CM_Register_Notification");
    FARPROC unreg = GetProcAddress(cfgmgr, "CM_Unregister_Notification");
    if (reg != nullptr && unreg != nullptr) {
      // Through void(*)(), which converts to and from every function type.
      n.registerFn = reinterpret_cast<CmRegisterFn>(reinterpret_cast<void (*)()>(reg));
      n.unregisterFn = reinterpret_cast<CmUnregisterFn>(reinterpret_cast<void (*)()>(unreg));
    }
    return n;
  }();
  return fns;
}

// Thread rule: every public operation may be called from any thread. mapMu_
// guards paths_ (the map only). watchMu_ guards fn_, stop_ and events_; setMu_
// serialises setHotplug and the destructor.
class WinUsbTransport final : public Transport {
 public:
  WinUsbTransport() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC ending = ntdll != nullptr ? GetProcAddress(ntdll, "RtlDllShutdownInProgress") : nullptr;
    if (ending != nullptr) processEnding_ = reinterpret_cast<ProcessEndingFn>(reinterpret_cast<void (*)()>(ending));
  }

  ~WinUsbTransport() override {
    if (processEnding_ != nullptr && processEnding_() != 0) {
      // The process is ending and travox.dll's globals go last: Windows has ended
      // every other thread, the watcher too, possibly inside a wait or a lock that
      // stopping it would wait on for ever. It is let go; the handles close with
      // the process.
      if (watcher_.joinable()) watcher_.detach();
      return;
    }
    std::lock_guard<std::mutex> serial(setMu_);
    stopWatcher();
    std::lock_guard<std::mutex> lock(mapMu_);
    paths_.clear();
  }

  // The family's devices present; each is held from now on (one that cannot be
  // opened is listed all the same: probe tells).
  std::vector<std::string> enumerate() override {
    std::vector<std::string> found = ScanInterfaces();
    std::set<std::string> present(found.begin(), found.end());
    for (const std::string& path : found) holdPath(path);
    for (const std::string& path : knownPaths()) {
      if (present.count(path) == 0) drop(path);
    }
    return found;
  }

  bool probe(const std::string& interfacePath) override { return lookup(LowerAsciiPath(interfacePath)) != nullptr; }

  std::string problem(const std::string& interfacePath) override {
    std::shared_ptr<PathState> s = existingState(LowerAsciiPath(interfacePath));
    if (!s) return {};
    std::lock_guard<std::mutex> lock(s->mu);
    return s->held ? std::string() : s->lastError;
  }

  Claim claim(const std::string& interfacePath) override {
    const std::string path = LowerAsciiPath(interfacePath);
    if (lookup(path)) return Claim::held;
    std::shared_ptr<PathState> s = existingState(path);
    if (!s) return Claim::absent;
    std::lock_guard<std::mutex> lock(s->mu);
    return s->failure == WinUsbOpenFailure::inUse ? Claim::inUse : Claim::absent;
  }

  std::unique_ptr<Pipe> openPipe(const std::string& interfacePath, std::string_view pipeName) override {
    bool bulkOut = false;
    if (!BulkDirectionOfPipe(pipeName, &bulkOut)) return nullptr;
    std::shared_ptr<WinUsbDevice> d = lookup(LowerAsciiPath(interfacePath));
    if (!d || (bulkOut ? d->layout.out : d->layout.in) == 0) return nullptr;
    return std::make_unique<WinUsbPipe>(std::move(d), bulkOut);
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
    // Registered before the list is read: nothing that arrives in between is missed.
    registerNotification();
    watcher_ = std::thread([this, known = enumerate()]() mutable { runWatcher(std::move(known)); });
  }

 private:
  struct Event {
    bool arrived;
    std::string path;
  };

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

  // Holds the device at path (lower case): the one held there, or the one there
  // now, opened afresh. nullptr, with the reason kept, when it cannot be.
  std::shared_ptr<WinUsbDevice> holdPath(const std::string& path) {
    std::shared_ptr<PathState> s = state(path);
    std::shared_ptr<WinUsbDevice> old;  // closed after the lock is let go
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->held && !s->held->gone) return s->held;
    old = std::move(s->held);
    old.reset();  // WinUSB opens a device once: the old handle goes before the new one is made
    Taken t = TakeDevice(path, CurrentUsbFamily().interfaceNumber);
    s->held = t.device;
    s->failure = t.device ? WinUsbOpenFailure::absent : t.failure;
    s->lastError = t.device ? std::string() : t.why;
    return s->held;
  }

  void drop(const std::string& path) {
    std::shared_ptr<PathState> s = existingState(path);
    if (!s) return;
    std::shared_ptr<WinUsbDevice> old;
    std::lock_guard<std::mutex> lock(s->mu);
    old = std::move(s->held);
    if (old) old->gone = true;
    s->failure = WinUsbOpenFailure::absent;
    s->lastError.clear();
  }

  // The device held at path; when none is, or the one held has gone, the path is
  // opened again when it is the family's.
  std::shared_ptr<WinUsbDevice> lookup(const std::string& path) {
    if (std::shared_ptr<PathState> s = existingState(path)) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->held && !s->held->gone) return s->held;
    }
    if (!IsFamilyPath(path, FamilyClass(), CurrentUsbFamily())) {
      drop(path);
      return nullptr;
    }
    return holdPath(path);
  }

  // ---- arrivals and removals ----

  static DWORD CALLBACK OnNotification(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                       PCM_NOTIFY_EVENT_DATA data, DWORD) {
    // Runs on a thread of Windows' pool: only queue the event here.
    if (action != CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL && action != CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
      return ERROR_SUCCESS;
    }
    if (data == nullptr || data->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) return ERROR_SUCCESS;
    auto* self = static_cast<WinUsbTransport*>(context);
    Event e{action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL,
            LowerAsciiPath(Narrow(data->u.DeviceInterface.SymbolicLink))};
    {
      std::lock_guard<std::mutex> lock(self->watchMu_);
      if (self->stop_) return ERROR_SUCCESS;
      self->events_.push_back(std::move(e));
    }
    self->watchCv_.notify_all();
    return ERROR_SUCCESS;
  }

  // Registers for the family's class, unless it is registered already; false when
  // this Windows cannot (the watcher then reads the list again and again).
  bool registerNotification() {
    const CmNotifications& cm = Notifications();
    if (cm.registerFn == nullptr) return false;
    const InterfaceGuid cls = FamilyClass();
    if (notification_ != nullptr && notifiedClass_ == cls) return true;
    unregisterNotification();
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = ToGuid(cls);
    HCMNOTIFICATION h = nullptr;
    if (cm.registerFn(&filter, this, &WinUsbTransport::OnNotification, &h) != CR_SUCCESS) return false;
    notification_ = h;
    notifiedClass_ = cls;
    return true;
  }

  // Waits for the callbacks that have begun; never called from one.
  void unregisterNotification() {
    if (notification_ == nullptr) return;
    Notifications().unregisterFn(notification_);
    notification_ = nullptr;
  }

  // An arriving device is held before it is reported; one that cannot be opened
  // yet is tried again for a while (its driver may still be starting).
  void holdArrival(const std::string& path) {
    if (holdPath(path)) return;
    for (int retry = 0; retry < kArrivalRetries; ++retry) {
      {
        std::unique_lock<std::mutex> lock(watchMu_);
        if (watchCv_.wait_for(lock, std::chrono::milliseconds(kArrivalRetryMs), [this] { return stop_; })) return;
      }
      std::shared_ptr<PathState> s = existingState(path);
      if (s) {
        std::lock_guard<std::mutex> lock(s->mu);
        if (s->failure == WinUsbOpenFailure::inUse) return;  // another program has it: no use waiting
      }
      if (holdPath(path)) return;
    }
  }

  // Reports what changed between known and now, holding arrivals first.
  void report(std::set<std::string>& known, const std::vector<std::string>& now, const HotplugFn& fn) {
    const std::set<std::string> after(now.begin(), now.end());
    for (auto it = known.begin(); it != known.end();) {
      if (after.count(*it) != 0) {
        ++it;
        continue;
      }
      const std::string gone = *it;
      it = known.erase(it);
      drop(gone);
      fn(false, gone);
    }
    for (const std::string& p : now) {
      if (!known.insert(p).second) continue;
      holdArrival(p);
      fn(true, p);
    }
  }

  // The registration (notification_, notifiedClass_) is the watcher's while it runs.
  void runWatcher(std::vector<std::string> initial) {
    std::set<std::string> known(initial.begin(), initial.end());
    std::unique_lock<std::mutex> lock(watchMu_);
    for (;;) {
      // With notifications the wait also looks, now and then, whether the family's
      // class has changed (Load_IniFile).
      const uint32_t waitMs = notification_ != nullptr ? 1000 : kPollIntervalMs;
      watchCv_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return stop_ || !events_.empty(); });
      if (stop_) return;
      HotplugFn fn = fn_;
      std::deque<Event> batch;
      batch.swap(events_);
      // Unlocked: a callback that has begun takes watchMu_, and unregistering waits for it.
      lock.unlock();
      const bool classChanged = notification_ != nullptr && notifiedClass_ != FamilyClass();
      if (classChanged) registerNotification();
      if (notification_ == nullptr || classChanged) {
        report(known, enumerate(), fn);
      } else {
        const InterfaceGuid cls = FamilyClass();
        const UsbFamily family = CurrentUsbFamily();
        for (const Event& e : batch) {
          if (!IsFamilyPath(e.path, cls, family)) continue;
          if (e.arrived) {
            if (!known.insert(e.path).second) continue;
            holdArrival(e.path);
          } else {
            if (known.erase(e.path) == 0) continue;
            drop(e.path);
          }
          fn(e.arrived, e.path);
        }
      }
      lock.lock();
    }
  }

  // Called with setMu_ held.
  void stopWatcher() {
    {
      std::lock_guard<std::mutex> lock(watchMu_);
      stop_ = true;
    }
    watchCv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    unregisterNotification();  // no callback runs after this
    std::lock_guard<std::mutex> lock(watchMu_);
    events_.clear();
    fn_ = nullptr;
  }

  using ProcessEndingFn = BOOLEAN(NTAPI*)();
  ProcessEndingFn processEnding_ = nullptr;  // ntdll's RtlDllShutdownInProgress

  std::mutex mapMu_;
  std::map<std::string, std::shared_ptr<PathState>> paths_;

  std::mutex setMu_;
  std::thread watcher_;  // setMu_
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool stop_ = false;
  HotplugFn fn_;
  std::deque<Event> events_;
  HCMNOTIFICATION notification_ = nullptr;  // the watcher's while it runs, else setMu_
  InterfaceGuid notifiedClass_;
};

}  // namespace

std::unique_ptr<Transport> MakeUsbTransport() { return std::make_unique<WinUsbTransport>(); }

}  // namespace travox
