// The libusb transport on its real code path: libusb over usbfs, with the devices
// emulated under umockdev and answered by the simulated device model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ini.h"
#include "common/le.h"
#include "link/tests/usb_bench.h"
#include "link/usb_transport.h"
#include "link/vendor_table.h"
#include "sim/sim_device.h"
#include "travox.h"

namespace {

using kivtest::EmulatedDevice;
using kivtest::UsbBench;
using travox::ControlRequest;
using travox::IoStatus;
using travox::UsbPort;

const std::string kFamilyIni = std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini";
constexpr uint32_t kWait = 5000;  // ms: generous, never reached by a passing test

std::shared_ptr<kivsim::SimDevice> NewDevice(const std::string& name) {
  auto family = kivsim::LoadFamily(kFamilyIni);
  EXPECT_NE(family, nullptr);
  return std::make_shared<kivsim::SimDevice>(family, name);
}

travox::VendorCommand Cmd(travox::Cmd c) { return travox::Command(c); }

ControlRequest Out(travox::Cmd c, uint16_t length) {
  ControlRequest r;
  r.bRequest = Cmd(c).request;
  r.wIndex = Cmd(c).index;
  r.length = length;
  return r;
}

// Opens a window of count bytes of device RAM at addr for the next bulk-out bytes
// (bulkOut) or queues them for bulk-in.
IoStatus Announce(travox::Pipe& pipe, bool bulkOut, uint32_t count, uint32_t addr) {
  uint8_t block[8];
  kiv::StoreLe32(block, count);
  kiv::StoreLe32(block + 4, addr);
  return pipe.control(Out(bulkOut ? travox::Cmd::KIV_BulkOut : travox::Cmd::KIV_BulkIn, 8), block, kWait);
}

std::vector<uint8_t> Pattern(std::size_t n, uint32_t salt) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + salt) ^ (i >> 9));
  return v;
}

// Hotplug events as the transport delivers them.
class Events {
 public:
  travox::Transport::HotplugFn fn() {
    return [this](bool arrived, const std::string& path) {
      std::lock_guard<std::mutex> lock(mu_);
      q_.emplace_back(arrived, path);
      cv_.notify_all();
    };
  }
  // The next event; fails the test when none comes within a generous bound.
  std::pair<bool, std::string> next() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !q_.empty(); })) {
      ADD_FAILURE() << "no hotplug event";
      return {false, ""};
    }
    auto e = q_.front();
    q_.pop_front();
    return e;
  }
  std::size_t pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<bool, std::string>> q_;
};

// This suite runs twice, as TRAVOX_USB_DISCOVERY says: with libusb's device list
// and hotplug events ("events"), and with devices found in sysfs ("sysfs"). In the
// sysfs run libusb itself discovers nothing, as in a container without udev, where
// its list never changes.
bool SysfsRun() {
  const char* d = std::getenv("TRAVOX_USB_DISCOVERY");
  return d != nullptr && std::string(d) == "sysfs";
}

class UsbTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SysfsRun()) libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);  // every later context
    ASSERT_EQ(Load_IniFile(kFamilyIni.c_str()), TRAVOX_OK);
  }

  void start(const travox::UsbTransportOptions& options = {}) {
    transport = travox::MakeUsbTransport(options);
    ASSERT_NE(transport, nullptr);
  }

  EmulatedDevice& plug(const UsbPort& port, const std::string& name = "DEV00001") {
    auto sim = NewDevice(name);
    sims.push_back(sim);
    return bench.plug(port, sim);
  }

  std::string pathAt(const UsbPort& port) { return travox::UsbInterfacePath(0x1209, 0x0001, port); }

  UsbBench bench;  // before the transport: the testbed must exist when libusb starts
  std::unique_ptr<travox::Transport> transport;
  std::vector<std::shared_ptr<kivsim::SimDevice>> sims;
};

// ---- enumeration ----

TEST_F(UsbTransportTest, EnumeratesTheFamilyByPortWithStableNames) {
  start();
  travox::SetUsbFamily({});
  plug(UsbBench::Port(2, {2}), "DEVBUS02");
  plug(UsbBench::Port(1, {1, 4}), "DEVHUB14");
  bench.plug(UsbBench::Port(1, {2}), NewDevice("FOREIGN1"), 0x1209, 0x0002);
  plug(UsbBench::Port(1, {3}), "DEVPORT3");
  plug(UsbBench::Port(1, {1, 2, 3, 4}), "DEVDEEP1");
  EXPECT_TRUE(transport->enumerate().empty()) << "no family loaded: no device is ours";

  ASSERT_EQ(Load_IniFile(kFamilyIni.c_str()), TRAVOX_OK);  // [USB] VID=0x1209 PID=0x0001
  const std::vector<std::string> paths = transport->enumerate();
  const std::vector<std::string> want = {pathAt(UsbBench::Port(1, {1, 2, 3, 4})), pathAt(UsbBench::Port(1, {1, 4})),
                                         pathAt(UsbBench::Port(1, {3})), pathAt(UsbBench::Port(2, {2}))};
  EXPECT_EQ(paths, want);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[1].substr(34, 8), "1-1.4___");
  EXPECT_EQ(paths[2].substr(34, 8), "1-3_____");
  EXPECT_EQ(paths[0].substr(34, 1), "~");
  for (const auto& p : paths) EXPECT_TRUE(transport->probe(p)) << p;
}

