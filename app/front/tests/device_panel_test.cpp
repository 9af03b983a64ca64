#include "app/front/device_panel.h"

#include <gtest/gtest.h>

#include "app/devices/device_list.h"

namespace kiv::front {
namespace {

using namespace std::chrono_literals;

TEST(DevicePanel, RowsFollowDevicesAndRuns) {
  DevicePanel panel;
  const PanelClock::time_point t0{};
  panel.setAttached({{2, "3-1.4___", 0}, {0, "3-1.2___", kNoDevice}, {1, "3-1.3___", 5}});
  ASSERT_EQ(panel.rows().size(), 3u);
  EXPECT_EQ(panel.rows()[0].number, "Undefined");
  EXPECT_EQ(panel.rows()[1].number, "5");
  EXPECT_EQ(panel.rows()[2].port, "3-1.4___");

  panel.runStarted({0, 1, 2}, 4, t0);
  panel.bytesMoved(0, 20'000'000, t0 + 2s);
  panel.report({0, ReportKind::kDeviceText, std::string("Format flash... \n")}, t0 + 2s);
  panel.report({0, ReportKind::kProgressStep, {}}, t0 + 2s);
  const DeviceRow* r0 = panel.row(0);
  EXPECT_EQ(r0->step, "Format flash...");
  EXPECT_EQ(r0->permille(), 250);
  EXPECT_DOUBLE_EQ(r0->mbPerSecond, 10.0);
  EXPECT_EQ(r0->secondsLeft, 6);  // 2 s for one step of four

  struct Case {
    uint32_t index;
    int32_t code;
    DeviceRow::State state;
    const char* name;
    int permille;
  } cases[] = {{0, 0, DeviceRow::State::kSucceeded, "KIV_SUCCESS", 1000},
               {1, 8, DeviceRow::State::kFailed, nullptr, 0}};
  for (const Case& c : cases) {
    panel.report({c.index, ReportKind::kThreadDone, c.code}, t0 + 3s);
    const DeviceRow* r = panel.row(c.index);
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->result, c.code);
    if (c.name) {
      EXPECT_EQ(r->resultName, c.name);
    }
    EXPECT_FALSE(r->resultName.empty());
    EXPECT_EQ(r->permille(), c.permille);
  }

  // A device that leaves keeps its row while its result is to be seen; an idle one goes.
  panel.setAttached({{2, "3-1.4___", 0}});
  EXPECT_EQ(panel.rows().size(), 3u);
  panel.runStarted({}, 4, t0 + 4s);
  DevicePanel fresh;
  fresh.setAttached({{0, "p0", 0}, {1, "p1", 1}});
  fresh.setAttached({{1, "p1", 1}});
  ASSERT_EQ(fresh.rows().size(), 1u);
  EXPECT_EQ(fresh.rows()[0].index, 1u);
}

}  // namespace
}  // namespace kiv::front
