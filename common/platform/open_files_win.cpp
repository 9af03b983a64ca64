#include "common/open_files.h"

#include <cstdio>

namespace kiv {

// The C library's limit of open descriptors (512 at start, 8192 at most); Windows
// itself sets none on handles.
uint64_t RaiseOpenFileLimit(uint64_t wanted) {
  const int now = ::_getmaxstdio();
  if (static_cast<uint64_t>(now) >= wanted) return static_cast<uint64_t>(now);
  const int asked = wanted > 8192 ? 8192 : static_cast<int>(wanted);
  const int got = ::_setmaxstdio(asked);
  return static_cast<uint64_t>(got > 0 ? got : now);
}

}  // namespace kiv
