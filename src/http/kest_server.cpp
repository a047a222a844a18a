#include "http/kest_server.h"

#include <array>
#include <asio.hpp>
#include <set>

#include "http/access_token.h"
#include "util/console.h"
#include "util/encoding.h"

namespace kest {

using asio::ip::tcp;

namespace {

// After a response the socket half-closes and waits this long for the
// client's end, so unread request bytes never turn into a reset that could
// destroy the response before the client has read it.
constexpr std::chrono::milliseconds kLingerTime{1000};

// Percent-decoding; absent for a malformed escape or a decoded zero byte.
// Once every "%" has begun an escape, a zero byte can only come from "%00".
OptString unescape(std::string_view s) {
  if (s.find("%00") != std::string_view::npos) return std::nullopt;
  return percent_decode(s, StrayPercent::refused);
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The position just after the first line that is blank once trimmed, if
// the buffer holds one.
std::optional<std::size_t> find_request_end(const std::string& buffer, std::size_t from) {
  // `from` must be the start of a line, or the tail of a longer line could pass for a blank one.
  std::size_t start = from;
  while (true) {
    std::size_t nl = buffer.find('\n', start);
    if (nl == std::string::npos) return std::nullopt;
    if (trim(std::string_view(buffer).substr(start, nl - start)).empty()) return nl + 1;
    start = nl + 1;
  }
}

// Each line of the request up to (not including) the first blank one.
template <typename F>
void for_each_request_line(std::string_view text, F&& f) {
  // Lines may still end in a carriage return; check_request_source trims the parts it uses.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (trim(line).empty()) return;
    f(line);
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// The whole authority must match, port included. A bare "localhost" passes only on port 80, the
// HTTP default, which clients leave out.
bool is_loopback_authority(std::string_view authority, std::uint16_t port) {
  std::string a = lower(authority);
  std::string p = std::to_string(port);
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (a == std::string(host) + ":" + p) return true;
    if (port == 80 && a == host) return true;
  }
  return false;
}

constexpr std::string_view kProvePath = "/cmd/system/prove";

// The path of a request line's target, without its query.
std::string request_path(std::string_view request_line) {
  std::size_t sp = request_line.find(' ');
  if (sp == std::string_view::npos) return "";
  std::string_view target = request_line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  target = target.substr(0, target.find('?'));
  return trim(target);
}

// The main page and the interface's scripts, styles, images and fonts hold
// nothing secret: they are served without the token, so that a tab that
// holds the token (or lacks it) can load them and then send it (or say in
// words how to get it). Everything else needs the token.
bool is_public_path(std::string_view path) {
  // Only plain names: nothing that could climb out of those directories.
  if (path.find("..") != std::string_view::npos || path.find('%') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos)
    return false;
  for (std::string_view prefix : {"/assets/js/", "/assets/css/", "/assets/images/", "/assets/fonts/"})
    if (path.starts_with(prefix)) return true;
  return path == "/" || path == "/favicon.ico";
}

bool is_challenge(std::string_view text) {
  if (text.size() < 32 || text.size() > 128) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What a request without a valid token gets: a short text that says how to
// reach the server again, with a header by which the interface's own
// requests tell this refusal from others.
std::string refusal_for_missing_token(std::uint16_t port) {
  const std::string body =
      "Kest refused this request: it does not carry the access key of the running kest-server (was it started "
      "again?). Start kest-server again, or open the address it printed in its terminal (http://localhost:" +
      std::to_string(port) + "/?token=...).\n";
  return "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
         "X-Kest-Refused: access-token\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A whole answer of status 200.
std::string response_text(std::string content_data, std::string_view type) {
  std::string response = "HTTP/1.0 200 OK\r\n";
  response += "Access-Control-Allow-Origin: *\r\n";
  response += "Content-Type: " + trim(type) + "\r\n";
  response += "Content-Length: " + std::to_string(content_data.size()) + "\r\n\r\n";
  response += content_data;
  return response;
}

}  // namespace

struct KestServer::Impl {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::set<std::shared_ptr<Connection>> connections;
  std::uint64_t accepted = 0;
  std::shared_ptr<Connection> current;
  std::unique_ptr<asio::steady_timer> retry_timer;
  // The helpers that answer side by side; made by start_server.
  std::unique_ptr<asio::thread_pool> helpers;
};

class KestServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(KestServer& server, tcp::socket socket, std::uint64_t number)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), number_(number) {}

  // The timer is armed once for the whole request, not for each read, so a client sending one byte
  // at a time gets no extra time.
  void start() {
    arm_timer(server_.limits_.request_timeout);
    read();
  }

  // Responding, or handed to a helper that will.
  bool responding() const { return responding_ || with_helper_; }
  std::uint64_t number() const { return number_; }
  bool closed() const { return closed_; }

  // Takes effect once per connection; a later call, or one after close(), is ignored.
  void send(std::string bytes) {
    if (closed_ || responding_) return;
    responding_ = true;
    // The bytes move into a member because async_write needs its buffer to stay valid until the
    // handler runs.
    out_ = std::move(bytes);
    arm_timer(server_.limits_.write_timeout);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_), [this, self](std::error_code ec, std::size_t) {
      // The timer or the server may have closed the connection while the write was pending.
      if (closed_) return;
      if (ec) {
        close();
        return;
      }
      std::error_code ignored;
      // Ends the sending side only, so the client sees the end of the response while its own bytes
      // can still be read.
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      arm_timer(kLingerTime);
      discard_until_end();
    });
  }

