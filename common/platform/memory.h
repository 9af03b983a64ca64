// Memory of zero pages, for large areas that are mostly never written (kivsim's
// drives): the pages read as zero until written and take memory only then. Linux: an
// anonymous private mapping; Windows: pages reserved and committed at once
// (VirtualAlloc), which the system gives zero-filled at their first touch.
//
// Thread rule: plain functions; any thread, each area used by its owner.
#pragma once

#include <cstddef>

namespace kiv::platform {

// size bytes of zero pages (size > 0), or null when the system gives none.
void* MapZeroPages(std::size_t size);
// Gives back an area of MapZeroPages.
void UnmapZeroPages(void* area, std::size_t size);
// Makes every byte of the area zero again, giving back the memory its written pages
// took; throws std::bad_alloc when the pages cannot be had again.
void ZeroPagesAgain(void* area, std::size_t size);

}  // namespace kiv::platform
