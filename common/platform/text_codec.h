// The PC's own text (the locale's character set on Linux, the ANSI code page on
// Windows) to UTF-16 and back.
//
// Thread rule: plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

// The character set's name: "UTF-8", "ANSI_X3.4-1968" (Linux's C locale), "CP1252".
const char* LocaleCharset();
// PC text to UTF-16 units; bytes that do not convert become U+FFFD (and make *exact
// false when given).
std::vector<uint16_t> ToUtf16(std::string_view text, bool* exact = nullptr);
// UTF-16 units to PC text; a character the PC's set lacks becomes '?'.
std::string FromUtf16(const std::vector<uint16_t>& units);

}  // namespace kiv::platform
