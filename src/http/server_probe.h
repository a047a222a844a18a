// Asks whether this program already serves on a loopback port, so that a
// second start can open the browser there instead of failing on the port.
#pragma once

#include <cstdint>
#include <string>

namespace kest {

class ServerProbe {
 public:
  // True when a server on 127.0.0.1:`port` answers the product data
  // request as this program does. `token` (may be empty) is sent as the
  // "token" query value, as the browser sends it.
  static bool is_kest_server(std::uint16_t port, const std::string& token);

  // The address the browser opens: "http://localhost:PORT", with
  // "?token=<token>" when there is a token (percent-encoded).
  static std::string browser_address(std::uint16_t port, const std::string& token);

  // The first line of the access token file, trimmed; empty when the file
  // is missing or unreadable.
  static std::string read_token(const std::string& path);
};

}  // namespace kest
