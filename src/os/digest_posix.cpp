/*
 * Feeds bytes to an OpenSSL EVP context held in State, whose failed flag, once set, makes update
 * and finish give up without touching the context.
 */
#include <openssl/evp.h>

#include "os/digest.h"
#include "util/encoding.h"

namespace kest {

struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = algorithm == DigestAlgorithm::kMd5 ? EVP_md5() : EVP_sha256();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1) state_->failed = true;
}

Digest::~Digest() = default;

bool Digest::update(const void* data, std::size_t size) {
  if (state_->failed) return false;
  if (size > 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) state_->failed = true;
  return !state_->failed;
}

OptString Digest::finish() {
  if (state_->failed) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Set before the final call, since a finalised context must not be used again: a second finish
  // returns nothing and a later update false.
  state_->failed = true;  // once only
  if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) return std::nullopt;
  return lower_hex(digest, length);
}

}  // namespace kest
