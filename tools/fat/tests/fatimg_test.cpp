// The image checker catches what it is there to catch: images damaged in one known way each,
// and trees that differ from their source by one byte, one entry or one folder.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/fat/fat_check.h"

namespace {

namespace fs = std::filesystem;
using kivtest::FatCheck;
using kivtest::FatCheckOptions;
using kivtest::FatPeerImage;

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void WriteAll(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
void WriteText(const std::string& path, const std::string& s) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << s;
}
// Reads n bytes at off as a little-endian number by shifting in the highest byte first; for
// example, bytes 00 02 at offset 11 give 0x0200, which is 512.
uint32_t Le(const Bytes& b, std::size_t off, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[off + static_cast<std::size_t>(i)];
  return v;
}
// Writes v low byte first: the inverse of Le for the same off and n.
void PutLe(Bytes& b, std::size_t off, int n, uint32_t v) {
  for (int i = 0; i < n; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Where the regions of a FAT12/16 image begin, from its boot sector.
struct Layout {
  // Takes bytes per sector from offset 11, reserved sectors from offset 14 and sectors per FAT
  // from offset 22. It puts the second FAT and the root directory right after the first FAT, as
  // for an image with two FATs. Example: 512, 1 and 12 give fat1 512, fatBytes 6144, fat2 6656 and
  // root 12800.
  explicit Layout(const Bytes& b)
      : bytesPerSector(Le(b, 11, 2)),
        fat1(Le(b, 14, 2) * bytesPerSector),
        fatBytes(Le(b, 22, 2) * bytesPerSector),
        fat2(fat1 + fatBytes),
        root(fat2 + fatBytes) {}
  uint32_t bytesPerSector, fat1, fatBytes, fat2, root;
};

// Entry n starts at byte n*3/2. Even entries hold the low 12 bits of that 16-bit word and odd
// entries the high 12 bits, so the other nibble, which belongs to the neighbouring entry, is kept.
// For n 3000 the word is at fat+4500, and its top nibble stays for entry 3001.
void SetFat12(Bytes& b, uint32_t fat, uint32_t n, uint32_t v) {
  const std::size_t off = fat + n * 3 / 2;
  uint32_t cur = Le(b, off, 2);
  cur = (n & 1) ? (cur & 0x000F) | (v << 4) : (cur & 0xF000) | v;
  PutLe(b, off, 2, cur);
}

// The offset of the root entry whose 11-byte short name is `name`, or of the first long-name
// entry when `name` is empty.
std::size_t RootEntry(const Bytes& b, const Layout& l, const std::string& name) {
  // Steps over 32-byte entries until one whose first byte is 0 ends the directory, and then
  // returns 0. That can never be a real entry because root lies past the boot sector. Attribute
  // byte 11 equal to 0x0F marks a long-name entry.
  for (std::size_t off = l.root;; off += 32) {
    if (b[off] == 0) return 0;
    if (name.empty() ? b[off + 11] == 0x0F : std::string(b.begin() + static_cast<long>(off),
                                                        b.begin() + static_cast<long>(off) + 11) == name)
      return off;
  }
}

class FatImgTool : public ::testing::Test {
 protected:
  // Builds a source with a short file, a long-named folder holding a 70003-byte file and an empty
  // file two levels down, and an empty directory. mkdtemp fills in tmpl in place.
  void SetUp() override {
    char tmpl[] = "/tmp/fatimg_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    src_ = dir_ + "/src";
    WriteText(src_ + "/a.txt", "hello\n");
    WriteText(src_ + "/Long Folder/Some long file name.bin", std::string(70000, 'x') + "end");
    WriteText(src_ + "/Long Folder/deep/empty", "");
    fs::create_directories(src_ + "/emptydir");
    img_ = dir_ + "/peer.img";
    ASSERT_EQ(FatPeerImage(img_, src_, 16000, 8), 0);
  }
  // Removes the source, the peer image and every damaged copy together.
  void TearDown() override { fs::remove_all(dir_); }

  // A copy of the peer image with `edit` applied.
  std::string Damaged(const std::string& name, const std::function<void(Bytes&, const Layout&)>& edit) {
    // Each damaged copy is a separate file read from the untouched peer image, so one case's edit
    // never reaches another.
    Bytes b = ReadAll(img_);
    edit(b, Layout(b));
    const std::string path = dir_ + "/" + name + ".img";
    WriteAll(path, b);
    return path;
  }

  std::string dir_, src_, img_;
};

// Checks the default image, the one written to fat16.img, and an image made from an empty
// directory.
TEST_F(FatImgTool, AcceptsPeerImagesOfTheTree) {
  EXPECT_EQ(FatCheck(img_, src_), "OK");
  const std::string fat16 = dir_ + "/fat16.img";
  ASSERT_EQ(FatPeerImage(fat16, src_, 40000, 4, 16), 0);
  EXPECT_EQ(FatCheck(fat16, src_), "OK");
  const std::string none = dir_ + "/none", blank = dir_ + "/blank.img";
  fs::create_directories(none);
  ASSERT_EQ(FatPeerImage(blank, none, 1440, 1), 0);
  EXPECT_EQ(FatCheck(blank, none), "OK");
}

// Each case changes exactly one thing, and its finding only needs to appear somewhere in the
// verdict. Byte 13 of a long-name entry is its checksum of the short name, and inverting it always
// changes it. Cluster 3000 is marked end-of-chain in both FATs alike, so only the lost cluster is
// reported. Offset 28 of an entry is the file size, byte 21 the media descriptor and byte 510 the
// boot signature.
TEST_F(FatImgTool, FindsImagesDamagedInOneKnownWay) {
  struct Case {
    const char* name;
    std::function<void(Bytes&, const Layout&)> edit;
    const char* finding;
  };
  const std::vector<Case> cases = {
      // fsck.fat exits 0 on this one: only its output tells.
      {"lfn_checksum", [](Bytes& b, const Layout& l) { b[RootEntry(b, l, "") + 13] ^= 0xFF; },
       "Wrong checksum for long file name"},
      {"lost_cluster",
       [](Bytes& b, const Layout& l) {
         SetFat12(b, l.fat1, 3000, 0xFFF);
         SetFat12(b, l.fat2, 3000, 0xFFF);
       },
       "Reclaimed 1 unused cluster"},
      {"size_beyond_chain",
       [](Bytes& b, const Layout& l) { PutLe(b, RootEntry(b, l, "A       TXT") + 28, 4, 5000000); },
       "File size is 5000000 bytes"},
      {"fat2_differs", [](Bytes& b, const Layout& l) { b[l.fat2 + 3] ^= 0x0F; }, "FATs differ"},
      // fsck.fat is silent here; strict mtools refuses the image.
      {"media_byte", [](Bytes& b, const Layout&) { b[21] = 0xF0; }, "MTOOLS FAIL"},
      {"boot_signature", [](Bytes& b, const Layout&) { b[510] = 0; }, "BOOT SECTOR FAIL"},
  };
  for (const Case& c : cases) {
    const std::string verdict = FatCheck(Damaged(c.name, c.edit), src_);
    EXPECT_NE(verdict.find(c.finding), std::string::npos) << c.name << ": " << verdict;
  }
}

// Zeroing the second FAT from byte 3 keeps its first two FAT12 entries, so it looks freshly
// formatted. The option accepts that form but still reports a second FAT that differs in any other
// way.
TEST_F(FatImgTool, AcceptsAStaleSecondFatOnlyWhenAskedAndOnlyAsFormatted) {
  const std::string stale = Damaged("stale", [](Bytes& b, const Layout& l) {
    std::fill(b.begin() + l.fat2 + 3, b.begin() + l.fat2 + l.fatBytes, 0);
  });
  EXPECT_NE(FatCheck(stale, src_).find("FATs differ"), std::string::npos);
  EXPECT_EQ(FatCheck(stale, src_, FatCheckOptions{.allowStaleFat2 = true}), "OK");
  const std::string wrong = Damaged("wrong", [](Bytes& b, const Layout& l) { b[l.fat2 + 3] ^= 0x0F; });
  EXPECT_NE(FatCheck(wrong, src_, FatCheckOptions{.allowStaleFat2 = true}).find("second FAT"),
            std::string::npos);
}

// The image stays the same while a copy of the source is changed. Removing a file from the source
// therefore shows up as an entry extra in the image, and a size change counts as a tree difference
// rather than a content one.
TEST_F(FatImgTool, FindsTreesThatDifferFromTheSource) {
  struct Case {
    const char* name;
    std::function<void(const std::string& src)> change;  // applied to the source, not the image
    const char* finding;
  };
  const std::vector<Case> cases = {
      {"one byte", [](const std::string& s) { WriteText(s + "/a.txt", "hellO\n"); }, "CONTENT DIFFERS"},
      {"one byte deep",
       [](const std::string& s) { WriteText(s + "/Long Folder/Some long file name.bin", std::string(70000, 'x') + "enD"); },
       "CONTENT DIFFERS"},
      {"missing from the image", [](const std::string& s) { WriteText(s + "/Long Folder/deep/new", "1"); },
       "TREE DIFFERS"},
      {"extra in the image", [](const std::string& s) { fs::remove(s + "/a.txt"); }, "TREE DIFFERS"},
      {"empty folder missing", [](const std::string& s) { fs::create_directories(s + "/Long Folder/e"); },
       "TREE DIFFERS"},
      {"name case", [](const std::string& s) { fs::rename(s + "/emptydir", s + "/EmptyDir"); }, "TREE DIFFERS"},
      {"one byte longer", [](const std::string& s) { WriteText(s + "/Long Folder/deep/empty", "\n"); },
       "TREE DIFFERS"},
  };
  for (const Case& c : cases) {
    // The copy is rebuilt from scratch for each case, so no earlier case's change is left in it.
    const std::string src = dir_ + "/changed";
    fs::remove_all(src);
    fs::copy(src_, src, fs::copy_options::recursive);
    c.change(src);
    const std::string verdict = FatCheck(img_, src);
    EXPECT_NE(verdict.find(c.finding), std::string::npos) << c.name << ": " << verdict;
  }
}

}  // namespace
