// The device link against kivsim: discovery, filter, register sequences, bulk
// transfers, idle checks, watchdog and every fault kind, through libtravox's exports.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sim_session.h"
#include "wire/sim_endpoint.h"

namespace {

using kiv::testing::ReadRegister;
using kiv::testing::SimTest;
using kiv::testing::WriteRegister;

std::string Name(int32_t n) {
  uint8_t b[8];
  EXPECT_EQ(Sys_GetDevNmESCById(n, b), 1);
  return std::string(reinterpret_cast<char*>(b), 8);
}

std::vector<uint8_t> Pattern(std::size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(salt + i * 7 + (i >> 9));
  return v;
}

// ---- discovery ----

TEST_F(SimTest, EnumerationRecordsDevicesInBusOrderAndLooksUpNames) {
  start(3);
  admin("unplug 1");
  admin("plug --name LATECOMR");
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  EXPECT_TRUE(Sys_ChkDevValide(2));
  EXPECT_FALSE(Sys_ChkDevValide(3));
  EXPECT_FALSE(Sys_ChkDevValide(0xFFFFFFFFu));  // n + 1 must not wrap to 0
  EXPECT_EQ(Name(0), "KS000001");
  EXPECT_EQ(Name(1), "KS000003");
  EXPECT_EQ(Name(2), "LATECOMR");
  EXPECT_EQ(Sys_GetIdByDevNmESC(reinterpret_cast<const uint8_t*>("LATECOMR")), 2);
  EXPECT_EQ(Sys_GetIdByDevNmESC(reinterpret_cast<const uint8_t*>("KS000002")), 1073);
  EXPECT_EQ(Sys_GetIdByDevNmESC(nullptr), -1);

  char path[256];
  ASSERT_GT(Travox_GetDevicePath(2, path, sizeof path), 42);
  uint8_t name[8];
  ASSERT_EQ(Sys_GetDevNmESC(path, name), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), 8), "LATECOMR");
  EXPECT_EQ(std::string(path).substr(34, 8), "LATECOMR");

  uint8_t keep[8] = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'd'};
  EXPECT_EQ(Sys_GetDevNmESCById(25, keep), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(keep), 8), "untouchd");
  EXPECT_EQ(Sys_GetDevNmESCById(-1, keep), 0);
  EXPECT_EQ(Sys_GetDevNmESCById(0, nullptr), 0);
  EXPECT_EQ(Name(5), std::string(8, '\0'));  // an empty slot gives zeros
  EXPECT_EQ(Sys_GetDevNmESC(nullptr, name), 0);
  EXPECT_EQ(Sys_GetDevNmESC("short", name), 1);  // no read past the terminator
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), 8), std::string(8, '\0'));
}

// Refreshing for a station: indices never move; an absent device keeps its slot
// while held, its slot is reused otherwise.
TEST_F(SimTest, RefreshKeepsEveryIndexAndReusesOnlyFreedSlots) {
  start(3);  // KS000001..3 at 0..2
  ASSERT_EQ(Sys_RefreshDevices(0), TRAVOX_OK);
  admin("unplug KS000001");
  admin("unplug KS000002");
  ASSERT_EQ(Sys_RefreshDevices(1u << 1), TRAVOX_OK);  // index 1 is held by a worker
  EXPECT_EQ(Name(0), std::string(8, '\0'));          // freed
  EXPECT_EQ(Name(1), "KS000002");                      // held while away
  EXPECT_EQ(Name(2), "KS000003");                      // present: unmoved
  admin("plug --name NEWUNIT1");
  admin("plug --name NEWUNIT2");
  ASSERT_EQ(Sys_RefreshDevices(1u << 1), TRAVOX_OK);
  EXPECT_EQ(Name(0), "NEWUNIT1");  // the freed slot first
  EXPECT_EQ(Name(1), "KS000002");
  EXPECT_EQ(Name(2), "KS000003");
  EXPECT_EQ(Name(3), "NEWUNIT2");
  EXPECT_FALSE(Sys_ChkDevValide(4));
  // The worker lets go; the unit that left loses its slot, the trailing ones stay.
  admin("unplug NEWUNIT2");
  ASSERT_EQ(Sys_RefreshDevices(0), TRAVOX_OK);
  EXPECT_EQ(Name(1), std::string(8, '\0'));
  EXPECT_FALSE(Sys_ChkDevValide(3));
  EXPECT_NE(Check_FW_Idle(1), TRAVOX_OK);  // an emptied slot reaches no device
  EXPECT_EQ(Check_FW_Idle(2), TRAVOX_OK);
  admin("unplug NEWUNIT1");
  admin("unplug KS000003");
  EXPECT_EQ(Sys_RefreshDevices(0), TRAVOX_ERR_PIPE);
  EXPECT_FALSE(Sys_ChkDevValide(0));
}

