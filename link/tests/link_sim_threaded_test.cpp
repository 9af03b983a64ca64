// The device link with threads: kivsim's trace of what each primitive sends,
// device arrival and removal, unplugging during a transfer, and enumeration while
// other threads transfer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "wire/sim_protocol.h"
#include "testing/sim_session.h"

namespace {

using kiv::testing::SimTest;

class Traced : public SimTest {
 protected:
  void startTraced(int devices, const std::map<std::string, std::string>& keys = {}) {
    start(devices, {.keys = keys});
    ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
    traceOn();
  }
  // The lines of the transfers since the last call.
  std::vector<std::string> sent(std::size_t n) { return trace().next(n); }
};

std::string Control(const char* dir, const char* command, int req, int value, int index, int length,
                    const char* ioctl, const char* data, int actual, const char* result = "ok") {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"device\":\"KS000001\",\"kind\":\"control\",\"direction\":\"%s\",\"command\":\"%s\","
                "\"bRequest\":%d,\"wValue\":%d,\"wIndex\":%d,\"length\":%d,\"ioctl\":\"%s\",\"data\":\"%s\","
                "\"actual\":%d,\"result\":\"%s\"}",
                dir, command, req, value, index, length, ioctl, data, actual, result);
  return buf;
}
std::string Bulk(const char* kind, int length, const char* data, int actual) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"device\":\"KS000001\",\"kind\":\"%s\",\"direction\":\"%s\",\"length\":%d,\"data\":\"%s\","
                "\"actual\":%d,\"result\":\"ok\"}",
                kind, std::string(kind) == "bulk-in" ? "in" : "out", length, data, actual);
  return buf;
}

TEST_F(Traced, EachPrimitiveSendsExactlyItsRequests) {
  startTraced(1, {{"CpuReset_Request", "9"}, {"BULK_UPLOAD_SIZE", "4"}});
  const uint8_t data[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  uint8_t back[6] = {};
  const char* io = "0x22000C";

  ASSERT_EQ(KIVBulkOut(6, 0x2000, data, 0), TRAVOX_OK);
  EXPECT_EQ(sent(3), (std::vector<std::string>{
                         Control("out", "KIV_BulkOut", 35, 0, 0x103, 8, io, "0600000000200000", 8),
                         Bulk("bulk-out", 4, "a1a2a3a4", 4), Bulk("bulk-out", 2, "a5a6", 2)}));
  ASSERT_EQ(KIVBulkIn(6, 0x2000, back, 0), TRAVOX_OK);
  EXPECT_EQ(sent(3), (std::vector<std::string>{
                         Control("out", "KIV_BulkIn", 34, 0, 0x102, 8, io, "0600000000200000", 8),
                         Bulk("bulk-in", 4, "a1a2a3a4", 4), Bulk("bulk-in", 2, "a5a6", 2)}));
  ASSERT_EQ(KIVBulkIn(0, 0x10, back, 0), TRAVOX_OK);  // the announcement, and no read
  ASSERT_EQ(Check_FW_Idle(0), TRAVOX_OK);
  EXPECT_EQ(sent(2), (std::vector<std::string>{
                         Control("out", "KIV_BulkIn", 34, 0, 0x102, 8, io, "0000000010000000", 8),
                         Control("in", "Check_FW_Idle", 32, 0, 0x100, 1, io, "00", 1)}));
  int32_t percent = 0;
  ASSERT_EQ(DnloadBuffer2Dram(data, 0x3000, 5, nullptr, &percent, 0), TRAVOX_OK);
  EXPECT_EQ(sent(3), (std::vector<std::string>{
                         Control("out", "BulkDnload", 33, 0, 0x101, 8, io, "0030000005000000", 8),
                         Bulk("bulk-out", 4, "a1a2a3a4", 4), Bulk("bulk-out", 1, "a5", 1)}));
  ASSERT_EQ(KIVBulkOutWild(3, data, 0), TRAVOX_OK);
  EXPECT_EQ(sent(1), (std::vector<std::string>{Bulk("bulk-out", 3, "a1a2a3", 3)}));

  // Request 9 without data stage goes out with the other control code.
  ASSERT_EQ(VendorCommandBulkWrite(9, 0x108, 0x55, 77, 0), TRAVOX_OK);
  ASSERT_EQ(VendorCommandBulkWrite64(9, 0x108, 0x55, 2, data, 0), TRAVOX_OK);
  EXPECT_EQ(sent(2), (std::vector<std::string>{
                         Control("out", "CpuReset", 9, 0x55, 0x108, 0, "0x220010", "", 0),
                         Control("out", "CpuReset", 9, 0x55, 0x108, 2, io, "a1a2", 2)}));

  // Register sequence restore: three VLC writes, playback size, source, then the mode.
  ASSERT_EQ(VendorCommandBulkWrite(7, 2, 0, 0, 0), TRAVOX_OK);
  auto regs = sent(6);
  ASSERT_EQ(regs.size(), 6u);
  EXPECT_EQ(regs[5], Control("out", "register", 0, 0, 0x2000, 0, io, "", 0));
}

// The upload asks first whether the device holds the file (select, then the status),
// and for a file it holds sends the path as the upload request.
TEST_F(Traced, UploadRequestCarriesThePath) {
  startTraced(1);
  const std::string path = "A:\\X.BIN", pc = dir() + "/x.bin";
  std::ofstream(pc) << "x";
  const int fd = ::open("/dev/null", O_WRONLY);
  int32_t percent = 0;
  // Without a running core the device refuses the question for a file of its drives.
  EXPECT_EQ(GetBulkDataFromFW(reinterpret_cast<const uint8_t*>(path.data()), 8, fd, &percent, 0), TRAVOX_ERR_CONTROL);
  auto lines = sent(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Control("in", "Check_FW_Idle", 32, 0, 0x100, 1, "0x22000C", "00", 1));
  EXPECT_EQ(lines[1], Control("out", "ResGetSpecifiedPath", 76, 8, 0x12c, 8, "0x22000C", "413a5c582e42494e", 8,
                              "failed"));
  ASSERT_EQ(run("file 0 'A:\\X.BIN' " + pc), 0);
  ASSERT_EQ(GetBulkDataFromFW(reinterpret_cast<const uint8_t*>(path.data()), 8, fd, &percent, 0), TRAVOX_OK);
  ::close(fd);
  lines = sent(6);  // the header block and the one byte's block follow the request
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], Control("out", "ResGetSpecifiedPath", 76, 8, 0x12c, 8, "0x22000C", "413a5c582e42494e", 8));
  EXPECT_EQ(lines[2], Control("in", "GetStatusExistFile", 77, 0, 0x12d, 4, "0x22000C", "01000000", 4));
  EXPECT_EQ(lines[3], Control("out", "ResUploadToPC", 78, 8, 0x12e, 8, "0x22000C", "413a5c582e42494e", 8));
  EXPECT_NE(lines[4].find("\"kind\":\"bulk-in\",\"direction\":\"in\",\"length\":512"), std::string::npos);
}

