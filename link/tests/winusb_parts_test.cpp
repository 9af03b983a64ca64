// The pure parts of the WinUSB transport, on every platform: interface paths and
// the family's interface class, the vendor interface chosen from descriptor bytes,
// and what Windows' error codes mean for a transfer and for an open.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "link/usb_descriptors.h"
#include "link/winusb_path.h"
#include "link/winusb_status.h"
#include "wire/vendor_table.h"

namespace {

using travox::IoStatus;

TEST(WinUsbInterfacePath, SplitsAndRebuildsWhateverTheCase) {
  struct Case {
    const char* path;
    bool ok;
    uint16_t vid, pid;
    int function;
    const char* instance;
  } cases[] = {
      {"\\\\?\\usb#vid_1209&pid_0001#kv0042#{cb519fa1-e908-11d2-aadd-0060673487b7}", true, 0x1209, 0x0001, -1,
       "kv0042"},
      // Notifications may write it in capitals; the instance is made lower case.
      {"\\\\?\\USB#VID_1209&PID_0B01#KV0042#{CB519FA1-E908-11D2-AADD-0060673487B7}", true, 0x1209, 0x0b01, -1,
       "kv0042"},
      // A device without a serial number: the instance Windows makes up.
      {"\\\\?\\usb#vid_abcd&pid_ef01#6&1a2b3c4d&0&2#{f77cca65-dd15-11d5-bebf-00606733a9be}", true, 0xabcd, 0xef01,
       -1, "6&1a2b3c4d&0&2"},
      // One function of a composite device.
      {"\\\\?\\usb#vid_1209&pid_0001&mi_0a#7&2b&0&0000#{cb519fa1-e908-11d2-aadd-0060673487b7}", true, 0x1209,
       0x0001, 10, "7&2b&0&0000"},
      {"\\\\?\\hid#vid_1209&pid_0001#kv0042#{cb519fa1-e908-11d2-aadd-0060673487b7}", false, 0, 0, -1, ""},
      {"\\\\?\\usb#vid_12g9&pid_0001#kv0042#{cb519fa1-e908-11d2-aadd-0060673487b7}", false, 0, 0, -1, ""},
      {"\\\\?\\usb#vid_1209&pid_001#kv0042#{cb519fa1-e908-11d2-aadd-0060673487b7}", false, 0, 0, -1, ""},
      {"\\\\?\\usb#vid_1209&pid_0001&mi_#kv0042#{cb519fa1-e908-11d2-aadd-0060673487b7}", false, 0, 0, -1, ""},
      {"\\\\?\\usb#vid_1209&pid_0001##{cb519fa1-e908-11d2-aadd-0060673487b7}", false, 0, 0, -1, ""},
      {"\\\\?\\usb#vid_1209&pid_0001#kv0042#{cb519fa1-e908-11d2-aadd-0060673487b7", false, 0, 0, -1, ""},
      {"\\\\?\\usb#vid_1209&pid_0001#kv#42#{cb519fa1-e908-11d2-aadd-0060673487b7}", false, 0, 0, -1, ""},
      {"\\\\?\\usb#vid_1209&pid_0001#kv0042#{cb519fa1-e908-11d2-aadd-0060673487b7}x", false, 0, 0, -1, ""},
      {"\\\\?\\usb#vid_1209&pid_0001#usbport#3-1.4___#3-1.4", false, 0, 0, -1, ""},  // the libusb transport's
      {"", false, 0, 0, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    travox::WinUsbPath p;
    ASSERT_EQ(travox::ParseWinUsbInterfacePath(c.path, &p), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p.vid, c.vid);
    EXPECT_EQ(p.pid, c.pid);
    EXPECT_EQ(p.function, c.function);
    EXPECT_EQ(p.instance, c.instance);
    EXPECT_EQ(travox::WinUsbInterfacePath(p), travox::LowerAsciiPath(c.path));
  }
}

TEST(InterfaceGuid, ReadsTheFamilyClassesAndWritesThemAsWindowsDoes) {
  // Every class ID_NUMBER selects reads back to the text Windows puts in paths.
  for (int32_t id = 0; id <= 26; ++id) {
    const std::string text = travox::InterfaceClassOf(id);
    SCOPED_TRACE(text);
    travox::InterfaceGuid g;
    ASSERT_TRUE(travox::ParseInterfaceGuid(text, &g));
    EXPECT_EQ(travox::InterfaceGuidText(g), travox::LowerAsciiPath(text));
  }
  travox::InterfaceGuid g;
  ASSERT_TRUE(travox::ParseInterfaceGuid("{01234567-89ab-cdef-0123-456789ABCDEF}", &g));
  const travox::InterfaceGuid want{0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  EXPECT_EQ(g, want);
  for (const char* bad : {"01234567-89ab-cdef-0123-456789abcdef", "{01234567-89ab-cdef-0123-456789abcdeg}",
                          "{0123456-789ab-cdef-0123-456789abcdef}", "{01234567-89ab-cdef-0123-456789abcdef"}) {
    EXPECT_FALSE(travox::ParseInterfaceGuid(bad, &g)) << bad;
  }
}

// Descriptor bytes.
using Bytes = std::vector<uint8_t>;
Bytes Interface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t endpoints) {
  return {9, 4, number, alternate, endpoints, cls, 0, 0, 0};
}
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket) {
  return {7, 5, address, attributes, static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8), 0};
}
const Bytes kClassSpecific = {5, 0x24, 0, 0x10, 0x01};  // a CDC header descriptor
// A configuration descriptor around the parts, wTotalLength their whole length.
Bytes Config(std::initializer_list<Bytes> parts) {
  Bytes b = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  b[2] = static_cast<uint8_t>(b.size());
  b[3] = static_cast<uint8_t>(b.size() >> 8);
  return b;
}