TEST_F(SimTest, UnopenableDeviceDoesNotHideTheOthers) {
  start(3);
  struct Case {
    const char* unopenable;  // devices made unopenable, by index
    int result;
    std::vector<std::string> recorded;
  } cases[] = {
      {"2", TRAVOX_OK, {"KS000001", "KS000002"}},  // last one unopenable: the others stay usable
      {"0", TRAVOX_OK, {"KS000002", "KS000003"}},
      {"0 1 2", TRAVOX_ERR_PIPE, {}},
  };
  for (const Case& c : cases) {
    admin("fault 0 clear"), admin("fault 1 clear"), admin("fault 2 clear");
    std::istringstream which(c.unopenable);
    for (std::string i; which >> i;) admin("fault " + i + " unopenable");
    EXPECT_EQ(Sys_EnumDevice(), c.result) << c.unopenable;
    std::vector<std::string> names;
    for (int32_t i = 0; Sys_ChkDevValide(static_cast<uint32_t>(i)); ++i) names.push_back(Name(i));
    EXPECT_EQ(names, c.recorded) << c.unopenable;
  }
}

// A pipe that has served transfers is kept for the next open of the same pipe; a
// device that cannot be opened any more, or that another process takes, ends it, so
// the next transfer is refused, and the device answers again once the fault is undone.
TEST_F(SimTest, AKeptPipeEndsWhenItsDeviceCannotBeOpenedOrIsTaken) {
  start(2);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  for (const char* fault : {"unopenable", "held"}) {
    ASSERT_EQ(Check_FW_Idle(0), TRAVOX_OK) << fault;
    ASSERT_EQ(Check_FW_Idle(0), TRAVOX_OK) << fault;
    admin(std::string("fault 0 ") + fault);
    EXPECT_NE(Check_FW_Idle(0), TRAVOX_OK) << fault;
    EXPECT_EQ(Check_FW_Idle(1), TRAVOX_OK) << fault;  // the other device keeps its pipes
    admin(std::string("fault 0 ") + fault + " 0");
    EXPECT_EQ(Check_FW_Idle(0), TRAVOX_OK) << fault;
  }
}

// kivsim counts what each device's link carries and its wire time under the link
// model (latency + bytes / rate per transfer): what a benchmark's floor is made of.
TEST_F(SimTest, StatsCountTheLinksTransfersAndWireTime) {
  start(2);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  admin("fault 0 link 10 100");
  auto counts = [&](int device) {
    std::string out;
    EXPECT_EQ(run("stats", &out), 0);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream w(line);
      int index = -1;
      std::string name, k1, k2, k3;
      uint64_t transfers = 0, bytes = 0, linkUs = 0;
      if (w >> index >> name >> k1 >> transfers >> k2 >> bytes >> k3 >> linkUs && index == device) {
        EXPECT_EQ(k1 + k2 + k3, "transfersbyteslink-us") << line;
        return std::vector<uint64_t>{transfers, bytes, linkUs};
      }
    }
    ADD_FAILURE() << "no line for device " << device << " in\n" << out;
    return std::vector<uint64_t>{0, 0, 0};
  };
  const auto before = counts(0), other = counts(1);
  ASSERT_EQ(Check_FW_Idle(0), TRAVOX_OK);
  const auto after = counts(0);
  EXPECT_EQ(after[0] - before[0], 1u);
  EXPECT_EQ(after[2] - before[2], 100 + (after[1] - before[1]) / 10);
  EXPECT_EQ(counts(1), other);  // the other device carried nothing
}

TEST_F(SimTest, BusHoldsTwentyFiveNamedDevices) {
  start(24);
  std::string out;
  EXPECT_NE(run("plug --name SHORT", &out), 0);
  EXPECT_NE(run("plug --name KS000003", &out), 0);  // names are unique
  EXPECT_NE(run("plug --name 'BAD NAME'", &out), 0);
  ASSERT_EQ(run("plug --name LAST0025", &out), 0);
  EXPECT_EQ(out.substr(0, 12), "24 LAST0025 ");
  EXPECT_NE(run("plug", &out), 0);
  EXPECT_NE(out.find("full"), std::string::npos);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  EXPECT_TRUE(Sys_ChkDevValide(24));
  EXPECT_EQ(Name(24), "LAST0025");
  ASSERT_EQ(run("list", &out), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 25);
}

TEST_F(SimTest, InterfaceClassComesFromTheFamily) {
  start(2, {.keys = {{"ID_NUMBER", "5"}}});
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  char path[256];
  ASSERT_GT(Travox_GetDevicePath(1, path, sizeof path), 0);
  EXPECT_EQ(std::string(path).substr(42), "#{F77CCA65-DD15-11D5-BEBF-00606733A9BE}");
  EXPECT_EQ(Travox_GetDevicePath(1, path, 20), -1);  // too small a buffer
  EXPECT_EQ(Travox_GetDevicePath(2, path, sizeof path), -1);
  // A family with another class sees none of these devices.
  ASSERT_EQ(Load_IniFile(kiv::testing::SampleFamily().c_str()), TRAVOX_OK);
  EXPECT_EQ(Sys_EnumDevice(), TRAVOX_ERR_PIPE);
}

