// The one-star wildcard test used for file names ("*.list", "*Packages")
// and apt preference patterns. Stateless; safe from any thread.
#pragma once

#include <string_view>

namespace kest {

class SimpleRegex {
 public:
  // "*" matches everything; "*x*" matches texts containing x, "*x" texts
  // ending with x, "x*" texts beginning with x (x being the pattern with
  // every "*" removed); a "*" anywhere else never matches; a pattern
  // without "*" matches only itself. Case-sensitive, byte-wise.
  static bool check(std::string_view simple_regex, std::string_view text);
};

}  // namespace kest
