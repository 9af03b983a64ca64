#include "link/tests/usb_bench.h"

#include <glib-object.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/le.h"
#include "sim/sim_device.h"

// The preload library comes before ASan's runtime in the library list, which
// ASan refuses unless told not to check; ASAN_OPTIONS from the environment
// still applies on top of this.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "verify_asan_link_order=0";
}

// umockdev, GLib and libudev are not built with ThreadSanitizer (umockdev's preload
// library also looks at descriptors that other threads open and close), and GLib locks
// with futexes that it cannot see: it would report the memory these libraries
// hand between umockdev's worker thread and the test thread (and libudev's
// unlocked random pool, shared with libusb's event thread). Only what the
// libraries themselves do is ignored; our code's accesses are still checked.
// libusb (not instrumented either) lets a synchronous transfer see its completion
// flag, set by whichever thread handles events, without a lock that ThreadSanitizer
// sees, and then free the transfer whose mutex that thread used.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libusb_free_transfer\n"
         "called_from_lib:libumockdev.so.0\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libudev.so.1\n";
}

namespace kivtest {
namespace {

// usb_ctrlrequest: the 8-byte set-up packet that starts a control URB's buffer.
constexpr int kSetupRequestType = 0, kSetupRequest = 1, kSetupValue = 2, kSetupIndex = 4, kSetupLength = 6;
constexpr int kSetupSize = 8;
constexpr uint8_t kTypeMask = 0x60, kTypeVendor = 0x40, kRecipientMask = 0x1f, kDirIn = 0x80;

// A hub (device class 9) with one interrupt endpoint: what libusb reads of every hub.
constexpr char kHubDescriptors[] =
    "12010002090001406b1d020006050302010109021900010100e0000904000001090000000705810304000c";

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

void Endpoint(std::vector<uint8_t>& v, uint8_t addr, uint8_t type, uint16_t maxPacket) {
  v.insert(v.end(), {7, 5, addr, type, static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8), 0});
}

// Device and configuration descriptor of a device of the family, as sysfs holds them.
std::string DeviceDescriptors(uint16_t vid, uint16_t pid) {
  std::vector<uint8_t> v = {18, 1, 0x00, 0x02, 0xff, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 1};
  kiv::StoreLe16(&v[8], vid);
  kiv::StoreLe16(&v[10], pid);
  const std::size_t cfg = v.size();
  v.insert(v.end(), {9, 2, 0, 0, 2, 1, 0, 0x80, 50});
  v.insert(v.end(), {9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0});
  Endpoint(v, kStorageIn, 2, 512);
  Endpoint(v, kStorageOut, 2, 512);
  v.insert(v.end(), {9, 4, kBulkInterface, 0, 4, 0xff, 0, 0, 0});
  Endpoint(v, kBulkIn, 2, 512);
  Endpoint(v, kBulkIn2, 2, 512);
  Endpoint(v, kBulkOut, 2, 512);
  Endpoint(v, kBulkOut2, 2, 512);
  kiv::StoreLe16(&v[cfg + 2], static_cast<uint16_t>(v.size() - cfg));
  return Hex(v);
}

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer dev) {
  return static_cast<EmulatedDevice*>(dev)->onIoctl(client) ? TRUE : FALSE;
}

// The 16-bit field at byte offset of hex-coded descriptors, as sysfs shows it
// ("1209" for the bytes 09 12).
std::string HexLe16(const std::string& hex, std::size_t offset) {
  return hex.substr(2 * offset + 2, 2) + hex.substr(2 * offset, 2);
}

void Quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

usbdevfs_urb* UrbOf(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

// Writes status and length into a URB that completes after its submit ioctl.
void SetLate(UMockdevIoctlData* d, int status, int actual) {
  usbdevfs_urb u = *UrbOf(d);
  u.status = status;
  u.actual_length = actual;
  umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&u), sizeof u);
}

int StatusOf(kivsim::Io io) {
  switch (io) {
    case kivsim::Io::ok:
      return 0;
    case kivsim::Io::disconnected:
      return -ESHUTDOWN;
    default:
      return -EPIPE;  // a stall answer
  }
}

}  // namespace

EmulatedDevice::EmulatedDevice(std::shared_ptr<kivsim::Device> device, std::string sysfs)
    : device_(std::move(device)), sysfs_(std::move(sysfs)) {}

EmulatedDevice::~EmulatedDevice() {
  for (auto* d : reapable_) umockdev_ioctl_data_unref(d);
  for (auto* d : held_) umockdev_ioctl_data_unref(d);
}

