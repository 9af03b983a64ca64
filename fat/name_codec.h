// Name codecs of the FAT engine: bytes of a name to UCS-2 and back.
//   1: single-byte (ISO 8859-1), 2: GBK (code page 936), 4: UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kiv::fat {

enum NameCodec : int { kCodecLatin1 = 1, kCodecGbk = 2, kCodecUtf8 = 4 };

bool NameCodecAvailable(int codec);
// Converts until the end, a zero character or a character the codec cannot convert.
std::u16string NameToUcs2(int codec, std::string_view bytes);
// Writes "?" for every character the codec cannot express.
std::string NameFromUcs2(int codec, std::u16string_view chars);

}  // namespace kiv::fat
