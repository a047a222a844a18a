/*
 * Runs the name and version checks over tables of accepted and refused texts. The refused rows
 * include shell characters, wildcards, blanks, control characters and option-like text, next to
 * plain syntax errors. A failing row prints its text and the loop goes on, so one run shows each
 * wrong row.
 */
#include "debian/debian_names.h"

#include <gtest/gtest.h>

#include <string>

namespace kest {
namespace {

TEST(DebianNamesTest, PackageNames) {
  // The explicit length keeps the null byte inside the std::string; built from the literal alone,
  // the text would end at "ab" and be valid. The "-oDPkg" row already fails on the colons in its
  // qualifier, so "+x" and ".x" are the rows that reach the first-character rule.
  const std::pair<std::string, bool> cases[] = {
      {"libc6", true},
      {"g++-12", true},
      {"libstdc++6", true},
      {"0ad", true},
      {"python3.11", true},
      {"libc6:i386", true},
      {"libc6:any", true},
      {"ab", true},
      {"a", true},
      {"", false},
      {"-oDPkg::Pre-Invoke::=touch", false},
      {"+x", false},
      {".x", false},
      {"Upper", false},
      {"kest rt", false},
      {"kest\trt", false},
      {"kest-*", false},
      {"kest-?", false},
      {"kest-[ab]", false},
      {"a$(id)", false},
      {"a`id`", false},
      {"a;b", false},
      {"a\"b", false},
      {"a_b", false},
      {"a/b", false},
      {"libc6:", false},
      {"libc6:I386", false},
      {"libc6:i386:amd64", false},
      {std::string("ab\0c", 4), false},
      {"a\nb", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_package_name(name), valid) << name;
}

TEST(DebianNamesTest, Versions) {
  // "1.0-a:b" fails as an epoch: the text before its first colon, "1.0-a", is not all digits.
  const std::pair<std::string, bool> cases[] = {
      {"1.0", true},
      {"2.36-9+deb12u9", true},
      {"8:6.9.11.60+dfsg-1.6+deb12u16", true},
      {"1:2.0~rc1-1~bpo12+1", true},
      {"1.0-1-2", true},  // a hyphen in the upstream part, with a revision
      {"1:2:3-1", true},  // a colon in the upstream part, after an epoch
      {"0", true},
      {"1.0A", true},
      {"", false},
      {"a1.0", false},  // the upstream part starts with a digit
      {":1.0", false},
      {"x:1.0", false},
      {"1.0-", false},
      {"1.0-a:b", false},
      {"1.0 -oDPkg::Pre-Invoke::=touch${IFS}/tmp/PWNED", false},
      {"1.0 ", false},
      {"1.0\t", false},
      {"1.*", false},
      {"1.?", false},
      {"1.[0]", false},
      {"1.0$(id)", false},
      {"1.0;id", false},
      {"1.0_1", false},
      {"1.0/1", false},
      {std::string("1.0\0", 4), false},
  };
  for (const auto& [version, valid] : cases) EXPECT_EQ(is_valid_version(version), valid) << version;
}

}  // namespace
}  // namespace kest
