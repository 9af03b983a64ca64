#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "app/devices/device_list.h"

namespace kiv {
namespace {

DeviceName Name(const char* s) {
  DeviceName n{};
  for (std::size_t i = 0; i < n.size() && s[i]; ++i) n[i] = static_cast<uint8_t>(s[i]);
  return n;
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kiv_devinfo_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / kDevInfoName).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(DeviceListTest, NumbersArePositionsAndNamesCompareOverAllEightBytes) {
  DeviceList list;
  EXPECT_EQ(list.add(Name("5&1A2B3C")), 0u);
  EXPECT_EQ(list.add(Name("5&1A2B3D")), 1u);
  EXPECT_EQ(list.add(Name("5&1A2B3C")), 0u);
  DeviceName withZero = Name("5&1A2B3C");
  withZero[7] = 0;
  EXPECT_EQ(list.find(withZero), kNoDevice);
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(DeviceListTest, TwelveNamesMakeA108ByteFileInTheStoredLayout) {
  DeviceList list;
  for (int i = 0; i < 12; ++i) list.add(Name(("DEVNAM" + std::to_string(10 + i)).c_str()));
  ASSERT_TRUE(list.save(path_)) << "a missing file is created";
  std::string b = Bytes(path_);
  ASSERT_EQ(b.size(), 108u);
  EXPECT_EQ(b.substr(0, 4), std::string("\x0c\0\0\0", 4));
  EXPECT_EQ(b.substr(12, 8), "DEVNAM10");
  EXPECT_EQ(b.substr(12 + 8 * 11, 8), "DEVNAM21");
  DeviceList back;
  ASSERT_TRUE(back.load(path_));
  ASSERT_EQ(back.size(), 12u);
  EXPECT_EQ(back.find(Name("DEVNAM17")), 7u);
}

TEST_F(DeviceListTest, ReservedBytesOfAnExistingFileAreKept) {
  {
    std::ofstream out(path_, std::ios::binary);
    out.write("\x03\0\0\0RESERVED" "AAAAAAAA" "BBBBBBBB" "CCCCCCCC", 36);
  }
  DeviceList list;
  ASSERT_TRUE(list.load(path_));
  ASSERT_EQ(list.size(), 3u);
  list.clear();
  list.add(Name("ZZZZZZZZ"));
  ASSERT_TRUE(list.save(path_));
  EXPECT_EQ(Bytes(path_), std::string("\x01\0\0\0RESERVEDZZZZZZZZ", 20));
}

TEST_F(DeviceListTest, MissingOrDamagedFiles) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    std::size_t names;
  } cases[] = {
      {"missing", "", 0},
      {"shorter than the count", std::string("\x02\0\0\0", 4), 0},
      {"count beyond the names", std::string("\xff\xff\xff\xff" "........" "NAME0001" "NAME", 24), 1},
      {"count of zero", std::string("\0\0\0\0........NAME0001", 20), 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path_);
    if (!c.bytes.empty()) std::ofstream(path_, std::ios::binary) << c.bytes;
    DeviceList list;
    list.add(Name("OLDNAME1"));
    EXPECT_EQ(list.load(path_), !c.bytes.empty()) << c.name;
    EXPECT_EQ(list.size(), c.names) << c.name;
  }
}

// A DevInfo that is not a regular file is refused at once, for reading and for
// writing; the names learnt stay in the list.
TEST_F(DeviceListTest, FolderOrFifoAsDevInfoIsRefusedWithoutHanging) {
  const std::string fifo = path_ + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  for (const std::string& p : {path_, fifo}) {
    DeviceList list;
    PcFileStatus why = PcFileStatus::ok;
    EXPECT_FALSE(list.load(p, &why)) << p;
    EXPECT_EQ(why, PcFileStatus::not_regular) << p;
    list.add(Name("UNITAAAA"));
    why = PcFileStatus::ok;
    EXPECT_FALSE(list.save(p, &why)) << p;
    EXPECT_EQ(why, PcFileStatus::not_regular) << p;
    EXPECT_EQ(list.find(Name("UNITAAAA")), 0u) << p;
  }
  std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace kiv
