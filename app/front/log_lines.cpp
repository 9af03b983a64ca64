/*
 * Takes the device tag from the start of a log line: digits give "NO." and the number, "Undefined"
 * is returned as it stands, and anything else gives "".
 */
#include "app/front/log_lines.h"

namespace kiv::front {

std::string LogLinePort(std::string_view line) {
  constexpr std::string_view kLead = "[Dev NO.";
  if (line.substr(0, kLead.size()) != kLead) return {};
  const std::size_t end = line.find(']', kLead.size());
  if (end == std::string_view::npos || end == kLead.size()) return {};
  const std::string_view number = line.substr(kLead.size(), end - kLead.size());
  if (number == "Undefined") return std::string(number);
  // A single non-digit, as in "3x", rejects the whole tag.
  for (char c : number) {
    if (c < '0' || c > '9') return {};
  }
  return "NO." + std::string(number);
}

}  // namespace kiv::front
