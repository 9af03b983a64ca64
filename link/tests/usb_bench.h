// An emulated USB bus for tests of the libusb transport without hardware.
//
// umockdev fakes sysfs, udev and the device nodes of the process (and of child
// processes started with the preload library and $UMOCKDEV_DIR). Each emulated
// device answers the usbfs ioctls of libusb the way the kernel does and hands
// every control and bulk transfer to a kivsim::Device, the same device model
// that kivsim serves.
//
// Run under the preload library (LD_PRELOAD=libumockdev-preload.so.0). One bench
// per process: the testbed sets process-wide environment.
//
// Thread rule: the bench is driven by the test thread; the usbfs answers run on
// umockdev's thread, each device guarded by its own mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/usb_transport.h"
#include "sim/device.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace kivtest {

// The endpoints of an emulated device of the family, a composite device:
// interface 0 is a mass-storage interface (class 8) with a bulk endpoint each way,
// bound to the kernel driver "usb-storage"; interface 1, of class 0xFF, is the
// vendor interface with two bulk endpoints each way. The transport must use
// interface 1 and the first endpoint of each direction. A device model that is a
// kivsim::SimDevice and not openable refuses the claim of interface 1, as a
// device held by another program does.
inline constexpr uint8_t kStorageIn = 0x83, kStorageOut = 0x04;
inline constexpr uint8_t kBulkIn = 0x81, kBulkIn2 = 0x85;
inline constexpr uint8_t kBulkOut = 0x02, kBulkOut2 = 0x06;
inline constexpr int kBulkInterface = 1;

class EmulatedDevice {
 public:
  struct Counts {
    int claims = 0;         // CLAIMINTERFACE of the bulk interface
    int refusedClaims = 0;  // claims of the bulk interface answered EBUSY
    int releases = 0;       // RELEASEINTERFACE of the bulk interface
    int wrongClaims = 0;    // claims of any other interface
    int wrongEndpoint = 0;  // transfers on an endpoint the pipes must not use
    int controlUrbs = 0, bulkUrbs = 0, discards = 0;
    int clearHalts = 0;             // CLEAR_HALT of a bulk endpoint of the vendor interface
    int detaches = 0, attaches = 0;  // kernel drivers unbound from / bound to an interface
  };
  Counts counts();
  bool claimed();
  // Whether usbfs offers scatter-gather, so that libusb moves a bulk transfer in
  // one URB (true, as on xHCI) or in 16 KiB URBs chained by bulk continuation.
  // Applies from the next open of the device.
  void setLargeUrbs(bool large);
  // Whether the device pads a bulk-IN reply to a whole packet (512 bytes) when the
  // host asks for less, as hardware does: more than the URB holds then ends it
  // with an overflow.
  void setPadIn(bool pad);
  // Binds a kernel driver to an interface ("" for none): while one is bound, a
  // claim of the interface is refused with EBUSY, as usbfs does.
  void setKernelDriver(int interface, const std::string& driver);
  // Blocks until the device holds n transfers it does not answer.
  void waitHeld(std::size_t n);
  const std::string& sysfsPath() const { return sysfs_; }

  EmulatedDevice(std::shared_ptr<kivsim::Device> device, std::string sysfs);
  ~EmulatedDevice();
  bool onIoctl(UMockdevIoctlClient* client);
  // The device leaves the bus: URBs in flight end with -ESHUTDOWN, every later
  // ioctl with ENODEV (as usbfs does).
  void disconnect();

 private:
  void runUrb(UMockdevIoctlData* urbData);  // with mu_ held
  void completeHeld(int status);             // with mu_ held
  friend class UsbBench;

  std::shared_ptr<kivsim::Device> device_;
  std::string sysfs_;
  int address_ = 0;  // on its bus; set by UsbBench::plug
  std::mutex mu_;
  std::condition_variable heldCv_;
  bool gone_ = false;
  bool large_ = true;
  bool padIn_ = false;
  std::string drivers_[2] = {"usb-storage", ""};
  bool claimed_ = false;
  Counts counts_;
  uint8_t cutShort_ = 0;                     // endpoint whose continuation URBs are cancelled
  std::vector<UMockdevIoctlData*> reapable_;  // completed URBs, owned references
  std::vector<UMockdevIoctlData*> held_;      // URBs the device does not answer
};

class UsbBench {
 public:
  UsbBench();
  ~UsbBench();
  UsbBench(const UsbBench&) = delete;
  UsbBench& operator=(const UsbBench&) = delete;

  // Plugs a device of identity vid:pid at port, adding the hubs on the way.
  EmulatedDevice& plug(const travox::UsbPort& port, std::shared_ptr<kivsim::Device> device,
                       uint16_t vid = 0x1209, uint16_t pid = 0x0001);
  // Surprise removal: the device disconnects and udev reports "remove".
  void unplug(EmulatedDevice& dev);

  static travox::UsbPort Port(uint8_t bus, std::initializer_list<uint8_t> chain);

 private:
  // Adds the node at the first depth ports of port; returns its device node.
  std::string addNode(const travox::UsbPort& port, int depth, const std::string& descriptors,
                      UMockdevIoctlBase* handler, int* addressOut = nullptr);

  UMockdevTestbed* tb_ = nullptr;
  std::vector<std::string> present_;       // sysfs paths of hubs and devices
  uint8_t nextAddress_[256] = {};
  std::vector<std::unique_ptr<EmulatedDevice>> devices_;
  std::vector<UMockdevIoctlBase*> handlers_;
};

}  // namespace kivtest