TEST_F(UsbTransportTest, ADeviceReEnumeratedInTheSamePortKeepsItsPath) {
  start();
  const UsbPort port = UsbBench::Port(1, {1, 3});
  EmulatedDevice& first = plug(port, "FIRST001");
  const std::vector<std::string> before = transport->enumerate();
  ASSERT_EQ(before.size(), 1u);

  bench.unplug(first);
  EXPECT_TRUE(transport->enumerate().empty());
  EXPECT_FALSE(transport->probe(before[0]));
  EXPECT_EQ(transport->openPipe(before[0], "PIPE00"), nullptr);

  EmulatedDevice& again = plug(port, "SECOND01");  // a new bus address, the same port
  EXPECT_EQ(transport->enumerate(), before);
  auto pipe = transport->openPipe(before[0], "PIPE00");
  ASSERT_NE(pipe, nullptr);
  uint8_t reply[1] = {0xff};
  ControlRequest idle;
  idle.bRequest = Cmd(travox::Cmd::Check_FW_Idle).request;
  idle.wIndex = Cmd(travox::Cmd::Check_FW_Idle).index;
  idle.deviceToHost = true;
  idle.length = 1;
  EXPECT_EQ(pipe->control(idle, reply, kWait), IoStatus::ok);
  EXPECT_EQ(again.counts().controlUrbs, 1);
  EXPECT_EQ(again.counts().claims, 1) << "opened and claimed afresh";
  EXPECT_EQ(first.counts().controlUrbs, 0);
}

// ---- pipes and claiming ----

TEST_F(UsbTransportTest, ADeviceIsClaimedOnceFromItsReportUntilItLeaves) {
  start();
  EmulatedDevice& dev = plug(UsbBench::Port(1, {2}));
  EXPECT_FALSE(dev.claimed());
  const std::string path = transport->enumerate().at(0);
  EXPECT_TRUE(dev.claimed()) << "held from the moment it is reported";

  EXPECT_EQ(transport->openPipe(path, "PIPE02"), nullptr);
  EXPECT_EQ(transport->openPipe(path + "x", "PIPE00"), nullptr);
  ControlRequest idle;
  idle.bRequest = Cmd(travox::Cmd::Check_FW_Idle).request;
  idle.wIndex = Cmd(travox::Cmd::Check_FW_Idle).index;
  idle.deviceToHost = true;
  idle.length = 1;
  for (int i = 0; i < 20; ++i) {  // a pipe per request, as the primitives open them
    auto in = transport->openPipe(path, "PIPE00");
    auto out = transport->openPipe(path, "PIPE01");
    ASSERT_TRUE(in && out);
    uint8_t status = 0;
    EXPECT_EQ(in->control(idle, &status, kWait), IoStatus::ok);
    EXPECT_TRUE(transport->probe(path));
  }
  EXPECT_EQ(transport->enumerate().size(), 1u);
  EmulatedDevice::Counts c = dev.counts();
  EXPECT_EQ(c.claims, 1);
  EXPECT_EQ(c.releases, 0);
  EXPECT_EQ(c.wrongClaims, 0);
  EXPECT_EQ(c.controlUrbs, 20);
  EXPECT_TRUE(dev.claimed());

  // Each pipe moves data only its own way.
  auto in = transport->openPipe(path, "PIPE00");
  auto out = transport->openPipe(path, "PIPE01");
  uint8_t b[4] = {};
  uint32_t done = 7;
  EXPECT_EQ(in->write(b, 4, &done, kWait), IoStatus::failed);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(out->read(b, 4, &done, kWait), IoStatus::failed);
  EXPECT_EQ(dev.counts().bulkUrbs, 0);

  // Destroying the transport lets the device go.
  in.reset();
  out.reset();
  transport.reset();
  EXPECT_FALSE(dev.claimed());
  EXPECT_EQ(dev.counts().releases, 1);
}

TEST_F(UsbTransportTest, AnUnopenableDeviceFailsAloneAndRecovers) {
  start();
  plug(UsbBench::Port(1, {1}), "GOOD0001");
  EmulatedDevice& held = plug(UsbBench::Port(1, {2}), "HELD0001");
  std::string why;
  ASSERT_TRUE(sims[1]->setFault(kivsim::FaultKind::unopenable, {1}, &why));
  const std::vector<std::string> paths = transport->enumerate();
  ASSERT_EQ(paths.size(), 2u) << "listed, though not usable";

  EXPECT_TRUE(transport->probe(paths[0]));
  EXPECT_FALSE(transport->probe(paths[1]));
  EXPECT_EQ(transport->openPipe(paths[1], "PIPE00"), nullptr);
  EXPECT_NE(transport->openPipe(paths[0], "PIPE00"), nullptr);
  EXPECT_FALSE(held.claimed());

  ASSERT_TRUE(sims[1]->setFault(kivsim::FaultKind::unopenable, {0}, &why));
  EXPECT_TRUE(transport->probe(paths[1]));
  EXPECT_NE(transport->openPipe(paths[1], "PIPE01"), nullptr);
  EXPECT_TRUE(held.claimed());
  EXPECT_EQ(held.counts().claims, 1);
}