TEST_F(SimTest, NoSimulatorOrNoDeviceFindsNothing) {
  start(0);
  EXPECT_EQ(Sys_EnumDevice(), TRAVOX_ERR_PIPE);
  EXPECT_FALSE(Sys_ChkDevValide(0));
  ASSERT_EQ(Sys_SetTransport("sim:/nonexistent/kivsim.sock"), 0);
  EXPECT_EQ(Sys_EnumDevice(), TRAVOX_ERR_PIPE);
  EXPECT_EQ(KIVBulkOut(4, 0, reinterpret_cast<const uint8_t*>("abcd"), 0), TRAVOX_ERR_PIPE);
}

TEST_F(SimTest, TransportChoice) {
  start(1);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  for (const char* bad : {"", "sim:", "bogus", "usb:1", "SIM:/x"}) EXPECT_NE(Sys_SetTransport(bad), 0) << bad;
  EXPECT_NE(Sys_SetTransport(nullptr), 0);
  EXPECT_TRUE(Sys_ChkDevValide(0)) << "a refused choice keeps the transport and its numbers";
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);

  // Another transport: the old numbers name nothing there, and a refresh does not
  // carry them over.
  const kiv::testing::TempDir otherDir("kivother");
  const kiv::testing::Kivsim other(otherDir.path(), 2);
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(Sys_SetTransport(("sim:" + other.socket()).c_str()), 0);
  EXPECT_FALSE(Sys_ChkDevValide(0));
  char text[256];
  EXPECT_EQ(Travox_GetDeviceProblems(text, sizeof text), 0);
  ASSERT_EQ(Sys_RefreshDevices(0), TRAVOX_OK);
  EXPECT_TRUE(Sys_ChkDevValide(1));
  EXPECT_FALSE(Sys_ChkDevValide(2));
}

// Where kivsim is: a Unix socket path, or "tcp:HOST:PORT"; a bad TCP text is no transport.
TEST(SimEndpoint, TextsParseOrAreRefusedWithAReason) {
  const struct {
    const char* text;
    bool tcp;
    const char* host;
    int port;
  } good[] = {
      {"tcp:127.0.0.1:5000", true, "127.0.0.1", 5000},
      {"tcp::0", true, "127.0.0.1", 0},  // empty host: loopback
      {"tcp:localhost:65535", true, "localhost", 65535},
      {"tcp:[::1]:7", true, "::1", 7},
      {"tcp:[fe80::1%lo]:80", true, "fe80::1%lo", 80},
      {"/tmp/x/kivsim.sock", false, "", 0},
      {"kivsim.sock", false, "", 0},
      {"tcpish:1:2", false, "", 0},  // only "tcp:" makes it TCP
  };
  for (const auto& g : good) {
    travox::simwire::Endpoint e;
    std::string why;
    ASSERT_TRUE(travox::simwire::ParseEndpoint(g.text, &e, &why)) << g.text << ": " << why;
    EXPECT_EQ(e.tcp, g.tcp) << g.text;
    if (g.tcp) {
      EXPECT_EQ(e.host, g.host) << g.text;
      EXPECT_EQ(e.port, g.port) << g.text;
      EXPECT_EQ(travox::simwire::EndpointText(e), g.text[4] == ':' ? "tcp:127.0.0.1:0" : g.text);
    } else {
      EXPECT_EQ(e.path, g.text);
    }
  }
  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"tcp:127.0.0.1", "missing :PORT"},   {"tcp:127.0.0.1:", "missing port"},
      {"tcp:", "missing :PORT"},            {"tcp:host:65536", "0 to 65535"},
      {"tcp:host:99999999", "0 to 65535"},  {"tcp:host:-1", "0 to 65535"},
      {"tcp:host:12ab", "0 to 65535"},      {"tcp:host: 80", "0 to 65535"},
      {"tcp:::1:80", "brackets"},           {"tcp:[::1]80", "missing :PORT"},
      {"tcp:[::1:80", "no ']'"},            {"tcp:[]:80", "empty IPv6"},
      {"tcp:a b:80", "bad host"},           {"", "empty"},
  };
  for (const auto& b : bad) {
    travox::simwire::Endpoint e;
    std::string why;
    EXPECT_FALSE(travox::simwire::ParseEndpoint(b.text, &e, &why)) << b.text;
    EXPECT_NE(why.find(b.reason), std::string::npos) << b.text << ": " << why;
    if (*b.text) {
      EXPECT_NE(Sys_SetTransport((std::string("sim:") + b.text).c_str()), 0) << b.text;
    }
  }
}

TEST_F(SimTest, DeviceIndexUsesItsLowByte) {
  start(2);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  const auto data = Pattern(1000, 3);
  ASSERT_EQ(KIVBulkOut(1000, 0x4000, data.data(), 256), TRAVOX_OK);  // 256 is slot 0
  std::vector<uint8_t> back(1000);
  ASSERT_EQ(KIVBulkIn(1000, 0x4000, back.data(), 0), TRAVOX_OK);
  EXPECT_EQ(back, data);
  ASSERT_EQ(KIVBulkIn(1000, 0x4000, back.data(), 1), TRAVOX_OK);
  EXPECT_NE(back, data);  // device 1 has its own memory
  // Past the recorded devices, and 0x80 (a negative slot): no pipe.
  EXPECT_EQ(KIVBulkOut(4, 0, data.data(), 2), TRAVOX_ERR_PIPE);
  EXPECT_EQ(KIVBulkOut(4, 0, data.data(), 0x80), TRAVOX_ERR_PIPE);
  EXPECT_EQ(VendorCommandBulkWrite(42, 0x10a, 0, 0, 2), TRAVOX_ERR_CONTROL);  // control primitives say 22
  EXPECT_EQ(KIVBulkIn(4, 0, back.data(), 2), TRAVOX_ERR_CONTROL);
}

