// What of a PC folder a FAT volume keeps as it is: the check that runs before an
// image is built and before a unit is written. A FAT long name cannot hold some
// characters, the FAT engine drops a trailing dot or space, a name must convert
// from the locale's character set, names and device paths are bounded, names that
// differ only in case are one name, and the fixed root folder of a FAT12 volume
// holds a fixed number of directory entries (a long name takes several).
//
// Thread rule: plain functions; any thread (they read the locale's character set).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::image {

// Directory entries of the fixed root folder of the FAT12 volumes that the images
// are, and that the units' drives A: and B: are.
inline constexpr uint32_t kRootEntries = 512;

struct FatNameProblem {
  enum Kind { badName, longPath, sameName, rootFull };
  // badName: the name cannot be kept; longPath: the volume path is over 260 bytes;
  // sameName: two names are one on FAT; rootFull: a root folder cannot hold them all.
  Kind kind = badName;
  std::string path;  // the PC path it is about
  std::string text;  // what is wrong, naming the path
};

// Why a PC name (one path component) cannot become the same name on a FAT volume;
// "" when it can.
std::string FatNameFault(const std::string& pcName);

// Checks what a copy of folder to the volume path root ("A:/", "A:\", or a
// sub-folder's "A:\MUSIC\") writes: every entry the walk takes (entries it leaves
// out are not written, so not checked), its name, its volume path and names that
// are one name on FAT. With rootEntries > 0 the folder's own entries must also fit
// a root folder of that many directory entries. Empty when every name is kept as it
// is. A folder that cannot be listed is left to the copy to report.
std::vector<FatNameProblem> CheckFatFolder(const std::string& folder, const std::string& root,
                                           uint32_t rootEntries);

// Checks the names of the device path (PC text, "A:\NEW\song.wav") that the PC file
// pcPath is written to.
std::vector<FatNameProblem> CheckFatPath(const std::string& pcPath, const std::string& devicePath);

}  // namespace kiv::image
