#include "fat/name_codec.h"

#include <iconv.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kiv::fat {
namespace {

// The GBK tables come from the C library's own code-page 936 converter, built once on first
// use: both directions of every double-byte code, so a name converts by table look-up.
struct GbkTables {
  bool ok = false;
  std::vector<char16_t> to_ucs;     // index (lead << 8 | trail), 0 = unmapped
  std::vector<uint16_t> from_ucs;   // index UCS-2 value, 0 = unmapped
};

const GbkTables& Gbk() {
  static GbkTables tables;
  static std::once_flag once;
  std::call_once(once, [] {
    iconv_t cd = iconv_open("UCS-2LE", "CP936");
    if (cd == reinterpret_cast<iconv_t>(-1)) return;
    tables.to_ucs.assign(65536, 0);
    tables.from_ucs.assign(65536, 0);
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
      for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
        char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        unsigned char out[4];
        char* ip = in;
        char* op = reinterpret_cast<char*>(out);
        size_t il = 2, ol = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 ||
            ol != sizeof out - 2)
          continue;
        char16_t u = static_cast<char16_t>(out[0] | out[1] << 8);
        tables.to_ucs[lead << 8 | trail] = u;
        if (tables.from_ucs[u] == 0) tables.from_ucs[u] = static_cast<uint16_t>(lead << 8 | trail);
      }
    }
    // Single bytes of the code page: 0x80 is the euro sign there.
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
      char in[1] = {static_cast<char>(b)};
      unsigned char out[4];
      char* ip = in;
      char* op = reinterpret_cast<char*>(out);
      size_t il = 1, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != sizeof out - 2)
        continue;
      char16_t u = static_cast<char16_t>(out[0] | out[1] << 8);
      tables.to_ucs[b] = u;
      if (tables.from_ucs[u] == 0) tables.from_ucs[u] = static_cast<uint16_t>(b);
    }
    iconv_close(cd);
    tables.ok = true;
  });
  return tables;
}

std::u16string Utf8ToUcs2(std::string_view s) {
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

std::string Ucs2ToUtf8(std::u16string_view s) {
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

}  // namespace

bool NameCodecAvailable(int codec) {
  if (codec == kCodecLatin1 || codec == kCodecUtf8) return true;
  return codec == kCodecGbk && Gbk().ok;
}

std::u16string NameToUcs2(int codec, std::string_view bytes) {
  if (codec == kCodecUtf8) return Utf8ToUcs2(bytes);
  std::u16string out;
  if (codec == kCodecLatin1) {
    for (char c : bytes) {
      if (c == 0) break;
      out.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
    }
    return out;
  }
  const GbkTables& t = Gbk();
  if (codec != kCodecGbk || !t.ok) return out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (b == 0) break;
    if (b < 0x80) {
      out.push_back(b);
      continue;
    }
    char16_t u = 0;
    if (b >= 0x81 && b <= 0xFE && i + 1 < bytes.size())
      u = t.to_ucs[b << 8 | static_cast<uint8_t>(bytes[i + 1])];
    if (u != 0) {
      out.push_back(u);
      ++i;
      continue;
    }
    u = t.to_ucs[b];
    if (u == 0) break;
    out.push_back(u);
  }
  return out;
}

std::string NameFromUcs2(int codec, std::u16string_view chars) {
  if (codec == kCodecUtf8) return Ucs2ToUtf8(chars);
  std::string out;
  if (codec == kCodecLatin1) {
    for (char16_t c : chars) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
  }
  const GbkTables& t = Gbk();
  for (char16_t c : chars) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    uint16_t g = t.ok ? t.from_ucs[c] : 0;
    if (g == 0) {
      out.push_back('?');
    } else if (g > 0xFF) {
      out.push_back(static_cast<char>(g >> 8));
      out.push_back(static_cast<char>(g & 0xFF));
    } else {
      out.push_back(static_cast<char>(g));
    }
  }
  return out;
}

}  // namespace kiv::fat
