// The vendor-command table as the library loads it, and what the library says of
// itself (its version, its result names, its exports), through the exported C interface.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "common/version.h"
#include "travox.h"

namespace {

struct Cmd {
  uint8_t request;
  uint16_t index, value, length;
};

int IndexOf(const char* name) {
  for (uint32_t i = 0; const char* n = Travox_CommandName(i); ++i) {
    if (std::string(n) == name) return static_cast<int>(i);
  }
  return -1;
}

Cmd Get(const char* name) {
  Cmd c{};
  int i = IndexOf(name);
  EXPECT_GE(i, 0) << name;
  Travox_GetCommand(static_cast<uint32_t>(i), &c.request, &c.index, &c.value, &c.length);
  return c;
}

uint32_t Reg(const char* name) {
  for (uint32_t i = 0; const char* n = Travox_RegisterName(i); ++i) {
    if (std::string(n) == name) return Travox_GetRegister(i);
  }
  ADD_FAILURE() << name;
  return 0;
}

std::string TempFile(const std::string& content) {
  char tmpl[] = "/tmp/travox_ini_XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::ofstream(tmpl, std::ios::binary) << content;
  return tmpl;
}

// One process-wide table: the cases run in a fixed order inside one test.
TEST(VendorTable, LoadsAsTheFamilyFileSays) {
  // Before any load every field is zero, and a missing file changes nothing.
  EXPECT_EQ(Load_IniFile("/nonexistent/TRAVOX.ini"), TRAVOX_ERR_FILE_OPEN);
  EXPECT_EQ(Load_IniFile(nullptr), TRAVOX_ERR_FILE_OPEN);
  for (uint32_t i = 0; Travox_CommandName(i); ++i) {
    Cmd c{9, 9, 9, 9};
    Travox_GetCommand(i, &c.request, &c.index, &c.value, &c.length);
    EXPECT_EQ(c.request | c.index | c.value | c.length, 0) << Travox_CommandName(i);
  }
  EXPECT_EQ(Travox_CommandName(126), nullptr);
  EXPECT_EQ(Travox_GetCommand(126, nullptr, nullptr, nullptr, nullptr), -1);

  // An empty file loads: every command unconfigured, settings 255, ID_NUMBER 0.
  std::string empty = TempFile("");
  ASSERT_EQ(Load_IniFile(empty.c_str()), TRAVOX_OK);
  for (uint32_t i = 0; Travox_CommandName(i); ++i) {
    Cmd c{};
    Travox_GetCommand(i, &c.request, &c.index, &c.value, &c.length);
    EXPECT_EQ(c.request, 255);
    EXPECT_EQ(c.index, 65535);
    EXPECT_EQ(c.value, 65535);
    EXPECT_EQ(c.length, 65535);
  }
  for (uint32_t i = 0; Travox_SettingName(i); ++i) EXPECT_EQ(Travox_GetSetting(i), 255);
  EXPECT_EQ(Travox_GetIdNumber(), 0);
  EXPECT_EQ(Reg("reg_CamMode"), 255u);
  EXPECT_EQ(Reg("reg_FrameBufferA_AddressL"), 65535u);
  EXPECT_EQ(Reg("reg_RawFrameBuffer_AddressL"), 65535u);

  std::string file = TempFile(
      "[VENDORCOMMAND]\r\n"
      "KIV_Start_Request=12\r\n"           // found by the key with a trailing blank
      "KIV_Complete_Index=0x10\r\n"
      "GetStatusExistFile_Length=64\r\n"
      "GetStatusExistFile_Request=40\r\n"
      "ResCloseFile_Requset=41\r\n"        // the misspelt key is the request key
      "ResCloseFile_Request=99\r\n"        // the correct spelling is not read
      "BulkDnload_Request=300\r\n"         // stored as 44
      "BulkDnload_Index=70000\r\n"         // 16 bits kept
      "BulkDnload_Value=-1\r\n"
      "Check_FW_Idle_Request=5\r\n"
      "Check_FW_Idle_Request=6\r\n"        // the first of duplicates wins
      "[CAMERADLL]\r\nBULK_UPLOAD_SIZE=0x10000\r\nBulkTimeOut=1\r\n"
      "[BULKGUID]\r\nID_NUMBER=-3\r\n"
      "[REGISTER]\r\nreg_CamMode=0x2000\r\nSdram_Mask=0x1FF\r\nSdram_4M16b4_FATaddress=0x12345678\r\n"
      "CamMode_Idle=70000\r\n");
  ASSERT_EQ(Load_IniFile(file.c_str()), TRAVOX_OK);
  EXPECT_EQ(Get("KIV_Start").request, 12);
  EXPECT_EQ(Get("KIV_Start").index, 65535);
  EXPECT_EQ(Get("KIV_Complete").index, 0x10);
  EXPECT_EQ(Get("GetStatusExistFile").length, 64);
  EXPECT_EQ(Get("GetStatusExistFile").request, 40);
  EXPECT_EQ(Get("ResCloseFile").request, 41);
  EXPECT_EQ(Get("BulkDnload").request, 44);
  EXPECT_EQ(Get("BulkDnload").index, 70000 & 0xFFFF);
  EXPECT_EQ(Get("BulkDnload").value, 65535);
  EXPECT_EQ(Get("Check_FW_Idle").request, 5);
  EXPECT_EQ(Travox_GetSetting(2), 0x10000);  // BULK_UPLOAD_SIZE
  EXPECT_EQ(std::string(Travox_SettingName(6)), "BulkTimeOut");
  EXPECT_EQ(Travox_GetSetting(6), 1);
  EXPECT_EQ(Travox_GetIdNumber(), -3);
  EXPECT_EQ(Reg("reg_CamMode"), 0x2000u);
  EXPECT_EQ(Reg("Sdram_Mask"), 0xFFu);
  EXPECT_EQ(Reg("Sdram_4M16b4_FATaddress"), 0x12345678u);
  EXPECT_EQ(Reg("CamMode_Idle"), 70000u & 0xFFFF);

  // A later failed load keeps the table.
  EXPECT_EQ(Load_IniFile("/nonexistent"), TRAVOX_ERR_FILE_OPEN);
  EXPECT_EQ(Get("KIV_Start").request, 12);

  uint32_t swap = 7;
  EXPECT_EQ(KivRSVDependSet(&swap, 1), TRAVOX_OK);
  EXPECT_EQ(Travox_GetSwapBlocks(), 7u);
  unlink(empty.c_str());
  unlink(file.c_str());
}

TEST(VendorTable, NamesInLoadOrder) {
  EXPECT_STREQ(Travox_CommandName(0), "GetFWVersion");
  EXPECT_STREQ(Travox_CommandName(125), "NandCstmUnmount");
  EXPECT_STREQ(Travox_RegisterName(0), "reg_CamMode");
  EXPECT_STREQ(Travox_RegisterName(141), "reg_Subsample_VoffsetH");
  EXPECT_EQ(Travox_RegisterName(142), nullptr);
  EXPECT_STREQ(Travox_SettingName(13), "BULK_FLASH_SIZE");
  EXPECT_EQ(Travox_SettingName(14), nullptr);
}

// The loaded library's version is the header's, and both are the project's.
TEST(LibraryInfo, VersionIsTheHeadersAndTheProjects) {
  char header[48];
  std::snprintf(header, sizeof header, "%d.%d.%d", TRAVOX_VERSION_MAJOR, TRAVOX_VERSION_MINOR, TRAVOX_VERSION_PATCH);
  EXPECT_STREQ(Travox_Version(), header);
  EXPECT_STREQ(Travox_Version(), kiv::kVersionText);
}

TEST(LibraryInfo, EveryResultCodeHasItsName) {
  const struct {
    int code;
    const char* name;
  } cases[] = {{TRAVOX_OK, "TRAVOX_OK"},
               {TRAVOX_ERR_FILE_OPEN, "TRAVOX_ERR_FILE_OPEN"},
               {TRAVOX_ERR_ALLOC, "TRAVOX_ERR_ALLOC"},
               {TRAVOX_ERR_PIPE, "TRAVOX_ERR_PIPE"},
               {TRAVOX_ERR_CONTROL, "TRAVOX_ERR_CONTROL"},
               {TRAVOX_ERR_BULK_READ, "TRAVOX_ERR_BULK_READ"},
               {TRAVOX_ERR_SHORT, "TRAVOX_ERR_SHORT"},
               {TRAVOX_ERR_BULK_WRITE, "TRAVOX_ERR_BULK_WRITE"},
               {TRAVOX_ERR_BUSY, "TRAVOX_ERR_BUSY"},
               {TRAVOX_ERR_TIMEOUT, "TRAVOX_ERR_TIMEOUT"},
               {TRAVOX_ERR_NO_FILE, "TRAVOX_ERR_NO_FILE"},
               {TRAVOX_ERR_PC_WRITE, "TRAVOX_ERR_PC_WRITE"},
               {TRAVOX_ERR_DEVICE_REPLY, "TRAVOX_ERR_DEVICE_REPLY"},
               {TRAVOX_ERR_IN_USE, "TRAVOX_ERR_IN_USE"},
               {1, "unknown"},
               {-1, "unknown"},
               {282, "unknown"},
               {INT_MIN, "unknown"},
               {INT_MAX, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(Travox_ResultName(c.code), c.name) << c.code;
}

// Every function travox.h declares is exported, bound to the version node TRAVOX_0.
TEST(LibraryInfo, EveryFunctionIsExportedAtTravox0) {
  std::ifstream in(KIV_SOURCE_DIR "/include/travox.h");
  std::stringstream header;
  header << in.rdbuf();
  const std::string text = header.str();
  // Each declaration: "TRAVOX_API <type> <name>(": the name is the word before "(".
  std::set<std::string> names;
  const std::string mark = "\nTRAVOX_API ";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const std::size_t open = text.find('(', at + mark.size());
    const std::size_t semi = text.find(';', at + mark.size());
    if (open == std::string::npos || (semi != std::string::npos && semi < open)) continue;
    std::size_t end = open;
    while (end > at && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::size_t begin = end;
    while (begin > at && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '_')) --begin;
    const std::string name = text.substr(begin, end - begin);
    names.insert(name);
    // An unversioned symbol would be given for any version asked: TRAVOX_1 tells.
    EXPECT_NE(dlvsym(RTLD_DEFAULT, name.c_str(), "TRAVOX_0"), nullptr) << name;
    EXPECT_EQ(dlvsym(RTLD_DEFAULT, name.c_str(), "TRAVOX_1"), nullptr) << name;
  }
  for (const char* name : {"Load_IniFile", "Travox_ResultName", "Sys_SetTransport", "KivRSVImgGet"}) {
    EXPECT_EQ(names.count(name), 1u) << name << " not found in travox.h";
  }
}

}  // namespace
