// Incremental MD5 and SHA-256 digests over the platform's own cryptography:
// OpenSSL's libcrypto on Linux, the system's CNG (bcrypt) on Windows. One
// Digest belongs to one thread at a time; separate objects may be used from
// separate threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/text.h"

namespace kest {

enum class DigestAlgorithm { kMd5, kSha256 };

class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Adds bytes. False when the digest could not be set up or fed; a failed
  // digest stays failed.
  bool update(const void* data, std::size_t size);
  // The digest of everything fed, as lower-case hexadecimal digits; absent
  // after a failure. Call once.
  OptString finish();

  // The digest of one text, absent only when the platform refuses.
  static OptString of_text(DigestAlgorithm algorithm, const std::string& text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kest
