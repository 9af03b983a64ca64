#include "common/device_text.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/platform/text_codec.h"

namespace kiv {
namespace {

// UTF-16 units as device text: each unit encoded on its own, in 1 to 3 bytes. The
// empty string when the result needs more than `limit` bytes, terminator included.
std::string FromUnits(const std::vector<uint16_t>& units, std::size_t limit) {
  std::string out;
  for (uint16_t u : units) {
    std::size_t need = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    if (out.size() + need + 1 > limit) return {};
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {  // surrogates too: each unit on its own
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string ToDeviceText(std::string_view pcText) {
  std::vector<uint16_t> units = platform::ToUtf16(pcText);
  if (units.size() + 1 > kDeviceTextMax) return {};  // does not fit the UTF-16 buffer
  return FromUnits(units, kDeviceTextMax);
}

bool ToDeviceTextExactly(std::string_view pcText, std::string* deviceText) {
  bool exact = false;
  *deviceText = FromUnits(platform::ToUtf16(pcText, &exact), std::string::npos);
  return exact;
}

std::string PcCharset() { return platform::LocaleCharset(); }

std::string FromDeviceText(std::string_view text) {
  std::vector<uint16_t> units;
  auto cont = [&](std::size_t i) {
    return i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80;
  };
  for (std::size_t i = 0; i < text.size();) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (b < 0xC0) {
      units.push_back(b);
      ++i;
    } else if (b < 0xE0) {
      if (cont(i + 1)) {
        units.push_back(static_cast<uint16_t>((b & 0x1F) << 6 | (text[i + 1] & 0x3F)));
        i += 2;
      } else {
        units.push_back(0xFFFD);
        i += 1;
      }
    } else if (b < 0xF0) {
      if (cont(i + 1) && cont(i + 2)) {
        units.push_back(static_cast<uint16_t>((b & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F)));
        i += 3;
      } else {
        units.push_back(0xFFFD);
        i += 1;
      }
    } else {
      // 4-, 5- and 6-byte sequences are not device text: one U+FFFD each.
      std::size_t len = b < 0xF8 ? 4 : b < 0xFC ? 5 : 6;
      units.push_back(0xFFFD);
      i += len;
    }
  }
  return platform::FromUtf16(units);
}

std::string ToDeviceSeparators(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace kiv
