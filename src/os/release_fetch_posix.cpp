/*
 * Fetches one file over plain HTTP with an asio coroutine driven from the calling thread. The URL
 * is parsed, a route chosen from the proxy variables, and a Fetch object then resolves, connects,
 * sends the request and reads the answer into memory. Meanwhile fetch_release_file runs the
 * io_context in short slices, checking between them for a stop or a silent server. Only after the
 * coroutine has ended does it read the Fetch's members, and only a complete 200 is written to
 * disk.
 */
#include <asio.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "os/release_fetch.h"
#include "util/path.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// `host` is held without the brackets of an IPv6 literal; `path` keeps everything from the first
// slash on, a query included.
struct Address {
  std::string host;
  std::string port = "80";
  std::string path = "/";
};

// "http://host[:port]/path"; absent for anything else.
std::optional<Address> parse_http_url(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  const std::string rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Address address;
  if (slash != std::string::npos) address.path = rest.substr(slash);
  // An '@' means credentials, which this client does not send.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    // "[::1]:8080" gives host "::1" and port "8080"; "[::1]" alone keeps port 80. The brackets go
    // because the resolver takes the bare address.
    address.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      address.port = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.find(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) address.port = authority.substr(colon + 1);
  }
  if (address.host.empty() || address.port.empty()) return std::nullopt;
  for (char c : address.port)
    if (c < '0' || c > '9') return std::nullopt;
  // The path is pasted into the request line, where a space or line break would end it early or
  // start another header.
  for (char c : address.path)
    if (c == '\r' || c == '\n' || c == ' ') return std::nullopt;
  return address;
}

// The lower-case name wins. A variable set to nothing counts as unset, so an empty http_proxy
// still lets HTTP_PROXY speak.
const char* env_value(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (!value || !*value) value = std::getenv(upper);
  return value && *value ? value : nullptr;
}

// Whether no_proxy names `host`: "*", the host itself, or a domain it is
// in ("example.org" and ".example.org" both take "deb.example.org").
bool no_proxy_names(const std::string& host, const char* no_proxy) {
  if (!no_proxy) return false;
  const std::string name = to_lower(host);
  for (std::string entry : split(no_proxy, ",")) {
    entry = to_lower(trim(entry));
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    // The added dot keeps the match on whole labels: "example.org" takes "deb.example.org" but not
    // "notexample.org".
    if (name == entry || (name.size() > entry.size() && ends_with(name, "." + entry))) return true;
  }
  return false;
}

// How a request for `host` goes out, the way the external programs send
// it: through http_proxy (or HTTP_PROXY) unless no_proxy names the host,
// else directly. A proxy this client does not speak to (one with
// credentials, another scheme, or only all_proxy, which may be SOCKS)
// leaves the fetch to the external programs: `usable` is false.
struct Route {
  bool usable = true;
  std::optional<Address> proxy;
};

Route route_for(const std::string& host) {
  Route route;
  const char* http_proxy = env_value("http_proxy", "HTTP_PROXY");
  if (!http_proxy) {
    // With only all_proxy set, the fetch is usable just when no_proxy exempts the host, as it then
    // goes out directly.
    route.usable = !env_value("all_proxy", "ALL_PROXY") || no_proxy_names(host, env_value("no_proxy", "NO_PROXY"));
    return route;
  }
  if (no_proxy_names(host, env_value("no_proxy", "NO_PROXY"))) return route;
  std::string value = http_proxy;
  if (value.find("://") == std::string::npos) value = "http://" + value;
  route.proxy = parse_http_url(value);
  route.usable = route.proxy.has_value();
  return route;
}

// One request and its answer. `run` is meant to be started once; its findings stay in the members,
// which the caller reads after it has ended. The object and the socket must outlive the coroutine,
// which refers to both.
class Fetch {
 public:
  Fetch(Address address, std::optional<Address> proxy, std::size_t max_bytes, std::string if_modified_since,
        std::string if_none_match)
      : address_(std::move(address)),
        proxy_(std::move(proxy)),
        max_bytes_(max_bytes),
        if_modified_since_(std::move(if_modified_since)),
        if_none_match_(std::move(if_none_match)) {}

