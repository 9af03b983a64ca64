// A USB tree under umockdev for the doctor's tests: hubs, devices of any identity
// with their configuration's interfaces and the kernel drivers bound to them, and
// their device nodes, as sysfs and /dev show them. Nothing answers the nodes: the
// doctor only reads sysfs and looks at the nodes' modes.
//
// Run under the preload library (LD_PRELOAD=libumockdev-preload.so.0); one tree
// per process, since the testbed sets process-wide environment ($UMOCKDEV_DIR,
// which child processes started with the preload library share).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace kivtest {

class UsbTree {
 public:
  struct Interface {
    int number = 0;
    uint8_t cls = 0xff;  // bInterfaceClass
    std::string driver;  // bound kernel driver, "" for none
  };

  UsbTree();
  ~UsbTree();
  UsbTree(const UsbTree&) = delete;
  UsbTree& operator=(const UsbTree&) = delete;

  // Plugs a device at port ("1-1.4"), adding the hubs on the way; its node's
  // path ("/dev/bus/usb/001/003").
  std::string plug(const std::string& port, uint16_t vid, uint16_t pid,
                   const std::vector<Interface>& interfaces = {{0, 0x08, "usb-storage"}, {1, 0xff, ""}});
  // The file behind a path of the tree ("/dev/bus/usb/001/003", "/sys/module/..."),
  // to change outside the preload's view (chmod, write).
  std::string real(const std::string& path) const;
  // Writes a file into the tree, with its folders ("/sys/module/usbcore/parameters/usbfs_memory_mb").
  void write(const std::string& path, const std::string& text) const;

 private:
  void add(const std::string& record);

  UMockdevTestbed* tb_ = nullptr;
  std::string root_;
  std::vector<std::string> present_;  // ports of hubs and devices
  int nextAddress_[256] = {};
};

}  // namespace kivtest