// ---- control transfers ----

TEST_F(UsbTransportTest, VendorControlRequestsGoBothWays) {
  start();
  EmulatedDevice& dev = plug(UsbBench::Port(1, {1}));
  auto pipe = transport->openPipe(transport->enumerate().at(0), "PIPE00");
  ASSERT_NE(pipe, nullptr);

  std::mutex traceMu;  // the device records on umockdev's thread
  std::vector<kivsim::TraceRecord> records;
  sims[0]->setTrace([&](const kivsim::TraceRecord& r) {
    std::lock_guard<std::mutex> lock(traceMu);
    records.push_back(r);
  });
  auto trace = [&] {
    std::lock_guard<std::mutex> lock(traceMu);
    return records;
  };

  // Register write (no data stage), then register read (device to host).
  ControlRequest write;
  write.bRequest = 0;
  write.wIndex = 0x2010;
  write.wValue = 0x5a;
  EXPECT_EQ(pipe->control(write, nullptr, kWait), IoStatus::ok);
  ControlRequest read = write;
  read.wValue = 0;
  read.deviceToHost = true;
  read.length = 4;
  uint8_t reg[4] = {1, 2, 3, 4};
  EXPECT_EQ(pipe->control(read, reg, kWait), IoStatus::ok);
  EXPECT_EQ(reg[0], 0x5a);
  EXPECT_EQ(reg[1], 0);
  ASSERT_EQ(trace().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const ControlRequest& sent = i == 0 ? write : read;
    const kivsim::Setup got = trace()[i].setup;
    EXPECT_EQ(got.bRequest, sent.bRequest);
    EXPECT_EQ(got.wValue, sent.wValue);
    EXPECT_EQ(got.wIndex, sent.wIndex);
    EXPECT_EQ(got.deviceToHost, sent.deviceToHost);
    EXPECT_EQ(got.length, sent.length);
  }

  // A host-to-device data stage arrives byte for byte: the device serves the file
  // whose path it was sent, after a 512-byte header with the size at offset 20.
  const std::string name = "A:\\MUSIC\\SONG01.MP3";
  const std::vector<uint8_t> file = Pattern(700, 9);
  sims[0]->withCore([&](kivsim::DeviceCore& core) { core.files()[name] = file; });
  ControlRequest upload = Out(travox::Cmd::ResUploadToPC, static_cast<uint16_t>(name.size()));
  upload.wValue = static_cast<uint16_t>(name.size());
  std::vector<uint8_t> pathBytes(name.begin(), name.end());
  ASSERT_EQ(pipe->control(upload, pathBytes.data(), kWait), IoStatus::ok);
  std::vector<uint8_t> got(1536, 0xee);
  uint32_t done = 0;
  ASSERT_EQ(pipe->read(got.data(), 1536, &done, kWait), IoStatus::ok);
  ASSERT_EQ(done, 1536u);
  EXPECT_EQ(kiv::LoadLe32(got.data() + 20), 700u);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), got.begin() + 512));
  ASSERT_EQ(trace().size(), 4u);
  EXPECT_EQ(trace()[2].command, "ResUploadToPC");
  EXPECT_EQ(trace()[2].setup.wValue, name.size());

  // The busy flag comes back in the first byte of Check_FW_Idle's reply.
  std::string why;
  ASSERT_TRUE(sims[0]->setFault(kivsim::FaultKind::busy, {1}, &why));
  ControlRequest idle;
  idle.bRequest = Cmd(travox::Cmd::Check_FW_Idle).request;
  idle.wIndex = Cmd(travox::Cmd::Check_FW_Idle).index;
  idle.deviceToHost = true;
  idle.length = 1;
  uint8_t status = 0;
  EXPECT_EQ(pipe->control(idle, &status, kWait), IoStatus::ok);
  EXPECT_EQ(status & 1, 1);
  EXPECT_EQ(pipe->control(idle, &status, kWait), IoStatus::ok);
  EXPECT_EQ(status & 1, 0);

  // A request the device stalls is failed; the next one goes through.
  ASSERT_TRUE(sims[0]->setFault(kivsim::FaultKind::failControl, {1}, &why));
  EXPECT_EQ(pipe->control(idle, &status, kWait), IoStatus::failed);
  EXPECT_EQ(pipe->control(idle, &status, kWait), IoStatus::ok);
  EXPECT_EQ(dev.counts().wrongEndpoint, 0);
}

