/*
 * Hashes one text in a single pass; update's result can be dropped because finish returns nothing
 * after a failure.
 */
#include "os/digest.h"

namespace kest {

OptString Digest::of_text(DigestAlgorithm algorithm, const std::string& text) {
  Digest digest(algorithm);
  digest.update(text.data(), text.size());
  return digest.finish();
}

}  // namespace kest
