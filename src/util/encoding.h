// Byte encodings used by the file checks: lower-case hexadecimal (how
// package lists and release files write digests) and base64 (the body of
// an ASCII-armored key). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/text.h"

namespace kest {

std::string lower_hex(const unsigned char* bytes, std::size_t size);

// The bytes of standard base64 text (A-Z a-z 0-9 + /, "=" padding at the
// end only, length a multiple of 4); absent for anything else.
OptString decode_base64(std::string_view text);

}  // namespace kest