EmulatedDevice::Counts EmulatedDevice::counts() {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

bool EmulatedDevice::claimed() {
  std::lock_guard<std::mutex> lock(mu_);
  return claimed_;
}

void EmulatedDevice::setLargeUrbs(bool large) {
  std::lock_guard<std::mutex> lock(mu_);
  large_ = large;
}

void EmulatedDevice::setPadIn(bool pad) {
  std::lock_guard<std::mutex> lock(mu_);
  padIn_ = pad;
}

void EmulatedDevice::setKernelDriver(int interface, const std::string& driver) {
  std::lock_guard<std::mutex> lock(mu_);
  drivers_[interface & 1] = driver;
}

void EmulatedDevice::waitHeld(std::size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  heldCv_.wait(lock, [&] { return held_.size() >= n; });
}

void EmulatedDevice::disconnect() {
  std::lock_guard<std::mutex> lock(mu_);
  gone_ = true;
  completeHeld(-ESHUTDOWN);
}

void EmulatedDevice::completeHeld(int status) {
  for (auto* d : held_) {
    SetLate(d, status, 0);
    reapable_.push_back(d);
  }
  held_.clear();
}

void EmulatedDevice::runUrb(UMockdevIoctlData* urbData) {
  usbdevfs_urb* urb = UrbOf(urbData);
  g_autoptr(UMockdevIoctlData) buf =
      umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), nullptr);
  uint8_t* data = buf != nullptr ? buf->data : nullptr;
  urb->status = 0;
  urb->actual_length = 0;
  uint32_t actual = 0;
  kivsim::Io io = kivsim::Io::failed;

  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    ++counts_.controlUrbs;
    if (data == nullptr || urb->buffer_length < kSetupSize) {
      urb->status = -EINVAL;
      reapable_.push_back(urbData);
      return;
    }
    const uint8_t type = data[kSetupRequestType];
    kivsim::Setup s;
    s.bRequest = data[kSetupRequest];
    s.wValue = kiv::LoadLe16(data + kSetupValue);
    s.wIndex = kiv::LoadLe16(data + kSetupIndex);
    s.length = kiv::LoadLe16(data + kSetupLength);
    s.deviceToHost = (type & kDirIn) != 0;
    s.ioctlCode = s.bRequest == 9 && s.length == 0 ? 0x220010u : 0x22000Cu;
    if ((type & kTypeMask) == kTypeVendor && (type & kRecipientMask) == 0 &&
        kSetupSize + s.length <= urb->buffer_length) {
      io = device_->control(s, data + kSetupSize, &actual);
    }
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
    ++counts_.bulkUrbs;
    const uint32_t len = static_cast<uint32_t>(urb->buffer_length);
    if (urb->endpoint != cutShort_ || (urb->flags & USBDEVFS_URB_BULK_CONTINUATION) == 0) cutShort_ = 0;
    if (cutShort_ != 0) {
      // The kernel cancels the rest of a bulk transfer after a short piece.
      urb->status = -ECONNRESET;
      reapable_.push_back(urbData);
      return;
    }
    if (urb->endpoint == kBulkIn && padIn_ && len % 512 != 0) {
      // The device sends whole packets: what does not fit is an overflow.
      std::vector<uint8_t> packets(len + (512 - len % 512));
      io = device_->bulkIn(packets.data(), static_cast<uint32_t>(packets.size()), &actual);
      std::copy_n(packets.begin(), std::min(actual, len), data);
      if (io == kivsim::Io::ok && actual > len) {
        urb->status = -EOVERFLOW;
        actual = len;
      }
    } else if (urb->endpoint == kBulkIn) {
      io = device_->bulkIn(data, len, &actual);
      if (io == kivsim::Io::ok && actual < len && (urb->flags & USBDEVFS_URB_SHORT_NOT_OK) != 0) {
        urb->status = -EREMOTEIO;
        cutShort_ = kBulkIn;
      }
    } else if (urb->endpoint == kBulkOut) {
      io = device_->bulkOut(data, len, &actual);
    } else {
      ++counts_.wrongEndpoint;
    }
  } else {
    ++counts_.wrongEndpoint;
  }

  if (io == kivsim::Io::stalled) {
    held_.push_back(urbData);  // ends by a discard (the host's time-out) or by unplugging
    heldCv_.notify_all();
    return;
  }
  if (io == kivsim::Io::disconnected) {
    gone_ = true;
    completeHeld(-ESHUTDOWN);
  }
  if (urb->status == 0) urb->status = StatusOf(io);
  urb->actual_length = static_cast<int>(actual);
  reapable_.push_back(urbData);
}

