#include "common/platform/memory.h"

#include <sys/mman.h>

#include <cstring>

namespace kiv::platform {

void* MapZeroPages(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapZeroPages(void* area, std::size_t size) { ::munmap(area, size); }

// Dropped pages of a private anonymous mapping read as zero again.
void ZeroPagesAgain(void* area, std::size_t size) {
  if (::madvise(area, size, MADV_DONTNEED) != 0) std::memset(area, 0, size);
}

}  // namespace kiv::platform
