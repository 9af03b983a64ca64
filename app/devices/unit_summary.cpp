/*
 * Turns a USB interface path into the label an operator sees, falling back from the port text to
 * the device name and then to the path itself, and joins the pass and fail counts into one summary
 * line.
 */
#include "app/devices/unit_summary.h"

#include "app/devices/port_filter.h"

namespace kiv {

std::string UnitLabel(const std::string& interfacePath) {
  std::string label = PortTextOfPath(interfacePath);
  if (label.empty()) label = DeviceNameOfPath(interfacePath);
  return label.empty() ? interfacePath : label;
}

std::string SummaryLine(std::size_t passed, const std::vector<std::string>& failedLabels) {
  std::string line = std::to_string(passed) + " passed \u00b7 " + std::to_string(failedLabels.size()) + " failed";
  for (std::size_t i = 0; i < failedLabels.size(); ++i) line += (i == 0 ? ": " : ", ") + failedLabels[i];
  return line;
}

}  // namespace kiv
