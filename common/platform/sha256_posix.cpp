#include <openssl/evp.h>

#include "common/platform/sha256.h"

namespace kiv::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    state_->ctx = nullptr;
  }
}

Sha256::~Sha256() = default;

bool Sha256::ok() const { return state_->ctx != nullptr; }

bool Sha256::update(const void* data, std::size_t len) {
  return ok() && (len == 0 || EVP_DigestUpdate(state_->ctx, data, len) == 1);
}

bool Sha256::finish(Digest* out) {
  if (!ok()) return false;
  unsigned int length = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  const bool done = EVP_DigestFinal_ex(state_->ctx, digest, &length) == 1 && length == out->size();
  EVP_MD_CTX_free(state_->ctx);
  state_->ctx = nullptr;
  if (!done) return false;
  for (unsigned i = 0; i < length; ++i) (*out)[i] = digest[i];
  return true;
}

}  // namespace kiv::platform
