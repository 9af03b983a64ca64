#include "common/platform/text_codec.h"

#include <windows.h>

#include <cstdio>

namespace kiv::platform {

const char* LocaleCharset() {
  static char name[16];
  static const int once = std::snprintf(name, sizeof name, "CP%u", ::GetACP());
  (void)once;
  return name;
}

std::vector<uint16_t> ToUtf16(std::string_view text, bool* exact) {
  std::vector<uint16_t> out;
  if (exact) *exact = true;
  const UINT cp = ::GetACP();
  for (std::size_t i = 0; i < text.size();) {
    // One character at a time (a lead byte and its trail byte in a double-byte code
    // page), so that a byte that does not convert becomes U+FFFD on its own.
    std::size_t n = ::IsDBCSLeadByteEx(cp, static_cast<BYTE>(text[i])) && i + 1 < text.size() ? 2 : 1;
    wchar_t wide[4];
    const int got = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, text.data() + i, static_cast<int>(n), wide, 4);
    if (got <= 0) {
      if (exact) *exact = false;
      out.push_back(0xFFFD);
      n = 1;
    } else {
      for (int k = 0; k < got; ++k) out.push_back(static_cast<uint16_t>(wide[k]));
    }
    i += n;
  }
  return out;
}

std::string FromUtf16(const std::vector<uint16_t>& units) {
  std::string out;
  const UINT cp = ::GetACP();
  for (std::size_t i = 0; i < units.size();) {
    // One character at a time, so that an unconvertible one becomes '?'.
    const std::size_t n = (units[i] >= 0xD800 && units[i] < 0xDC00 && i + 1 < units.size() &&
                           units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
                              ? 2
                              : 1;
    wchar_t in[2] = {static_cast<wchar_t>(units[i]), n == 2 ? static_cast<wchar_t>(units[i + 1]) : L'\0'};
    char buf[16];
    BOOL lossy = FALSE;
    // UTF-8 and UTF-7 take no default character: they convert everything.
    const bool utf = cp == CP_UTF8 || cp == CP_UTF7;
    const int got = ::WideCharToMultiByte(cp, utf ? 0 : WC_NO_BEST_FIT_CHARS, in, static_cast<int>(n), buf,
                                          sizeof buf, nullptr, utf ? nullptr : &lossy);
    if (got <= 0 || lossy) {
      out += '?';
    } else {
      out.append(buf, static_cast<std::size_t>(got));
    }
    i += n;
  }
  return out;
}

}  // namespace kiv::platform