bool EmulatedDevice::onIoctl(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const gulong req = umockdev_ioctl_client_get_request(client);
  std::lock_guard<std::mutex> lock(mu_);
  const bool reap = req == USBDEVFS_REAPURB || req == USBDEVFS_REAPURBNDELAY;
  if (gone_ && !(reap && !reapable_.empty())) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      guint32 caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      // With scatter-gather (as on xHCI) libusb moves a bulk transfer in one URB;
      // without, it splits it into 16 KiB URBs chained by bulk continuation.
      if (large_) caps |= USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      *reinterpret_cast<guint32*>(d->data) = caps;
      break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:  // no kernel driver is bound: a plain claim
    case USBDEVFS_RELEASEINTERFACE: {
      // All three start with the interface number.
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
      const unsigned iface = *reinterpret_cast<unsigned int*>(d->data);
      const bool claim = req != USBDEVFS_RELEASEINTERFACE;
      if (iface != kBulkInterface) {
        counts_.wrongClaims += claim ? 1 : 0;
      } else if (claim) {
        auto* sim = dynamic_cast<kivsim::SimDevice*>(device_.get());
        if (claimed_ || (sim != nullptr && !sim->openable()) ||
            (req == USBDEVFS_CLAIMINTERFACE && !drivers_[kBulkInterface].empty())) {
          ++counts_.refusedClaims;
          umockdev_ioctl_client_complete(client, -1, EBUSY);
          return true;
        }
        claimed_ = true;
        ++counts_.claims;
      } else {
        claimed_ = false;
        ++counts_.releases;
      }
      break;
    }
    case USBDEVFS_CLEAR_HALT: {
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
      const unsigned ep = *reinterpret_cast<unsigned int*>(d->data);
      if (ep == kBulkIn || ep == kBulkOut) {
        ++counts_.clearHalts;
        device_->clearHalt(ep == kBulkIn);
      }
      break;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
      break;
    case USBDEVFS_CONNECTINFO: {  // how libusb learns the address of a node it is handed
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), nullptr);
      auto* ci = reinterpret_cast<usbdevfs_connectinfo*>(d->data);
      ci->devnum = static_cast<unsigned>(address_);
      ci->slow = 0;
      break;
    }
    case USBDEVFS_CONTROL: {  // a synchronous standard request: GET_CONFIGURATION only
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), nullptr);
      const auto* ct = reinterpret_cast<usbdevfs_ctrltransfer*>(d->data);
      if (ct->bRequestType != 0x80 || ct->bRequest != 0x08 || ct->wLength != 1) {
        umockdev_ioctl_client_complete(client, -1, EPIPE);
        return true;
      }
      g_autoptr(UMockdevIoctlData) value =
          umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_ctrltransfer, data), 1, nullptr);
      value->data[0] = 1;  // the one configuration is active
      umockdev_ioctl_client_complete(client, 1, 0);
      return true;
    }
    case USBDEVFS_GETDRIVER: {
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
      auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
      const std::string& driver = drivers_[gd->interface & 1];
      if (gd->interface > 1 || driver.empty()) {
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return true;
      }
      std::snprintf(gd->driver, sizeof gd->driver, "%s", driver.c_str());
      break;
    }
    case USBDEVFS_IOCTL: {  // a request to the kernel driver of an interface
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
      const auto* io = reinterpret_cast<usbdevfs_ioctl*>(d->data);
      const int ifno = io->ifno & 1;
      if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (drivers_[ifno].empty()) {
          umockdev_ioctl_client_complete(client, -1, ENODATA);
          return true;
        }
        drivers_[ifno].clear();
        ++counts_.detaches;
      } else if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        drivers_[ifno] = ifno == 0 ? "usb-storage" : "bound-again";
        ++counts_.attaches;
      } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return true;
      }
      break;
    }
    case USBDEVFS_SUBMITURB: {
      // resolve() copies the caller's URB here; the copy goes back when the ioctl
      // completes, or at the reap that hands it over.
      UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
      runUrb(urbData);
      break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      if (reapable_.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return true;
      }
      UMockdevIoctlData* urbData = reapable_.front();
      reapable_.erase(reapable_.begin());
      g_autoptr(UMockdevIoctlData) slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
      umockdev_ioctl_data_set_ptr(slot, 0, urbData);  // *arg = the caller's URB address
      umockdev_ioctl_data_unref(urbData);
      break;
    }
    case USBDEVFS_DISCARDURB: {  // arg is the caller's URB address itself
      const gulong addr = *reinterpret_cast<gulong*>(arg->data);
      auto it = std::find_if(held_.begin(), held_.end(), [&](UMockdevIoctlData* d) { return d->client_addr == addr; });
      if (it == held_.end()) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);  // already complete
        return true;
      }
      ++counts_.discards;
      SetLate(*it, -ENOENT, 0);
      reapable_.push_back(*it);
      held_.erase(it);
      break;
    }
    default:
      return false;  // umockdev fails what nobody handles
  }
  umockdev_ioctl_client_complete(client, 0, 0);
  return true;
}

