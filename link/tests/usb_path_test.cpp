// The interface path format of the libusb transport and the family's USB identity.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/ini.h"
#include "link/usb_transport.h"

namespace {

using travox::UsbPort;

UsbPort Port(uint8_t bus, std::initializer_list<uint8_t> chain) {
  UsbPort p;
  p.bus = bus;
  for (uint8_t n : chain) p.ports[p.depth++] = n;
  return p;
}

TEST(UsbInterfacePath, NamesThePhysicalPortAtPositions34To41) {
  struct Case {
    UsbPort port;
    const char* name;
    const char* path;
  } cases[] = {
      {Port(1, {3}), "1-3_____", "\\\\?\\usb#vid_1209&pid_0001#usbport#1-3_____#1-3"},
      {Port(3, {1, 4, 2}), "3-1.4.2_", "\\\\?\\usb#vid_1209&pid_0001#usbport#3-1.4.2_#3-1.4.2"},
      {Port(12, {10, 4}), "12-10.4_", "\\\\?\\usb#vid_1209&pid_0001#usbport#12-10.4_#12-10.4"},
      {Port(2, {1, 2, 3, 4}), nullptr, nullptr},
      {Port(255, {255, 255, 255, 255, 255, 255, 255}), nullptr, nullptr},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    const std::string path = travox::UsbInterfacePath(0x1209, 0x0001, c.port);
    const std::string name = path.substr(34, 8);
    SCOPED_TRACE(path);
    EXPECT_EQ(name, travox::UsbPortName(c.port));
    if (c.name != nullptr) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(path, c.path);
    } else {  // too long for 8 characters: a hash of the port text
      EXPECT_EQ(name[0], '~');
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 1), std::string::npos);
    }
    uint16_t vid = 0, pid = 0;
    UsbPort back;
    ASSERT_TRUE(travox::ParseUsbInterfacePath(path, &vid, &pid, &back));
    EXPECT_EQ(travox::UsbInterfacePath(vid, pid, back), path);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());

  for (const char* bad : {"", "\\\\?\\usb#vid_1209&pid_0001#usbport#1-3_____#1-3.", "\\\\?\\usb#vid_1209&pid_0001#usbport#1-4_____#1-3",
                          "\\\\?\\usb#vid_1209&pid_0001#usbport#1-3_____#1-", "\\\\?\\usb#vid_12g9&pid_0001#usbport#1-3_____#1-3",
                          "\\\\?\\usb#vid_1209&pid_0001#usbport#256-3___#256-3",
                          "\\\\?\\kivsim#vid_1209&pid_0001#port&&&&&&DEV00001#{x}"}) {
    uint16_t vid, pid;
    UsbPort port;
    EXPECT_FALSE(travox::ParseUsbInterfacePath(bad, &vid, &pid, &port)) << bad;
  }
}

TEST(UsbFamily, IsReadAsHexadecimalFromSectionUsb) {
  struct Case {
    const char* ini;
    uint16_t vid, pid;
  } cases[] = {
      {"[USB]\nVID=0x1209\nPID=0x0001\n", 0x1209, 0x0001},
      {"[usb]\nvid=1209\npid=000A\n", 0x1209, 0x000a},
      {"[USB]\nVID=0XFFFF\nPID=0xbeef\n", 0xffff, 0xbeef},
      {"[USB]\nVID=0x12345\nPID=0x0001\n", 0, 0},
      {"[USB]\nVID=0x12g9\nPID=0x0001\n", 0, 0},
      {"[USB]\nVID=0x1209\n", 0, 0},
      {"[CAMERADLL]\nVID=0x1209\nPID=0x0001\n", 0, 0},
  };
  for (const auto& c : cases) {
    kiv::ini::Profile ini;
    ini.parse(c.ini);
    const travox::UsbFamily f = travox::ReadUsbFamily(ini);
    EXPECT_EQ(f.vid, c.vid) << c.ini;
    EXPECT_EQ(f.pid, c.pid) << c.ini;
  }
}

TEST(UsbFamilyIdentities, MoreIdsAndTheInterfaceNumberAreRead) {
  struct Case {
    const char* ini;
    std::vector<travox::UsbId> ids;
    int interface;
  } cases[] = {
      {"[USB]\nVID=0x1209\nPID=0x0001\n", {{0x1209, 0x0001}}, -1},
      {"[USB]\nVID=0x1209\nPID=0x0001\nMORE_IDS=1209:0b01, 0x04e8:0x1234\nInterface=2\n",
       {{0x1209, 0x0001}, {0x1209, 0x0b01}, {0x04e8, 0x1234}}, 2},
      {"[USB]\nVID=0x1209\nPID=0x0001\nMORE_IDS=1209:0001 zz:1 1209\nInterface=300\n", {{0x1209, 0x0001}}, -1},
      {"[USB]\nMORE_IDS=1209:0b01\n", {}, -1},  // no first identity: no device at all
  };
  for (const auto& c : cases) {
    kiv::ini::Profile ini;
    ini.parse(c.ini);
    const travox::UsbFamily f = travox::ReadUsbFamily(ini);
    EXPECT_EQ(f.ids(), c.ids) << c.ini;
    EXPECT_EQ(f.interfaceNumber, c.interface) << c.ini;
    for (const auto& id : c.ids) EXPECT_TRUE(f.matches(id.vid, id.pid)) << c.ini;
    EXPECT_FALSE(f.matches(0x1209, 0x0002)) << c.ini;
  }
}

