#include <windows.h>

#include <new>

#include "common/platform/memory.h"

namespace kiv::platform {

void* MapZeroPages(std::size_t size) {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapZeroPages(void* area, std::size_t) { ::VirtualFree(area, 0, MEM_RELEASE); }

// Decommitted pages give their memory back; committed again they read as zero.
void ZeroPagesAgain(void* area, std::size_t size) {
  if (!::VirtualFree(area, size, MEM_DECOMMIT)) {
    ::ZeroMemory(area, size);
    return;
  }
  if (::VirtualAlloc(area, size, MEM_COMMIT, PAGE_READWRITE) == nullptr) throw std::bad_alloc();
}

}  // namespace kiv::platform
