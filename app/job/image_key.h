// The key of every whole-image transfer (KivRSVImgGet, KivRSVUpdateTurbo).
//
// Thread rule: constants and a plain function, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

inline constexpr char kImageKey[] = "5820qkmv";
inline constexpr std::size_t kImageKeyLength = sizeof kImageKey - 1;
inline constexpr std::size_t kImageKeyBuffer = 16;

// Copies the key into buffer and returns its length (8), or -1 when the buffer
// holds fewer than 8 bytes.
int32_t ImageKey(char* buffer, std::size_t size);

}  // namespace kiv
