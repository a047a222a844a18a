#include "os/web_terminal_proxy.h"

namespace kest {

// Windows has no shellinaboxd: the web terminal is never started there.
struct WebTerminalProxy::Impl {};

WebTerminalProxy::WebTerminalProxy(std::string, std::string) : impl_(std::make_unique<Impl>()) {}
WebTerminalProxy::~WebTerminalProxy() = default;

bool WebTerminalProxy::start(std::uint16_t, std::string* error) {
  if (error) *error = "The web terminal is not available on this system";
  return false;
}

void WebTerminalProxy::stop() {}

bool WebTerminalProxy::make_socket_directory(std::string*) { return false; }

std::string WebTerminalProxy::inner_path(const std::string&, const std::string&) { return {}; }

}  // namespace kest
