// The JSON texts of command answers are filled templates: every scalar is a
// quoted string, items of an array are joined with "," and no blanks, and
// values are inserted as they are, except package descriptions. An absent
// value is written as the empty text.
#pragma once

#include <string>
#include <string_view>

#include "server/server_item_response.h"
#include "util/text.h"

namespace kest::json {

// " { "success" : "true|false" , "message" : "..." } "
std::string envelope(bool success, std::string_view message);
// The value, or the empty text when absent.
inline std::string value(const OptString& v) { return v.value_or(""); }
// A description for a JSON string: every backslash doubled, then every
// double quote preceded by a backslash.
std::string escape_description(std::string_view text);
// A command answer: the text as "text/plain".
inline ServerItemResponse answer(std::string body) { return ServerItemResponse::text(std::move(body)); }

}  // namespace kest::json