TEST_F(UsbTransportTest, AControlRequestWithoutAnswerTimesOut) {
  start();
  EmulatedDevice& dev = plug(UsbBench::Port(1, {1}));
  auto pipe = transport->openPipe(transport->enumerate().at(0), "PIPE00");
  ASSERT_NE(pipe, nullptr);
  std::string why;
  ASSERT_TRUE(sims[0]->setFault(kivsim::FaultKind::stall, {1}, &why));
  uint8_t status = 0;
  ControlRequest idle;
  idle.bRequest = Cmd(travox::Cmd::Check_FW_Idle).request;
  idle.wIndex = Cmd(travox::Cmd::Check_FW_Idle).index;
  idle.deviceToHost = true;
  idle.length = 1;
  EXPECT_EQ(pipe->control(idle, &status, 20), IoStatus::timeout);
  EXPECT_EQ(dev.counts().discards, 1);
  EXPECT_EQ(pipe->control(idle, &status, kWait), IoStatus::ok) << "the device answers again";
}

// ---- bulk transfers ----

// true: one URB per transfer; false: libusb splits transfers into 16 KiB URBs.
class UsbBulkTest : public UsbTransportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UsbBulkTest, ChunkedTransfersKeepEveryByte) {
  start();
  EmulatedDevice& dev = plug(UsbBench::Port(1, {1}));
  dev.setLargeUrbs(GetParam());
  const std::string path = transport->enumerate().at(0);
  auto in = transport->openPipe(path, "PIPE00");
  auto out = transport->openPipe(path, "PIPE01");
  ASSERT_TRUE(in && out);

  constexpr uint32_t kChunk = 0x10000, kAddr = 0x200000;
  const std::vector<uint8_t> data = Pattern(kChunk * 16 + 300, 11);  // a last, partial chunk
  const uint32_t size = static_cast<uint32_t>(data.size());
  ASSERT_EQ(Announce(*in, true, size, kAddr), IoStatus::ok);
  for (uint32_t off = 0; off < size; off += kChunk) {
    const uint32_t n = std::min(kChunk, size - off);
    uint32_t done = 0;
    ASSERT_EQ(out->write(data.data() + off, n, &done, kWait), IoStatus::ok);
    ASSERT_EQ(done, n);
  }
  std::vector<uint8_t> ram(size);
  sims[0]->withCore([&](kivsim::DeviceCore& core) { core.ramRead(kAddr, ram.data(), size); });
  EXPECT_TRUE(ram == data) << "bulk-out bytes in device RAM";

  ASSERT_EQ(Announce(*in, false, size, kAddr), IoStatus::ok);
  std::vector<uint8_t> back(size, 0xee);
  for (uint32_t off = 0; off < size; off += kChunk) {
    const uint32_t n = std::min(kChunk, size - off);
    uint32_t done = 0;
    ASSERT_EQ(in->read(back.data() + off, n, &done, kWait), IoStatus::ok);
    ASSERT_EQ(done, n);
  }
  EXPECT_TRUE(back == data) << "bulk-in bytes";
  const EmulatedDevice::Counts c = dev.counts();
  EXPECT_EQ(c.wrongEndpoint, 0);
  EXPECT_EQ(c.bulkUrbs, GetParam() ? 2 * 17 : 2 * (16 * 4 + 1));
}

TEST_P(UsbBulkTest, ShortReadsReportWhatCameAndSilenceTimesOut) {
  start();
  EmulatedDevice& dev = plug(UsbBench::Port(1, {1}));
  dev.setLargeUrbs(GetParam());
  const std::string path = transport->enumerate().at(0);
  auto in = transport->openPipe(path, "PIPE00");
  ASSERT_NE(in, nullptr);
  const std::vector<uint8_t> data = Pattern(20000, 3);
  sims[0]->withCore([&](kivsim::DeviceCore& core) { core.ramWrite(0x1000, data.data(), 20000); });

  // The device has 20000 bytes; a read of 64 KiB gets those and ends.
  ASSERT_EQ(Announce(*in, false, 20000, 0x1000), IoStatus::ok);
  std::vector<uint8_t> buf(0x10000, 0);
  uint32_t done = 0;
  EXPECT_EQ(in->read(buf.data(), 0x10000, &done, kWait), IoStatus::ok);
  ASSERT_EQ(done, 20000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));

  // Nothing left to send: the read times out, having moved nothing.
  done = 7;
  EXPECT_EQ(in->read(buf.data(), 512, &done, 20), IoStatus::timeout);
  EXPECT_EQ(done, 0u);
  EXPECT_GE(dev.counts().discards, 1);

  // A device that moves half of a transfer.
  std::string why;
  ASSERT_EQ(Announce(*in, false, 4096, 0x1000), IoStatus::ok);
  ASSERT_TRUE(sims[0]->setFault(kivsim::FaultKind::shortBulk, {1}, &why));
  EXPECT_EQ(in->read(buf.data(), 4096, &done, kWait), IoStatus::ok);
  EXPECT_EQ(done, 2048u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2048, buf.begin()));

  // A failing bulk transfer is failed, on either pipe.
  auto out = transport->openPipe(path, "PIPE01");
  ASSERT_TRUE(sims[0]->setFault(kivsim::FaultKind::failBulk, {1}, &why));
  EXPECT_EQ(out->write(data.data(), 512, &done, kWait), IoStatus::failed);
  EXPECT_EQ(out->write(data.data(), 512, &done, kWait), IoStatus::ok);
  EXPECT_EQ(done, 512u);
}

