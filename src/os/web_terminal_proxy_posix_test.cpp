#include "os/web_terminal_proxy.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

// Only requests under the random path reach the terminal, with that path
// taken off; everything else is refused.
TEST(WebTerminalProxyTest, OnlyTheRandomPathReachesTheTerminal) {
  const std::string secret = "/0123456789abcdef0123456789abcdef";
  const struct {
    std::string path;
    std::string inner;  // empty: refused
  } cases[] = {
      {secret + "/", "/"},
      {secret, "/"},
      {secret + "?x=1", "/?x=1"},
      {secret + "/ShellInABox.js", "/ShellInABox.js"},
      {secret + "/?session=1", "/?session=1"},
      {secret + "0/", ""},
      {secret.substr(0, 32) + "0/", ""},
      {"/shell", ""},
      {"/", ""},
      {"", ""},
      {"/" + std::string(32, '0') + "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WebTerminalProxy::inner_path(c.path, secret), c.inner) << c.path;
  EXPECT_EQ(WebTerminalProxy::inner_path("/", "/"), "") << "a path that is no secret opens nothing";
}

}  // namespace
}  // namespace kest
