/*
 * Drives a DevicePanel through attach, run, step, byte and removal sequences on a fixed clock
 * origin, then reads its rows and summary. The interface paths carry the unit's name as the port,
 * so each row can be checked by port. The cases cover index changes, removal during a run,
 * transfers after a run and the MB/s figure held over idle periods.
 */
#include "app/front/device_panel.h"

#include <gtest/gtest.h>

#include "app/devices/device_list.h"
#include "app/settings/result_codes.h"

namespace kiv::front {
namespace {

using namespace std::chrono_literals;

// Interface paths as kivsim gives them: the unit's name is its port.
std::string PathOf(const std::string& name) { return "\\\\?\\kivsim#vid_1209&pid_0001#port&" + name + "#{x}"; }
// The index and path are braced into a Unit in that order.
Unit U(uint32_t index, const std::string& name) { return {index, PathOf(name)}; }

TEST(DevicePanel, RowsFollowUnitsAndRuns) {
  DevicePanel panel;
  const PanelClock::time_point t0{};
  // Given in the order of indices 2, 0 and 1, the rows still come out by index, and the number
  // kNoDevice shows as "Undefined".
  panel.setAttached({{2, PathOf("KS000003"), 0}, {0, PathOf("KS000001"), kNoDevice}, {1, PathOf("KS000002"), 5}});
  ASSERT_EQ(panel.rows().size(), 3u);
  EXPECT_EQ(panel.rows()[0].port, "KS000001");
  EXPECT_EQ(panel.rows()[0].number, "Undefined");
  EXPECT_EQ(panel.rows()[1].number, "5");
  EXPECT_EQ(panel.summary(), "") << "no run yet";

  panel.runStarted({U(0, "KS000001"), U(1, "KS000002"), U(2, "KS000003")}, 4, t0);
  // 20,000,000 bytes in 2 s gives 10.0 MB/s, so the test counts a MB as 10^6 bytes.
  panel.bytesMoved(PathOf("KS000001"), 20'000'000, t0 + 2s);
  panel.event(U(0, "KS000001"), StepStarted{"Format Flash"}, t0 + 2s);
  panel.event(U(0, "KS000001"), StepDone{}, t0 + 2s);
  const DeviceRow* r0 = panel.row(PathOf("KS000001"));
  EXPECT_EQ(r0->step, "Format Flash...") << "the step in progress, from its start";
  // One of four steps done is 250 permille.
  EXPECT_EQ(r0->permille(), 250);
  EXPECT_DOUBLE_EQ(r0->mbPerSecond, 10.0);
  // 2 s per step and three steps left give 6 s.
  EXPECT_EQ(r0->secondsLeft, 6);  // 2 s for one step of four

  // Success takes the row to 1000 permille.
  panel.event(U(0, "KS000001"), RunEnded{KIV_SUCCESS}, t0 + 3s);
  panel.event(U(1, "KS000002"), StepStarted{"Verify RSV"}, t0 + 2s);
  panel.event(U(1, "KS000002"), StepEnded{"Verify RSV", Outcome::fail}, t0 + 3s);
  panel.event(U(1, "KS000002"), RunEnded{KIV_READ_DIFFERENT_ERROR}, t0 + 3s);
  // After the failure the step is shown by its bare name, without the "..." it had while in
  // progress.
  EXPECT_EQ(panel.row(PathOf("KS000002"))->step, "Verify RSV") << "the step it failed in, by its name";
  EXPECT_EQ(panel.row(PathOf("KS000001"))->resultText, "Passed");
  EXPECT_EQ(panel.row(PathOf("KS000001"))->permille(), 1000);
  EXPECT_EQ(panel.row(PathOf("KS000002"))->resultText, "Failed: verify read");
  EXPECT_EQ(panel.row(PathOf("KS000002"))->resultName, "KIV_READ_DIFFERENT_ERROR");
  EXPECT_EQ(panel.summary(), "1 passed \u00b7 1 failed: KS000002");
  // The panel counts as running while any unit of the run has no RunEnded yet.
  EXPECT_TRUE(panel.running()) << "KS000003 still runs";
}

// Whatever happens to indices, a result stays on the unit whose run made it.
TEST(DevicePanel, ResultsNeverMoveBetweenUnits) {
  struct Want {
    const char* port;
    const char* result;  // resultText
    bool present;
  };
  struct Case {
    const char* name;
    void (*play)(DevicePanel&);
    std::vector<Want> rows;
    const char* summary;
  } cases[] = {
      {"a unit pulled mid-run, another takes its index",
       [](DevicePanel& p) {
         const PanelClock::time_point t0{};
         p.setAttached({{0, PathOf("KS000001"), kNoDevice}, {1, PathOf("KS000002"), kNoDevice},
                        {2, PathOf("KS000003"), kNoDevice}});
         p.runStarted({U(0, "KS000001"), U(1, "KS000002"), U(2, "KS000003")}, 4, t0);
         p.left(PathOf("KS000002"));
         // The link's table moves KS000003 to index 1.
         p.setAttached({{0, PathOf("KS000001"), kNoDevice}, {1, PathOf("KS000003"), kNoDevice}});
         p.event(U(1, "KS000002"), RunEnded{KIV_CHECK_ISP_STATUS_ERROR}, t0 + 1s);
         p.event(U(0, "KS000001"), RunEnded{KIV_SUCCESS}, t0 + 2s);
         p.event(U(2, "KS000003"), RunEnded{KIV_SUCCESS}, t0 + 2s);
       },
       {{"KS000001", "Passed", true}, {"KS000002", "Failed: unit removed", false}, {"KS000003", "Passed", true}},
       "2 passed \u00b7 1 failed: KS000002"},
      {"units renumbered by detection in another order",
       [](DevicePanel& p) {
         const PanelClock::time_point t0{};
         p.setAttached({{0, PathOf("KS000001"), 0}, {1, PathOf("KS000002"), 1}});
         p.runStarted({U(0, "KS000001"), U(1, "KS000002")}, 4, t0);
         p.event(U(0, "KS000001"), RunEnded{KIV_FW_PROGRAM_ERROR}, t0 + 1s);
         p.event(U(1, "KS000002"), RunEnded{KIV_SUCCESS}, t0 + 1s);
         // Plugged back in the other order: indices and numbers swap.
         p.setAttached({{0, PathOf("KS000002"), 0}, {1, PathOf("KS000001"), 1}});
       },
       {{"KS000001", "Failed: firmware write", true}, {"KS000002", "Passed", true}},
       "1 passed \u00b7 1 failed: KS000001"},
      {"a transfer on a unit that failed programming",
       [](DevicePanel& p) {
         const PanelClock::time_point t0{};
         p.setAttached({{0, PathOf("KS000001"), 0}});
         p.runStarted({U(0, "KS000001")}, 4, t0);
         p.event(U(0, "KS000001"), RunEnded{KIV_NAND_ERASE_ERROR}, t0 + 1s);
         // The transfer's events, including its own successful RunEnded, change neither the erase
         // failure nor the summary.
         p.transferStarted(U(0, "KS000001"));
         p.event(U(0, "KS000001"), StepStarted{"Get single file"}, t0 + 2s);
         p.event(U(0, "KS000001"), StepEnded{"Get single file", Outcome::success}, t0 + 2s);
         p.event(U(0, "KS000001"), RunEnded{KIV_SUCCESS}, t0 + 3s);
       },
       {{"KS000001", "Failed: erase", true}},
       "0 passed \u00b7 1 failed: KS000001"},
      {"an arrival and a departure while idle",
       [](DevicePanel& p) {
         const PanelClock::time_point t0{};
         p.setAttached({{0, PathOf("KS000001"), 0}});
         p.runStarted({U(0, "KS000001")}, 4, t0);
         p.event(U(0, "KS000001"), RunEnded{KIV_SUCCESS}, t0 + 1s);
         // An arrival after the run adds a row with no result; a departure after it keeps "Passed"
         // and only clears present.
         p.setAttached({{0, PathOf("KS000001"), 0}, {1, PathOf("KS000009"), kNoDevice}});
         p.left(PathOf("KS000001"));
       },
       {{"KS000001", "Passed", false}, {"KS000009", "", true}},
       "1 passed \u00b7 0 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevicePanel panel;
    c.play(panel);
    // Rows are compared by position, so their order is part of each expectation.
    ASSERT_EQ(panel.rows().size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(panel.rows()[i].port, c.rows[i].port);
      EXPECT_EQ(panel.rows()[i].resultText, c.rows[i].result);
      EXPECT_EQ(panel.rows()[i].present, c.rows[i].present);
    }
    EXPECT_EQ(panel.summary(), c.summary);
  }
  // The transfer's own field says how it went.
  DevicePanel panel;
  // Case 2 is replayed on a fresh panel to read its transfer field.
  cases[2].play(panel);
  EXPECT_EQ(panel.rows()[0].transfer, "Get single file: done");
}

// A new run forgets units that left before it; one that is plugged in again
// takes a fresh row state.
TEST(DevicePanel, NextRunDropsUnitsThatLeft) {
  DevicePanel panel;
  const PanelClock::time_point t0{};
  panel.setAttached({{0, PathOf("KS000001"), 0}, {1, PathOf("KS000002"), 1}});
  panel.runStarted({U(0, "KS000001"), U(1, "KS000002")}, 4, t0);
  panel.left(PathOf("KS000002"));
  panel.event(U(1, "KS000002"), RunEnded{KIV_ERR_FAILED}, t0 + 1s);
  panel.event(U(0, "KS000001"), RunEnded{KIV_SUCCESS}, t0 + 1s);
  // KS000002 left before this run and is not part of it, so its row is dropped and the counts
  // start again at zero.
  panel.runStarted({U(0, "KS000001")}, 4, t0 + 2s);
  ASSERT_EQ(panel.rows().size(), 1u);
  EXPECT_EQ(panel.rows()[0].port, "KS000001");
  EXPECT_EQ(panel.rows()[0].state, DeviceRow::State::kRunning);
  EXPECT_EQ(panel.summary(), "0 passed \u00b7 0 failed");
}

// MB/s: nothing before the first bytes move; then the run's rate up to its last
// move, held while the device works without moving bytes.
TEST(DevicePanel, RateHoldsWhileTheDeviceWaits) {
  DevicePanel panel;
  const PanelClock::time_point t0{};
  panel.setAttached({{0, PathOf("KS000001"), 0}});
  panel.runStarted({U(0, "KS000001")}, 4, t0);
  struct Sample {
    std::chrono::milliseconds at;
    uint64_t bytes;
    double mbPerSecond;
  } samples[] = {{500ms, 0, 0.0},          {2s, 0, 0.0},  // formatting
                 {4s, 20'000'000, 5.0},    {6s, 20'000'000, 5.0}, {60s, 20'000'000, 5.0},  // a long wait
                 {64s, 32'000'000, 0.5}};  // the next transfer: the run's rate up to it
  // At 4 s, 20,000,000 bytes over 4 s give 5.0; at 6 s and 60 s no bytes have moved, so 5.0 holds;
  // at 64 s, 32,000,000 over 64 s give 0.5.
  for (const Sample& s : samples) {
    panel.bytesMoved(PathOf("KS000001"), s.bytes, t0 + s.at);
    panel.event(U(0, "KS000001"), StepDone{}, t0 + s.at);
    EXPECT_DOUBLE_EQ(panel.row(PathOf("KS000001"))->mbPerSecond, s.mbPerSecond) << s.at.count() << " ms";
  }
  // The end of the run at 90 s leaves the last figure in place instead of spreading the bytes over
  // 90 s.
  panel.event(U(0, "KS000001"), RunEnded{0}, t0 + 90s);
  EXPECT_DOUBLE_EQ(panel.row(PathOf("KS000001"))->mbPerSecond, 0.5);
}

}  // namespace
}  // namespace kiv::front
