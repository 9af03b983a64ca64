#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "common/platform/sha256.h"

namespace kiv::platform {

namespace {
// CNG's SHA-256 provider, opened once and kept for the life of the process (a provider
// serves any number of hashes on any threads); nullptr when it cannot be opened.
BCRYPT_ALG_HANDLE Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return provider;
}
}  // namespace

// One hash of the provider; CNG allocates the hash object's memory.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const BCRYPT_ALG_HANDLE provider = Provider();
  if (!provider || !BCRYPT_SUCCESS(BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0)))
    state_->hash = nullptr;
}

Sha256::~Sha256() = default;

bool Sha256::ok() const { return state_->hash != nullptr; }

bool Sha256::update(const void* data, std::size_t len) {
  if (!ok()) return false;
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (len > 0) {  // CNG takes a ULONG at a time
    const ULONG part = len > 0x40000000u ? 0x40000000u : static_cast<ULONG>(len);
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, part, 0))) return false;
    bytes += part;
    len -= part;
  }
  return true;
}

bool Sha256::finish(Digest* out) {
  if (!ok()) return false;
  const bool done = BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out->data(), static_cast<ULONG>(out->size()), 0));
  BCryptDestroyHash(state_->hash);
  state_->hash = nullptr;
  return done;
}

}  // namespace kiv::platform
