// The web terminal's door: shellinaboxd listens on a unix-domain socket of
// mode 0600 in a directory of mode 0700 that only this user can reach, and
// this proxy, listening on 127.0.0.1, passes on to it only the requests
// under the terminal's random path ("/" and 32 hex digits), with that path
// taken off. The path lives in this process's memory only: no command
// line, file or environment of any process holds it, and the browser
// learns it through the token-protected interface. Anything else is
// answered "404 Not Found" and never reaches the terminal.
//
// Each connection carries one request: the proxy asks shellinaboxd to
// close after its answer and hands the answer back as it comes. The
// listening thread and one thread per connection end with `stop` (or the
// object). Linux and other POSIX systems only; elsewhere `start` fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kest {

class WebTerminalProxy {
 public:
  // `secret_path`: "/" and the random digits; `socket_path`: shellinaboxd's
  // unix-domain socket.
  WebTerminalProxy(std::string secret_path, std::string socket_path);
  ~WebTerminalProxy();
  WebTerminalProxy(const WebTerminalProxy&) = delete;
  WebTerminalProxy& operator=(const WebTerminalProxy&) = delete;

  // Listens on 127.0.0.1:`port`; false with why in `error` when it cannot.
  bool start(std::uint16_t port, std::string* error);
  // Stops listening and ends every connection; waits for their threads.
  void stop();

  // Makes a new directory of mode 0700 for the program's socket, with a
  // path short enough for a socket address ("/tmp/kest-terminal-XXXXXX").
  static bool make_socket_directory(std::string* path);

  // The request path shellinaboxd gets for `path`, or empty when `path` is
  // not under the secret path (compared in constant time).
  static std::string inner_path(const std::string& path, const std::string& secret_path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kest