INSTANTIATE_TEST_SUITE_P(Urbs, UsbBulkTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("OneUrb") : std::string("SplitUrbs"); });

// ---- unplugging ----

enum class Kind { bulkIn, bulkOut, controlIn };
class UsbUnplugTest : public UsbTransportTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(UsbUnplugTest, UnpluggingEndsATransferInFlightAtOnce) {
  start();
  EmulatedDevice& dev = plug(UsbBench::Port(1, {1}));
  const std::string path = transport->enumerate().at(0);
  auto pipe = transport->openPipe(path, GetParam() == Kind::bulkOut ? "PIPE01" : "PIPE00");
  ASSERT_NE(pipe, nullptr);

  // The device never answers, and the time-out is far away.
  std::string why;
  ASSERT_TRUE(sims[0]->setFault(kivsim::FaultKind::stall, {1}, &why));
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(4096);
    uint32_t done = 1;
    IoStatus s;
    if (GetParam() == Kind::controlIn) {
      ControlRequest idle;
      idle.bRequest = Cmd(travox::Cmd::Check_FW_Idle).request;
      idle.wIndex = Cmd(travox::Cmd::Check_FW_Idle).index;
      idle.deviceToHost = true;
      idle.length = 1;
      s = pipe->control(idle, buf.data(), 600000);
      done = 0;
    } else if (GetParam() == Kind::bulkIn) {
      s = pipe->read(buf.data(), 4096, &done, 600000);
    } else {
      s = pipe->write(buf.data(), 4096, &done, 600000);
    }
    return std::make_pair(s, done);
  });
  dev.waitHeld(1);
  bench.unplug(dev);
  const auto [status, done] = pending.get();
  EXPECT_EQ(status, IoStatus::disconnected);
  EXPECT_EQ(done, 0u);

  // Later transfers end the same way, without waiting.
  uint8_t b = 0;
  ControlRequest read;
  read.deviceToHost = true;
  read.length = 1;
  EXPECT_EQ(pipe->control(read, &b, 600000), IoStatus::disconnected);
  pipe.reset();  // letting go of a vanished device is harmless
  EXPECT_FALSE(transport->probe(path));

  // Plugged in again in the same port: the next open, with no enumeration
  // between, finds the new device and opens and claims it afresh.
  EmulatedDevice& again = plug(UsbBench::Port(1, {1}), "AGAIN001");
  auto fresh = transport->openPipe(path, "PIPE00");
  ASSERT_NE(fresh, nullptr);
  read.bRequest = Cmd(travox::Cmd::Check_FW_Idle).request;
  read.wIndex = Cmd(travox::Cmd::Check_FW_Idle).index;
  EXPECT_EQ(fresh->control(read, &b, kWait), IoStatus::ok);
  EXPECT_EQ(again.counts().claims, 1);
  EXPECT_EQ(again.counts().controlUrbs, 1);
}

INSTANTIATE_TEST_SUITE_P(Transfers, UsbUnplugTest, ::testing::Values(Kind::bulkIn, Kind::bulkOut, Kind::controlIn),
                         [](const auto& info) {
                           return info.param == Kind::bulkIn ? std::string("BulkIn")
                                  : info.param == Kind::bulkOut ? std::string("BulkOut")
                                                                : std::string("ControlIn");
                         });

TEST_F(UsbTransportTest, ADeviceLeavingDuringABulkWriteEndsIt) {
  start();
  EmulatedDevice& dev = plug(UsbBench::Port(1, {1}));
  const std::string path = transport->enumerate().at(0);
  auto out = transport->openPipe(path, "PIPE01");
  ASSERT_NE(out, nullptr);
  std::string why;
  ASSERT_TRUE(sims[0]->setFault(kivsim::FaultKind::disconnect, {2}, &why));
  const std::vector<uint8_t> data = Pattern(0x10000, 5);
  uint32_t done = 0;
  EXPECT_EQ(out->write(data.data(), 0x10000, &done, kWait), IoStatus::ok);
  EXPECT_EQ(out->write(data.data(), 0x10000, &done, kWait), IoStatus::disconnected);
  EXPECT_EQ(out->write(data.data(), 0x10000, &done, kWait), IoStatus::disconnected);
  bench.unplug(dev);
  EXPECT_TRUE(transport->enumerate().empty());
}

// ---- threads ----

