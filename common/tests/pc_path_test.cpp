// PC paths and device paths.
#include "common/pc_path.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(PcPath, JoinBaseNameAndUpperCase) {
  struct Join {
    const char *folder, *name, *joined;
  } joins[] = {
#ifdef _WIN32
      {"C:\\w", "A", "C:\\w\\A"}, {"C:\\w\\", "A", "C:\\w\\A"}, {"C:/w/", "A", "C:/w/A"},
#else
      {"/w", "A", "/w/A"}, {"/w/", "A", "/w/A"}, {"/", "etc", "/etc"}, {"C:\\w", "A", "C:\\w/A"},
#endif
      {"", "a.ini", "a.ini"}};
  for (const Join& j : joins) EXPECT_EQ(JoinPath(j.folder, j.name), j.joined) << j.folder;

  struct Folder {
    const char *path, *folder;
  } folders[] = {
#ifdef _WIN32
      {"C:\\Kiv\\kivpro-cli.exe", "C:\\Kiv"}, {"C:\\kivpro-cli.exe", "C:\\"}, {"C:/Kiv/x.ini", "C:/Kiv"},
#else
      {"/usr/bin/kivpro-cli", "/usr/bin"}, {"/kivpro-cli", "/"}, {"/a//b", "/a"}, {"C:\\Kiv\\x", "."},
#endif
      {"kivpro-cli", "."}};
  for (const Folder& f : folders) EXPECT_EQ(FolderOf(f.path), f.folder) << f.path;

  struct Below {
    const char *path, *folder, *below;
  } belows[] = {
#ifdef _WIN32
      {"C:\\w\\A\\x.wav", "C:\\w", "A\\x.wav"}, {"C:\\w\\A", "C:\\w\\", "A"},
      {"C:\\A", "C:\\", "A"},
#endif
      {"/w/A/x.wav", "/w", "A/x.wav"}, {"/w/A", "/w/", "A"}, {"/w", "/w", ""}, {"/wA/x", "/w", ""},
      {"/etc", "/", "etc"}, {"/w/", "/w", ""}};
  for (const Below& b : belows) EXPECT_EQ(PathBelow(b.path, b.folder), b.below) << b.path << " below " << b.folder;

  struct Base {
    const char *path, *base;
  } bases[] = {{"/desk/song.wav", "song.wav"}, {"/desk/Music/", "Music"}, {"song.wav", "song.wav"},
               {"/desk/./a/../x.BRN", "x.BRN"}, {"/", ""}};
  for (const Base& b : bases) EXPECT_EQ(BaseName(b.path), b.base) << b.path;

  EXPECT_EQ(UpperAscii("Music_2.wav \xC3\xA9"), "MUSIC_2.WAV \xC3\xA9");  // bytes past ASCII unchanged
}

TEST(DevicePath, PartsAndJoins) {
  const DevicePath song = DevicePath::Drive('a') / "MUSIC" / "song.wav";
  EXPECT_EQ(song.text(), "A:\\MUSIC\\song.wav");
  EXPECT_EQ(song.leaf(), "song.wav");
  EXPECT_EQ(song.parent(), DevicePath("A:\\MUSIC"));
  EXPECT_EQ(song.parent().parent().text(), "A:");
  EXPECT_TRUE(DevicePath("A:").parent().empty());
  EXPECT_EQ(DevicePath("A:").leaf(), "A:");
  EXPECT_EQ((DevicePath("A:\\") / "x").text(), "A:\\x");  // never a doubled backslash
  EXPECT_EQ((DevicePath() / "x").text(), "x");
}

}  // namespace
}  // namespace kiv