// ---- request filter ----

TEST_F(SimTest, FilterAnswersWithoutSending) {
  start(1);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  uint8_t buf[8] = {};
  struct Case {
    uint8_t request;
    uint16_t index;
    int result;
  } cases[] = {
      {200, 0xC80, 0},    // GetFATCount
      {200, 0xC81, 0},    // GetFATObject's index
      {200, 0xC82, 0},    // FATGetObject's index
      {200, 0x123, 200},  // any other index: the request code
      {255, 0x100, 0},    // unconfigured
      {7, 1, 0},          // register sequence without a meaning
      {7, 9, 0},
  };
  // Anything actually sent would fail: the fault proves the filter sent nothing.
  admin("fault 0 fail-control 1");
  for (const Case& c : cases) {
    EXPECT_EQ(VendorCommandBulkWrite(c.request, c.index, 0, 0, 0), c.result) << int(c.request);
    EXPECT_EQ(VendorCommandBulkWrite64(c.request, c.index, 0, 8, buf, 0), c.result) << int(c.request);
    EXPECT_EQ(VendorCommandBulkRead(c.request, c.index, 0, 8, buf, 0), c.result) << int(c.request);
  }
  EXPECT_EQ(VendorCommandBulkWrite(42, 0x10a, 0, 0, 0), TRAVOX_ERR_CONTROL);  // the fault was still armed
  EXPECT_EQ(VendorCommandBulkWrite(42, 0x10a, 0, 0, 0), TRAVOX_OK);
}

TEST_F(SimTest, BeforeLoadingEveryCommandIsFilteredOut) {
  // No Load_IniFile in this process (ctest runs each case alone): every command
  // reads request 0 and index 0.
  uint8_t request = 1;
  uint16_t index = 1, value = 1, length = 1;
  Travox_GetCommand(0, &request, &index, &value, &length);
  if (request != 0 || index != 0) GTEST_SKIP() << "the tables were loaded earlier in this process";
  const kiv::testing::Kivsim sim(dir(), 1);
  ASSERT_EQ(Sys_SetTransport(("sim:" + sim.socket()).c_str()), 0);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  ASSERT_TRUE(sim.fault("0", "fail-control 1"));
  uint8_t buf[8] = {};
  EXPECT_EQ(VendorCommandBulkWrite(0, 0, 0, 0, 0), 0);
  EXPECT_EQ(VendorCommandBulkWrite64(0, 0, 0, 8, buf, 0), 0);
  EXPECT_EQ(VendorCommandBulkRead(0, 0, 0, 8, buf, 0), 0);
  EXPECT_EQ(VendorCommandBulkRead(0, 0x2000, 0, 1, buf, 0), 0);  // request 0 with another index: code 0
  EXPECT_EQ(VendorCommandBulkWrite(42, 0x10a, 0, 0, 0), TRAVOX_ERR_CONTROL);
}

// ---- register sequences ----

TEST_F(SimTest, RegisterSetUpAndRestoreShareOneSavedSet) {
  start(2);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  // Device 0 before the set-up: its own VLC address, playback size and source.
  const struct {
    uint16_t addr;
    uint8_t value;
  } before[] = {{0x2030, 0x11}, {0x2031, 0x22}, {0x2032, 0x33}, {0x2011, 0x44}, {0x2010, 0x55}};
  for (auto& r : before) ASSERT_EQ(WriteRegister(r.addr, r.value, 0), TRAVOX_OK);

  uint8_t block[8] = {0x56, 0x34, 0x12, 0x00, 0xCD, 0xAB, 0, 0};  // A = 0x123456, B = 0xABCD
  ASSERT_EQ(VendorCommandBulkWrite64(7, 0, 0, 8, block, 0), TRAVOX_OK);
  const struct {
    uint16_t addr;
    uint8_t value;
  } after[] = {{0x2000, 5},    {0x2020, 0xCD}, {0x2021, 0xAB}, {0x2022, 0}, {0x2030, 0x56},
               {0x2031, 0x34}, {0x2032, 0x12}, {0x2011, 1},    {0x2010, 2}, {0x2040, 0x10}};
  for (auto& r : after) {
    uint8_t v = 0xEE;
    ASSERT_EQ(ReadRegister(r.addr, 0, &v), TRAVOX_OK);
    EXPECT_EQ(v, r.value) << std::hex << r.addr;
  }

  // The restore on device 1 writes device 0's saved values: one set for the process.
  ASSERT_EQ(WriteRegister(0x2000, 5, 1), TRAVOX_OK);
  ASSERT_EQ(VendorCommandBulkRead(7, 2, 0, 0, nullptr, 1), TRAVOX_OK);
  for (auto& r : before) {
    uint8_t v = 0;
    ASSERT_EQ(ReadRegister(r.addr, 1, &v), TRAVOX_OK);
    EXPECT_EQ(v, r.value) << std::hex << r.addr;
  }
  uint8_t mode = 0xEE;
  ASSERT_EQ(ReadRegister(0x2000, 1, &mode), TRAVOX_OK);
  EXPECT_EQ(mode, 0);

  // A set-up without a block has nothing to set up from; a camera not idle keeps its mode.
  EXPECT_EQ(VendorCommandBulkWrite(7, 0, 0, 0, 0), TRAVOX_ERR_CONTROL);
  ASSERT_EQ(WriteRegister(0x2000, 3, 0), TRAVOX_OK);
  ASSERT_EQ(VendorCommandBulkWrite64(7, 0, 0, 8, block, 0), TRAVOX_OK);
  ASSERT_EQ(ReadRegister(0x2000, 0, &mode), TRAVOX_OK);
  EXPECT_EQ(mode, 3);
  // A failing register access ends the sequence with 22.
  admin("fault 0 fail-control 3");
  EXPECT_EQ(VendorCommandBulkWrite64(7, 0, 0, 8, block, 0), TRAVOX_ERR_CONTROL);
}

