// Test-only HTTP/1.1 server on 127.0.0.1 for the download tests: serves
// in-memory files by path to the real download programs. It answers GET
// and HEAD with Content-Length, single byte ranges ("Range: bytes=a-b",
// "a-", "-n") with 206 and "Content-Range", "Accept-Ranges: bytes" on every
// file, 416 for a range past the end and 404 for unknown paths (or the
// status set for a path); on request
// it turns HTTP/1.0 away with 426, or ends a file's body early. A file may
// be served slowly (bytes per second per connection), so that a download
// can be stopped half way, and answers for some paths may be held until
// all of them were asked for. Every request is logged for the test to check,
// with the TCP connection it came on, and the connections are counted.
//
// The server listens on a free port chosen by the system and runs on a
// thread of its own. It stops when destroyed, and by itself after its
// lifetime (120 seconds by default), so it never outlives a test. Adding
// files and reading the log are safe from any thread. Header only.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kest::testing_support {

class TestHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    // The host of a request in the absolute form (as a proxy is asked:
    // "GET http://host/path"); its path is in `path`. Empty otherwise.
    std::string absolute_host;
    std::optional<std::string> range;  // the "Range" header's value, when sent
    std::size_t connection = 0;        // the TCP connection it came on, counted from 1
    std::optional<std::string> if_modified_since;
    std::optional<std::string> if_none_match;
    bool not_modified = false;  // answered "304 Not Modified"
  };

  explicit TestHttpServer(std::chrono::seconds lifetime = std::chrono::seconds(120))
      : acceptor_(io_), lifetime_timer_(io_, lifetime) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    lifetime_timer_.async_wait([this](std::error_code ec) {
      if (!ec) io_.stop();
    });
    asio::co_spawn(io_, accept_loop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }

  ~TestHttpServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // From now on every HTTP/1.0 request is answered "426 Upgrade Required",
  // as some repository fronts answer them.
  void refuse_http_1_0() {
    std::lock_guard lock(mutex_);
    refuse_http_1_0_ = true;
  }

  // Serves `content` at `path` ("/a.deb"); with `bytes_per_second` > 0 the
  // body goes out at about that rate on each connection.
  // Each file added gets a "Last-Modified" one second after the one added
  // before it and an "ETag"; a GET whose "If-None-Match" names the ETag,
  // or whose "If-Modified-Since" is not before "Last-Modified", is
  // answered "304 Not Modified".
  void add_file(const std::string& path, std::string content, std::size_t bytes_per_second = 0) {
    std::lock_guard lock(mutex_);
    ++version_;
    files_[path] = std::make_shared<const File>(
        File{std::move(content), bytes_per_second, kFirstModified + version_, "\"v" + std::to_string(version_) + "\""});
  }
  // The "Last-Modified" value served for `path`; empty for no file.
  std::string last_modified(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    return it == files_.end() ? std::string() : http_date(it->second->modified);
  }

  // Serves nothing at `path` any more (404, or the status set for it).
  void remove_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
  }

  // Answers requests for `path` with `status` ("410 Gone") and no file.
  void answer_status(const std::string& path, std::string status) {
    std::lock_guard lock(mutex_);
    statuses_[path] = std::move(status);
  }

  // Answers a GET for `path` with its whole length announced but only its
  // first `bytes`, then closes the connection, as a server that fails half
  // way does.
  void end_early(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    early_ends_[path] = bytes;
  }

  // From now on an answer for any of `paths` is held until every one of
  // them has been asked for (or `bound` has passed), so that a test sees
  // whether a client asks for them side by side.
  void hold_until_all_asked(std::vector<std::string> paths, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::lock_guard lock(mutex_);
    held_paths_ = std::move(paths);
    hold_bound_ = bound;
    hold_released_by_requests_ = false;
  }
  // Whether the held answers went out because every held path was asked
  // for (rather than by the bound).
  bool hold_released_by_requests() const {
    std::lock_guard lock(mutex_);
    return hold_released_by_requests_;
  }

  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // TCP connections accepted so far.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Forgets the requests logged so far.
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  // Body bytes written so far for `path`, over all requests.
  std::size_t bytes_sent(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = bytes_sent_.find(path);
    return it == bytes_sent_.end() ? 0 : it->second;
  }

 private:
  struct File {
    std::string content;
    std::size_t bytes_per_second;
    std::int64_t modified;  // seconds since the epoch
    std::string etag;
  };

  // 2023-01-01 00:00:00 UTC.
  static constexpr std::int64_t kFirstModified = 1672531200;
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

  // Days since the epoch of a civil date, and back (Howard Hinnant's
  // algorithms), so that dates need no time zone.
  static std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  }
  // "Sun, 01 Jan 2023 00:00:05 GMT".
  static std::string http_date(std::int64_t t) {
    const std::int64_t z = t / 86400 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    const std::int64_t secs = t % 86400;
    char out[64];
    std::snprintf(out, sizeof out, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", kDays[(t / 86400) % 7], d,
                  kMonths[m - 1], static_cast<long long>(y), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return out;
  }
  // Seconds since the epoch of an HTTP date ("Sun, 01 Jan 2023 00:00:05
  // GMT"); absent when it does not read as one.
  static std::optional<std::int64_t> parse_http_date(const std::string& text) {
    char month[4] = {};
    unsigned d = 0, hh = 0, mm = 0, ss = 0;
    int y = 0;
    const std::size_t comma = text.find(", ");
    if (comma == std::string::npos ||
        std::sscanf(text.c_str() + comma + 2, "%u %3s %d %u:%u:%u", &d, month, &y, &hh, &mm, &ss) != 6)
      return std::nullopt;
    for (unsigned m = 0; m < 12; ++m)
      if (std::string_view(kMonths[m]) == month) return days_from_civil(y, m + 1, d) * 86400 + hh * 3600 + mm * 60 + ss;
    return std::nullopt;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      std::size_t number;
      {
        std::lock_guard lock(mutex_);
        number = ++connections_;
      }
      asio::co_spawn(io_, serve(std::move(socket), number), [](std::exception_ptr) {});
    }
  }

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }

  // Parses "bytes=a-b", "bytes=a-" or "bytes=-n" against `size` into the
  // first and one-past-last byte. False when unsatisfiable or malformed.
  static bool parse_range(std::string_view value, std::size_t size, std::size_t& first, std::size_t& end) {
    constexpr std::string_view kPrefix = "bytes=";
    if (value.substr(0, kPrefix.size()) != kPrefix) return false;
    value.remove_prefix(kPrefix.size());
    std::size_t dash = value.find('-');
    if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return false;
    auto number = [](std::string_view digits, std::size_t& out) {
      if (digits.empty()) return false;
      out = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::size_t>(c - '0');
      }
      return true;
    };
    std::string_view a = value.substr(0, dash);
    std::string_view b = value.substr(dash + 1);
    std::size_t x = 0;
    std::size_t y = 0;
    if (a.empty()) {  // the last y bytes
      if (!number(b, y) || y == 0) return false;
      first = size - std::min(y, size);
      end = size;
      return size > 0;
    }
    if (!number(a, x) || x >= size) return false;
    first = x;
    end = size;
    if (!b.empty()) {
      if (!number(b, y) || y < x) return false;
      end = std::min(size, y + 1);
    }
    return true;
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::size_t connection) {
    try {
      std::string buffer;
      for (;;) {
        std::size_t n =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
        std::string head = buffer.substr(0, n);
        buffer.erase(0, n);

        Request request;
        request.connection = connection;
        bool close = false;
        std::size_t line_end = head.find("\r\n");
        std::string_view request_line(head.data(), line_end);
        std::size_t sp1 = request_line.find(' ');
        std::size_t sp2 = request_line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 <= sp1) co_return;
        request.method = std::string(request_line.substr(0, sp1));
        request.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        if (std::size_t q = request.path.find('?'); q != std::string::npos) request.path.resize(q);
        if (request.path.rfind("http://", 0) == 0) {
          const std::size_t slash = request.path.find('/', 7);
          request.absolute_host = request.path.substr(7, slash == std::string::npos ? slash : slash - 7);
          request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
        }
        if (request_line.substr(sp2 + 1) == "HTTP/1.0") close = true;
        for (std::size_t pos = line_end + 2; pos < head.size();) {
          std::size_t eol = head.find("\r\n", pos);
          std::string_view header(head.data() + pos, eol - pos);
          pos = eol + 2;
          std::size_t colon = header.find(':');
          if (colon == std::string_view::npos) continue;
          std::string key = lower(header.substr(0, colon));
          std::string_view value = header.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          if (key == "range") request.range = std::string(value);
          if (key == "if-modified-since") request.if_modified_since = std::string(value);
          if (key == "if-none-match") request.if_none_match = std::string(value);
          if (key == "connection" && lower(value) == "close") close = true;
        }

        std::shared_ptr<const File> file;
        std::string status;
        bool held = false;
        std::chrono::seconds bound{0};
        {
          std::lock_guard lock(mutex_);
          if (auto it = files_.find(request.path); it != files_.end()) file = it->second;
          if (file && request.method == "GET") {
            const auto since = request.if_modified_since ? parse_http_date(*request.if_modified_since) : std::nullopt;
            request.not_modified =
                request.if_none_match ? *request.if_none_match == file->etag : since && *since >= file->modified;
          }
          requests_.push_back(request);
          if (auto it = statuses_.find(request.path); it != statuses_.end()) status = it->second;
          held = std::find(held_paths_.begin(), held_paths_.end(), request.path) != held_paths_.end();
          bound = hold_bound_;
        }
        if (held) co_await hold(bound);
        const bool head_only = request.method == "HEAD";
        const std::string connection = close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";

        std::string out;
        std::size_t first = 0;
        std::size_t end = 0;
        bool refuse_old = false;
        {
          std::lock_guard lock(mutex_);
          refuse_old = refuse_http_1_0_;
        }
        if (request_line.substr(sp2 + 1) == "HTTP/1.0" && refuse_old) {
          // As some repository fronts do: HTTP/1.0 clients are turned away.
          const std::string body = "Upgrade Required\n";
          out = "HTTP/1.1 426 Upgrade Required\r\nUpgrade: HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + (head_only ? "" : body);
          co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
          co_return;
        }
        if (request.not_modified) {
          out = "HTTP/1.1 304 Not Modified\r\nLast-Modified: " + http_date(file->modified) + "\r\nETag: " + file->etag +
                "\r\n" + connection + "\r\n";
          co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        } else if (!file || (request.method != "GET" && !head_only)) {
          if (status.empty()) status = "404 Not Found";
          const std::string body = status.substr(status.find(' ') + 1) + "\n";
          out = "HTTP/1.1 " + status +
                "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + connection +
                "\r\n";
          if (!head_only) out += body;
          co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        } else {
          const std::size_t size = file->content.size();
          end = size;
          if (request.range && !parse_range(*request.range, size, first, end)) {
            out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                  "\r\nContent-Length: 0\r\n" + connection + "\r\n";
            co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
          } else {
            if (request.range) {
              out = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                    std::to_string(end - 1) + "/" + std::to_string(size) + "\r\n";
            } else {
              out = "HTTP/1.1 200 OK\r\n";
            }
            out += "Last-Modified: " + http_date(file->modified) + "\r\nETag: " + file->etag + "\r\n";
            out += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                   std::to_string(end - first) + "\r\n" + connection + "\r\n";
            co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
            std::optional<std::size_t> early_end;
            {
              std::lock_guard lock(mutex_);
              if (auto it = early_ends_.find(request.path); it != early_ends_.end()) early_end = it->second;
            }
            if (!head_only && early_end) {
              co_await send_body(socket, request.path, *file, first, std::min(end, first + *early_end));
              co_return;
            }
            if (!head_only) co_await send_body(socket, request.path, *file, first, end);
          }
        }
        if (close) co_return;
      }
    } catch (const std::exception&) {
      // The client went away or the server is stopping.
    }
  }

  // Waits until every held path has been asked for, or `bound` passed.
  asio::awaitable<void> hold(std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        const bool all_asked = std::all_of(held_paths_.begin(), held_paths_.end(), [&](const std::string& path) {
          return std::any_of(requests_.begin(), requests_.end(), [&](const Request& r) { return r.path == path; });
        });
        if (all_asked) {
          hold_released_by_requests_ = true;
          co_return;
        }
      }
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> send_body(asio::ip::tcp::socket& socket, const std::string& path, const File& file,
                                  std::size_t first, std::size_t end) {
    // At full speed in one write; slowly in twenty slices a second.
    const std::size_t slice =
        file.bytes_per_second == 0 ? end - first : std::max<std::size_t>(1, file.bytes_per_second / 20);
    asio::steady_timer timer(socket.get_executor());
    for (std::size_t pos = first; pos < end; pos += slice) {
      const std::size_t count = std::min(slice, end - pos);
      co_await asio::async_write(socket, asio::buffer(file.content.data() + pos, count), asio::use_awaitable);
      {
        std::lock_guard lock(mutex_);
        bytes_sent_[path] += count;
      }
      if (file.bytes_per_second == 0) continue;
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer lifetime_timer_;
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const File>> files_;
  std::map<std::string, std::string> statuses_;
  std::map<std::string, std::size_t> early_ends_;
  bool refuse_http_1_0_ = false;
  std::vector<Request> requests_;
  std::int64_t version_ = 0;
  std::vector<std::string> held_paths_;
  std::chrono::seconds hold_bound_{30};
  bool hold_released_by_requests_ = false;
  std::map<std::string, std::size_t> bytes_sent_;
  std::size_t connections_ = 0;
};

}  // namespace kest::testing_support
