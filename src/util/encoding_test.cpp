#include "util/encoding.h"

#include <gtest/gtest.h>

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
      {"Zm9", std::nullopt},        // not a multiple of 4
      {"Zm9v!A==", std::nullopt},   // not an alphabet character
      {"Z===", std::nullopt},       // one character cannot carry a byte
      {"Zg==Zm8=", std::nullopt},   // padding in the middle
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace kest
