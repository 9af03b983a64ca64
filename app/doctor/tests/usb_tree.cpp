/*
 * Builds fake USB hubs, devices and interfaces as sysfs records in a umockdev testbed, and maps
 * tree paths onto files under the testbed's root so tests can chmod nodes and write parameters.
 * The constructor requires the preload library and silences umockdev's debug log. plug walks the
 * chain of ports, adding each hub once and the device itself on every call, each taking its bus's
 * next address, and then adds the interface records.
 */
#include "app/doctor/tests/usb_tree.h"

#include <glib-object.h>
#include <umockdev.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// The preload library comes before ASan's runtime in the library list, which ASan
// refuses unless told not to check.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  // Turns off ASan's library order check so a sanitized test binary can start under the preload.
  return "verify_asan_link_order=0";
}

namespace kivtest {
namespace {

void Quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The lowest four bits as a lower-case hex digit; Hex2 and Hex4 build two and four digits, so
// Hex4(0x1209) gives "1209".
char Hex(unsigned v) { return "0123456789abcdef"[v & 15]; }

std::string Hex2(unsigned v) { return {Hex(v >> 4), Hex(v)}; }
std::string Hex4(unsigned v) { return Hex2(v >> 8) + Hex2(v); }

}  // namespace

UsbTree::UsbTree() {
  g_log_set_handler("umockdev", G_LOG_LEVEL_DEBUG, Quiet, nullptr);
  tb_ = umockdev_testbed_new();
  // Without the preload, paths under /sys and /dev would reach the machine's own files, so the
  // tree refuses to build.
  if (!umockdev_in_mock_environment()) {
    throw std::runtime_error("run under the umockdev preload library (LD_PRELOAD=libumockdev-preload.so.0)");
  }
  gchar* root = umockdev_testbed_get_root_dir(tb_);
  root_ = root;
  g_free(root);
  // Addresses start at 1 on every bus; the root hub takes 1, so the first device on bus 1 gets
  // /dev/bus/usb/001/002.
  std::fill(std::begin(nextAddress_), std::end(nextAddress_), 1);
}

UsbTree::~UsbTree() { g_object_unref(tb_); }

std::string UsbTree::real(const std::string& path) const { return root_ + path; }

void UsbTree::write(const std::string& path, const std::string& text) const {
  std::filesystem::create_directories(std::filesystem::path(real(path)).parent_path());
  std::ofstream(real(path)) << text;
}

void UsbTree::add(const std::string& record) {
  GError* err = nullptr;
  // A rejected record throws with umockdev's message and the record's text.
  if (!umockdev_testbed_add_from_string(tb_, record.c_str(), &err)) {
    const std::string why = err != nullptr ? err->message : "?";
    g_clear_error(&err);
    throw std::runtime_error("umockdev: " + why + "\n" + record);
  }
}

std::string UsbTree::plug(const std::string& port, uint16_t vid, uint16_t pid, const std::vector<Interface>& interfaces) {
  // The bus is the number before the dash, so "1-1.4" gives 1.
  const unsigned bus = static_cast<unsigned>(std::stoul(port.substr(0, port.find('-'))));
  // The chain of ports from the root hub: "usb1", "1-1", "1-1.4".
  std::vector<std::string> chain = {"usb" + std::to_string(bus)};
  // Each dash or dot ends one more link of the chain.
  for (std::size_t at = port.find('-'); at != std::string::npos; at = port.find('.', at + 1)) {
    chain.push_back(port.substr(0, port.find('.', at + 1)));
  }
  std::string sys = "/devices";
  std::string node;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    sys += "/" + chain[i];
    const bool device = i + 1 == chain.size();
    // A hub that is already present is skipped but still extends the sysfs path; the device is
    // always added, so plugging the same port twice gives it a second address.
    if (!device && std::find(present_.begin(), present_.end(), chain[i]) != present_.end()) continue;
    present_.push_back(chain[i]);
    const int address = nextAddress_[bus]++;
    char nodeName[32];
    std::snprintf(nodeName, sizeof nodeName, "bus/usb/%03u/%03d", bus, address);
    node = std::string("/dev/") + nodeName;
    // Hubs get fixed identity and class values, and the device gets its own vid and pid; each
    // attribute value carries an escaped newline.
    add("P: " + sys + "\nN: " + nodeName + "=12010002\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + node +
        "\nA: busnum=" + std::to_string(bus) + "\\n\nA: devnum=" + std::to_string(address) +
        "\\n\nA: idVendor=" + (device ? Hex4(vid) : "1d6b") + "\\n\nA: idProduct=" + (device ? Hex4(pid) : "0002") +
        "\\n\nA: bDeviceClass=" + (device ? "00" : "09") + "\\n\nA: bConfigurationValue=1\\n\n");
  }
  for (const Interface& i : interfaces) {
    // Interfaces are named port:1.N under configuration 1, so "1-1" with interface 1 gives
    // 1-1:1.1.
    const std::string name = port + ":1." + std::to_string(i.number);
    std::string record = "P: " + sys + "/" + name + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=" +
                         Hex2(static_cast<unsigned>(i.number)) + "\\n\nA: bInterfaceClass=" + Hex2(i.cls) + "\\n\n";
    if (!i.driver.empty()) record += "L: driver=../../../../../bus/usb/drivers/" + i.driver + "\n";
    add(record);
  }
  // The node of the chain's last link, the device.
  return node;
}

}  // namespace kivtest