  asio::awaitable<void> run(asio::ip::tcp::socket& socket) {
    asio::ip::tcp::resolver resolver(socket.get_executor());
    const Address& peer = proxy_ ? *proxy_ : address_;
    const auto endpoints = co_await resolver.async_resolve(peer.host, peer.port, asio::use_awaitable);
    // Every finished network step renews the activity time, from which the caller judges a
    // timeout.
    touch();
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    touch();
    // A colon in the bare host can only be IPv6, so the brackets are put back. Port 80 is left
    // out: "::1" with port 8080 gives "[::1]:8080", "example.org" with 80 stays as it is.
    const bool v6 = address_.host.find(':') != std::string::npos;
    const std::string authority =
        (v6 ? "[" + address_.host + "]" : address_.host) + (address_.port == "80" ? "" : ":" + address_.port);
    // A proxy is asked in the absolute form.
    const std::string target = proxy_ ? "http://" + authority + address_.path : address_.path;
    // "identity" asks for the bytes uncompressed, as they are stored unchanged. "close" makes the
    // server end the connection after the answer, which marks the end of a body sent without a
    // length.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority +
                          "\r\nUser-Agent: kest\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
    if (!if_modified_since_.empty()) request += "If-Modified-Since: " + if_modified_since_ + "\r\n";
    if (!if_none_match_.empty()) request += "If-None-Match: " + if_none_match_ + "\r\n";
    request += "\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    touch();

    std::string buffer;
    // The read may go past the blank line. What follows `head_end` is the start of the body and
    // stays in `buffer`. A head that does not fit in 64 KiB fails the read.
    const std::size_t head_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, 64 * 1024),
                                                                 "\r\n\r\n", asio::use_awaitable);
    touch();
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    const std::size_t sp = status_line.find(' ');
    if (sp == std::string::npos || status_line.compare(0, 5, "HTTP/") != 0)
      throw std::runtime_error("not an HTTP answer");
    // "HTTP/1.1 404 Not Found" gives status 404 and the text "404 Not Found", which later follows
    // "HTTP error " in the result.
    status_ = static_cast<int>(parse_leading_int(status_line.substr(sp + 1)));
    status_text_ = trim(status_line.substr(sp + 1));
    std::optional<std::size_t> length;
    bool chunked = false;
    // The head ends in an empty line, so a line end is found on every turn; that last line has no
    // colon and is skipped.
    for (std::size_t pos = line_end + 2; pos < head.size();) {
      const std::size_t eol = head.find("\r\n", pos);
      const std::string header = head.substr(pos, eol - pos);
      pos = eol + 2;
      const std::size_t colon = header.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = to_lower(trim(header.substr(0, colon)));
      const std::string value = trim(header.substr(colon + 1));
      if (key == "content-length") length = static_cast<std::size_t>(parse_leading_int(value));
      if (key == "transfer-encoding" && contains(to_lower(value), "chunked")) chunked = true;
      if (key == "last-modified") last_modified_ = value;
      if (key == "etag") etag_ = value;
    }
    // A 304 or 404 ends here with its headers already noted and `complete_` still false; only a
    // 200 has its body read.
    if (status_ != 200) co_return;
    if (length && *length > max_bytes_) throw std::runtime_error("too large");

    // Appends what the socket has to `buffer`; false means the server closed the connection. The
    // 64 KiB above the limit leave room for chunk framing, so the body's own size is checked
    // separately.
    auto read_more = [&]() -> asio::awaitable<bool> {
      std::array<char, 16384> chunk;
      asio::error_code ec;
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      touch();
      if (ec == asio::error::eof) co_return false;
      if (ec) throw std::system_error(ec);
      buffer.append(chunk.data(), n);
      if (buffer.size() > max_bytes_ + 64 * 1024) throw std::runtime_error("too large");
      co_return true;
    };
    // Chunked framing takes precedence over a Content-Length, whose number would not count the
    // framing.
    if (chunked) {
      for (;;) {
        std::size_t eol;
        while ((eol = buffer.find("\r\n")) == std::string::npos)
          if (!co_await read_more()) throw std::runtime_error("cut short");
        // The size is hexadecimal and the parse stops at the first other character, so "1a;x" is
        // 26 bytes and the extension is ignored.
        const std::size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
        buffer.erase(0, eol + 2);
        if (size == 0) break;
        // Two more than the size, for the line break that closes each chunk: "5\r\nhello\r\n"
        // needs 7 bytes after its size line.
        while (buffer.size() < size + 2)
          if (!co_await read_more()) throw std::runtime_error("cut short");
        body_.append(buffer, 0, size);
        buffer.erase(0, size + 2);
        if (body_.size() > max_bytes_) throw std::runtime_error("too large");
      }
    } else if (length) {
      while (buffer.size() < *length)
        if (!co_await read_more()) throw std::runtime_error("cut short");
      body_ = buffer.substr(0, *length);
    } else {
      // With neither framing nor length, the body is whatever arrives until the server closes.
      while (co_await read_more()) {
      }
      body_ = std::move(buffer);
    }
    complete_ = true;
  }

  // The steady clock is used so that setting the computer's time neither causes nor hides a
  // timeout.
  void touch() { last_activity_ = std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::time_point last_activity() const { return last_activity_; }

  Address address_;
  std::optional<Address> proxy_;
  std::size_t max_bytes_;
  std::string if_modified_since_, if_none_match_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  int status_ = 0;
  std::string status_text_;
  std::string last_modified_, etag_;
  std::string body_;
  bool complete_ = false;
};

}  // namespace

