/*
 * Runs a table of patterns and texts through SimpleRegex::check, covering stars at either end, at
 * both ends, inside and absent.
 */
#include "util/simple_regex.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

// "**" takes the branch for stars at both ends with nothing left to find, so it matches the empty
// text too. "a*b" is refused for its inner star, while "*a*b*" becomes a search for "ab".
TEST(SimpleRegexTest, OneStarWildcards) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*.list", "main.list", true},
      {"*.list", "main.list.save", false},
      {"*Packages", "archive_dists_trusty_main_binary-amd64_Packages", true},
      {"*Packages", "Packages.gz", false},
      {"lib*", "libc6", true},
      {"lib*", "glibc", false},
      {"*ssl*", "openssl-dev", true},
      {"*ssl*", "openSSL", false},
      {"a*b", "axb", false},
      {"a*b", "a*b", false},
      {"**", "anything", true},
      {"**", "", true},
      {"*", "", true},
      {"*a*b*", "xaby", true},  // inner stars are removed, leaving "ab"
      {"*a*b*", "axb", false},
      {"main.list", "main.list", true},
      {"main.list", "Main.list", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SimpleRegex::check(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

}  // namespace
}  // namespace kest
