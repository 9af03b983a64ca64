// Workers on several devices at once: concurrent ISP core checks (one of them through
// the reset path that re-enumerates) and firmware transfers.
#include <gtest/gtest.h>

#include <thread>

#include "testing/sim_session.h"

namespace {

using namespace kiv::testing;  // NOLINT

const std::string kProgramDir = SourcePath("data/program/");

std::string NameOf(int slot) {
  uint8_t name[8] = {};
  Sys_GetDevNmESCById(slot, name);
  return std::string(reinterpret_cast<char*>(name), 8);
}

TEST(ConcurrentWorkers, EachCheckSendsItsOwnCoreSizeAndKeepsItsDevice) {
  SimSession sim;
  sim.start(3, SimOptions::Firmware());
  // Device 0 must be reset into mask-ROM boot; the others take the core there at once.
  ASSERT_TRUE(sim.admin("set 0 boot-method 2"));
  const std::string names[3] = {NameOf(0), NameOf(1), NameOf(2)};
  const std::string cores[3] = {kProgramDir + "kv100_isp.bin", kProgramDir + "kv100b_isp.bin",
                                kProgramDir + "kv100_isp_alt.bin"};
  const uint32_t sizes[3] = {70000, 24576, 40000};
  const uint32_t majors[3] = {2, 2, 1}, minors[3] = {5, 6, 9};
  sim.traceOn();

  int results[3] = {-1, -1, -1}, fwResults[3] = {-1, -1, -1};
  std::vector<uint8_t> firmware[3];
  std::vector<std::thread> workers;
  for (uint32_t d = 0; d < 3; ++d) {
    firmware[d].assign(150000 + d * 1000, static_cast<uint8_t>(0x30 + d));
    WriteBytes(sim.dir() + "/fw" + std::to_string(d), firmware[d]);
    workers.emplace_back([&, d] {
      uint32_t method = 0;
      results[d] = KivChcekIspCon(cores[d].c_str(), nullptr, 0, &method, d);
      if (results[d] != 0) return;
      if (KivNandTotalErase(0, d) != 0 || KivRsvAllocate(0x100000, 0x100000, 0, d) != 0) return;
      const std::string in = sim.dir() + "/fw" + std::to_string(d), out = in + ".back";
      fwResults[d] = KivNandFwProgram(in.c_str(), d);
      if (fwResults[d] == 0) fwResults[d] = KivNandFwRead(out.c_str(), d);
    });
  }
  for (auto& w : workers) w.join();

  for (uint32_t d = 0; d < 3; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(results[d], 0);
    EXPECT_EQ(fwResults[d], 0);
    EXPECT_EQ(NameOf(static_cast<int>(d)), names[d]) << "every device keeps its index";
    EXPECT_EQ(ReadBytes(sim.dir() + "/fw" + std::to_string(d) + ".back"), firmware[d]);
    uint8_t version[8] = {};
    ASSERT_EQ(Kiv_ISPVersionGet(version, d), 0);
    EXPECT_EQ(version[0], minors[d]);
    EXPECT_EQ(version[4], majors[d]);
  }
  ASSERT_EQ(Check_FW_Idle(0), 0);
  const auto boot = Commands(sim.trace().waitForText("NandFWRead_0"), "BootMethod");
  ASSERT_EQ(boot.size(), 3u);
  for (const auto& line : boot) {
    const int d = static_cast<int>(std::find(names, names + 3, Field(line, "device")) - names);
    ASSERT_LT(d, 3) << line;
    EXPECT_EQ(std::stoul(Field(line, "wIndex")) << 16 | std::stoul(Field(line, "wValue")), sizes[d]) << line;
  }
}

}  // namespace
