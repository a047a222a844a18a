// The JSON texts of command answers are filled templates: every scalar is a
// quoted string, items of an array are joined with "," and no blanks. Every
// value is written through escape_text (or value, which calls it), so that
// no text from a list, a project, a setting or a request can end a string
// or add a row. An absent value is written as the empty text.
#pragma once

#include <string>
#include <string_view>

#include "util/text.h"

#include "http/server_item_response.h"
#include "util/text.h"

namespace kest::json {

// The text with backslash, double quote and every control character
// escaped as JSON requires.
inline std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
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

// " { "success" : "true|false" , "message" : "..." } ", the message escaped.
std::string envelope(bool success, std::string_view message);
// The same from stored texts: " { "success" : "%s" , "message" : "%s" } "
// with both escaped (a stored result may be the empty text).
std::string envelope_text(std::string_view success, std::string_view message);
// The value escaped, or the empty text when absent.
inline std::string value(const OptString& v) { return v ? escape_text(*v) : std::string(); }
// A command answer: the text as "text/plain".
inline ServerItemResponse answer(std::string body) { return ServerItemResponse::text(std::move(body)); }

}  // namespace kest::json
