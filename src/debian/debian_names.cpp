/*
 * Validates names and versions by cutting off the optional parts first and testing what is left
 * against fixed ASCII character sets, whatever the locale. Both checks work on views into the
 * caller's text and copy nothing. all_of accepts empty text, so each part is tested for emptiness
 * on its own.
 */
#include "debian/debian_names.h"

namespace kest {
namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view text, bool (*allowed)(char)) {
  for (const char c : text)
    if (!allowed(c)) return false;
  return true;
}

}  // namespace

bool is_valid_package_name(std::string_view name) {
  std::string_view arch;
  // The first colon splits: "libc6:i386:amd64" gives the qualifier "i386:amd64", whose own colon
  // then fails the character check.
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    arch = name.substr(colon + 1);
    name = name.substr(0, colon);
    if (arch.empty() || !all_of(arch, [](char c) { return is_lower_or_digit(c) || c == '-'; })) return false;
  }
  if (name.empty() || !is_lower_or_digit(name.front())) return false;
  return all_of(name, [](char c) { return is_lower_or_digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool is_valid_version(std::string_view version) {
  bool has_epoch = false;
  if (const std::size_t colon = version.find(':'); colon != std::string_view::npos) {
    const std::string_view epoch = version.substr(0, colon);
    if (epoch.empty() || !all_of(epoch, is_digit)) return false;
    version = version.substr(colon + 1);
    has_epoch = true;
  }
  std::string_view upstream = version;
  // The last hyphen splits, so "1.0-1-2" has the upstream part "1.0-1" and the revision "2".
  if (const std::size_t dash = version.rfind('-'); dash != std::string_view::npos) {
    const std::string_view revision = version.substr(dash + 1);
    if (revision.empty() || !all_of(revision, [](char c) { return is_alnum(c) || c == '.' || c == '+' || c == '~'; }))
      return false;
    upstream = version.substr(0, dash);
  }
  if (upstream.empty() || !is_digit(upstream.front())) return false;
  for (const char c : upstream) {
    if (is_alnum(c) || c == '.' || c == '+' || c == '~' || c == '-') continue;
    // The epoch's colon is already cut off here; in "1:2:3-1" this meets the second one.
    if (c == ':' && has_epoch) continue;
    return false;
  }
  return true;
}

}  // namespace kest
