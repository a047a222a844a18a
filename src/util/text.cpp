/*
 * Scans, cuts and rebuilds texts by walking an index over string views. Trimming, word splitting
 * and integer reading share is_space, so they agree on what white space is whatever the locale.
 */
#include "util/text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace kest {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string to_lower(std::string_view text) {
  std::string lower(text);
  // The cast matters: std::tolower is undefined for negative values other than EOF, and bytes from
  // 0x80 up are negative where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing white space leads to a last round with start equal to i; this test drops the empty
    // word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string trim_left(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && is_space(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string trim_right(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && is_space(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim(std::string_view s) { return std::string(trimmed(s)); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::vector<std::string> split(std::string_view s, std::string_view sep, std::size_t max_pieces) {
  std::vector<std::string> out;
  // An empty separator would match at start without moving it on, so the loop below would not end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    // Stops with one piece still to come: "a b c d" with a limit of 3 leaves here after "a" and
    // "b", and "c d" becomes the third.
    if (max_pieces > 0 && out.size() + 1 == max_pieces) break;
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search goes on behind the match in the source, so inserted text is not scanned again and
    // replacing "a" with "aa" ends.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::int64_t parse_leading_int(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. With value
    // 922337203685477580 a 7 still fits and gives the maximum, while an 8 sets the flag, which
    // later digits cannot clear.
    if (value > (kMax - d) / 10) {
      overflow = true;
    } else {
      value = value * 10 + d;
    }
  }
  if (overflow) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
  return negative ? -value : value;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The first vsnprintf call uses up its argument list, so the second pass needs a copy taken
  // beforehand.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    // The extra byte is for the terminating null, which lands on the one the string already keeps
    // behind its text.
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

}  // namespace kest
