// The simulated device through the Device interface that kivsim and the USB
// emulation serve: commands decoded by (request, index) from the family file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/le.h"
#include "sim/firmware.h"
#include "sim/sim_device.h"

namespace {

using kivsim::Io;
using kivsim::Setup;

const std::string kFamily = std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini";

Setup Out(uint8_t req, uint16_t index, uint16_t length, uint16_t value = 0) {
  Setup s;
  s.bRequest = req, s.wIndex = index, s.length = length, s.wValue = value;
  return s;
}
Setup In(uint8_t req, uint16_t index, uint16_t length) {
  Setup s = Out(req, index, length);
  s.deviceToHost = true;
  return s;
}

TEST(SimDevice, AnswersTheLinkCommands) {
  auto dev = kivsim::MakeDevice(kFamily, "ABCDEFGH");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->name(), "ABCDEFGH");
  uint32_t actual = 0;
  uint8_t b[8];

  // Registers: request 0, wIndex the address.
  EXPECT_EQ(dev->control(Out(0, 0x2030, 0, 0x7F), nullptr, &actual), Io::ok);
  uint8_t reg[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(dev->control(In(0, 0x2030, 1), reg, &actual), Io::ok);
  EXPECT_EQ(reg[0], 0x7F);

  // Memory through the announced bulk windows.
  kiv::StoreLe32(b, 5), kiv::StoreLe32(b + 4, 0x12345);
  ASSERT_EQ(dev->control(Out(35, 0x103, 8), b, &actual), Io::ok);  // KIV_BulkOut: count, address
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(dev->bulkOut(data, 5, &actual), Io::ok);
  EXPECT_EQ(actual, 5u);
  kiv::StoreLe32(b, 0x12346), kiv::StoreLe32(b + 4, 3);
  ASSERT_EQ(dev->control(Out(33, 0x101, 8), b, &actual), Io::ok);  // BulkDnload: address, count
  const uint8_t more[3] = {9, 9, 9};
  ASSERT_EQ(dev->bulkOut(more, 3, &actual), Io::ok);
  kiv::StoreLe32(b, 5), kiv::StoreLe32(b + 4, 0x12345);
  ASSERT_EQ(dev->control(Out(34, 0x102, 8), b, &actual), Io::ok);  // KIV_BulkIn
  uint8_t back[8] = {};
  ASSERT_EQ(dev->bulkIn(back, 8, &actual), Io::ok);
  EXPECT_EQ(actual, 5u);  // a short packet: only what was announced
  EXPECT_EQ(std::vector<uint8_t>(back, back + 5), (std::vector<uint8_t>{1, 9, 9, 9, 5}));
  EXPECT_EQ(dev->bulkIn(back, 8, &actual), Io::stalled);  // nothing left to send

  // Idle status, a known command without a model yet, and an unknown request.
  uint8_t idle[4] = {0xFF};
  EXPECT_EQ(dev->control(In(32, 0x100, 1), idle, &actual), Io::ok);
  EXPECT_EQ(idle[0], 0);
  EXPECT_EQ(dev->control(Out(42, 0x10a, 0), nullptr, &actual), Io::ok);  // KIV_Start
  EXPECT_EQ(dev->control(Out(42, 0x999, 0), nullptr, &actual), Io::failed);
  EXPECT_EQ(dev->control(Out(34, 0x102, 4), b, &actual), Io::failed);  // block too short
}

TEST(SimDevice, ScriptedFaults) {
  auto family = kivsim::LoadFamily(kFamily);
  ASSERT_NE(family, nullptr);
  kivsim::SimDevice dev(family, "FAULTY01");
  std::string why;
  uint32_t actual = 0;
  uint8_t idle[1];
  uint8_t buf[64] = {};

  ASSERT_TRUE(dev.setFault(kivsim::FaultKind::busy, {2}, &why));
  for (uint8_t want : {1, 1, 0}) {
    ASSERT_EQ(dev.control(In(32, 0x100, 1), idle, &actual), Io::ok);
    EXPECT_EQ(idle[0] & 1, want);
  }
  ASSERT_TRUE(dev.setFault(kivsim::FaultKind::failControl, {2}, &why));
  EXPECT_EQ(dev.control(In(32, 0x100, 1), idle, &actual), Io::ok);
  EXPECT_EQ(dev.control(In(32, 0x100, 1), idle, &actual), Io::failed);
  EXPECT_EQ(dev.control(In(32, 0x100, 1), idle, &actual), Io::ok);

  ASSERT_TRUE(dev.setFault(kivsim::FaultKind::shortBulk, {1}, &why));
  EXPECT_EQ(dev.bulkOut(buf, 64, &actual), Io::ok);
  EXPECT_EQ(actual, 32u);
  ASSERT_TRUE(dev.setFault(kivsim::FaultKind::stall, {1}, &why));
  EXPECT_EQ(dev.bulkOut(buf, 64, &actual), Io::stalled);
  ASSERT_TRUE(dev.setFault(kivsim::FaultKind::failBulk, {1}, &why));
  EXPECT_EQ(dev.bulkOut(buf, 64, &actual), Io::failed);

  ASSERT_TRUE(dev.setFault(kivsim::FaultKind::unopenable, {}, &why));
  EXPECT_FALSE(dev.openable());
  ASSERT_TRUE(dev.setFault(kivsim::FaultKind::link, {10, 100}, &why));
  EXPECT_EQ(dev.linkDelayUs(1000), 200u);  // 100 us + 1000 bytes at 10 bytes/us
  ASSERT_TRUE(dev.setFault(kivsim::FaultKind::clear, {}, &why));
  EXPECT_TRUE(dev.openable());
  EXPECT_EQ(dev.linkDelayUs(1000), 0u);

  int left = 0;
  dev.setOnDisconnect([&] { ++left; });
  ASSERT_TRUE(dev.setFault(kivsim::FaultKind::disconnect, {2}, &why));
  EXPECT_EQ(dev.bulkOut(buf, 64, &actual), Io::ok);
  EXPECT_EQ(dev.control(In(32, 0x100, 1), idle, &actual), Io::disconnected);
  EXPECT_EQ(dev.bulkIn(buf, 64, &actual), Io::disconnected);  // gone for good
  EXPECT_EQ(left, 1);
  EXPECT_FALSE(dev.present());

  EXPECT_FALSE(dev.setFault(kivsim::FaultKind::stall, {0}, &why));
  EXPECT_FALSE(dev.setFault(kivsim::FaultKind::link, {10}, &why));
}

TEST(SimDevice, InterfacePathCarriesTheName) {
  auto family = kivsim::LoadFamily(kFamily);
  ASSERT_NE(family, nullptr);
  const std::string path = kivsim::InterfacePath(*family, "NAME0001");
  EXPECT_EQ(path.substr(kivsim::kNameOffset, kivsim::kNameLength), "NAME0001");
  EXPECT_EQ(path, "\\\\?\\kivsim#vid_1209&pid_0001#port&NAME0001#{CB519FA1-E908-11D2-AADD-0060673487B7}");
  EXPECT_TRUE(kivsim::ValidName("A-b_0123"));
  for (const char* bad : {"", "SHORT", "NINECHARS", "WITH SPC", "a\\b12345"}) EXPECT_FALSE(kivsim::ValidName(bad)) << bad;
  EXPECT_EQ(kivsim::MakeDevice("/nonexistent/TRAVOX.ini", "ABCDEFGH"), nullptr);
}

}  // namespace

// A device setting outside its range is refused and leaves the unit as it was.
TEST(SimConfig, SettingsOutsideTheirRangeAreRefused) {
  struct Case {
    const char* key;
    long value;
    bool accepted;
  };
  const Case cases[] = {
      {"boot-method", 3, true},    {"boot-method", 4, false},  {"boot-method", 9, false},
      {"boot-answer", 9, true},    {"boot-answer", 256, false}, {"nand-mb", 7, false},
      {"nand-mb", 4096, true},     {"block-shift", 21, false}, {"block-mult", 0, false},
      {"load-address", -1, false}, {"no-such-key", 1, false},
  };
  for (const Case& c : cases) {
    kivsim::UnitConfig cfg;
    cfg.bootMethod = 1;
    const kivsim::UnitConfig before = cfg;
    std::string why;
    EXPECT_EQ(kivsim::SetConfigKey(cfg, c.key, c.value, &why), c.accepted) << c.key << " " << c.value;
    if (!c.accepted) {
      EXPECT_FALSE(why.empty()) << c.key;
      EXPECT_EQ(cfg.bootMethod, before.bootMethod) << c.key;
      EXPECT_EQ(cfg.nandMb, before.nandMb) << c.key;
    }
  }
}
