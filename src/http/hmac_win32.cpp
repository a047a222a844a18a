// HMAC over the Windows CNG primitives (bcrypt.dll): no library to ship.
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "http/hmac.h"
#include "util/encoding.h"

namespace kest {

namespace {
// An NTSTATUS below zero is a warning or an error; zero and above is success.
bool ok(NTSTATUS status) { return status >= 0; }
}  // namespace

std::optional<std::string> hmac_sha256_hex(std::string_view key, std::string_view message) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::optional<std::string> result;
  // An empty view may hold a null pointer, so a key of no bytes points here, with length 0.
  static unsigned char no_key = 0;
  PUCHAR key_data = key.empty() ? &no_key : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  DWORD length = 0, got = 0;
  // Each step needs the one before it, and the first failure skips the rest and leaves the result
  // absent. The digest length is asked of the algorithm: 32 bytes for SHA-256.
  if (ok(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
      ok(BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0)) &&
      ok(BCryptCreateHash(algorithm, &hash, nullptr, 0, key_data, static_cast<ULONG>(key.size()), 0)) &&
      ok(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                        static_cast<ULONG>(message.size()), 0))) {
    std::vector<unsigned char> digest(length);
    if (ok(BCryptFinishHash(hash, digest.data(), length, 0))) result = lower_hex(digest.data(), digest.size());
  }
  // Runs after success and failure alike; a handle still null was never opened. The hash goes
  // before the algorithm it was made from.
  if (hash) BCryptDestroyHash(hash);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  return result;
}

}  // namespace kest