// ---- bulk transfers ----

TEST_F(SimTest, BulkOutAndInMoveDeviceMemoryInChunks) {
  start(1, {.keys = {{"BULK_UPLOAD_SIZE", "4096"}}});
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  for (uint32_t count : {1u, 4095u, 4096u, 4097u, 200000u}) {
    const auto data = Pattern(count, static_cast<uint8_t>(count));
    ASSERT_EQ(KIVBulkOut(count, 0x100000 + count, data.data(), 0), TRAVOX_OK) << count;
    std::vector<uint8_t> back(count);
    ASSERT_EQ(KIVBulkIn(count, 0x100000 + count, back.data(), 0), TRAVOX_OK) << count;
    EXPECT_EQ(back, data) << count;
  }
  EXPECT_EQ(KIVBulkIn(0, 0, nullptr, 0), TRAVOX_OK);
  const auto wild = Pattern(300, 1);
  EXPECT_EQ(KIVBulkOutWild(300, wild.data(), 0), TRAVOX_OK);
  EXPECT_TRUE(clock.sleeps().empty());  // bulk transfers have no waits of their own
}

TEST_F(SimTest, UnusableChunkSizeIsRefused) {
  for (const char* size : {"0", "-1", "2097152"}) {
    start(1, {.keys = {{"BULK_UPLOAD_SIZE", size}}});
    ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
    admin("fault 0 fail-control 1");  // anything sent would fail
    uint8_t buf[16] = {};
    int32_t percent = -1;
    EXPECT_EQ(KIVBulkIn(16, 0, buf, 0), TRAVOX_ERR_ALLOC) << size;
    EXPECT_EQ(KIVBulkOut(16, 0, buf, 0), TRAVOX_ERR_ALLOC) << size;
    EXPECT_EQ(DnloadBuffer2Dram(buf, 0, 16, nullptr, &percent, 0), TRAVOX_ERR_ALLOC) << size;
    EXPECT_EQ(VendorCommandBulkWrite(42, 0x10a, 0, 0, 0), TRAVOX_ERR_CONTROL);
    stop();
  }
}

TEST_F(SimTest, DownloadReportsEachChunk) {
  start(1, {.keys = {{"BULK_UPLOAD_SIZE", "0x10000"}}});
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  struct Case {
    uint32_t count;
    std::vector<std::string> texts;
    std::vector<uint32_t> sleeps;
  } cases[] = {
      {0x20000, {"Bulk download: 1/2 (10000)", "Bulk download: 2/2 (20000)"}, {500, 1}},
      {0x20005,
       {"Bulk download: 1/2 (10000)", "Bulk download: 2/2 (20000)", "Bulk download: 3/2+ 5(20005), download OK!"},
       {500, 1}},
      {0x30, {"Bulk download: 1/0+ 30(30), download OK!"}, {}},
  };
  int window = 0;
  for (const Case& c : cases) {
    shown.clear();
    clock.clear();
    const auto data = Pattern(c.count, 9);
    int32_t percent = -1;
    ASSERT_EQ(DnloadBuffer2Dram(data.data(), 0x200000, c.count, &window, &percent, 0), TRAVOX_OK);
    EXPECT_EQ(shown.progress(), c.texts);
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    EXPECT_EQ(percent, 100);
    std::vector<uint8_t> back(c.count);
    ASSERT_EQ(KIVBulkIn(c.count, 0x200000, back.data(), 0), TRAVOX_OK);
    EXPECT_EQ(back, data);
  }
  // A null window loses the texts; percent is still written.
  shown.clear();
  int32_t percent = -1;
  const auto data = Pattern(0x10000, 1);
  ASSERT_EQ(DnloadBuffer2Dram(data.data(), 0, 0x10000, nullptr, &percent, 0), TRAVOX_OK);
  EXPECT_TRUE(shown.progress().empty());
  EXPECT_EQ(percent, 100);
}

