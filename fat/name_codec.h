// Names on a FAT volume: the engine takes and gives names in UTF-8 and stores long names in
// UCS-2.
#pragma once

#include <string>
#include <string_view>

namespace kiv::fat {

// Converts UTF-8 in its 1- to 6-byte forms, each character cut to 16 bits, until the end,
// a zero character or a malformed sequence.
std::u16string NameToUcs2(std::string_view utf8);
// UCS-2 to UTF-8.
std::string NameFromUcs2(std::u16string_view chars);

}  // namespace kiv::fat
