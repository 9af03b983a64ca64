// SHA-256, the digest the run records name their inputs by: OpenSSL's libcrypto on
// Linux, Windows' own cryptography (CNG, bcrypt.dll) on Windows.
//
// Thread rule: one object per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kiv::platform {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // false when the digest could not be started (then update and finish fail too).
  bool ok() const;
  bool update(const void* data, std::size_t len);
  // The digest of everything given; the object is spent.
  bool finish(Digest* out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv::platform