// ---- file upload ----

class Upload : public SimTest {
 protected:
  // Puts content on the device as path and fetches it; the result and what arrived.
  int fetch(const std::string& path, const std::vector<uint8_t>& content, std::vector<uint8_t>* got,
            int32_t* percent) {
    const std::string pc = dir() + "/put.bin";
    {
      std::ofstream f(pc, std::ios::binary);
      f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    admin("file 0 '" + path + "' " + pc);
    const std::string out = dir() + "/got.bin";
    const int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    const int rc = GetBulkDataFromFW(reinterpret_cast<const uint8_t*>(path.data()), static_cast<uint32_t>(path.size()),
                                     fd, percent, 0);
    ::close(fd);
    std::ifstream in(out, std::ios::binary);
    got->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return rc;
  }
};

TEST_F(Upload, FetchesWholeFiles) {
  start(1);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  for (std::size_t size : {0u, 1u, 511u, 512u, 1000u, 1001u, 70000u}) {
    const auto content = Pattern(size, 5);
    std::vector<uint8_t> got;
    int32_t percent = -1;
    clock.clear();
    ASSERT_EQ(fetch("A:\\DATA\\F" + std::to_string(size) + ".BIN", content, &got, &percent), TRAVOX_OK) << size;
    EXPECT_EQ(got, content) << size;
    EXPECT_EQ(clock.sleeps(), std::vector<uint32_t>{100});  // settle before the upload pipe opens
    if (size >= 512) {
      EXPECT_EQ(percent, 100);
    }
  }
}

TEST_F(Upload, FailedOrShortReadsAreNeverSilent) {
  start(1);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  const auto content = Pattern(3000, 2);
  struct Case {
    const char* fault;
    int result;
  } cases[] = {
      {"fail-bulk 1", TRAVOX_ERR_BULK_READ},  // the header block
      {"fail-bulk 3", TRAVOX_ERR_BULK_READ},  // a data block
      {"short 2", TRAVOX_ERR_SHORT},
      {"short 7", TRAVOX_ERR_SHORT},  // the remainder
      {"fail-control 2", TRAVOX_ERR_CONTROL},  // the upload request (after the idle check)
  };
  for (const Case& c : cases) {
    admin("fault 0 clear");
    admin(std::string("fault 0 ") + c.fault);
    std::vector<uint8_t> got;
    int32_t percent = 0;
    EXPECT_EQ(fetch("A:\\F.BIN", content, &got, &percent), c.result) << c.fault;
  }
}

TEST_F(Upload, BusyDeviceMakesTheIdlePollGiveUp) {
  start(1, {.keys = {{"BULK_UPLOAD_FDB_Retry", "50"}}});
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  admin("fault 0 busy forever");
  std::vector<uint8_t> got;
  int32_t percent = 0;
  EXPECT_EQ(fetch("A:\\F.BIN", Pattern(10, 1), &got, &percent), TRAVOX_ERR_BUSY);
  EXPECT_EQ(clock.sleeps(), std::vector<uint32_t>(49, 100));  // 50 tries, 100 ms apart
  // Busy for fewer polls than allowed: the upload goes on.
  admin("fault 0 busy 3");
  clock.clear();
  EXPECT_EQ(fetch("A:\\F.BIN", Pattern(10, 1), &got, &percent), TRAVOX_OK);
  EXPECT_EQ(clock.sleeps(), (std::vector<uint32_t>{100, 100, 100, 100}));
}

// ---- idle checks ----

TEST_F(SimTest, IdleChecks) {
  start(1);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  admin("fault 0 busy 1");
  EXPECT_EQ(Check_FW_Idle(0), TRAVOX_ERR_BUSY);
  EXPECT_EQ(Check_FW_Idle(0), TRAVOX_OK);
  EXPECT_EQ(Check_FW_Idle(3), TRAVOX_ERR_PIPE);  // no such device: the core's 21

  admin("fault 0 busy 3");
  EXPECT_EQ(KivCheckIdle(5, 0), TRAVOX_OK);
  EXPECT_EQ(clock.sleeps(), (std::vector<uint32_t>{100, 100, 100}));
  clock.clear();
  admin("fault 0 busy 3");
  EXPECT_EQ(KivCheckIdle(1, 0), TRAVOX_OK);
  EXPECT_EQ(clock.sleeps(), (std::vector<uint32_t>{100, 10, 10}));

  // Busy for good: the wait is bounded.
  clock.clear();
  admin("fault 0 busy forever");
  EXPECT_EQ(KivCheckIdle(0, 0), TRAVOX_ERR_BUSY);
  EXPECT_EQ(clock.sleptMs(), 60000u);
  admin("fault 0 fail-control 1");
  EXPECT_EQ(KivCheckIdle(0, 0), TRAVOX_ERR_CONTROL);  // a transfer failure ends the wait
}

TEST_F(SimTest, UnconfiguredIdleCheckIsSkipped) {
  start(1, {.keys = {{"Check_FW_Idle_Request", ""}, {"Check_FW_Idle_Index", ""}}});
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  admin("fault 0 busy forever");
  EXPECT_EQ(Check_FW_Idle(0), TRAVOX_OK);
  EXPECT_EQ(Check_FW_Idle(9), TRAVOX_OK);  // no transfer at all
  EXPECT_EQ(KivCheckIdle(0, 0), TRAVOX_OK);
}

// ---- watchdog and time-outs ----

// The virtual time at which the operator was told, for each message.
struct MessageTimes {
  kiv::testing::VirtualClock* clock;
  std::mutex mu;
  std::vector<uint64_t> at;
  static int Hook(const char*, const char*, void* self) {
    auto* t = static_cast<MessageTimes*>(self);
    std::lock_guard<std::mutex> lock(t->mu);
    t->at.push_back(t->clock->nowMs());
    return 0;
  }
};

// The watchdog is a timer beside the transfer: at its period it tells the operator
// and marks the call timed out, while the transfer goes on to its own bound.
TEST_F(SimTest, WatchdogTellsTheOperatorAtItsPeriodAndTheTransferGoesOn) {
  start(1, {.keys = {{"BulkTimeOut", "1"}}});
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  uint8_t buf[64] = {};
  struct Case {
    const char* name;
    const char* stall;  // which transfer stalls
    std::function<int()> call;
    uint64_t period;
  } cases[] = {
      {"bulk in", "stall 2", [&] { return KIVBulkIn(64, 0, buf, 0); }, 5000},
      {"bulk out", "stall 2", [&] { return KIVBulkOut(64, 0, buf, 0); }, 5000},
      {"bulk out wild", "stall 1", [&] { return KIVBulkOutWild(64, buf, 0); }, 3000},
      {"control write", "stall 1", [&] { return VendorCommandBulkWrite(42, 0x10a, 0, 0, 0); }, 60000},
      {"control write64", "stall 1", [&] { return VendorCommandBulkWrite64(44, 0x10c, 0, 4, buf, 0); }, 30000},
      {"control read", "stall 1", [&] { return VendorCommandBulkRead(41, 0x109, 0, 20, buf, 0); }, 15000},
  };
  MessageTimes times{&clock, {}, {}};
  Sys_SetMessageHook(&MessageTimes::Hook, &times);
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(times.mu);
      times.at.clear();
    }
    clock.clear();
    admin(std::string("fault 0 ") + c.stall);
    const uint64_t start = clock.nowMs();
    EXPECT_EQ(c.call(), TRAVOX_ERR_TIMEOUT) << c.name;
    EXPECT_EQ(clock.nowMs() - start, 60000u) << c.name << ": the transfer's own bound";
    std::lock_guard<std::mutex> lock(times.mu);
    ASSERT_EQ(times.at.size(), 1u) << c.name;
    EXPECT_EQ(times.at[0] - start, c.period) << c.name;
  }
  // A bulk read on a link slower than the period: the watchdog fires (on its own
  // thread, the reader sleeping on no clock), the read completes within its bound,
  // and the call still says it timed out.
  {
    std::lock_guard<std::mutex> lock(times.mu);
    times.at.clear();
  }
  admin("fault 0 link 0 6000000");  // six seconds on the wire, each transfer
  EXPECT_EQ(KIVBulkIn(64, 0, buf, 0), TRAVOX_ERR_TIMEOUT);
  admin("fault 0 clear");
  {
    std::lock_guard<std::mutex> lock(times.mu);
    EXPECT_EQ(times.at.size(), 1u);
  }
  shown.install();
  // The message itself.
  admin("fault 0 stall 1");
  shown.clear();
  EXPECT_EQ(VendorCommandBulkRead(41, 0x109, 0, 20, buf, 0), TRAVOX_ERR_TIMEOUT);
  EXPECT_EQ(shown.messages(), std::vector<std::string>{"Vendor Command time-out, Please plug-out device!"});
  EXPECT_EQ(shown.captions(), std::vector<std::string>{"KIV"});
}