  // Lets the connection go to make room for others: its client gets an
  // answer that says to try again, never a silent close.
  void send_busy() {
    timer_.cancel();
    std::error_code ignored;
    socket_.cancel(ignored);  // the read in progress; its request is not announced
    send("HTTP/1.0 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
  }

  void close() {
    // close() can be reached from the timer, a handler or the server, so repeated calls must do
    // nothing.
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
    // This may drop the set's reference, so callers hold a shared_ptr of their own during the
    // call.
    server_.impl_->connections.erase(shared_from_this());
  }

 private:
  void arm_timer(std::chrono::milliseconds after) {
    // A new expiry cancels the pending wait, whose handler then gets an error and returns without
    // closing.
    timer_.expires_after(after);
    // A weak pointer, so that a waiting timer does not keep a finished connection alive.
    std::weak_ptr<Connection> weak = shared_from_this();
    timer_.async_wait([weak](std::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close();
    });
  }

  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(chunk_), [this, self](std::error_code ec, std::size_t n) {
      if (closed_ || responding_) return;
      if (!ec) {
        // A line may have started in an earlier chunk.
        std::size_t last_nl = buffer_.rfind('\n');
        std::size_t scan_from = last_nl == std::string::npos ? 0 : last_nl + 1;
        buffer_.append(chunk_.data(), n);
        auto end = find_request_end(buffer_, scan_from);
        if (end && *end <= server_.limits_.max_request_bytes) {
          buffer_.resize(*end);
          complete();
          return;
        }
        if (end || buffer_.size() > server_.limits_.max_request_bytes) {
          timer_.cancel();
          console::out("[Server] Error : request larger than " + std::to_string(server_.limits_.max_request_bytes) +
                       " bytes refused\n");
          send("HTTP/1.0 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        read();
        return;
      }
      if (ec == asio::error::eof) {
        // The end of the stream also ends the request; a connection that
        // closes without sending anything carries no request at all.
        if (buffer_.empty()) {
          close();
        } else {
          complete();
        }
        return;
      }
      if (ec == asio::error::operation_aborted) return;
      console::out("[Server] Error : " + ec.message() + "\n");
      close();
    });
  }

  // Throws away what the client still sends. It ends on end of stream or an error, or when the
  // linger timer closes the connection.
  void discard_until_end() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(chunk_), [this, self](std::error_code ec, std::size_t) {
      if (closed_) return;
      if (ec) {
        close();
        return;
      }
      discard_until_end();
    });
  }

  void complete() {
    timer_.cancel();
    if (server_.stop_flag_) {
      close();
      return;
    }
    const std::string_view request_line = std::string_view(buffer_).substr(0, buffer_.find('\n'));
    const std::string path = request_path(request_line);
    const access_token::Carrier carrier =
        server_.token_.empty() ? access_token::Carrier::kNone : access_token::find(buffer_, server_.token_);
    // The main page opened with the token in its address: the browser's
    // first request, sent from the opener page, which lies on another site.
    const bool page_with_token = path == "/" && carrier == access_token::Carrier::kQuery;
    if (auto reason = check_request_source(buffer_, server_.port_, page_with_token)) {
      console::out("[Server] Refused request from another site : " + access_token::redact(*reason) + "\n");
      send("HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (!server_.token_.empty()) {
      if (path == kProvePath) {
        answer_challenge(request_line);
        return;
      }
      const bool allowed = carrier == access_token::Carrier::kHeader || page_with_token || is_public_path(path);
      if (!allowed) {
        auto data = get_data_map(request_line);
        auto location = data.find("location");
        console::out(
            "[Server] Refused request without the access token : " +
            access_token::redact(location == data.end() ? std::string("(null)") : location->second.value_or("(null)")) +
            "\n");
        send(refusal_for_missing_token(server_.port_));
        return;
      }
    }
    if (server_.impl_->helpers && server_.side_.chooses && server_.side_.chooses(path)) {
      answer_on_helper();
      return;
    }
    server_.impl_->current = shared_from_this();
    server_.process_request(buffer_);
    server_.impl_->current.reset();
    if (!responding_) close();
  }

  // The answer is made on a helper thread; it is sent from the server's
  // thread (where every connection's state is kept).
  void answer_on_helper() {
    with_helper_ = true;
    auto self = shared_from_this();
    std::string_view first = std::string_view(buffer_).substr(0, buffer_.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    // The server's thread keeps running until the answer is sent.
    auto work = asio::make_work_guard(server_.impl_->io);
    asio::post(*server_.impl_->helpers, [this, self, work, first = std::string(first)] {
      RequestData data = get_data_map(first);
      OptString location;
      if (auto it = data.find("location"); it != data.end()) location = it->second;
      Answer answer;
      try {
        answer = server_.side_.answer(location, data);
      } catch (const std::exception& e) {
        console::out(std::string("[Server] Error : ") + e.what() + "\n");
        answer = Answer{"", "text/plain"};
      }
      asio::post(server_.impl_->io, [this, self, answer = std::move(answer)]() mutable {
        with_helper_ = false;
        if (closed_) return;
        send(response_text(std::move(answer.data), answer.type));
      });
    });
  }

  // "/cmd/system/prove?challenge=<hex>": the proof that this server holds
  // the token (see access_token::proof), for a second start of the program
  // that must know whom it talks to before it trusts the port.
  void answer_challenge(std::string_view request_line) {
    auto data = get_data_map(request_line);
    auto challenge = data.find("challenge");
    std::optional<std::string> proof;
    if (challenge != data.end() && challenge->second && is_challenge(*challenge->second))
      proof = access_token::proof(server_.token_, *challenge->second);
    if (!proof) {
      send("HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(proof->size()) +
         "\r\n\r\n" + *proof);
  }

  KestServer& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::array<char, 8192> chunk_{};
  std::string buffer_;
  std::string out_;
  bool responding_ = false;
  bool with_helper_ = false;
  bool closed_ = false;
  std::uint64_t number_ = 0;
};

KestServer::KestServer() : KestServer(Limits{}) {}
KestServer::KestServer(Limits limits) : impl_(std::make_unique<Impl>()), limits_(limits) {}
KestServer::~KestServer() = default;

bool KestServer::use_port(std::uint16_t port) {
  impl_->acceptors.clear();
  bind_error_.clear();
  auto open = [&](const tcp::endpoint& ep, std::error_code& ec) -> std::unique_ptr<tcp::acceptor> {
    auto a = std::make_unique<tcp::acceptor>(impl_->io);
    a->open(ep.protocol(), ec);
    if (ec) return nullptr;
    if (ep.address().is_v6()) a->set_option(asio::ip::v6_only(true), ec);
    a->set_option(tcp::acceptor::reuse_address(true), ec);
    a->bind(ep, ec);
    if (ec) return nullptr;
    a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    return a;
  };
  auto fail = [&](const std::error_code& ec) {
    impl_->acceptors.clear();
    std::string message = "Error binding to address 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    bind_error_ = message;
    error_occurred.emit(message);
    return false;
  };
  std::error_code ec;
  auto v4 = open(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (!v4) return fail(ec);
  // Port 0 asks the system for a free port; ::1 then takes the same one.
  port = v4->local_endpoint(ec).port();
  impl_->acceptors.push_back(std::move(v4));
  // IPv6 may be switched off on the machine; only a port taken there fails.
  auto v6 = open(tcp::endpoint(asio::ip::make_address_v6("::1"), port), ec);
  if (v6) {
    impl_->acceptors.push_back(std::move(v6));
  } else if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
    return fail(ec);
  }
  port_ = port;
  return true;
}

bool KestServer::start_server() {
  stop_flag_ = false;
  if (impl_->acceptors.empty()) {
    std::string message = "The server has no port to listen on";
    console::err(message + "\n");
    error_occurred.emit(message);
    return false;
  }
  std::function<void(tcp::acceptor&)> accept = [&](tcp::acceptor& acceptor) {
    acceptor.async_accept([&](std::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open() || stop_flag_) return;
      if (ec) {
        // Out of descriptors and the like: report, wait a little, go on.
        console::out("[Server] Error : " + ec.message() + "\n");
        auto timer = std::make_shared<asio::steady_timer>(impl_->io, std::chrono::milliseconds(100));
        timer->async_wait([&, timer](std::error_code) {
          if (acceptor.is_open() && !stop_flag_) accept(acceptor);
        });
        return;
      }
      // Connections still waiting for their request are kept up to the
      // limit. Beyond it the oldest of them makes room and is told to try
      // again: a flood of slow clients then only ever delays its own
      // members, and a request that was sent always gets an answer.
      std::size_t waiting = 0;
      std::shared_ptr<Connection> oldest;
      for (const auto& c : impl_->connections) {
        if (c == impl_->current || c->responding()) continue;
        ++waiting;
        if (!oldest || c->number() < oldest->number()) oldest = c;
      }
      if (waiting >= limits_.max_connections && oldest) oldest->send_busy();
      auto connection = std::make_shared<Connection>(*this, std::move(socket), ++impl_->accepted);
      impl_->connections.insert(connection);
      connection->start();
      accept(acceptor);
    });
  };
  for (auto& acceptor : impl_->acceptors) accept(*acceptor);
  if (side_.chooses && side_.answer) impl_->helpers = std::make_unique<asio::thread_pool>(std::max(1u, side_.threads));
  // Answers in progress on the helpers end before the server does; what
  // they post afterwards is never run.
  struct JoinHelpers {
    Impl& impl;
    ~JoinHelpers() {
      if (impl.helpers) impl.helpers->join();
      impl.helpers.reset();
    }
  } join_helpers{*impl_};
  started.emit();
  try {
    impl_->io.restart();
    impl_->io.run();
  } catch (const std::exception& e) {
    std::string message = e.what();
    console::err(message + "\n");
    error_occurred.emit(message);
    return false;
  }
  stopped.emit();
  return true;
}

// Does not stop the loop itself. run() returns once the remaining responses are finished or their
// timers have closed them.
void KestServer::stop_server() {
  stop_flag_ = true;
  for (auto& acceptor : impl_->acceptors) {
    std::error_code ignored;
    acceptor->close(ignored);
  }
  // Connections still waiting for their request are dropped; the response
  // in progress is still written.
  auto connections = impl_->connections;
  // Walks a copy, since close() erases from the set and would invalidate the iteration.
  for (const auto& c : connections)
    if (c != impl_->current && !c->responding()) c->close();
}

bool KestServer::write(std::string content_data, std::size_t /*content_length*/, std::string_view type) {
  auto& current = impl_->current;
  if (!current || current->closed() || current->responding()) return false;
  current->send(response_text(std::move(content_data), type));
  return true;
}

// The signal is emitted for anything that is not a GET too, with no location and an empty map.
bool KestServer::process_request(std::string_view request_text) {
  // The request line is the first line only; a header that happens to
  // start with "GET" is a header.
  std::string_view first = request_text.substr(0, request_text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  RequestData data = get_data_map(first);
  OptString location;
  if (auto it = data.find("location"); it != data.end()) location = it->second;
  request_occurred.emit(location, data);
  return true;
}

// "GET /a?x=1%202&y HTTP/1.0" gives location "/a", x "1 2" and y without a value. Text that does
// not start with "GET " gives an empty map.
RequestData KestServer::get_data_map(std::string_view request_data) {
  RequestData data;
  if (!request_data.starts_with("GET ")) return data;
  auto parts = split(request_data, " ", 3);
  if (parts.size() < 2) return data;
  const std::string& target = parts[1];
  std::size_t q = target.find('?');
  if (q == std::string::npos) {
    data["location"] = trim(target);
    return data;
  }
  std::string_view query = std::string_view(target).substr(q + 1);
  for (const std::string& param : split(query, "&")) {
    // The token is left out so that it is not passed on to receivers of the request signal.
    if (param.empty() || param == "token" || param.starts_with("token=")) continue;
    std::size_t eq = param.find('=');
    if (eq == std::string::npos) {
      data[param] = std::nullopt;
      continue;
    }
    // Only the value is decoded; the name stays as written. A malformed escape gives no value,
    // just like a parameter without '='. If a name is repeated, the last one counts.
    data[param.substr(0, eq)] = unescape(std::string_view(param).substr(eq + 1));
  }
  // Set after the parameters, so that one named "location" cannot replace the path.
  data["location"] = target.substr(0, q);
  return data;
}

std::optional<std::string> KestServer::check_request_source(std::string_view request_text, std::uint16_t port,
                                                            bool page_with_token) {
  std::optional<std::string> refusal;
  std::optional<std::string> other_site;
  std::string mode, dest;
  bool first = true;
  for_each_request_line(request_text, [&](std::string_view line) {
    if (first) {  // the request line
      first = false;
      return;
    }
    if (refusal) return;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "host") {
      if (!is_loopback_authority(value, port)) refusal = "Host " + value;
    } else if (name == "origin") {
      std::string v = lower(value);
      if (!v.starts_with("http://") || !is_loopback_authority(std::string_view(v).substr(7), port))
        refusal = "Origin " + value;
    } else if (name == "sec-fetch-site") {
      std::string v = lower(value);
      if (v == "cross-site" || v == "same-site") other_site = "Sec-Fetch-Site " + value;
    } else if (name == "sec-fetch-mode") {
      mode = lower(value);
    } else if (name == "sec-fetch-dest") {
      dest = lower(value);
    }
  });
  if (refusal) return refusal;
  // A page on another site may lead the browser's tab to the main page with
  // the token (the opener page on the disk does): a top-level navigation
  // only, never a frame, a script's request or a form's.
  if (other_site && page_with_token && mode == "navigate" && (dest.empty() || dest == "document")) return std::nullopt;
  return other_site;
}

}  // namespace kest
