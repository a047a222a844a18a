/*
 * Finds out whether the listener on a loopback port knows the token. holds_token sends a random
 * challenge, gathers the answer on the calling thread under a time limit and lets is_proof judge
 * it. browser_address and read_token stand apart from that exchange: one builds the address to
 * open, the other loads the token.
 */
#include "http/server_probe.h"

#include <array>
#include <asio.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>

#include "http/access_token.h"
#include "os/platform.h"
#include "util/encoding.h"
#include "util/text.h"

namespace kest {
namespace {

// A running server answers at once; one that holds the connection without
// answering is not this program.
constexpr auto kProbeLimit = std::chrono::seconds(5);

}  // namespace

std::string ServerProbe::browser_address(std::uint16_t port, const std::string& token) {
  std::string address = "http://localhost:" + std::to_string(port);
  if (!token.empty())
    address +=
        "/?token=" +
        percent_encode(
            token, [](unsigned char c) { return !std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '~'; },
            HexCase::upper);
  return address;
}

std::string ServerProbe::read_token(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return trim(line);
}

std::string ServerProbe::challenge_request(std::uint16_t port, const std::string& challenge) {
  // The challenge goes in unescaped, which suits the hex digits that holds_token passes.
  return "GET /cmd/system/prove?challenge=" + challenge + " HTTP/1.0\r\nHost: localhost:" + std::to_string(port) +
         "\r\n\r\n";
}

bool ServerProbe::is_proof(const std::string& answer, const std::string& token, const std::string& challenge) {
  if (token.empty() || !answer.starts_with("HTTP/1.0 200 ")) return false;
  const std::size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return false;
  const std::optional<std::string> expected = access_token::proof(token, challenge);
  return expected && access_token::equal(trim(std::string_view(answer).substr(body + 4)), *expected);
}

bool ServerProbe::holds_token(std::uint16_t port, const std::string& token) {
  if (token.empty()) return false;
  std::array<unsigned char, 32> bytes{};
  if (!platform::random_bytes(bytes.data(), bytes.size())) return false;
  // 32 bytes become 64 hex digits; drawing new ones for each call keeps an old answer from
  // counting.
  const std::string challenge = lower_hex(bytes.data(), bytes.size());

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  const std::string request = challenge_request(port, challenge);

  std::string answer;
  std::array<char, 4096> buffer{};
  bool failed = false;
  // A std::function, so that the lambda can start the next read itself. Reading stops at an error,
  // end of stream included, or once 4096 bytes are held; the answer can reach 4095 + 4096 = 8191
  // bytes.
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(buffer), [&](const asio::error_code& ec, std::size_t n) {
      answer.append(buffer.data(), n);
      if (!ec && answer.size() < 4096) read_more();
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
  // The handlers refer to locals, which works because they run only inside this call. A timeout or
  // read error leaves failed unset, so is_proof judges whatever has arrived.
  io.run_for(kProbeLimit);
  if (failed) return false;
  return is_proof(answer, token, challenge);
}

}  // namespace kest
