// How an operator names a unit and reads a run's outcome at a glance, the same
// words in the desktop program's panel and in the CLI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

// The unit's port text (the kernel's "BUS-P1.P2..." of a USB path), else its
// 8-character device name, else the path itself.
std::string UnitLabel(const std::string& interfacePath);

// "24 passed · 1 failed: KS000022" ("· 0 failed" with no failed units; the failed
// units' labels in the order given, comma-separated).
std::string SummaryLine(std::size_t passed, const std::vector<std::string>& failedLabels);

}  // namespace kiv
