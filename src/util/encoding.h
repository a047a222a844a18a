// Byte encodings: lower-case hexadecimal (how package lists and release
// files write digests), base64 (the body of an ASCII-armored key) and
// percent-quoting (request values, apt's list and archive file names).
// Stateless; safe from any thread.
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

enum class HexCase { lower, upper };

// The text with each byte for which `quoted(byte)` holds written as "%xx"
// (two hexadecimal digits in `hex_case`); the others stay as they are.
template <typename Quoted>
std::string percent_encode(std::string_view text, Quoted&& quoted, HexCase hex_case = HexCase::lower) {
  const char* digits = hex_case == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (quoted(byte)) {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// What a "%" without two hexadecimal digits after it means: the text is
// refused (a request value), or the "%" stays as written (apt's names).
enum class StrayPercent { refused, kept };

// The text with each "%xx" escape (digits in either case) decoded to its
// byte; absent only for a stray "%" under StrayPercent::refused.
OptString percent_decode(std::string_view text, StrayPercent stray);

}  // namespace kest
