/*
 * Computes the HMAC in one call to OpenSSL and returns it as hexadecimal text, or nothing when the
 * call fails.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "http/hmac.h"
#include "util/encoding.h"

namespace kest {

std::optional<std::string> hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A key of no bytes still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  const void* key_data = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), out, &length) == nullptr)
    return std::nullopt;
  // HMAC sets the length to the 32 bytes SHA-256 gives, hence 64 digits.
  return lower_hex(out, length);
}

}  // namespace kest
