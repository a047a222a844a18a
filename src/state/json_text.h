// A text made safe for a JSON string whatever it holds: the answers that
// show texts from outside (repository addresses, signature problems, ids
// taken from the request) write them through this. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "util/text.h"

namespace kest::json {

// The text with backslash, double quote and every control character
// escaped as JSON requires.
inline std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += format("\\u%04x", static_cast<unsigned int>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace kest::json