TEST_F(Traced, UnplugDuringATransferEndsTheCallAtOnce) {
  startTraced(2);
  // Every transfer of device 0 now takes ten minutes on the wire, longer than any test may run.
  ASSERT_EQ(run("fault 0 link 0 600000000"), 0);
  std::atomic<int> result{-1};
  const uint8_t data[16] = {};
  std::thread worker([&] { result = KIVBulkOut(16, 0, data, 0); });
  sent(1);  // the announcement reached the device
  ASSERT_EQ(run("unplug KS000001"), 0);
  worker.join();
  EXPECT_EQ(result.load(), TRAVOX_ERR_CONTROL);
  EXPECT_EQ(KIVBulkOut(16, 0, data, 1), TRAVOX_OK);  // the other device goes on
}

// Plugs a device by kivsim's admin request straight on its socket: no program starts
// between the caller's previous step and the plug.
bool PlugAtOnce(const std::string& socket, const std::string& name) {
  using namespace travox::simwire;  // NOLINT
  const int fd = Connect(socket);
  std::vector<uint8_t> reply;
  const bool ok = fd >= 0 && Writer(kAdmin).str("plug " + name).blob("", 0).send(fd) && ReadFrame(fd, reply) &&
                  reply.size() >= 2 && reply[0] == kReply && reply[1] == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST_F(SimTest, ArrivalAndRemovalReachTheHook) {
  start(1);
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
  auto waitFor = [&](std::size_t n, int ms) {
    std::unique_lock<std::mutex> lock(ev.mu);
    ev.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ev.seen.size() >= n; });
    return ev.seen;
  };
  // The plug goes out the moment the hook is set: what arrives after that is news.
  ASSERT_TRUE(PlugAtOnce(sim().socket(), "HOTPLUG1"));
  admin("unplug KS000001");
  admin("fault HOTPLUG1 disconnect 1");
  uint8_t b[4] = {};
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  EXPECT_EQ(VendorCommandBulkRead(32, 0x100, 0, 1, b, static_cast<uint32_t>(Sys_GetIdByDevNmESC(
                                                        reinterpret_cast<const uint8_t*>("HOTPLUG1")))),
            TRAVOX_ERR_CONTROL);
  EXPECT_EQ(waitFor(3, 5000), (std::vector<std::string>{"1 HOTPLUG1", "0 KS000001", "0 HOTPLUG1"}));
}

TEST_F(SimTest, HookMayReplaceTheTransport) {
  start(1);
  static std::atomic<int> calls{0};
  static std::string socket;
  socket = sim().socket();
  Sys_SetDeviceChangeHook(
      [](int, const char*, void*) {
        ++calls;
        Sys_SetTransport(("sim:" + socket).c_str());  // a new transport, from the old one's thread
      },
      nullptr);
  ASSERT_TRUE(PlugAtOnce(socket, "SENTINEL"));
  for (int i = 0; i < 500 && calls.load() == 0; ++i) ::usleep(10000);
  EXPECT_GT(calls.load(), 0);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);  // the new transport works
}

TEST_F(SimTest, EnumerationWhileOtherThreadsTransfer) {
  start(3);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (uint32_t d = 0; d < 3; ++d) {
    workers.emplace_back([d, &failures] {
      std::vector<uint8_t> data(100000), back(100000);
      for (int round = 0; round < 10; ++round) {
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * (d + 3) + round);
        if (KIVBulkOut(100000, 0x1000, data.data(), d) != TRAVOX_OK ||
            KIVBulkIn(100000, 0x1000, back.data(), d) != TRAVOX_OK || back != data)
          ++failures;
      }
    });
  }
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
