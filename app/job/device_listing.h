// Folder listings of the device's reserved-area file system, and the paths that
// join the device and the PC.
//
// A listing (GetResourceFileFromFW) is a run of 512-byte packs holding records:
// the name in UTF-8 and its terminator, one type byte (0 folder, 1 file), then 12
// bytes of which the first 4 are the file size (u32); "*" bytes between records
// are fill. Parsing never reads past the bytes that arrived: a record that runs
// past the end or a name without a terminator ends the listing.
//
// Thread rule: plain functions; each call works on the device index it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/pc_path.h"

namespace kiv {

struct ListedEntry {
  std::string name;  // as the device sent it (UTF-8)
  bool folder = false;
  uint32_t size = 0;
};

inline constexpr uint8_t kListedFolder = 0;
inline constexpr uint8_t kListedFile = 1;
// Bytes of a record after its name's terminator: the type byte, size and attributes.
inline constexpr std::size_t kListedTail = 13;

// Every record of buffer[0, length), "." and ".." left out, records of an unknown
// type skipped.
std::vector<ListedEntry> ParseListing(const uint8_t* buffer, std::size_t length);

// Reads the listing of a device folder (device text; a backslash is appended to
// a bare drive "A:"). Codes: packFailure when the pack count cannot be read,
// KIV_MALLOC_SIZE_ERROR, KIV_GET_FILE_INFO_ERROR; a count of 0 is an empty folder.
int32_t ReadDeviceListing(const std::string& deviceFolder, uint32_t device, int32_t packFailure,
                          std::vector<ListedEntry>* out);

// The size of file `name` in a device folder as the listing gives it: 0 on
// success (size 0 when it is not listed), or KIV_GET_FILE_INFO_BLK_CNT_ERROR,
// KIV_NO_FILE_GET_INFO_CNT_ERROR, KIV_MALLOC_SIZE_ERROR, KIV_GET_FILE_INFO_ERROR.
int32_t DeviceFileSize(const std::string& deviceFolder, const std::string& name, uint32_t device,
                       uint32_t* size);

// Whether a name from a device listing may become a PC file or folder name: not
// empty, ".", "..", and without path separators, drive prefixes or control characters.
bool SafeListedName(const std::string& name);

// PC text to device text; false when it does not fit the 260-byte device text
// (an empty PC text gives an empty device text and true).
bool ToDevicePath(const std::string& pcText, std::string* deviceText);

// The folder part of a device path (before its last backslash); "" without one.
inline std::string DeviceParent(const std::string& path) { return DevicePath(path).parent().text(); }
// Joins a PC folder and a name with one '/' (JoinPath of common/pc_path.h).
inline std::string PcJoin(const std::string& folder, const std::string& name) { return JoinPath(folder, name); }

}  // namespace kiv
