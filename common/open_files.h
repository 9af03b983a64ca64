// The process's limit on open files. A run holds a few descriptors per unit (its
// link, its files, the report), so a line of units needs more than a shell's
// default soft limit may give.
#pragma once

#include <cstdint>

namespace kiv {

// Raises the soft limit on open files towards wanted, never past the hard limit;
// returns the soft limit in force afterwards.
uint64_t RaiseOpenFileLimit(uint64_t wanted);

// The open files a run on `units` units needs at most.
inline uint64_t OpenFilesForUnits(uint64_t units) { return 3 * units + 32; }

}  // namespace kiv
