// The job engine's parts that need no device: listings, names, device text,
// the size check's cluster table, the NAND block size and the image key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/job/device_listing.h"
#include "app/job/nand_block.h"
#include "app/job/programming_job.h"
#include "app/job/tree_fillers.h"

namespace kiv {
namespace {

// One listing record: name, terminator, type, size (u32) and 8 attribute bytes.
std::string Record(const std::string& name, uint8_t type, uint32_t size) {
  std::string r = name;
  r += '\0';
  r += static_cast<char>(type);
  for (int i = 0; i < 4; ++i) r += static_cast<char>(size >> (8 * i));
  r += std::string(8, '\x7f');
  return r;
}

std::vector<std::string> Names(const std::string& bytes) {
  std::vector<std::string> out;
  for (const ListedEntry& e : ParseListing(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    out.push_back(e.name + (e.folder ? "/" : "") + ":" + std::to_string(e.size));
  }
  return out;
}

TEST(Listing, ParsesWithinItsBuffer) {
  const std::string good = Record(".", 0, 0) + Record("..", 0, 0) + "***" + Record("MUSIC", 0, 0) +
                           Record("one.wav", 1, 70000) + "*" + Record("odd", 7, 5) + Record("two", 1, 3);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"records, fill, dot entries and an unknown type", good, {"MUSIC/:0", "one.wav:70000", "two:3"}},
      {"a record cut inside its size", good.substr(0, good.size() - 10), {"MUSIC/:0", "one.wav:70000"}},
      {"a name without a terminator", Record("a", 1, 1) + "abcdef", {"a:1"}},
      {"zero fill after the records", Record("a", 1, 1) + std::string(600, '\0'), {"a:1"}},
      {"only fill", std::string(512, '*'), {}},
      {"nothing", std::string(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.bytes), c.want) << c.what;
}

TEST(Listing, NamesAPcFolderCannotHoldAreRefused) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x", "x:", "tab\there", "nl\n", "\x7f"}) {
    EXPECT_FALSE(SafeListedName(bad)) << bad;
  }
  for (const char* good : {"one.wav", "...", "a b", "\xe4\xb8\xad.txt", ".hidden"}) EXPECT_TRUE(SafeListedName(good)) << good;
}

TEST(Listing, DevicePathsLongerThanTheDeviceTextAreRefused) {
  std::string out;
  EXPECT_TRUE(ToDevicePath("A:\\" + std::string(255, 'x'), &out));  // 258 bytes and the terminator
  EXPECT_EQ(out.size(), 258u);
  EXPECT_FALSE(ToDevicePath("A:\\" + std::string(257, 'x'), &out));
}

TEST(SizeCheck, ClusterTableBounds) {
  struct {
    uint32_t sectors, spc;
  } cases[] = {{0, 1},      {4085, 1},    {4086, 2},     {8170, 2},     {16340, 4},   {32680, 8},
               {65360, 16}, {130720, 32}, {130721, 64},  {261440, 64}, {261441, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) EXPECT_EQ(SizeCheckSectorsPerCluster(c.sectors), c.spc) << c.sectors;
}

TEST(ImageKeyProvider, GivesTheKeyOrRefusesASmallBuffer) {
  char buf[kImageKeyBuffer];
  std::memset(buf, 'z', sizeof buf);
  ASSERT_EQ(ImageKey(buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "5820qkmv");
  char small[7];
  EXPECT_EQ(ImageKey(small, sizeof small), -1);
  char exact[8];
  EXPECT_EQ(ImageKey(exact, sizeof exact), 8);
}

TEST(NandBlock, BytesFromALittleEndianTable) {
  struct {
    uint8_t table[8];
    uint64_t bytes;
  } cases[] = {
      {{0x00, 0x08, 0, 0, 0x06, 0, 0, 0}, 0x800u * 64},      // 2 KiB pages, 64 per block
      {{0x00, 0x10, 0, 0, 0x07, 0, 0, 0}, 0x1000u * 128},    // 4 KiB pages, 128 per block
      {{0x00, 0x02, 0, 0, 0x25, 0, 0, 0}, 0x200u * 32},      // the shift takes its low five bits
      {{0x00, 0x00, 0x01, 0, 0x00, 0, 0, 0x80}, 0x10000u},   // high bytes of the shift word ignored
  };
  for (const auto& c : cases) {
    uint8_t info[kNandBlockInfoBytes] = {};
    std::memcpy(info, c.table, sizeof c.table);
    EXPECT_EQ(NandBlockBytes(info), c.bytes);
  }
}

TEST(WorkingFolder, DevicePathsOfPcPaths) {
  struct {
    const char* pc;
    const char* device;
  } cases[] = {{"/w/A/MUSIC/one.wav", "A:\\MUSIC\\one.wav"}, {"/w/b/x", "B:\\x"}, {"/w/A", "A:"},
               {"/w/C/x", ""}, {"/w2/A/x", ""}, {"/w/fw.bin", ""}};
  for (const auto& c : cases) EXPECT_EQ(WorkingDevicePath("/w", c.pc), c.device) << c.pc;
}

}  // namespace
}  // namespace kiv
