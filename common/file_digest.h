// The SHA-256 of a file, as lower-case hex: what run records name their inputs by,
// and how the per-user program folder tells an untouched copy of a shipped file.
// In its own library (kiv_digest, on OpenSSL's libcrypto), which libtravox never links.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// false when path is not a regular file or cannot be read whole; *size (when
// given) is the bytes read.
bool Sha256OfFile(const std::string& path, std::string* hex, uint64_t* size = nullptr);
// The SHA-256 of bytes in memory.
std::string Sha256OfText(std::string_view bytes);

}  // namespace kiv
