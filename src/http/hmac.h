// HMAC-SHA256 over the platform's own cryptography: OpenSSL's libcrypto on
// Linux, the system's CNG (bcrypt) on Windows. Stateless; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kest {

// The HMAC-SHA256 of `message` under `key`, as 64 lower-case hexadecimal
// digits; absent only when the platform refuses.
std::optional<std::string> hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace kest