TEST_F(UsbTransportTest, WorkersOnSeveralDevicesShareTheTransport) {
  start();
  Events events;
  transport->setHotplug(events.fn());
  std::vector<EmulatedDevice*> devs;
  for (uint8_t port = 1; port <= 3; ++port) devs.push_back(&plug(UsbBench::Port(1, {port}), "WORKER0" + std::to_string(port)));
  const std::vector<std::string> paths = transport->enumerate();
  ASSERT_EQ(paths.size(), 3u);
  for (std::size_t i = 0; i < paths.size(); ++i) ASSERT_EQ(events.next(), std::make_pair(true, paths[i]));

  std::atomic<int> failures{0};
  std::atomic<bool> workersDone{false};
  auto worker = [&](std::size_t d) {
    for (uint32_t round = 0; round < 6; ++round) {
      // Fresh pipes every round: the held device is looked up under load.
      auto in = transport->openPipe(paths[d], "PIPE00");
      auto out = transport->openPipe(paths[d], "PIPE01");
      if (!in || !out) {
        ++failures;
        continue;
      }
      const std::vector<uint8_t> data = Pattern(0x20000, static_cast<uint32_t>(d * 16 + round));
      const uint32_t addr = 0x100000 * static_cast<uint32_t>(d + 1) + round * 0x20000;
      uint32_t done = 0;
      std::vector<uint8_t> back(data.size());
      if (Announce(*in, true, 0x20000, addr) != IoStatus::ok ||
          out->write(data.data(), 0x20000, &done, kWait) != IoStatus::ok || done != 0x20000 ||
          Announce(*in, false, 0x20000, addr) != IoStatus::ok ||
          in->read(back.data(), 0x20000, &done, kWait) != IoStatus::ok || done != 0x20000 || back != data) {
        ++failures;
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t d = 0; d < 3; ++d) threads.emplace_back(worker, d);
  std::thread prober([&] {  // shares device 0's handle while its worker uses it
    while (!workersDone) {
      if (!transport->probe(paths[0])) ++failures;
    }
  });

  EmulatedDevice& passing = plug(UsbBench::Port(1, {4}), "PASSING1");
  const std::string passingPath = pathAt(UsbBench::Port(1, {4}));
  EXPECT_EQ(events.next(), std::make_pair(true, passingPath));
  bench.unplug(passing);
  EXPECT_EQ(events.next(), std::make_pair(false, passingPath));

  for (auto& t : threads) t.join();
  workersDone = true;
  prober.join();
  EXPECT_EQ(failures.load(), 0);
  for (EmulatedDevice* dev : devs) {
    EXPECT_TRUE(dev->claimed());
    EXPECT_EQ(dev->counts().wrongClaims, 0);
    EXPECT_EQ(dev->counts().claims, 1) << "one claim for the whole session";
  }
}

// ---- hotplug ----

class UsbHotplugTest : public UsbTransportTest, public ::testing::WithParamInterface<travox::UsbDiscovery> {};

TEST_P(UsbHotplugTest, ReportsArrivalAndRemovalOfTheFamilyOnly) {
  const travox::UsbDiscovery discovery = GetParam();
  travox::UsbTransportOptions options;
  if (SysfsRun() && discovery != travox::UsbDiscovery::sysfsPolling) {
    plug(UsbBench::Port(1, {1}));
    options.discovery = discovery;
    start(options);
    EXPECT_TRUE(transport->enumerate().empty()) << "in this run libusb itself discovers nothing";
    return;
  }
  options.discovery = discovery;
  // With callbacks, a fall-back to polling would deliver nothing in time.
  options.pollIntervalMs = discovery == travox::UsbDiscovery::hotplugEvents ? 3600000 : 10;
  start(options);
  Events events;
  transport->setHotplug(events.fn());

  bench.plug(UsbBench::Port(1, {5}), NewDevice("FOREIGN1"), 0x1209, 0x0002);
  EmulatedDevice& dev = plug(UsbBench::Port(1, {1, 2}));
  const std::string path = pathAt(UsbBench::Port(1, {1, 2}));
  EXPECT_EQ(events.next(), std::make_pair(true, path));
  EXPECT_TRUE(transport->probe(path)) << "an arrived device can be used at once";

  bench.unplug(dev);
  EXPECT_EQ(events.next(), std::make_pair(false, path));

  // A new function replaces the old one; the old one hears nothing more.
  Events later;
  transport->setHotplug(later.fn());
  plug(UsbBench::Port(1, {3}));
  EXPECT_EQ(later.next(), std::make_pair(true, pathAt(UsbBench::Port(1, {3}))));
  EXPECT_EQ(events.pending(), 0u);
  transport->setHotplug(nullptr);
}

// An arrival that cannot be opened yet (udev has not applied its permissions, or
// another program still holds it) is tried again, and reported once it is held;
// one that never can be is reported when the tries are over, with its reason.
TEST_P(UsbHotplugTest, AnArrivalThatCannotBeTakenYetIsTriedAgain) {
  const travox::UsbDiscovery discovery = GetParam();
  if (SysfsRun() && discovery != travox::UsbDiscovery::sysfsPolling) GTEST_SKIP() << "libusb discovers nothing here";
  travox::UsbTransportOptions options;
  options.discovery = discovery;
  options.pollIntervalMs = discovery == travox::UsbDiscovery::hotplugEvents ? 3600000 : 10;
  options.arrivalRetries = 1000;  // bounded by the test, not by the tries
  options.arrivalRetryMs = 5;
  start(options);
  Events events;
  transport->setHotplug(events.fn());

  const UsbPort late = UsbBench::Port(1, {2});
  auto sim = NewDevice("LATE0001");
  sims.push_back(sim);
  std::string why;
  ASSERT_TRUE(sim->setFault(kivsim::FaultKind::unopenable, {1}, &why));
  EmulatedDevice& dev = bench.plug(late, sim);
  for (int i = 0; i < 3000 && dev.counts().refusedClaims < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(dev.counts().refusedClaims, 2) << "tried again";
  EXPECT_EQ(events.pending(), 0u) << "not reported before it is held";
  ASSERT_TRUE(sim->setFault(kivsim::FaultKind::unopenable, {0}, &why));
  EXPECT_EQ(events.next(), std::make_pair(true, pathAt(late)));
  EXPECT_TRUE(transport->probe(pathAt(late)));
  EXPECT_EQ(dev.counts().claims, 1);

  // One that never can be taken is reported when the tries are over, saying why.
  transport->setHotplug(nullptr);
  options.arrivalRetries = 3;
  transport.reset();
  start(options);
  transport->setHotplug(events.fn());
  const UsbPort held = UsbBench::Port(1, {3});
  auto other = NewDevice("HELD0001");
  sims.push_back(other);
  ASSERT_TRUE(other->setFault(kivsim::FaultKind::unopenable, {1}, &why));
  EmulatedDevice& busy = bench.plug(held, other);
  EXPECT_EQ(events.next(), std::make_pair(true, pathAt(held)));
  EXPECT_EQ(busy.counts().refusedClaims, 4) << "the first try and three more";
  EXPECT_NE(transport->problem(pathAt(held)).find("interface held by another program"), std::string::npos)
      << transport->problem(pathAt(held));
  transport->setHotplug(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Watch, UsbHotplugTest,
                         ::testing::Values(travox::UsbDiscovery::hotplugEvents, travox::UsbDiscovery::listPolling,
                                           travox::UsbDiscovery::sysfsPolling),
                         [](const auto& info) {
                           switch (info.param) {
                             case travox::UsbDiscovery::hotplugEvents: return std::string("Callbacks");
                             case travox::UsbDiscovery::listPolling: return std::string("ListPolling");
                             default: return std::string("SysfsPolling");
                           }
                         });

}  // namespace

namespace {

// ---- what real devices and systems do ----

TEST_F(UsbTransportTest, TheVendorInterfaceIsTakenAndItsKernelDriverDetachedOnce) {
  start();
  EmulatedDevice& dev = plug(UsbBench::Port(1, {1}));
  dev.setKernelDriver(kivtest::kBulkInterface, "vendor-serial");  // bound to the vendor interface too
  const std::string path = transport->enumerate().at(0);
  ASSERT_TRUE(transport->probe(path));
  ControlRequest idle;
  idle.bRequest = Cmd(travox::Cmd::Check_FW_Idle).request;
  idle.wIndex = Cmd(travox::Cmd::Check_FW_Idle).index;
  idle.deviceToHost = true;
  idle.length = 1;
  for (int i = 0; i < 5; ++i) {
    auto pipe = transport->openPipe(path, "PIPE00");
    ASSERT_NE(pipe, nullptr);
    uint8_t status = 0;
    EXPECT_EQ(pipe->control(idle, &status, kWait), IoStatus::ok);
  }
  transport->enumerate();
  EmulatedDevice::Counts c = dev.counts();
  EXPECT_EQ(c.detaches, 1) << "the vendor interface's driver only, once";
  EXPECT_EQ(c.attaches, 0) << "never bound again while held";
  EXPECT_EQ(c.claims, 1);
  EXPECT_EQ(c.wrongClaims, 0) << "the storage interface is left to its driver";
  transport.reset();
  EXPECT_EQ(dev.counts().attaches, 0);
}

TEST_F(UsbTransportTest, AnUnusableDeviceSaysWhatToDo) {
  start();
  plug(UsbBench::Port(1, {2}), "HELD0001");
  std::string why;
  ASSERT_TRUE(sims[0]->setFault(kivsim::FaultKind::unopenable, {1}, &why));
  const std::string path = transport->enumerate().at(0);
  EXPECT_FALSE(transport->probe(path));
  EXPECT_NE(transport->problem(path).find("interface held by another program"), std::string::npos)
      << transport->problem(path);
  EXPECT_EQ(Sys_EnumDevice(), TRAVOX_ERR_PIPE);  // the library's own transport sees the same
  char text[1024];
  ASSERT_GT(Travox_GetDeviceProblems(text, sizeof text), 0);
  EXPECT_EQ(std::string(text).rfind(path + ": interface held by another program", 0), 0u) << text;
  ASSERT_EQ(Sys_SetTransport("sim:/nonexistent"), 0);  // the library lets go before the bench ends

  ASSERT_TRUE(sims[0]->setFault(kivsim::FaultKind::unopenable, {0}, &why));
  EXPECT_TRUE(transport->probe(path));
  EXPECT_EQ(transport->problem(path), "");
}

class UsbHaltTest : public UsbTransportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UsbHaltTest, AHaltedBulkEndpointIsClearedAndTheNextTransferWorks) {
  const bool in = GetParam();
  start();
  EmulatedDevice& dev = plug(UsbBench::Port(1, {1}));
  const std::string path = transport->enumerate().at(0);
  auto control = transport->openPipe(path, "PIPE00");
  auto out = transport->openPipe(path, "PIPE01");
  ASSERT_TRUE(control && out);
  const std::vector<uint8_t> data = Pattern(4096, 21);
  sims[0]->withCore([&](kivsim::DeviceCore& core) { core.ramWrite(0x4000, data.data(), 4096); });
  auto transfer = [&] {
    uint32_t done = 0;
    std::vector<uint8_t> back(4096);
    if (in) {
      if (Announce(*control, false, 4096, 0x4000) != IoStatus::ok) return IoStatus::failed;
      const IoStatus st = control->read(back.data(), 4096, &done, kWait);
      return st == IoStatus::ok && (done != 4096 || back != data) ? IoStatus::failed : st;
    }
    if (Announce(*control, true, 4096, 0x4000) != IoStatus::ok) return IoStatus::failed;
    return out->write(data.data(), 4096, &done, kWait);
  };
  std::string why;
  ASSERT_TRUE(sims[0]->setFault(kivsim::FaultKind::halt, {1}, &why));
  EXPECT_EQ(transfer(), IoStatus::failed);
  EXPECT_EQ(dev.counts().clearHalts, 1);
  EXPECT_EQ(transfer(), IoStatus::ok) << "the halt was cleared";
  EXPECT_EQ(transfer(), IoStatus::ok);
  EXPECT_EQ(dev.counts().clearHalts, 1);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, UsbHaltTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("BulkIn") : std::string("BulkOut"); });

TEST_F(UsbTransportTest, AnInReplyPaddedToAWholePacketIsAccepted) {
  start();
  EmulatedDevice& dev = plug(UsbBench::Port(1, {1}));
  dev.setPadIn(true);
  const std::string path = transport->enumerate().at(0);
  auto in = transport->openPipe(path, "PIPE00");
  ASSERT_NE(in, nullptr);
  const std::vector<uint8_t> data = Pattern(1024, 5);
  sims[0]->withCore([&](kivsim::DeviceCore& core) { core.ramWrite(0x8000, data.data(), 1024); });
  ASSERT_EQ(Announce(*in, false, 1024, 0x8000), IoStatus::ok);
  for (uint32_t len : {300u, 256u}) {  // the device answers each with a whole 512-byte packet
    std::vector<uint8_t> back(len, 0xee);
    uint32_t done = 0;
    EXPECT_EQ(in->read(back.data(), len, &done, kWait), IoStatus::ok) << len;
    EXPECT_EQ(done, len);
    const std::size_t from = len == 300u ? 0 : 512;
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + static_cast<std::ptrdiff_t>(from))) << len;
  }
}

