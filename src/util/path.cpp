/*
 * Joins path parts, skipping empty ones. The first non-empty part is taken as it is, so a leading
 * "/" keeps the path absolute; later parts lose their leading separators.
 */
#include "util/path.h"

namespace kest {

std::string build_path(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (first) {
      out = part;
      first = false;
      continue;
    }
    bool has_tail = !out.empty() && (out.back() == '/' || out.back() == kPathSeparator);
    while (!part.empty() && (part.front() == '/' || part.front() == kPathSeparator)) part.remove_prefix(1);
    if (!has_tail) out += kPathSeparator;
    out += part;
  }
  return out;
}

}  // namespace kest
