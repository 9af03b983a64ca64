/*
 * Derives the size in bytes of one NAND block from the block-info table the library fills for a
 * device.
 */
#include "app/job/nand_block.h"

#include "common/le.h"
#include "travox.h"

namespace kiv {

uint64_t NandBlockBytes(const uint8_t* info) {
  // The shift is masked to five bits so it stays defined. For example, a first word of 2048 and a
  // second of 6 give 2048 × 64 = 131072 bytes.
  return (uint64_t{1} << (LoadLe32(info + 4) & 31)) * LoadLe32(info);
}

bool ReadNandBlockBytes(uint32_t device, uint64_t* bytes) {
  uint8_t info[kNandBlockInfoBytes] = {};
  if (KivNandBlockInfoGet(info, device) != TRAVOX_OK) return false;
  *bytes = NandBlockBytes(info);
  return true;
}

}  // namespace kiv
