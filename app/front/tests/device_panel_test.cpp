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

// A wait text shows while the wait lasts; an ended run shows the last step before it.
TEST(DevicePanel, EndedRunShowsItsLastStepNotAWait) {
  struct Case {
    std::vector<std::string> lines;
    int32_t code;
    const char* running;  // the step while the run goes on
    const char* ended;    // the step once it has ended
  } cases[] = {
      {{"Read Verify -- SUCCESS -- \n", "Update Rsv Tree... \n", "Please wait ... \n"}, 0, "Please wait ...",
       "Update Rsv Tree..."},
      {{"Get select content... \n", "It will take a few minutes, please wait... \n"}, 8,
       "It will take a few minutes, please wait...", "Get select content..."},
      {{"Format Flash -- FAIL -- \n"}, 8, "Format Flash -- FAIL --", "Format Flash -- FAIL --"},
      {{"Please wait ... \n"}, 0, "Please wait ...", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running);
    DevicePanel panel;
    const PanelClock::time_point t0{};
    panel.setAttached({{0, "3-1.2___", 0}});
    panel.runStarted({0}, 4, t0);
    for (const std::string& line : c.lines) panel.report({0, ReportKind::kDeviceText, line}, t0 + 1s);
    EXPECT_EQ(panel.row(0)->step, c.running);
    panel.report({0, ReportKind::kThreadDone, c.code}, t0 + 2s);
    EXPECT_EQ(panel.row(0)->step, c.ended);
  }
}

// MB/s: nothing before the first bytes move; then the run's rate up to its last
// move, held while the device works without moving bytes.
TEST(DevicePanel, RateHoldsWhileTheDeviceWaits) {
  DevicePanel panel;
  const PanelClock::time_point t0{};
  panel.setAttached({{0, "3-1.2___", 0}});
  panel.runStarted({0}, 4, t0);
  struct Sample {
    std::chrono::milliseconds at;
    uint64_t bytes;
    double mbPerSecond;
  } samples[] = {{500ms, 0, 0.0},          {2s, 0, 0.0},  // formatting
                 {4s, 20'000'000, 5.0},    {6s, 20'000'000, 5.0}, {60s, 20'000'000, 5.0},  // a long wait
                 {64s, 32'000'000, 0.5}};  // the next transfer: the run's rate up to it
  for (const Sample& s : samples) {
    panel.bytesMoved(0, s.bytes, t0 + s.at);
    panel.report({0, ReportKind::kProgressStep, {}}, t0 + s.at);
    EXPECT_DOUBLE_EQ(panel.row(0)->mbPerSecond, s.mbPerSecond) << s.at.count() << " ms";
  }
  panel.report({0, ReportKind::kThreadDone, int32_t{0}}, t0 + 90s);
  EXPECT_DOUBLE_EQ(panel.row(0)->mbPerSecond, 0.5);
}

}  // namespace
}  // namespace kiv::front
