// Digests over the Windows CNG primitives (bcrypt.dll), present on every
// Windows since Vista: no library to ship.
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "os/digest.h"
#include "util/encoding.h"

namespace kest {

// The destructor also runs after a half-done setup, so each handle is tested; the hash goes before
// the provider it was created from.
struct Digest::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  DWORD length = 0;
  bool failed = false;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

namespace {
// Success and informational codes are zero or positive; warnings and errors are negative and count
// as failures.
bool ok(NTSTATUS status) { return status >= 0; }
}  // namespace

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  const wchar_t* id = algorithm == DigestAlgorithm::kMd5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
  DWORD got = 0;
  // The chain stops at the first failure, so no step uses a handle that was not opened. The length
  // read here, 16 for MD5 and 32 for SHA-256, sizes the buffer in finish.
  if (!ok(BCryptOpenAlgorithmProvider(&state_->algorithm, id, nullptr, 0)) ||
      !ok(BCryptGetProperty(state_->algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&state_->length),
                            sizeof state_->length, &got, 0)) ||
      !ok(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
    state_->failed = true;
}

Digest::~Digest() = default;

bool Digest::update(const void* data, std::size_t size) {
  if (state_->failed) return false;
  auto bytes = static_cast<const unsigned char*>(data);
  // A size of zero skips the loop and succeeds; 2.5 GiB go in as chunks of 1, 1 and 0.5 GiB.
  while (size > 0) {
    // BCryptHashData takes a 32-bit length.
    const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (!ok(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), chunk, 0))) {
      state_->failed = true;
      return false;
    }
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

OptString Digest::finish() {
  if (state_->failed) return std::nullopt;
  std::vector<unsigned char> digest(state_->length);
  // Set first because a finished hash object cannot be fed or finished again.
  state_->failed = true;  // once only
  if (!ok(BCryptFinishHash(state_->hash, digest.data(), state_->length, 0))) return std::nullopt;
  return lower_hex(digest.data(), digest.size());
}

}  // namespace kest
