/*
 * Checks, without a network connection, how a token is read from a file and placed in the browser
 * address.
 */
#include "http/server_probe.h"

#include <gtest/gtest.h>

#include "os/test_support.h"

namespace kest {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(ServerProbeTest, TheBrowserAddressCarriesTheTokenEncoded) {
  // Letters, digits and "-_.~" pass through unchanged; the blank and the reserved characters
  // become two-digit upper-case escapes.
  const std::pair<const char*, const char*> cases[] = {
      {"", "http://localhost:8080"},
      {"abc123", "http://localhost:8080/?token=abc123"},
      {"a-b_c.d~e", "http://localhost:8080/?token=a-b_c.d~e"},
      {"a b&c=d/#", "http://localhost:8080/?token=a%20b%26c%3Dd%2F%23"},
  };
  for (const auto& [token, address] : cases) EXPECT_EQ(ServerProbe::browser_address(8080, token), address) << token;
}

TEST(ServerProbeTest, TheTokenIsTheFilesFirstLineTrimmed) {
  TempDir dir;
  // The last case has an empty first line, which yields an empty token even though text follows on
  // the second.
  const std::pair<const char*, const char*> cases[] = {
      {"f00d\n", "f00d"}, {"  f00d \r\nsecond\n", "f00d"}, {"f00d", "f00d"}, {"", ""}, {"\nf00d\n", ""},
  };
  for (const auto& [text, token] : cases) {
    write_file(dir / "token", text);
    EXPECT_EQ(ServerProbe::read_token(dir / "token"), token) << text;
  }
  EXPECT_EQ(ServerProbe::read_token(dir / "missing"), "");
}

}  // namespace
}  // namespace kest