// ---- decisions on descriptors of composite devices ----

struct Ep {
  uint8_t address;
  uint8_t type;  // LIBUSB_TRANSFER_TYPE_*
  uint16_t maxPacket = 512;
};
struct Ifc {
  uint8_t number;
  uint8_t cls;
  std::vector<Ep> eps;
};

// A configuration descriptor as libusb parses it, from a list of interfaces.
class Config {
 public:
  explicit Config(std::vector<Ifc> ifcs) : ifcs_(std::move(ifcs)) {
    for (const Ifc& i : ifcs_) {
      std::vector<libusb_endpoint_descriptor> eps;
      for (const Ep& e : i.eps) {
        libusb_endpoint_descriptor d{};
        d.bEndpointAddress = e.address;
        d.bmAttributes = e.type;
        d.wMaxPacketSize = e.maxPacket;
        eps.push_back(d);
      }
      eps_.push_back(std::move(eps));
    }
    for (std::size_t n = 0; n < ifcs_.size(); ++n) {
      libusb_interface_descriptor a{};
      a.bInterfaceNumber = ifcs_[n].number;
      a.bInterfaceClass = ifcs_[n].cls;
      a.bNumEndpoints = static_cast<uint8_t>(eps_[n].size());
      a.endpoint = eps_[n].data();
      alts_.push_back(a);
    }
    for (auto& a : alts_) interfaces_.push_back(libusb_interface{&a, 1});
    cfg_.bNumInterfaces = static_cast<uint8_t>(interfaces_.size());
    cfg_.interface = interfaces_.data();
  }
  const libusb_config_descriptor& operator*() const { return cfg_; }

 private:
  std::vector<Ifc> ifcs_;
  std::vector<std::vector<libusb_endpoint_descriptor>> eps_;
  std::vector<libusb_interface_descriptor> alts_;
  std::vector<libusb_interface> interfaces_;
  libusb_config_descriptor cfg_{};
};

