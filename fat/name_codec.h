// Names on a FAT volume: the engine takes and gives names in UTF-8 and stores long names in
// UCS-2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::fat {

// Converts UTF-8 in its 1- to 6-byte forms, each character cut to 16 bits, until the end,
// a zero character or a malformed sequence.
std::u16string NameToUcs2(std::string_view utf8);
// UCS-2 to UTF-8.
std::string NameFromUcs2(std::u16string_view chars);

// What the engine does with a new long name (one path component, UTF-8) other than keep it
// as given. Its long-standing rules: trailing dots and spaces are dropped, the characters
// IsLongNameChar refuses are refused, and so is a name of more than 255 UCS-2 characters
// or 511 bytes; a malformed sequence ends the name.
enum class NameChange { none, forbiddenChar, trailingDotOrSpace, tooLong, malformed };
// *at receives the byte offset of a forbidden character.
NameChange CheckLongName(std::string_view utf8, std::size_t* at = nullptr);

// Directory entries a new name takes: one for a name that fits an 8.3 entry as it is
// (upper-case letters, digits and '_'), else one per 13 UCS-2 characters of its long name
// and one for its short name.
uint32_t NameEntries(std::string_view utf8);

}  // namespace kiv::fat
