#include "common/device_text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace kiv {
namespace {

// The locale's character set ("UTF-8" on most systems; "ANSI_X3.4-1968" in the C locale).
const char* LocaleCharset() {
  const char* cs = nl_langinfo(CODESET);
  return cs && *cs ? cs : "UTF-8";
}

// Locale text to UTF-16 units; bytes that do not convert become U+FFFD (and make
// *exact false when given).
std::vector<uint16_t> ToUtf16(std::string_view text, bool* exact = nullptr) {
  std::vector<uint16_t> out;
  if (exact) *exact = true;
  iconv_t cd = iconv_open("UTF-16LE", LocaleCharset());
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char buf[1024];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    for (char* p = buf; p + 1 < o; p += 2) {
      out.push_back(static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8));
    }
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      if (exact) *exact = false;
      out.push_back(0xFFFD);  // invalid or incomplete sequence: skip one byte
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::string FromUtf16(const std::vector<uint16_t>& units) {
  std::string out;
  iconv_t cd = iconv_open(LocaleCharset(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  for (std::size_t i = 0; i < units.size();) {
    // One character at a time, so that an unconvertible one becomes '?'.
    std::size_t n = (units[i] >= 0xD800 && units[i] < 0xDC00 && i + 1 < units.size() &&
                     units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
                        ? 2
                        : 1;
    char in[4];
    for (std::size_t k = 0; k < n; ++k) {
      in[2 * k] = static_cast<char>(units[i + k] & 0xFF);
      in[2 * k + 1] = static_cast<char>(units[i + k] >> 8);
    }
    char* ip = in;
    size_t inLeft = 2 * n;
    char buf[16];
    char* o = buf;
    size_t oLeft = sizeof buf;
    if (iconv(cd, &ip, &inLeft, &o, &oLeft) == static_cast<size_t>(-1)) {
      out += '?';
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      out.append(buf, static_cast<std::size_t>(o - buf));
    }
    i += n;
  }
  iconv_close(cd);
  return out;
}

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
  std::vector<uint16_t> units = ToUtf16(pcText);
  if (units.size() + 1 > kDeviceTextMax) return {};  // does not fit the UTF-16 buffer
  return FromUnits(units, kDeviceTextMax);
}

bool ToDeviceTextExactly(std::string_view pcText, std::string* deviceText) {
  bool exact = false;
  *deviceText = FromUnits(ToUtf16(pcText, &exact), std::string::npos);
  return exact;
}

std::string PcCharset() { return LocaleCharset(); }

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
  return FromUtf16(units);
}

std::string ToDeviceSeparators(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace kiv
