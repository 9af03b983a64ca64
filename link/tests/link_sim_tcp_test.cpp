// The device link to kivsim over TCP ("sim:tcp:HOST:PORT"): discovery, register
// access, bulk transfers, the trace and arrival/removal through libtravox's exports
// against a kivsim that listens on a loopback port.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testing/sim_session.h"

namespace {

using kiv::testing::ReadRegister;
using kiv::testing::SimTest;
using kiv::testing::WriteRegister;

std::string Name(int32_t n) {
  uint8_t b[8] = {};
  Sys_GetDevNmESCById(n, b);
  return std::string(reinterpret_cast<char*>(b), 8);
}

// kivsim on a free loopback port, IPv4 and IPv6: the library reaches its devices.
TEST_F(SimTest, OverTcpDevicesEnumerateAnswerAndMoveData) {
  for (const std::string listen : {"tcp:127.0.0.1:0", "tcp:[::1]:0"}) {
    SCOPED_TRACE(listen);
    start(2, {.keys = {{"BULK_UPLOAD_SIZE", "4096"}}, .listen = listen});
    const std::string at = sim().socket();
    ASSERT_TRUE(at.starts_with(listen.substr(0, listen.size() - 1))) << at;  // the port chosen
    ASSERT_NE(at, listen);
    ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
    EXPECT_EQ(Name(0), "KS000001");
    EXPECT_EQ(Name(1), "KS000002");
    EXPECT_FALSE(Sys_ChkDevValide(2));
    traceOn();  // kivsim trace --connect: the transfers from here on

    for (uint32_t dev : {0u, 1u}) {
      ASSERT_EQ(WriteRegister(0x2030, static_cast<uint8_t>(0x40 + dev), dev), TRAVOX_OK);
    }
    for (uint32_t dev : {0u, 1u}) {
      uint8_t v = 0;
      ASSERT_EQ(ReadRegister(0x2030, dev, &v), TRAVOX_OK);
      EXPECT_EQ(v, 0x40 + dev);
    }

    std::vector<uint8_t> data(200000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    ASSERT_EQ(KIVBulkOut(static_cast<uint32_t>(data.size()), 0x100000, data.data(), 1), TRAVOX_OK);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(KIVBulkIn(static_cast<uint32_t>(back.size()), 0x100000, back.data(), 1), TRAVOX_OK);
    EXPECT_EQ(back, data);
    const auto lines = trace().waitForText("\"kind\":\"bulk-in\"");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.find("bulk-in") != std::string::npos; }));

    // The control commands reach it too.
    std::string out;
    EXPECT_EQ(run("list", &out), 0);
    EXPECT_EQ(kiv::testing::Lines(out).size(), 2u) << out;
    stop();  // the trace ends with it
    EXPECT_EQ(Sys_EnumDevice(), TRAVOX_ERR_PIPE) << "kivsim has gone: nothing answers on the port";
  }
}

TEST_F(SimTest, OverTcpArrivalAndRemovalReachTheHook) {
  start(1, {.listen = "tcp:127.0.0.1:0"});
  struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
  } ev;
  Sys_SetDeviceChangeHook(
      [](int arrived, const char* path, void* ctx) {
        auto* e = static_cast<Events*>(ctx);
        std::lock_guard<std::mutex> lock(e->mu);
        e->seen.push_back(std::to_string(arrived) + " " + std::string(path).substr(34, 8));
        e->cv.notify_all();
      },
      &ev);
  admin("plug --name TCPPLUG1");
  admin("unplug KS000001");
  admin("fault TCPPLUG1 disconnect 1");
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  uint8_t b[4] = {};
  EXPECT_EQ(VendorCommandBulkRead(32, 0x100, 0, 1, b,
                                  static_cast<uint32_t>(Sys_GetIdByDevNmESC(reinterpret_cast<const uint8_t*>("TCPPLUG1")))),
            TRAVOX_ERR_CONTROL);
  std::unique_lock<std::mutex> lock(ev.mu);
  ev.cv.wait_for(lock, std::chrono::seconds(5), [&] { return ev.seen.size() >= 3; });
  EXPECT_EQ(ev.seen, (std::vector<std::string>{"1 TCPPLUG1", "0 KS000001", "0 TCPPLUG1"}));
}

}  // namespace
