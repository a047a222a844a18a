/*
 * Finds a server on a loopback port by sending one HTTP request and judging the reply, and builds
 * the address and token that go with it. The probe chains connect, write and repeated reads as
 * callbacks on its own event loop, so the call blocks until the chain ends or the time limit
 * passes.
 */
#include "http/server_probe.h"

#include <array>
#include <asio.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>

#include "util/text.h"

namespace kest {
namespace {

std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken unsigned: a negative char would be undefined for isalnum and would index
  // before the digits. '/' is 0x2F and becomes "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The name the product data answer carries.
constexpr const char* kProductName = "Melvora Kest Server";
// A running server answers at once; one that holds the connection without
// answering is not this program.
constexpr auto kProbeLimit = std::chrono::seconds(5);

}  // namespace

std::string ServerProbe::browser_address(std::uint16_t port, const std::string& token) {
  std::string address = "http://localhost:" + std::to_string(port);
  if (!token.empty()) address += "/?token=" + percent_encode(token);
  return address;
}

std::string ServerProbe::read_token(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return trim(line);
}

bool ServerProbe::is_kest_server(std::uint16_t port, const std::string& token) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  std::string request = "GET /cmd/system/get-kest-data";
  if (!token.empty()) request += "?token=" + percent_encode(token);
  request += " HTTP/1.0\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";

  std::string answer;
  std::array<char, 4096> buffer{};
  bool failed = false;
  // A std::function lets the lambda start itself again; the handlers run inside run_for below,
  // while the locals they reference still exist.
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(buffer), [&](const asio::error_code& ec, std::size_t n) {
      answer.append(buffer.data(), n);
      // The end of the stream arrives as an error too, so the bytes are kept before it is looked
      // at.
      if (!ec && answer.size() < 65536) read_more();
    });
  };
  socket.async_connect(endpoint, [&](const asio::error_code& ec) {
    if (ec) {
      failed = true;
      return;
    }
    asio::async_write(socket, asio::buffer(request), [&](const asio::error_code& write_error, std::size_t) {
      if (write_error) {
        failed = true;
        return;
      }
      read_more();
    });
  });
  // Running out of time does not set the failure flag; what has arrived by then is judged.
  io.run_for(kProbeLimit);
  if (failed) return false;
  return answer.starts_with("HTTP/1.0 200") && answer.find(kProductName) != std::string::npos;
}

}  // namespace kest
