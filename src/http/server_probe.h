// Asks whether this program already serves on a loopback port, so that a
// second start can open the browser there instead of failing on the port.
// Whatever listens on the port is proven before it is trusted: it must
// answer a fresh random challenge with the proof that it holds the token
// (access_token::proof). The token itself is never sent.
#pragma once

#include <cstdint>
#include <string>

namespace kest {

class ServerProbe {
 public:
  // True when the server on 127.0.0.1:`port` proves that it holds
  // `token`; false for an empty token, no answer within a few seconds, or
  // any other answer.
  static bool holds_token(std::uint16_t port, const std::string& token);

  // The request that asks for the proof of `challenge`.
  static std::string challenge_request(std::uint16_t port, const std::string& challenge);
  // True when `answer` (a whole HTTP answer) carries the proof of
  // `challenge` under `token`; compared in constant time.
  static bool is_proof(const std::string& answer, const std::string& token, const std::string& challenge);

  // The address the browser opens: "http://localhost:PORT", with
  // "?token=<token>" when there is a token (percent-encoded).
  static std::string browser_address(std::uint16_t port, const std::string& token);

  // The first line of the access token file, trimmed; empty when the file
  // is missing or unreadable.
  static std::string read_token(const std::string& path);
};

}  // namespace kest