TEST_F(UsbTransportTest, ADeviceChangingIdentityAcrossAResetKeepsItsPath) {
  start();
  travox::UsbFamily family;
  family.vid = 0x1209;
  family.pid = 0x0001;
  family.more = {{0x1209, 0x0b01}};  // the identity the ISP core presents
  travox::SetUsbFamily(family);
  const UsbPort port = UsbBench::Port(1, {4});
  EmulatedDevice& rom = plug(port, "MASKROM1");
  bench.plug(UsbBench::Port(1, {5}), NewDevice("FOREIGN1"), 0x1209, 0x0002);
  const std::vector<std::string> before = transport->enumerate();
  ASSERT_EQ(before, std::vector<std::string>{pathAt(port)});

  bench.unplug(rom);  // the reset: the device comes back as the ISP core
  auto core = NewDevice("ISPCORE1");
  sims.push_back(core);
  EmulatedDevice& isp = bench.plug(port, core, 0x1209, 0x0b01);
  EXPECT_EQ(transport->enumerate(), before);
  auto pipe = transport->openPipe(before[0], "PIPE00");
  ASSERT_NE(pipe, nullptr);
  ControlRequest idle;
  idle.bRequest = Cmd(travox::Cmd::Check_FW_Idle).request;
  idle.wIndex = Cmd(travox::Cmd::Check_FW_Idle).index;
  idle.deviceToHost = true;
  idle.length = 1;
  uint8_t status = 0;
  EXPECT_EQ(pipe->control(idle, &status, kWait), IoStatus::ok);
  EXPECT_EQ(isp.counts().claims, 1);
}

}  // namespace
