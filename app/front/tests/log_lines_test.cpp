/*
 * Feeds LogLinePort lines with and without a leading device tag: numeric and "Undefined" tags are
 * taken, while a tag that is not at the very start, is empty, is not numeric or is unclosed gives
 * "".
 */
#include "app/front/log_lines.h"

#include <gtest/gtest.h>

namespace kiv::front {
namespace {

TEST(LogLinePort, TakesTheDeviceOfTheLeadingTag) {
  const struct {
    const char* line;
    const char* port;
  } cases[] = {
      {"[Dev NO.3]: Detected ! ", "NO.3"},
      {"[Dev NO.12]: KIV_SUCCESS", "NO.12"},
      {"[Dev NO.Undefined]: Removed ! ", "Undefined"},
      {"\t--------------------- Dev Detect End -------------------- ", ""},
      {"Refresh Rsv tree -- SUCCESS -- !", ""},
      {" [Dev NO.3]: not at the start", ""},
      {"[Dev NO.]: no number", ""},
      {"[Dev NO.3x]: not a number", ""},
      {"[Dev NO.4", ""},
      {"", ""},
  };
  // The line itself is streamed on failure, so a broken case names its input.
  for (const auto& c : cases) EXPECT_EQ(LogLinePort(c.line), c.port) << c.line;
}

}  // namespace
}  // namespace kiv::front
