/*
 * Decides a match by where the stars stand, then compares the pattern without its stars as a
 * substring, suffix or prefix.
 */
#include "util/simple_regex.h"

#include <string>

#include "util/text.h"

namespace kest {

bool SimpleRegex::check(std::string_view simple_regex, std::string_view text) {
  if (simple_regex == "*") return true;
  const bool leading = simple_regex.starts_with('*');
  const bool trailing = simple_regex.ends_with('*');
  const std::string bare = replace_all(simple_regex, "*", "");
  if (leading && trailing) return contains(text, bare);
  if (leading) return ends_with(text, bare);
  if (trailing) return starts_with(text, bare);
  // Reached only when no star stands at either end, so "a*b" fails even against the text "a*b".
  if (contains(simple_regex, "*")) return false;
  return text == simple_regex;
}

}  // namespace kest
