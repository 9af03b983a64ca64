#include "fat/name_codec.h"

#include <cstdint>

namespace kiv::fat {

std::u16string NameToUcs2(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    int extra;
    uint32_t v;
    if (b < 0x80) { extra = 0; v = b; }
    else if ((b & 0xE0) == 0xC0) { extra = 1; v = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { extra = 2; v = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { extra = 3; v = b & 0x07; }
    else if ((b & 0xFC) == 0xF8) { extra = 4; v = b & 0x03; }
    else if ((b & 0xFE) == 0xFC) { extra = 5; v = b & 0x01; }
    else break;
    if (i + static_cast<size_t>(extra) >= s.size()) break;
    bool bad = false;
    for (int k = 1; k <= extra; ++k) {
      uint8_t c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) { bad = true; break; }
      v = v << 6 | (c & 0x3F);
    }
    if (bad) break;
    char16_t u = static_cast<char16_t>(v & 0xFFFF);
    if (u == 0) break;
    out.push_back(u);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

std::string NameFromUcs2(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    uint32_t v = c;
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
    } else if (v < 0x800) {
      out.push_back(static_cast<char>(0xC0 | v >> 6));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | v >> 12));
      out.push_back(static_cast<char>(0x80 | (v >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }
  return out;
}

}  // namespace kiv::fat