TEST(FindVendorInterface, ChoosesAsTheLibusbTransportDoes) {
  const Bytes storage = Interface(0, 0, 0x08, 2);
  const Bytes storageEps[] = {Endpoint(0x81, 2, 512), Endpoint(0x02, 2, 512)};
  Bytes cut = Config({Interface(0, 0, 0xFF, 2), Endpoint(0x81, 2, 512), Endpoint(0x02, 2, 512)});
  cut.resize(cut.size() - 3);  // the last endpoint cut short
  Bytes lying = Config({Interface(0, 0, 0xFF, 2), Endpoint(0x81, 2, 512), Endpoint(0x02, 2, 512)});
  lying[2] = 18 + 7;  // wTotalLength stops before the OUT endpoint
  Bytes zeroLength = Config({Interface(0, 0, 0xFF, 2), Endpoint(0x81, 2, 512)});
  zeroLength[9] = 0;

  struct Case {
    const char* name;
    Bytes config;
    int wanted;
    bool ok;
    int interface;
    uint8_t in, out;
    uint16_t inMaxPacket, outMaxPacket;
  } cases[] = {
      {"one vendor interface", Config({Interface(0, 0, 0xFF, 2), Endpoint(0x81, 2, 512), Endpoint(0x02, 2, 512)}),
       -1, true, 0, 0x81, 0x02, 512, 512},
      {"full speed, interrupt endpoint first, class-specific bytes between",
       Config({Interface(0, 0, 0xFF, 3), kClassSpecific, Endpoint(0x83, 3, 8), Endpoint(0x82, 2, 64),
               Endpoint(0x01, 2, 64)}),
       -1, true, 0, 0x82, 0x01, 64, 64},
      {"first bulk endpoint of each direction", Config({Interface(0, 0, 0xFF, 4), Endpoint(0x01, 2, 512),
                                                         Endpoint(0x03, 2, 512), Endpoint(0x84, 2, 512),
                                                         Endpoint(0x82, 2, 512)}),
       -1, true, 0, 0x84, 0x01, 512, 512},
      {"composite: mass storage first, vendor second",
       Config({storage, storageEps[0], storageEps[1], Interface(1, 0, 0xFF, 2), Endpoint(0x83, 2, 512),
               Endpoint(0x04, 2, 512)}),
       -1, true, 1, 0x83, 0x04, 512, 512},
      {"a vendor interface without bulk endpoints is passed over",
       Config({Interface(0, 0, 0xFF, 1), Endpoint(0x81, 3, 16), Interface(1, 0, 0xFF, 1), Endpoint(0x82, 2, 512)}),
       -1, true, 1, 0x82, 0, 512, 0},
      {"only alternate setting 0 counts",
       Config({Interface(0, 0, 0xFF, 0), Interface(0, 1, 0xFF, 2), Endpoint(0x81, 2, 512), Endpoint(0x02, 2, 512),
               Interface(1, 0, 0xFF, 1), Endpoint(0x02, 2, 64)}),
       -1, true, 1, 0, 0x02, 0, 64},
      {"no vendor interface", Config({storage, storageEps[0], storageEps[1]}), -1, false, -1, 0, 0, 0, 0},
      {"the interface named, whatever its class", Config({storage, storageEps[0], storageEps[1]}), 0, true, 0, 0x81,
       0x02, 512, 512},
      {"the interface named has no bulk endpoint: no other is taken",
       Config({Interface(0, 0, 0xFF, 1), Endpoint(0x81, 3, 8), Interface(1, 0, 0xFF, 2), Endpoint(0x82, 2, 512),
               Endpoint(0x02, 2, 512)}),
       0, false, -1, 0, 0, 0, 0},
      {"the interface named is missing", Config({Interface(0, 0, 0xFF, 1), Endpoint(0x81, 2, 512)}), 3, false, -1, 0, 0, 0, 0},
      {"high-bandwidth bits of wMaxPacketSize left out",
       Config({Interface(0, 0, 0xFF, 1), Endpoint(0x81, 2, 0x1400)}), -1, true, 0, 0x81, 0, 0x400, 0},
      {"cut short inside the interface", cut, -1, false, -1, 0, 0, 0, 0},
      {"wTotalLength bounds the reading", lying, -1, true, 0, 0x81, 0, 512, 0},
      {"a descriptor of length 0", zeroLength, -1, false, -1, 0, 0, 0, 0},
      {"not a configuration descriptor", Bytes{18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 1, 0, 0, 1, 1, 2, 3, 1}, -1,
       false, -1, 0, 0, 0, 0},
      {"empty", Bytes{}, -1, false, -1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    travox::VendorInterface v;
    ASSERT_EQ(travox::FindVendorInterface(c.config.data(), c.config.size(), c.wanted, &v), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(v.number, c.interface);
    EXPECT_EQ(v.in, c.in);
    EXPECT_EQ(v.out, c.out);
    EXPECT_EQ(v.inMaxPacket, c.inMaxPacket);
    EXPECT_EQ(v.outMaxPacket, c.outMaxPacket);
  }
}

TEST(WinUsbErrors, MeanForTransfersAndOpens) {
  namespace e = travox::winerr;
  using F = travox::WinUsbOpenFailure;
  struct Case {
    uint32_t error;
    IoStatus transfer;
    bool resetPipe;
    F open;
  } cases[] = {
      {e::kSemTimeout, IoStatus::timeout, false, F::refused},
      {e::kGenFailure, IoStatus::failed, true, F::refused},  // a halted endpoint
      {e::kDeviceNotConnected, IoStatus::disconnected, false, F::absent},
      {e::kBadCommand, IoStatus::disconnected, false, F::absent},
      {e::kFileNotFound, IoStatus::disconnected, false, F::absent},
      {e::kNoSuchDevice, IoStatus::disconnected, false, F::absent},
      {e::kPathNotFound, IoStatus::failed, false, F::absent},
      {e::kAccessDenied, IoStatus::failed, false, F::inUse},
      {e::kSharingViolation, IoStatus::failed, false, F::inUse},
      {e::kBusy, IoStatus::failed, false, F::inUse},
      {87 /* ERROR_INVALID_PARAMETER */, IoStatus::failed, false, F::refused},
      {995 /* ERROR_OPERATION_ABORTED */, IoStatus::failed, false, F::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const travox::WinUsbOutcome o = travox::WinUsbOutcomeOf(c.error);
    EXPECT_EQ(o.status, c.transfer);
    EXPECT_EQ(o.resetPipe, c.resetPipe);
    EXPECT_EQ(travox::WinUsbOpenFailureOf(c.error), c.open);
  }
  EXPECT_EQ(travox::WinUsbOutcomeOf(e::kSuccess).status, IoStatus::ok);
}

TEST(WholePackets, RoundsReadsUpToWholePackets) {
  struct Case {
    uint32_t len;
    uint16_t maxPacket;
    uint32_t want;
  } cases[] = {{0, 512, 0}, {1, 512, 512}, {512, 512, 512}, {513, 512, 1024}, {100, 64, 128}, {100, 0, 100}};
  for (const auto& c : cases) EXPECT_EQ(travox::WholePackets(c.len, c.maxPacket), c.want) << c.len;
}

}  // namespace
