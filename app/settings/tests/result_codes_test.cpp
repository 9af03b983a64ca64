#include <gtest/gtest.h>

#include "app/settings/result_codes.h"

namespace kiv {
namespace {

TEST(ResultCodes, NamesByValue) {
  EXPECT_STREQ(ResultName(0), "KIV_SUCCESS");
  EXPECT_STREQ(ResultName(16), "KIV_VFS_CLSOE_FILE_ERROR");
  EXPECT_STREQ(ResultName(20), "KIV_HIERACY_FOLDER_ERROR");
  EXPECT_STREQ(ResultName(59), "KIV_ERR_CRT_CSTM_FLD");
  EXPECT_STREQ(ResultName(60), "MB_ERR_NO_DEV_DETECTED");
  EXPECT_STREQ(ResultName(68), "MB_ERR_FAILED");
  EXPECT_EQ(ResultName(69), nullptr);
  EXPECT_EQ(ResultName(-1), nullptr);
  EXPECT_EQ(KIV_SETTING_FILE_NOT_EXIST_ERROR, 33);
  EXPECT_EQ(MB_ERR_NO_DEV_DETECTED, 60);
}

// The library's codes by the library's own names (its table is tested with the
// library); a value it does not return has none, for messages that then say so.
TEST(ResultCodes, LibraryNamesByValue) {
  EXPECT_STREQ(TravoxResultName(22), "TRAVOX_ERR_CONTROL");
  EXPECT_STREQ(TravoxResultName(281), "TRAVOX_ERR_IN_USE");
  EXPECT_EQ(TravoxResultName(1), nullptr);
  EXPECT_EQ(TravoxResultName(57), nullptr);
}

TEST(ResultCodes, DeviceResultLine) {
  struct Case {
    int32_t code;
    int device;
    const char* text;
  } cases[] = {
      {0, 2, "[Dev NO.2] -- SUCCESS -- ! \n"},
      {57, 2, "[Dev NO.2] -- FAIL -- \nKIV_ERR_FAILED(57) -- !  \n"},
      {68, 0, "[Dev NO.0] -- FAIL -- \nMB_ERR_FAILED(68) -- !  \n"},
      {69, 11, "[Dev NO.11] -- FAIL -- ! Return Value 69 \n"},
      {0, -1, "[Dev NO.Undefined] -- SUCCESS -- ! \n"},
      {1, -1, "[Dev NO.Undefined] -- FAIL -- \nKIV_NOT_DETECT_DEVICE(1) -- !  \n"},
      {278, -1, "[Dev NO.Undefined] -- FAIL -- ! Return Value 278 \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceResultLine(c.code, c.device), c.text) << c.code;
}

}  // namespace
}  // namespace kiv
