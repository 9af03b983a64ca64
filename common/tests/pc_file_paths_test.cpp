// PC files through the platform's file access, on both platforms (the Windows build
// runs it under Wine): paths of every length, beyond Windows' classic limit of 259
// characters too, are opened, read, replaced whole and written as settings; a
// replacement leaves nothing behind whether it is committed or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/pc_file.h"
#include "common/platform/file_io.h"
#include "testing/kivsim.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  PcFileStatus st;
  uint64_t size = 0;
  const int fd = OpenRegularFile(path, &st, &size);
  if (fd < 0) return "<" + std::string(PcFileStatusText(st)) + ">";
  std::string out(size, '\0');
  const long n = platform::ReadAt(fd, out.data(), out.size(), 0);
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

bool Replace(const std::string& path, const std::string& text, bool commit) {
  ReplacementFile file(path);
  if (file.fd() < 0) return false;
  if (platform::WriteAt(file.fd(), text.data(), text.size(), 0) != static_cast<long>(text.size())) return false;
  return !commit || file.commit();
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

TEST(PcFilePaths, ShortAndLongPathsAreReadReplacedAndWritten) {
  testing::TempDir dir("pcpaths");
  // A folder of 150 characters and names of 120: the long case's path passes 260
  // characters whatever the temporary folder's length.
  const std::string deep = dir / std::string(150, 'd');
  fs::create_directory(deep);
  const struct {
    std::string folder, name;
  } cases[] = {{dir.path(), "short.bin"}, {deep, std::string(116, 'n') + ".bin"}};
  for (const auto& c : cases) {
    const std::string path = c.folder + "/" + c.name;
    SCOPED_TRACE(std::to_string(path.size()) + " characters");
    if (c.folder == deep) {
      EXPECT_GT(path.size(), 260u);
    }
    EXPECT_EQ(Read(path), "<does not exist>");

    // A new file: nothing until commit, then the content, binary and whole.
    const std::string bytes("line\r\nnext\n\0\x1A end", 17);
    ASSERT_TRUE(Replace(path, bytes, false));
    EXPECT_EQ(Read(path), "<does not exist>");
    ASSERT_TRUE(Replace(path, bytes, true));
    EXPECT_EQ(Read(path), bytes);

    // Replacing: the old content until commit; never a temporary left in the folder.
    ASSERT_TRUE(Replace(path, "dropped", false));
    EXPECT_EQ(Read(path), bytes);
    ASSERT_TRUE(Replace(path, "new", true));
    EXPECT_EQ(Read(path), "new");
    EXPECT_EQ(Names(c.folder).size(), c.folder == deep ? 1u : 2u);  // the file (and the deep folder)

    // The folder is no file to read or replace.
    EXPECT_EQ(Read(c.folder), "<is not a regular file>");
    EXPECT_FALSE(Replace(c.folder, "x", true));

    // Settings written to and read from such a path.
    const std::string ini = c.folder + "/" + std::string(c.name.size() - 4, 's') + ".ini";
    ASSERT_TRUE(ini::WritePrivateProfileString("Main", "Key", "value", ini));
    char got[32] = {};
    EXPECT_EQ(ini::GetPrivateProfileString("Main", "Key", "", got, sizeof got, ini), 5u);
    EXPECT_STREQ(got, "value");
    EXPECT_EQ(Read(ini), "[Main]\r\nKey=value\r\n");
  }
}

}  // namespace
}  // namespace kiv
