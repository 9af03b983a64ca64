// What the log view shows beside a line of the log, free of any UI toolkit. The
// line itself is the system's own text and is never changed.
#pragma once

#include <string>
#include <string_view>

namespace kiv::front {

// The device a log line speaks of, from its leading "[Dev NO.n]" ("NO.n", or
// "Undefined" for "[Dev NO.Undefined]"); "" for a line without one.
std::string LogLinePort(std::string_view line);

}  // namespace kiv::front
