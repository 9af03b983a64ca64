// The real kivpro-cli lists kivsim's devices, chosen by --sim or by TRAVOX_TRANSPORT.
#include <gtest/gtest.h>

#include "testing/kivsim.h"

namespace {

using kiv::testing::Lines;
using kiv::testing::Shell;

TEST(CliDevices, ListsPlugsAndUnplugs) {
  const kiv::testing::TempDir dir("kivcli");
  const kiv::testing::Kivsim sim(dir.path(), 3);
  const std::string cli = std::string(KIVPRO_CLI_PATH);
  int st = -1;
  auto lines = Lines(Shell(cli + " --sim " + sim.socket() + " devices", &st));
  EXPECT_EQ(st, 0);
  ASSERT_EQ(lines.size(), 3u);
  const std::string prefix = "\\\\?\\kivsim#vid_1209&pid_0001#port&";
  // Each expected line is the device index, its name, then a path built from the prefix, the same
  // name and a class suffix.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "KS00000" + std::to_string(i + 1);
    EXPECT_EQ(lines[i], std::to_string(i) + " " + name + " " + prefix + name +
                            "#{CB519FA1-E908-11D2-AADD-0060673487B7}");
  }
  ASSERT_TRUE(sim.unplug("KS000002"));
  // The same socket passed through TRAVOX_TRANSPORT with a sim: prefix must select the simulator
  // just as --sim does.
  lines = Lines(Shell("TRAVOX_TRANSPORT=sim:" + sim.socket() + " " + cli + " devices", &st));
  EXPECT_EQ(st, 0);
  ASSERT_EQ(lines.size(), 2u);
  // With KS000002 gone, the indices close up, so KS000003 moves from 2 to 1.
  EXPECT_EQ(lines[1].substr(0, 11), "1 KS000003 ");
  // Two unplugs of index 0 remove both remaining devices, leaving the simulator with none to list.
  ASSERT_TRUE(sim.unplug("0"));
  ASSERT_TRUE(sim.unplug("0"));
  lines = Lines(Shell(cli + " --sim " + sim.socket() + " devices", &st));
  EXPECT_EQ(st, 3);  // no device
  EXPECT_EQ(lines, std::vector<std::string>{"kivpro-cli: no devices found"});
}

}  // namespace
