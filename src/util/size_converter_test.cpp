/*
 * Checks size texts from end to end through convert, which reads the number and hands it to
 * bytes_text for unit, rounding and decimal point.
 */
#include "util/size_converter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace kest {
namespace {

TEST(SizeConverterTest, AptUnitsWithOneDecimalBelowTen) {
  // 999499 scales to 999.499, which rounds to 999 and stays in kB, while 999960 scales to 999.96,
  // rounds to 1000 and moves up to MB.
  const std::pair<OptString, std::string> cases[] = {
      {std::nullopt, "0 B"},
      {"", "0 B"},
      {"abcd", "0 B"},
      {"-1500", "0 B"},
      {"0", "0 B"},
      {"999", "999 B"},
      {" 12", "12 B"},
      {"999.6", "1.0 kB"},  // rounds to a thousand bytes: the next unit
      {"1000", "1.0 kB"},
      {"1536", "1.5 kB"},
      {"+2000", "2.0 kB"},
      {"9949", "9.9 kB"},
      {"9960", "10 kB"},  // 9.96 would show "10.0": ten and above take no decimal
      {"114000", "114 kB"},
      {"999499", "999 kB"},
      {"999960", "1.0 MB"},  // not "1000 kB"
      {"1e6x", "1.0 MB"},
      {"4200000", "4.2 MB"},
      {"221000000", "221 MB"},
      {"1234567890", "1.2 GB"},
      {"1380000000", "1.4 GB"},
      {"12345678901234", "12 TB"},
      {"9999999999999999", "10000 TB"},  // the largest unit grows no further
  };
  for (const auto& [size, expected] : cases)
    EXPECT_EQ(SizeConverter::convert(size), expected) << size.value_or("<absent>");
}

TEST(SizeConverterTest, DecimalPointIsADotInAnyLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because a later setlocale call may overwrite the text the pointer refers to.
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
  // The locale belongs to the whole process, so it is put back before the check and later tests do
  // not inherit it.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(result, "2.5 kB");
}

}  // namespace
}  // namespace kest
