// Device text: paths on the device are UTF-8; paths on the PC are in the
// locale's character set. The conversion goes through UTF-16 the way the
// devices expect it (each UTF-16 unit encoded on its own, at most 260 bytes).
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// Longest device text in bytes, terminator included.
inline constexpr std::size_t kDeviceTextMax = 260;

// PC text to device text. The empty string when the result does not fit in
// kDeviceTextMax bytes (terminator included) or the text does not convert.
std::string ToDeviceText(std::string_view pcText);

// PC text to device text without the length bound: false when a byte does not
// convert from the locale's character set (ToDeviceText puts U+FFFD in its place,
// as *deviceText then does).
bool ToDeviceTextExactly(std::string_view pcText, std::string* deviceText);

// The name of the locale's character set ("UTF-8", "ANSI_X3.4-1968", ...).
std::string PcCharset();

// Device text back to PC text; malformed sequences become U+FFFD, and
// characters the locale cannot show become '?'.
std::string FromDeviceText(std::string_view deviceText);

// PC path separators to device backslashes.
std::string ToDeviceSeparators(std::string_view path);

}  // namespace kiv
