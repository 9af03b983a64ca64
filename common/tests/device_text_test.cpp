#include <gtest/gtest.h>

#include <clocale>

#include "common/device_text.h"

namespace kiv {
namespace {

class DeviceText : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(DeviceText, ConvertsThroughUtf16Units) {
  struct Case {
    std::string pc, device;
  } cases[] = {
      {"A:\\music\\song.mp3", "A:\\music\\song.mp3"},
      {"A:\\caf\xC3\xA9", "A:\\caf\xC3\xA9"},                        // two-byte unit
      {"B:\\\xE4\xB8\xAD\xE6\x96\x87.txt", "B:\\\xE4\xB8\xAD\xE6\x96\x87.txt"},  // CJK
      // Beyond the BMP: each surrogate on its own, three bytes each.
      {"\xF0\x9F\x8E\xB5", "\xED\xA0\xBC\xED\xBE\xB5"},
      {"bad\xFFtail", "bad\xEF\xBF\xBDtail"},  // an invalid byte becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(ToDeviceText(c.pc), c.device) << c.pc;
  for (const Case& c : cases) {
    if (c.pc.find('\xFF') == std::string::npos && c.pc.find('\xF0') == std::string::npos) {
      EXPECT_EQ(FromDeviceText(c.device), c.pc);
    }
  }
}

TEST_F(DeviceText, LimitOf260Bytes) {
  EXPECT_EQ(ToDeviceText(std::string(259, 'a')).size(), 259u);
  EXPECT_EQ(ToDeviceText(std::string(260, 'a')), "");
  // 129 two-byte units are 258 bytes; a 130th no longer fits with the terminator.
  std::string e;
  for (int i = 0; i < 129; ++i) e += "\xC3\xA9";
  EXPECT_EQ(ToDeviceText(e).size(), 258u);
  EXPECT_EQ(ToDeviceText(e + "\xC3\xA9"), "");
}

TEST_F(DeviceText, MalformedDeviceText) {
  EXPECT_EQ(FromDeviceText("a\xC3(b"), "a\xEF\xBF\xBD(b");          // bad continuation
  EXPECT_EQ(FromDeviceText("\xF0\x9F\x8E\xB5x"), "\xEF\xBF\xBDx");  // a 4-byte sequence
  EXPECT_EQ(ToDeviceSeparators("A/music/x.mp3"), "A\\music\\x.mp3");
}

}  // namespace
}  // namespace kiv
