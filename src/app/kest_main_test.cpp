/*
 * Checks how a port setting's text becomes a port, including absent, empty, signed, padded and
 * overflowing values.
 */
#include "app/kest_main.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

TEST(MainTest, PortSettingIsALeadingNumberModulo65536) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, 8080}, {"", 8080},    {"abc", 8080},   {"0", 8080},  {"9090", 9090}, {"9090abc", 9090},
      {" 9090", 9090},      {"-1", 65535}, {"65536", 8080}, {"65537", 1}, {"+80", 80},    {"70000", 4464},
  };
  // 70000 leaves 4464 after subtracting 65536, while 65536 itself leaves 0 and so gives 8080.
  for (const auto& c : cases) EXPECT_EQ(Main::port_from_setting(c.value), c.port) << c.value.value_or("<absent>");
}

}  // namespace
}  // namespace kest