ReleaseFetchResult fetch_release_file(const std::string& url, const std::string& target,
                                      const std::string& if_modified_since, const std::string& if_none_match,
                                      const std::atomic<bool>& stop, std::chrono::seconds timeout,
                                      std::size_t max_bytes) {
  ReleaseFetchResult result;
  const std::optional<Address> address = parse_http_url(url);
  // The result still has its default kind, kUnavailable, which leaves the URL to the caller's
  // usual download.
  if (!address) return result;
  const Route route = route_for(address->host);
  if (!route.usable) return result;
  // From here on each early return means kFailed unless it sets another kind.
  result.kind = ReleaseFetchResult::Kind::kFailed;
  std::error_code remove_ec;
  // The old target goes before the request is sent, so it is gone even after a 304. A caller that
  // wants to keep its held copy must name a different target.
  fs::remove(fs_path(target), remove_ec);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  Fetch fetch(*address, route.proxy, max_bytes, if_modified_since, if_none_match);
  bool done = false;
  std::string failure;
  // This handler runs inside io.run_for on this same thread, so `done` and `failure` need no lock.
  asio::co_spawn(io, fetch.run(socket), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  });
  while (!done) {
    io.run_for(std::chrono::milliseconds(100));
    if (done) break;
    // Measured from the last finished step, not from the start: with a timeout of 30 s, a server
    // that sends something every 20 s is never cut off.
    const bool timed_out = std::chrono::steady_clock::now() - fetch.last_activity() > timeout;
    if (stop || timed_out) {
      // The pending read or write ends with the socket; the coroutine is
      // given a moment to finish before the context goes.
      asio::error_code ec;
      socket.close(ec);
      io.run_for(std::chrono::milliseconds(500));
      result.error = stop ? "Stopped" : "Timeout";
      return result;
    }
  }
  if (!failure.empty()) {
    result.error = failure;
    return result;
  }
  result.last_modified = fetch.last_modified_;
  result.etag = fetch.etag_;
  if (fetch.status_ == 304) {
    result.kind = ReleaseFetchResult::Kind::kNotModified;
    return result;
  }
  if (fetch.status_ == 404 || fetch.status_ == 410) {
    result.kind = ReleaseFetchResult::Kind::kNotFound;
    result.error = "HTTP error " + fetch.status_text_;
    return result;
  }
  // Redirects are not followed, so a 301 ends here as "HTTP error 301 Moved Permanently".
  if (fetch.status_ != 200 || !fetch.complete_) {
    result.error = "HTTP error " + fetch.status_text_;
    return result;
  }
  {
    // The block closes the stream before kFetched is reported, so the caller does not open a file
    // still being written.
    std::ofstream out(fs_path(target), std::ios::binary | std::ios::trunc);
    out.write(fetch.body_.data(), static_cast<std::streamsize>(fetch.body_.size()));
    if (!out) {
      out.close();
      fs::remove(fs_path(target), remove_ec);
      result.error = "cannot write " + target;
      return result;
    }
  }
  result.kind = ReleaseFetchResult::Kind::kFetched;
  return result;
}

}  // namespace kest
