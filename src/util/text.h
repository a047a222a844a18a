// Small text helpers shared by every subsystem. Texts are handled byte for
// byte; "white space" is the ASCII set (space, tab, line feed, vertical tab,
// form feed, carriage return).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

using OptString = std::optional<std::string>;

bool is_space(char c);
// The text with ASCII letters in lower case.
std::string to_lower(std::string_view text);
// The words of a text separated by any run of white space.
std::vector<std::string> words_of(std::string_view text);
// The text without its leading and trailing white space, as a view into
// `s`; trim is the same as a copy.
std::string_view trimmed(std::string_view s);
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

// Splits at every occurrence of `sep`; empty pieces are kept. With
// `max_pieces` > 0 the last piece holds the unsplit rest.
std::vector<std::string> split(std::string_view s, std::string_view sep, std::size_t max_pieces = 0);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Reads a leading decimal integer the way C's strtol does: leading white
// space, an optional sign, then digits up to the first non-digit. No digits
// gives 0. Values past the 64-bit range saturate.
std::int64_t parse_leading_int(std::string_view s);

// Formats like printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kest
