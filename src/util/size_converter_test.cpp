/*
 * Checks how SizeConverter picks the unit and rounds, and that the process locale does not change
 * how it reads numbers.
 */
#include "util/size_converter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace kest {
namespace {

// The unit comes from the length and the figure from the value: "999999" has six characters, so it
// gives 1000 kb and not 1 mb.
TEST(SizeConverterTest, UnitFollowsTheNumberOfCharacters) {
  const std::pair<OptString, std::string> cases[] = {
      {std::nullopt, "0 bytes"},
      {"0", "0 bytes"},
      {"999", "999 bytes"},
      {"1000", "1 kb"},
      {"1536", "2 kb"},
      {"2500.9", "3 kb"},  // the fraction counts: 2.5009 rounds up
      {"999999", "1000 kb"},
      {"1000000", "1 mb"},
      {"1234567890", "1 gb"},
      {"", "bytes"},
      {" 12", "12 bytes"},
      {"abcd", "0 kb"},
      {"-1500", "-2 kb"},
      {"+2000", "2 kb"},
      {"1e6x", "1000 kb"},  // four characters, value 1000000
      {"  1500", "2 kb"},
  };
  for (const auto& [size, expected] : cases) EXPECT_EQ(SizeConverter::convert(size), expected) << size.value_or("<absent>");
}

TEST(SizeConverterTest, DecimalPointIsADotInAnyLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string that the pointer refers to.
  std::string saved = old ? old : "C";
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_ALL, name)) {
      switched = true;
      break;
    }
  }
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma is installed";
  std::string result = SizeConverter::convert(std::string("2500.9"));
  // Restored before the check, so that later tests run in the locale they started with.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(result, "3 kb");
}

}  // namespace
}  // namespace kest
