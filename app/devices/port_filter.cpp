#include "app/devices/port_filter.h"


#include "app/devices/device_list.h"
#include "common/platform/host.h"
#include "travox.h"

namespace kiv {

std::string PortTextOfPath(std::string_view path) {
  // Fields of an interface path are separated by '#'; a USB path's third field
  // is "usbport", its fourth the name and its fifth the port text.
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('#', start);
    fields.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() != 5 || fields[2] != "usbport") return {};
  return std::string(fields[4]);
}

std::string DeviceNameOfPath(const std::string& path) {
  uint8_t raw[kDeviceNameSize] = {};
  if (!Sys_GetDevNmESC(path.c_str(), raw)) return {};
  std::string name(reinterpret_cast<const char*>(raw), kDeviceNameSize);
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

PortFilter::PortFilter(std::vector<std::string> patterns)
    : patterns_(std::move(patterns)), used_(patterns_.size(), false) {}

bool PortFilter::matches(const std::string& path) {
  if (patterns_.empty()) return true;
  const std::string name = DeviceNameOfPath(path);
  const std::string port = PortTextOfPath(path);
  bool any = false;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    const std::string& p = patterns_[i];
    if ((!name.empty() && platform::MatchesPattern(p, name)) || (!port.empty() && platform::MatchesPattern(p, port))) {
      used_[i] = true;
      any = true;
    }
  }
  return any;
}

std::vector<std::string> PortFilter::unused() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (!used_[i]) out.push_back(patterns_[i]);
  }
  return out;
}

}  // namespace kiv