// Every bound is met within a second of its figure and ends with the code of its
// cause: 27 for a transfer that gets no answer, 26 for a device that stays busy,
// for every operation that waits for the device to be idle.
TEST_F(SimTest, BoundsEndWithTheCodeOfTheirCause) {
  start(1, {.keys = {{"BulkTimeOut", "0"}}});
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  uint8_t buf[64] = {};
  struct Case {
    const char* name;
    const char* fault;
    std::function<int()> call;
    int result;
    uint64_t bound;
  } cases[] = {
      {"bulk in, no answer", "stall 2", [&] { return KIVBulkIn(64, 0, buf, 0); }, TRAVOX_ERR_TIMEOUT, 60000},
      {"control read, no answer", "stall 1", [&] { return VendorCommandBulkRead(41, 0x109, 0, 20, buf, 0); },
       TRAVOX_ERR_TIMEOUT, 60000},
      {"version, no answer", "stall 1", [&] { return Kiv_ISPVersionGet(buf, 0); }, TRAVOX_ERR_TIMEOUT, 60000},
      {"idle wait", "busy forever", [&] { return KivCheckIdle(0, 0); }, TRAVOX_ERR_BUSY, 60000},
      {"version, busy", "busy forever", [&] { return Kiv_ISPVersionGet(buf, 0); }, TRAVOX_ERR_BUSY, 60000},
      {"erase, busy", "busy forever", [&] { return KivNandTotalErase(0, 0); }, TRAVOX_ERR_BUSY, 60000},
      {"format, busy", "busy forever", [&] { return KivNandFormat(0); }, TRAVOX_ERR_BUSY, 60000},
      {"allocate, busy", "busy forever", [&] { return KivRsvAllocate(0x100000, 0x100000, 0, 0); },
       TRAVOX_ERR_BUSY, 60000},
  };
  for (const Case& c : cases) {
    admin("fault 0 clear");
    admin(std::string("fault 0 ") + c.fault);
    const uint64_t start = clock.nowMs();
    EXPECT_EQ(c.call(), c.result) << c.name;
    const uint64_t took = clock.nowMs() - start;
    EXPECT_GE(took, c.bound) << c.name;
    EXPECT_LE(took, c.bound + 1000) << c.name;
  }
  EXPECT_TRUE(shown.messages().empty()) << "no watchdog, no message";
}

