// The interface path format of the libusb transport and the family's USB identity.
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
