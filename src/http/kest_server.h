// The program's HTTP server. It listens on the loopback addresses only and
// answers one request per connection with HTTP/1.0. Connections are read
// concurrently (a silent or broken connection never holds up the others),
// and requests are announced one at a time on the thread that runs
// `start_server`: the "request-occurred" listeners answer through `write`
// before the next request is announced. Requests the `side_by_side`
// handler chooses (read-only commands) are instead answered by it on
// helper threads, several at once, while the server's thread goes on. Requests that come from another web
// site (foreign Host, Origin or Sec-Fetch-Site), and, once an access token
// is set, requests that do not carry it, are refused before they are
// announced. Nothing a request carries is logged as it is: runs of
// hexadecimal digits are hidden. All operations are for the thread that runs `start_server`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/signal.h"
#include "util/text.h"

namespace kest {

// One entry per query parameter (raw name to decoded value, absent when it
// could not be decoded) plus "location", the request path.
using RequestData = std::map<std::string, OptString>;

class KestServer {
 public:
  struct Limits {
    std::size_t max_request_bytes = 64 * 1024;
    // A connection must deliver its whole request within this time.
    std::chrono::milliseconds request_timeout{10000};
    // A response must be taken by the client within this time.
    std::chrono::milliseconds write_timeout{30000};
    // Connections waiting for their request at once. A new one beyond this
    // lets the oldest of them go with a "503" answer, so that slow or
    // silent clients can never keep the user out.
    std::size_t max_connections = 256;
  };

  KestServer();
  explicit KestServer(Limits limits);
  ~KestServer();
  KestServer(const KestServer&) = delete;
  KestServer& operator=(const KestServer&) = delete;

  Signal<> started;
  Signal<> stopped;
  Signal<const std::string&> error_occurred;
  Signal<const OptString&, RequestData&> request_occurred;

  // Binds 127.0.0.1 and ::1 on the port. False when the port cannot be
  // used; `bind_error` then says why (the caller decides whether that is an
  // error to show: the port may be this program's own, started earlier).
  bool use_port(std::uint16_t port);
  const std::string& bind_error() const { return bind_error_; }
  // Serves until `stop_server`. True when stopped that way.
  bool start_server();
  // Ends serving after the response in progress has been written.
  void stop_server();
  // Sends the one response of the request being announced; the connection
  // closes after it. False when there is no such request or it is gone.
  bool write(std::string content_data, std::size_t content_length, std::string_view type);

  // Parses one request text (the lines up to the first blank one) and
  // raises "request-occurred".
  bool process_request(std::string_view request_text);
  // Parses one "GET" request line into a data map. The "token" parameter
  // is the access token's and never reaches the map.
  static RequestData get_data_map(std::string_view request_data);

  // Why a request from a browser must be refused, or nothing when it may be
  // served: its Host must name this server on a loopback name and port, its
  // Origin (if any) this server's origin, and its Sec-Fetch-Site (if any)
  // must not be "cross-site" or "same-site", except for a top-level
  // navigation to the main page with the token in its address
  // (`page_with_token`).
  static std::optional<std::string> check_request_source(std::string_view request_text, std::uint16_t port,
                                                         bool page_with_token = false);

  std::uint16_t port() const { return port_; }

  // What a helper thread answers: the body and its content type.
  struct Answer {
    std::string data;
    std::string type;
  };
  struct SideBySide {
    // Whether the request for this path is answered on a helper thread.
    std::function<bool(std::string_view path)> chooses;
    // The answer; called on a helper thread, several at once.
    std::function<Answer(const OptString& location, RequestData& data)> answer;
    unsigned threads = 4;
  };
  // Set before `start_server`.
  void set_side_by_side(SideBySide side) { side_ = std::move(side); }

  // Every request must carry this token from now on (see access_token.h),
  // in the header "Authorization: token <t>"; only the main page "/" may
  // bring it in its address instead, and the interface's scripts, styles,
  // images and fonts need none. "/cmd/system/prove" answers a challenge
  // with its proof. An empty token asks for none.
  void set_access_token(std::string token) { token_ = std::move(token); }

 private:
  struct Impl;
  class Connection;
  std::unique_ptr<Impl> impl_;
  Limits limits_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string bind_error_;
  SideBySide side_;
  bool stop_flag_ = false;
};

}  // namespace kest
