#include "common/platform/text_codec.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>

namespace kiv::platform {

// The locale's character set ("UTF-8" on most systems; "ANSI_X3.4-1968" in the C locale).
const char* LocaleCharset() {
  const char* cs = nl_langinfo(CODESET);
  return cs && *cs ? cs : "UTF-8";
}

// Locale text to UTF-16 units; bytes that do not convert become U+FFFD (and make
// *exact false when given).
std::vector<uint16_t> ToUtf16(std::string_view text, bool* exact) {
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

}  // namespace kiv::platform
