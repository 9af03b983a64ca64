// Fuzzes the INI parser and every read call on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::ini::Profile p;
  p.parse(std::string(reinterpret_cast<const char*>(data), size));
  char buf[64];
  for (uint32_t n : {0u, 1u, 2u, 3u, 17u, 64u}) {
    p.getString(nullptr, nullptr, "d", buf, n);
    p.getString("s", nullptr, "d", buf, n);
    p.getString("s", "k", "d", buf, n);
    p.getString("", "", nullptr, buf, n);
    p.getSection("s", buf, n);
  }
  p.getInt("s", "k", -1);
  p.getInt("VENDORCOMMAND", "KIV_Start_Request ", 255);
  return 0;
}