TEST(UsbDecisions, TheVendorInterfaceOfACompositeDeviceIsChosen) {
  constexpr uint8_t B = LIBUSB_TRANSFER_TYPE_BULK, I = LIBUSB_TRANSFER_TYPE_INTERRUPT;
  const Ifc storage{0, 0x08, {{0x81, B}, {0x02, B}}};
  const Ifc cdcComm{1, 0x02, {{0x83, I, 16}}};
  const Ifc cdcData{2, 0x0a, {{0x84, B}, {0x05, B}}};
  const Ifc vendor{3, 0xff, {{0x86, I, 64}, {0x87, B, 64}, {0x88, B}, {0x09, B}, {0x0a, B}}};
  const Ifc vendorNoBulk{4, 0xff, {{0x8b, I, 8}}};
  struct Case {
    const char* what;
    std::vector<Ifc> ifcs;
    int wanted;
    int interface;  // -1: none
    uint8_t in, out;
    uint16_t inMaxPacket;
  } cases[] = {
      {"storage first, then vendor", {storage, vendor}, -1, 3, 0x87, 0x09, 64},
      {"CDC pair, then vendor", {cdcComm, cdcData, vendor}, -1, 3, 0x87, 0x09, 64},
      {"a vendor function without bulk first", {vendorNoBulk, storage, vendor}, -1, 3, 0x87, 0x09, 64},
      {"storage only", {storage}, -1, -1, 0, 0, 0},
      {"CDC only", {cdcComm, cdcData}, -1, -1, 0, 0, 0},
      {"the family names interface 2", {storage, cdcComm, cdcData, vendor}, 2, 2, 0x84, 0x05, 512},
      {"the family names interface 0", {storage, vendor}, 0, 0, 0x81, 0x02, 512},
      {"the family names an interface without bulk", {vendorNoBulk, vendor}, 4, -1, 0, 0, 0},
      {"the family names a missing interface", {storage, vendor}, 7, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Config cfg(c.ifcs);
    travox::UsbInterfaceChoice got;
    const bool found = travox::ChooseVendorInterface(*cfg, c.wanted, &got);
    EXPECT_EQ(found, c.interface >= 0) << c.what;
    if (!found) continue;
    EXPECT_EQ(got.interface, c.interface) << c.what;
    EXPECT_EQ(got.in, c.in) << c.what;
    EXPECT_EQ(got.out, c.out) << c.what;
    EXPECT_EQ(got.inMaxPacket, c.inMaxPacket) << c.what;
  }
}

TEST(UsbDecisions, KernelDriversPacketsAndMessages) {
  EXPECT_EQ(travox::DecideKernelDriver(1), travox::KernelDriverStep::detach);
  EXPECT_EQ(travox::DecideKernelDriver(0), travox::KernelDriverStep::none);
  EXPECT_EQ(travox::DecideKernelDriver(LIBUSB_ERROR_NOT_SUPPORTED), travox::KernelDriverStep::none);

  const std::pair<uint32_t, uint32_t> rounds[] = {{0, 0}, {256, 512}, {300, 512}, {512, 512}, {513, 1024},
                                                  {65536, 65536}, {65537, 66048}};
  for (auto [len, want] : rounds) EXPECT_EQ(travox::RoundUpToPackets(len, 512), want) << len;
  EXPECT_EQ(travox::RoundUpToPackets(300, 0), 300u);
  EXPECT_EQ(travox::RoundUpToPackets(300, 64), 320u);
  // 25 devices with a transfer each in flight fit in usbfs's 16 MiB.
  EXPECT_LE(25ull * travox::kUsbfsPiece, 16ull << 20);

  EXPECT_EQ(travox::ExplainUnusable("open", LIBUSB_ERROR_ACCESS, "/dev/bus/usb/003/007", 1, ""),
            "permission denied on /dev/bus/usb/003/007: install data/udev/70-kivpro.rules and replug");
  EXPECT_EQ(travox::ExplainUnusable("claim", LIBUSB_ERROR_BUSY, "/dev/bus/usb/003/007", 1, "usbfs"),
            "interface held by another program (interface 1 of /dev/bus/usb/003/007); close that program and "
            "replug");
  EXPECT_NE(travox::ExplainUnusable("detach", LIBUSB_ERROR_BUSY, "/dev/bus/usb/003/007", 1, "usb-storage")
                .find("kernel driver usb-storage"),
            std::string::npos);
}

TEST(UsbDecisions, HowDevicesAreFoundAndWatched) {
  using travox::UsbDiscovery;
  struct Case {
    bool libusbHotplug, sysfsUsb, udevRunning;
    UsbDiscovery want;
  } const cases[] = {
      {true, true, true, UsbDiscovery::hotplugEvents},   // a Linux desktop or station
      {true, true, false, UsbDiscovery::sysfsPolling},   // a container: libusb hears of nothing
      {false, true, false, UsbDiscovery::sysfsPolling},  // libusb without hotplug, no udev
      {false, true, true, UsbDiscovery::listPolling},
      {true, false, false, UsbDiscovery::hotplugEvents},  // no sysfs: another system
      {false, false, false, UsbDiscovery::listPolling},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(travox::ChooseUsbDiscovery(c.libusbHotplug, c.sysfsUsb, c.udevRunning), c.want)
        << c.libusbHotplug << c.sysfsUsb << c.udevRunning;
  }

  const std::pair<const char*, UsbDiscovery> named[] = {{nullptr, UsbDiscovery::automatic},
                                                        {"", UsbDiscovery::automatic},
                                                        {"events", UsbDiscovery::hotplugEvents},
                                                        {"list", UsbDiscovery::listPolling},
                                                        {"sysfs", UsbDiscovery::sysfsPolling}};
  for (auto [text, want] : named) {
    UsbDiscovery got = UsbDiscovery::listPolling;
    EXPECT_TRUE(travox::ParseUsbDiscovery(text, &got)) << (text != nullptr ? text : "null");
    EXPECT_EQ(got, want);
  }
  for (const char* bad : {"SYSFS", "poll", "sysfs "}) {
    UsbDiscovery got = UsbDiscovery::sysfsPolling;
    EXPECT_FALSE(travox::ParseUsbDiscovery(bad, &got)) << bad;
    EXPECT_EQ(got, UsbDiscovery::automatic) << bad;
  }

  // sysfs names a device by its port; root hubs ("usb1") and interfaces ("1-2:1.0") are not ports.
  travox::UsbPort port;
  ASSERT_TRUE(travox::ParseUsbPortText("3-1.4.2", &port));
  EXPECT_EQ(travox::UsbPortText(port), "3-1.4.2");
  for (const char* bad : {"usb1", "1-2:1.0", "1-", "-1", "1-1.", "1-1.2.3.4.5.6.7.8", "256-1", "1-1x"}) {
    EXPECT_FALSE(travox::ParseUsbPortText(bad, &port)) << bad;
  }
}

TEST(UsbFamilyIdentities, TheUdevRuleHasALineForEveryIdentityOfTheSampleFamily) {
  kiv::ini::Profile family;
  ASSERT_EQ(family.load(std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini"), kiv::ini::LoadStatus::ok);
  std::ifstream rules(std::string(KIV_SOURCE_DIR) + "/data/udev/70-kivpro.rules");
  std::vector<std::string> lines;
  for (std::string line; std::getline(rules, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  const std::vector<travox::UsbId> ids = travox::ReadUsbFamily(family).ids();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(lines.size(), ids.size());
  for (const travox::UsbId& id : ids) {
    char want[96];
    std::snprintf(want, sizeof want, "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\"", id.vid, id.pid);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.find(want) != std::string::npos && l.find("TAG+=\"uaccess\"") != std::string::npos &&
                                     l.find("GROUP=\"kivpro\"") != std::string::npos;
                            }),
              1)
        << want;
  }
}

}  // namespace
