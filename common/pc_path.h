// Paths of PC files and of device files, in one place.
//
// A PC path uses the host's separator; a device path always uses backslashes and
// starts with its drive ("A:\MUSIC\song.wav").
//
// Thread rule: plain functions and values; any thread.
#pragma once

#include <string>

namespace kiv {

// The host's separator of PC paths ('/' on Linux, '\\' on Windows), and whether c
// separates names (on Windows '/' does too).
#ifdef _WIN32
inline constexpr char kPcSeparator = '\\';
inline bool IsPcSeparator(char c) { return c == '/' || c == '\\'; }
#else
inline constexpr char kPcSeparator = '/';
inline bool IsPcSeparator(char c) { return c == '/'; }
#endif

// A PC path without separators at its end (the root keeps its own).
std::string StripTrailingSeparators(std::string path);

// The part of a PC path below folder ("/w/A/x" below "/w" is "A/x"); "" when the path
// is not below it (or is the folder itself).
std::string PathBelow(const std::string& path, const std::string& folder);

// Device separators (backslashes) of a path below a PC folder as the host's.
std::string ToPcSeparators(std::string path);

// Joins a PC folder and a name with the host separator, never doubling it; an empty
// folder gives the name alone.
std::string JoinPath(const std::string& folder, const std::string& name);

// The last name of a PC path: "/a/b/song.wav" gives "song.wav", "/a/b/" gives "b".
std::string BaseName(const std::string& path);

// The folder part of a PC path: "/a/b/song.wav" gives "/a/b", "/song.wav" gives "/",
// "song.wav" gives ".".
std::string FolderOf(const std::string& path);

// Whether a PC path is the folder itself or lies inside it, compared by whole
// names: "/w/A/MUSIC/x" is within "/w/A/MUSIC" and "/w/A/MUSIC/", never within
// "/w/A/MUS". An empty folder holds every path.
bool PcPathWithin(const std::string& path, const std::string& folder);

// ASCII letters in upper case; every other byte as it is (whatever the locale).
std::string UpperAscii(std::string text);

// A path on the device: "A:", "A:\MUSIC", "A:\MUSIC\song.wav" (or a path without a
// drive, such as a folder's name alone).
class DevicePath {
 public:
  static constexpr char kSeparator = '\\';

  DevicePath() = default;
  explicit DevicePath(std::string text) : text_(std::move(text)) {}
  // The root of a drive: "A:".
  static DevicePath Drive(char letter);

  // The path of name inside this folder, with one backslash between them.
  DevicePath operator/(const std::string& name) const;
  // The folder part (before the last backslash); empty without one.
  DevicePath parent() const;
  // The part after the last backslash (all of it without one).
  std::string leaf() const;

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const DevicePath&) const = default;

 private:
  std::string text_;
};

}  // namespace kiv
