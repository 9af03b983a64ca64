/*
 * Checks that ProgressTracker splits 20000 by devices and then by steps with integer division,
 * caps its position at 20000 and pushes each position to the bar, and that it throws without a
 * bar.
 */
#include <gtest/gtest.h>

#include "app/devices/progress.h"
#include "app/devices/tests/test_jobs.h"
#include "app/settings/result_codes.h"

namespace kiv {
namespace {

TEST(ProgressTracker, StepsAreIntegerDivisionsCappedAtTheRange) {
  struct Case {
    uint32_t devices, steps, taken, position;
  } cases[] = {
      {1, 4, 1, 5000},      {3, 7, 1, 952},  // 20000 / 3 = 6666, / 7 = 952
      {25, 10, 3, 240},     {1, 3, 3, 19998},
      {1, 3, 4, 20000},     // capped
      {25, 1000, 5, 0},     // devices x steps above 20000: each step adds 0
      {0, 5, 2, 0},         // no devices: nothing to add
      {4, 0, 2, 0},
  };
  for (const Case& c : cases) {
    testing::RecordingBar bar;
    ProgressTracker t(&bar);
    t.init(c.devices, c.steps);
    for (uint32_t i = 0; i < c.taken; ++i) t.step();
    EXPECT_EQ(t.position(), c.position) << c.devices << "x" << c.steps;
    EXPECT_EQ(bar.positions.back(), c.position);
    // reset pushes 0 to the bar.
    t.reset();
    EXPECT_EQ(bar.positions.back(), 0u);
  }
}

TEST(ProgressTracker, NeedsABar) {
  try {
    ProgressTracker t(nullptr);
    FAIL();
  } catch (MB_ERR_CODE code) {
    EXPECT_EQ(code, MB_ERR_PROGRESS_ILLEGAL);
  }
}

}  // namespace
}  // namespace kiv