// ---- faults ----

TEST_F(SimTest, TransferFaultsGiveTheirResults) {
  start(2);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  const auto data = Pattern(3 * 65536 + 10, 4);
  std::vector<uint8_t> back(data.size());
  struct Case {
    const char* fault;
    bool in;  // KIVBulkIn, else KIVBulkOut
    int result;
  } cases[] = {
      {"fail-control 1", true, TRAVOX_ERR_CONTROL}, {"fail-control 1", false, TRAVOX_ERR_CONTROL},
      {"fail-bulk 2", true, TRAVOX_ERR_BULK_READ},  {"fail-bulk 3", false, TRAVOX_ERR_BULK_WRITE},
      {"short 1", true, TRAVOX_ERR_SHORT},          {"short 4", false, TRAVOX_ERR_SHORT},
      {"link 200 50", true, TRAVOX_OK},             {"link 200 50", false, TRAVOX_OK},
  };
  for (const Case& c : cases) {
    admin("fault 0 clear");
    admin(std::string("fault 0 ") + c.fault);
    const int rc = c.in ? KIVBulkIn(static_cast<uint32_t>(back.size()), 0, back.data(), 0)
                        : KIVBulkOut(static_cast<uint32_t>(data.size()), 0, data.data(), 0);
    EXPECT_EQ(rc, c.result) << c.fault << (c.in ? " in" : " out");
  }
  // A halted endpoint (a STALL handshake that stays until the host clears it) fails
  // its transfer; the link clears the halt, so the next call works with no help.
  admin("fault 0 clear");
  admin("fault 0 halt 2");
  EXPECT_EQ(KIVBulkIn(static_cast<uint32_t>(back.size()), 0, back.data(), 0), TRAVOX_ERR_BULK_READ);
  EXPECT_EQ(KIVBulkIn(static_cast<uint32_t>(back.size()), 0, back.data(), 0), TRAVOX_OK);
  admin("fault 0 halt 3");
  EXPECT_EQ(KIVBulkOut(static_cast<uint32_t>(data.size()), 0, data.data(), 0), TRAVOX_ERR_BULK_WRITE);
  EXPECT_EQ(KIVBulkOut(static_cast<uint32_t>(data.size()), 0, data.data(), 0), TRAVOX_OK);

  // The faults were the device's own: device 1 was never disturbed, and after a clear
  // device 0 moves data intact again.
  admin("fault 0 clear");
  ASSERT_EQ(KIVBulkOut(static_cast<uint32_t>(data.size()), 0, data.data(), 0), TRAVOX_OK);
  ASSERT_EQ(KIVBulkIn(static_cast<uint32_t>(back.size()), 0, back.data(), 0), TRAVOX_OK);
  EXPECT_EQ(back, data);

  std::string out;
  EXPECT_NE(run("fault 0 bogus", &out), 0);
  EXPECT_NE(run("fault 0 stall 0", &out), 0);
  EXPECT_NE(run("fault 7 busy 1", &out), 0);
}

TEST_F(SimTest, DisconnectDuringATransferEndsItAndRemovesTheDevice) {
  start(2);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  const auto data = Pattern(4 * 65536, 8);
  admin("fault 0 disconnect 3");  // the announcement, chunk 1, then gone during chunk 2
  EXPECT_EQ(KIVBulkOut(static_cast<uint32_t>(data.size()), 0, data.data(), 0), TRAVOX_ERR_BULK_WRITE);
  EXPECT_EQ(KIVBulkOut(4, 0, data.data(), 0), TRAVOX_ERR_PIPE);  // its slot now names nothing openable
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  EXPECT_FALSE(Sys_ChkDevValide(1));
  EXPECT_EQ(Name(0), "KS000002");

  admin("fault 0 disconnect 2");
  std::vector<uint8_t> back(data.size());
  EXPECT_EQ(KIVBulkIn(static_cast<uint32_t>(back.size()), 0, back.data(), 0), TRAVOX_ERR_BULK_READ);
  EXPECT_EQ(Sys_EnumDevice(), TRAVOX_ERR_PIPE);
}

}  // namespace
