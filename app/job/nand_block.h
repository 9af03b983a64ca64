// The NAND block size a device reports in its block-info table.
//
// Thread rule: plain functions; ReadNandBlockBytes runs on the worker that owns
// the device.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

// Bytes of the block-info table the library fills.
inline constexpr std::size_t kNandBlockInfoBytes = 512;

// The bytes of one NAND block from a block-info table: its first little-endian
// word is the page size in bytes, its second the log2 of the pages per block.
uint64_t NandBlockBytes(const uint8_t* info);

// Reads the device's block-info table; false when the library could not.
bool ReadNandBlockBytes(uint32_t device, uint64_t* bytes);

}  // namespace kiv
