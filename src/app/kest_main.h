// The program's start-up: chooses the data and projects directories,
// refuses the superuser, builds the server state, the router and the HTTP
// server, wires their events, opens the browser and serves until "/cmd/bye".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kest {

class Main {
 public:
  // Runs the program; returns the process exit status.
  static int main();

  // The port named by a "server-port" setting: a leading decimal integer
  // taken modulo 65536, 8080 when absent or 0.
  static std::uint16_t port_from_setting(const std::optional<std::string>& value);
};

}  // namespace kest
