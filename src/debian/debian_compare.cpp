#include "debian/debian_compare.h"

#include <algorithm>
#include <limits>

namespace kest {
namespace {

enum class TokenClass { kAlpha, kDigit, kTilde, kDelimit };

// The largest epoch whose version and revision are read.
constexpr std::int64_t kMaxReadEpoch = 10;

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

TokenClass classify(unsigned char c) {
  if (is_ascii_letter(c)) return TokenClass::kAlpha;
  if (is_ascii_digit(c)) return TokenClass::kDigit;
  if (c == '~') return TokenClass::kTilde;
  return TokenClass::kDelimit;
}

int token_order(unsigned char c) {
  if (c == '~') return -1;
  if (is_ascii_digit(c)) return 0;
  // Vertical tab is not in this set: it weighs like any other delimiter.
  if (is_ascii_letter(c) || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return c;
  return static_cast<signed char>(c) + 256;
}

// The end of the shorter text reads as spaces.
constexpr unsigned char kPadding = ' ';

unsigned char padded_at(std::string_view s, std::size_t k) {
  return k < s.size() ? static_cast<unsigned char>(s[k]) : kPadding;
}

// Length of the run of class `cls` at the front of `s`. A delimiter run that
// reaches the end of `s` goes on through the padding up to `width`, the
// length of the longer of the two texts compared.
std::size_t run_length(std::string_view s, TokenClass cls, std::size_t width) {
  std::size_t k = 0;
  while (k < s.size() && classify(static_cast<unsigned char>(s[k])) == cls) ++k;
  if (k == s.size() && cls == TokenClass::kDelimit) k = width;
  return k;
}

// Byte-wise order of two runs that may reach into the padding; a run that is
// a proper prefix of the other is smaller.
int compare_runs(std::string_view a, std::size_t a_len, std::string_view b, std::size_t b_len) {
  const std::size_t common = std::min(a_len, b_len);
  for (std::size_t k = 0; k < common; ++k) {
    const unsigned char x = padded_at(a, k), y = padded_at(b, k);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a_len == b_len) return 0;
  return a_len < b_len ? -1 : 1;
}

// Numeric order of two digit runs of any length: without leading zeros the
// longer run is the larger number, and equal lengths order byte-wise.
// Equal values ("01" and "1") are equal.
int compare_numbers(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Orders two present parts run by run. The rules at each step depend only on
// what follows the current positions, so after digit runs of equal value but
// different length the rest of each text is simply compared on.
int compare_parts(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  while (!a.empty() || !b.empty()) {
    const unsigned char ca = padded_at(a, 0), cb = padded_at(b, 0);
    const TokenClass cls = classify(ca);
    if (cls != classify(cb)) return token_order(ca) > token_order(cb) ? 1 : -1;

    const std::size_t width = std::max(a.size(), b.size());
    const std::size_t a_len = run_length(a, cls, width), b_len = run_length(b, cls, width);
    const int r = cls == TokenClass::kDigit ? compare_numbers(a.substr(0, a_len), b.substr(0, b_len))
                                            : compare_runs(a, a_len, b, b_len);
    if (r != 0) return r;
    a.remove_prefix(std::min(a_len, a.size()));
    b.remove_prefix(std::min(b_len, b.size()));
  }
  return 0;
}

int compare_optional_parts(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return compare_parts(*a, *b);
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The split form as views into the text, so that comparing copies nothing.
struct VersionParts {
  std::int32_t epoch = 0;
  std::optional<std::string_view> version;
  std::optional<std::string_view> revision;
};

VersionParts split_version(std::string_view raw) {
  VersionParts parts;
  std::string_view body = raw;
  if (const std::size_t colon = raw.find(':'); colon != std::string_view::npos) {
    // Epochs past the 32-bit range saturate; they are never read anyway.
    const std::int64_t epoch = std::clamp<std::int64_t>(parse_leading_int(raw.substr(0, colon)),
                                                        std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max());
    parts.epoch = static_cast<std::int32_t>(epoch);
    body = raw.substr(colon + 1);
    body = body.substr(0, body.find(':'));
  }
  if (parts.epoch < 0 || parts.epoch > kMaxReadEpoch) return parts;
  const std::size_t hyphen = body.find('-');
  parts.version = body.substr(0, hyphen);
  if (hyphen != std::string_view::npos) parts.revision = body.substr(hyphen + 1);
  return parts;
}

}  // namespace

DebianCompare::VersionData::VersionData(std::string_view raw_version) {
  const VersionParts parts = split_version(raw_version);
  epoch_ = parts.epoch;
  if (parts.version) version_.emplace(*parts.version);
  if (parts.revision) revision_.emplace(*parts.revision);
}

const std::string& DebianCompare::VersionTokenType::get_token_type() const {
  static const std::string kNames[] = {"alpha", "digit", "tilde", "delimit"};
  return kNames[static_cast<int>(classify(static_cast<unsigned char>(token_)))];
}

int DebianCompare::VersionTokenType::get_token_order() const {
  return token_order(static_cast<unsigned char>(token_));
}

int DebianCompare::compare(const OptString& ver1, const OptString& ver2) {
  if (!ver1 || !ver2) return 0;
  const VersionParts a = split_version(trim_view(*ver1));
  const VersionParts b = split_version(trim_view(*ver2));
  if (a.epoch != b.epoch) return a.epoch > b.epoch ? 1 : -1;
  if (const int r = compare_optional_parts(a.version, b.version); r != 0) return r;
  return compare_optional_parts(a.revision, b.revision);
}

int DebianCompare::compare_version_string(const OptString& ver1, const OptString& ver2) {
  if (!ver1 || !ver2) return ver1 ? 1 : (ver2 ? -1 : 0);
  return compare_parts(*ver1, *ver2);
}

bool DebianCompare::compare_equality_string(const OptString& ver1, const OptString& ver2,
                                            const OptString& eq_operator) {
  const int c = compare(ver1, ver2);
  if (!eq_operator) return true;
  const std::string_view op = trim_view(*eq_operator);
  if (op.empty()) return true;
  if (op == "=") return c == 0;
  if (op == ">>") return c > 0;
  if (op == "<<") return c < 0;
  if (op == ">=") return c >= 0;
  if (op == "<=") return c <= 0;
  return false;
}

namespace {

// dpkg's weight of one character; 0 for the end of the text.
int dpkg_order(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (is_ascii_digit(c)) return 0;
  if (is_ascii_letter(c)) return c;
  if (c == '~') return -1;
  return c + 256;
}

int dpkg_compare_part(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !is_ascii_digit(a[i])) || (j < b.size() && !is_ascii_digit(b[j]))) {
      const int x = dpkg_order(a, i), y = dpkg_order(b, j);
      if (x != y) return x < y ? -1 : 1;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first_diff = 0;
    while (i < a.size() && j < b.size() && is_ascii_digit(a[i]) && is_ascii_digit(b[j])) {
      if (first_diff == 0) first_diff = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && is_ascii_digit(a[i])) return 1;
    if (j < b.size() && is_ascii_digit(b[j])) return -1;
    if (first_diff != 0) return first_diff < 0 ? -1 : 1;
  }
  return 0;
}

struct DpkgVersion {
  std::int64_t epoch = 0;
  std::string_view upstream;
  std::string_view revision;
};

DpkgVersion split_as_dpkg(std::string_view v) {
  DpkgVersion parts;
  if (const std::size_t colon = v.find(':'); colon != std::string_view::npos) {
    parts.epoch = parse_leading_int(v.substr(0, colon));
    v.remove_prefix(colon + 1);
  }
  if (const std::size_t hyphen = v.rfind('-'); hyphen != std::string_view::npos) {
    parts.revision = v.substr(hyphen + 1);
    v = v.substr(0, hyphen);
  }
  parts.upstream = v;
  return parts;
}

}  // namespace

int DebianCompare::compare_as_dpkg(std::string_view ver1, std::string_view ver2) {
  const DpkgVersion a = split_as_dpkg(trim_view(ver1));
  const DpkgVersion b = split_as_dpkg(trim_view(ver2));
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  if (const int r = dpkg_compare_part(a.upstream, b.upstream); r != 0) return r;
  return dpkg_compare_part(a.revision, b.revision);
}

bool DebianCompare::satisfies_as_dpkg(const OptString& ver1, const OptString& ver2, const OptString& eq_operator) {
  if (!eq_operator) return true;
  const std::string_view op = trim_view(*eq_operator);
  if (op.empty() || !ver1 || !ver2) return true;
  const int c = compare_as_dpkg(*ver1, *ver2);
  if (op == "=") return c == 0;
  if (op == ">>") return c > 0;
  if (op == "<<") return c < 0;
  if (op == ">=" || op == ">") return c >= 0;
  if (op == "<=" || op == "<") return c <= 0;
  return false;
}

}  // namespace kest
