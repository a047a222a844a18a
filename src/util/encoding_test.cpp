#include "util/encoding.h"

#include <gtest/gtest.h>

#include <cctype>

namespace kest {
namespace {

TEST(EncodingTest, LowerHex) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(lower_hex(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(lower_hex(bytes, 0), "");
}

TEST(EncodingTest, Base64) {
  const struct {
    std::string_view text;
    OptString bytes;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYmFy", std::string("foobar")},
      {"AP8+/w==", std::string("\x00\xff\x3e\xff", 4)},
      {"Zm9", std::nullopt},       // not a multiple of 4
      {"Zm9v!A==", std::nullopt},  // not an alphabet character
      {"Z===", std::nullopt},      // one character cannot carry a byte
      {"Zg==Zm8=", std::nullopt},  // padding in the middle
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

TEST(EncodingTest, PercentEncodeQuotesWhatThePredicateNames) {
  const auto not_alnum = [](unsigned char c) { return !std::isalnum(c); };
  EXPECT_EQ(percent_encode("a b/\xff", not_alnum), "a%20b%2f%ff");
  EXPECT_EQ(percent_encode("a b/\xff", not_alnum, HexCase::upper), "a%20b%2F%FF");
  EXPECT_EQ(percent_encode(std::string_view("\0%", 2), not_alnum), "%00%25");
  EXPECT_EQ(percent_encode("", not_alnum), "");
}

TEST(EncodingTest, PercentDecode) {
  const struct {
    std::string_view text;
    OptString kept;     // a stray "%" stays
    OptString refused;  // a stray "%" refuses the text
  } cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%20b", "a b", "a b"},
      {"%2f%2F", "//", "//"},      // digits in either case
      {"%41", "A", "A"},           // an escape that ends the text
      {"%4", "%4", std::nullopt},  // one digit short at the end
      {"a%", "a%", std::nullopt},
      {"%zz1", "%zz1", std::nullopt},  // not hexadecimal
      {"%%41", "%A", std::nullopt},    // the second "%" begins the escape
      {"%2541", "%41", "%41"},         // decoded once only
      {std::string_view("%00", 3), std::string(1, '\0'), std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text, StrayPercent::kept), c.kept) << c.text;
    EXPECT_EQ(percent_decode(c.text, StrayPercent::refused), c.refused) << c.text;
  }
}

}  // namespace
}  // namespace kest
