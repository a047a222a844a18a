#include "debian/debian_compare.h"

#include "util/text.h"

namespace kest {
namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// dpkg's weight of the character at `i` within a run of non-digits; the end
// of the text (and a digit, which ends the run) weighs 0.
int weight_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (is_ascii_digit(static_cast<char>(c))) return 0;
  if (is_ascii_letter(c)) return c;
  if (c == '~') return -1;
  return c + 256;
}

// Orders two parts (epochs, upstream versions or revisions) run by run.
int compare_part(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !is_ascii_digit(a[i])) || (j < b.size() && !is_ascii_digit(b[j]))) {
      const int x = weight_at(a, i), y = weight_at(b, j);
      if (x != y) return x < y ? -1 : 1;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    // Without leading zeros the longer digit run is the larger number; of
    // runs of one length the first differing digit decides.
    int first_difference = 0;
    while (i < a.size() && j < b.size() && is_ascii_digit(a[i]) && is_ascii_digit(b[j])) {
      if (first_difference == 0 && a[i] != b[j]) first_difference = a[i] < b[j] ? -1 : 1;
      ++i;
      ++j;
    }
    if (i < a.size() && is_ascii_digit(a[i])) return 1;
    if (j < b.size() && is_ascii_digit(b[j])) return -1;
    if (first_difference != 0) return first_difference;
  }
  return 0;
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Views into the version text, so that comparing copies nothing.
struct VersionParts {
  std::string_view epoch;  // digits; empty for none, which orders as 0
  std::string_view upstream;
  std::string_view revision;
};

VersionParts split_version(std::string_view v) {
  VersionParts parts;
  if (const std::size_t colon = v.find(':'); colon != std::string_view::npos) {
    parts.epoch = v.substr(0, colon);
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

int DebianCompare::compare(std::string_view ver1, std::string_view ver2) {
  const VersionParts a = split_version(trim_view(ver1));
  const VersionParts b = split_version(trim_view(ver2));
  // An epoch is all digits in a valid version, so the part order compares
  // it as a number of any size.
  if (const int r = compare_part(a.epoch, b.epoch); r != 0) return r;
  if (const int r = compare_part(a.upstream, b.upstream); r != 0) return r;
  return compare_part(a.revision, b.revision);
}

DebianCompare::Relation DebianCompare::parse_relation(std::string_view op) {
  op = trim_view(op);
  if (op.empty()) return Relation::kAny;
  if (op == "=") return Relation::kEqual;
  if (op == ">>") return Relation::kLater;
  if (op == "<<") return Relation::kEarlier;
  if (op == ">=" || op == ">") return Relation::kLaterOrEqual;
  if (op == "<=" || op == "<") return Relation::kEarlierOrEqual;
  return Relation::kUnknown;
}

bool DebianCompare::holds(int order, Relation relation) {
  switch (relation) {
    case Relation::kAny:
      return true;
    case Relation::kEqual:
      return order == 0;
    case Relation::kLater:
      return order > 0;
    case Relation::kEarlier:
      return order < 0;
    case Relation::kLaterOrEqual:
      return order >= 0;
    case Relation::kEarlierOrEqual:
      return order <= 0;
    case Relation::kUnknown:
      break;
  }
  return false;
}

}  // namespace kest
