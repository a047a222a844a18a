/*
 * Checks how a local server is recognised by its answer, using literal tables and no connection.
 * One part covers the token: how it is read from a file and how it is put into the browser's
 * address. The other covers the exchange: a request carries a challenge, and an answer passes only
 * if its body is the proof computed from that challenge and the token.
 */
#include "http/server_probe.h"

#include <gtest/gtest.h>

#include "http/access_token.h"

#include "os/test_support.h"

namespace kest {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(ServerProbeTest, TheBrowserAddressCarriesTheTokenEncoded) {
  // An empty token drops the whole "/?token=" part instead of leaving an empty parameter.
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
  // The text is cut at the first newline before it is trimmed, so "\nf00d\n" gives an empty token.
  const std::pair<const char*, const char*> cases[] = {
      {"f00d\n", "f00d"}, {"  f00d \r\nsecond\n", "f00d"}, {"f00d", "f00d"}, {"", ""}, {"\nf00d\n", ""},
  };
  for (const auto& [text, token] : cases) {
    write_file(dir / "token", text);
    EXPECT_EQ(ServerProbe::read_token(dir / "token"), token) << text;
  }
  EXPECT_EQ(ServerProbe::read_token(dir / "missing"), "");
}

TEST(ServerProbeTest, OnlyTheProofOfThisChallengeUnderThisTokenIsAccepted) {
  const std::string token(64, '7'), challenge(64, 'c');
  const std::string proof = *access_token::proof(token, challenge);
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 64\r\n\r\n";
  // The right proof under a 403 is refused too: the status line counts as well as the body.
  const std::pair<std::string, bool> cases[] = {
      {ok + proof, true},
      {ok + proof + "\n", true},
      {ok + *access_token::proof(token, std::string(64, 'd')), false},
      {ok + *access_token::proof(std::string(64, '8'), challenge), false},
      {ok + proof.substr(1), false},
      {ok, false},
      {"HTTP/1.0 403 Forbidden\r\n\r\n" + proof, false},
      // Something that only claims to be this program.
      {ok + "{\"name\" : \"Melvora Kest Server\"}", false},
      {"", false},
  };
  for (const auto& [answer, accepted] : cases)
    EXPECT_EQ(ServerProbe::is_proof(answer, token, challenge), accepted) << answer;
  // A missing token file reads as "", so even the matching proof must fail for an empty token.
  EXPECT_FALSE(ServerProbe::is_proof(ok + *access_token::proof("", challenge), "", challenge));
  // The request carries the challenge and nothing of the token.
  const std::string request = ServerProbe::challenge_request(8080, challenge);
  EXPECT_EQ(request, "GET /cmd/system/prove?challenge=" + challenge + " HTTP/1.0\r\nHost: localhost:8080\r\n\r\n");
}

}  // namespace
}  // namespace kest