UsbBench::UsbBench() {
  g_log_set_handler("umockdev", G_LOG_LEVEL_DEBUG, Quiet, nullptr);
  tb_ = umockdev_testbed_new();  // sets $UMOCKDEV_DIR: before any libusb_init
  if (!umockdev_in_mock_environment()) {
    throw std::runtime_error("run under the umockdev preload library (LD_PRELOAD=libumockdev-preload.so.0)");
  }
  std::fill(std::begin(nextAddress_), std::end(nextAddress_), 2);
}

UsbBench::~UsbBench() {
  for (auto* h : handlers_) g_object_unref(h);
  g_object_unref(tb_);
  devices_.clear();
}

travox::UsbPort UsbBench::Port(uint8_t bus, std::initializer_list<uint8_t> chain) {
  travox::UsbPort p;
  p.bus = bus;
  for (uint8_t n : chain) p.ports[p.depth++] = n;
  return p;
}

namespace {

std::string SysfsOf(const travox::UsbPort& port, int depth) {
  std::string path = "/devices/usb" + std::to_string(port.bus);
  std::string name = std::to_string(port.bus) + "-";
  for (int i = 0; i < depth; ++i) {
    name += (i > 0 ? "." : "") + std::to_string(port.ports[i]);
    path += "/" + name;
  }
  return path;
}

}  // namespace

std::string UsbBench::addNode(const travox::UsbPort& port, int depth, const std::string& descriptors,
                             UMockdevIoctlBase* handler, int* addressOut) {
  const std::string sysfs = SysfsOf(port, depth);
  const int address = depth == 0 ? 1 : nextAddress_[port.bus]++;
  char bus[4], dev[4];
  std::snprintf(bus, sizeof bus, "%03u", port.bus);
  std::snprintf(dev, sizeof dev, "%03d", address);
  const std::string node = std::string("/dev/bus/usb/") + bus + "/" + dev;
  if (addressOut != nullptr) *addressOut = address;
  // The handler is in place before the "add" event, so an open right after it works.
  if (handler != nullptr && !umockdev_testbed_attach_ioctl(tb_, node.c_str(), handler, nullptr)) {
    throw std::runtime_error("cannot attach " + node);
  }
  // Reading the node gives the descriptors, as usbfs does (libusb reads them so from
  // a node it is handed); umockdev takes a node's contents in upper-case hex.
  std::string contents = descriptors;
  for (char& c : contents) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string text = "P: " + sysfs + "\nN: " + node.substr(5) + "=" + contents + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
                           "E: DEVNAME=" + node + "\nE: BUSNUM=" + bus + "\nE: DEVNUM=" + dev + "\nE: DRIVER=usb\n" +
                           "A: busnum=" + std::to_string(port.bus) + "\\n\nA: devnum=" + std::to_string(address) +
                           "\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\nA: idVendor=" + HexLe16(descriptors, 8) +
                           "\\n\nA: idProduct=" + HexLe16(descriptors, 10) + "\\n\nH: descriptors=" + descriptors + "\n";
  GError* err = nullptr;
  if (!umockdev_testbed_add_from_string(tb_, text.c_str(), &err)) {
    std::string why = err != nullptr ? err->message : "?";
    g_clear_error(&err);
    throw std::runtime_error("cannot add " + sysfs + ": " + why);
  }
  present_.push_back(sysfs);
  return node;
}

EmulatedDevice& UsbBench::plug(const travox::UsbPort& port, std::shared_ptr<kivsim::Device> device, uint16_t vid,
                               uint16_t pid) {
  for (int depth = 0; depth < port.depth; ++depth) {
    if (std::find(present_.begin(), present_.end(), SysfsOf(port, depth)) == present_.end()) {
      addNode(port, depth, kHubDescriptors, nullptr);
    }
  }
  devices_.push_back(std::make_unique<EmulatedDevice>(std::move(device), SysfsOf(port, port.depth)));
  EmulatedDevice& ref = *devices_.back();
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl), &ref);
  handlers_.push_back(handler);
  addNode(port, port.depth, DeviceDescriptors(vid, pid), handler, &ref.address_);
  return ref;
}

void UsbBench::unplug(EmulatedDevice& dev) {
  dev.disconnect();
  auto it = std::find(present_.begin(), present_.end(), dev.sysfsPath());
  if (it == present_.end()) return;
  present_.erase(it);
  // remove_device alone sends no event.
  const std::string sys = "/sys" + dev.sysfsPath();
  umockdev_testbed_uevent(tb_, sys.c_str(), "remove");
  umockdev_testbed_remove_device(tb_, sys.c_str());
}

}  // namespace kivtest
