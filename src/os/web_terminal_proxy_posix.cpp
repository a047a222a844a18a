#include "os/web_terminal_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "util/text.h"

namespace kest {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
// Connections served at once; one page needs a handful. More are answered
// "503" at once, so that no one can tie up the server with silent ones.
constexpr std::size_t kMaxConnections = 64;
constexpr int kHeadTimeoutMs = 30000;
// A terminal's answer may wait for output (its long poll); a silent peer
// is given up after this long.
constexpr int kIdleTimeoutMs = 10 * 60 * 1000;

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

void answer(int fd, const char* status) {
  const std::string text = std::string("HTTP/1.1 ") + status +
                           "\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
  send_all(fd, text.data(), text.size());
}

// Waits until `fd` can be read, `stop_fd` is readable (the proxy stops) or
// the time is up; true for the first.
bool wait_readable(int fd, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents & (POLLIN | POLLHUP))) return false;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

int connect_unix(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct WebTerminalProxy::Impl {
  std::string secret_path;
  std::string socket_path;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread acceptor;
  struct Connection {
    std::thread thread;
    std::atomic<bool> done = false;
  };
  std::mutex mutex;  // guards connections
  std::list<Connection> connections;
  std::atomic<bool> stopping = false;

  void accept_loop();
  void serve(int client);
};

std::string WebTerminalProxy::inner_path(const std::string& path, const std::string& secret_path) {
  if (secret_path.size() < 2 || path.size() < secret_path.size()) return {};
  unsigned char difference = 0;
  for (std::size_t i = 0; i < secret_path.size(); ++i)
    difference |= static_cast<unsigned char>(path[i] ^ secret_path[i]);
  if (difference != 0) return {};
  const std::string rest = path.substr(secret_path.size());
  if (rest.empty() || rest.front() == '?') return "/" + rest;
  if (rest.front() != '/') return {};
  return rest;
}

bool WebTerminalProxy::make_socket_directory(std::string* path) {
  // mkdtemp makes it with mode 0700 and a name no one else holds.
  char name[] = "/tmp/kest-terminal-XXXXXX";
  if (!::mkdtemp(name)) return false;
  *path = name;
  return true;
}

WebTerminalProxy::WebTerminalProxy(std::string secret_path, std::string socket_path) : impl_(std::make_unique<Impl>()) {
  impl_->secret_path = std::move(secret_path);
  impl_->socket_path = std::move(socket_path);
}

WebTerminalProxy::~WebTerminalProxy() { stop(); }

bool WebTerminalProxy::start(std::uint16_t port, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
    return false;
  };
  if (impl_->listen_fd >= 0) return fail("The web terminal already listens");
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0)
    return fail("The web terminal cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno) +
                " (the port is set by \"shellinabox-port\" in the settings)");
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
  return true;
}

void WebTerminalProxy::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->stop_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(impl_->stop_pipe[1], &byte, 1);
  }
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<Impl::Connection> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (Impl::Connection& c : connections)
    if (c.thread.joinable()) c.thread.join();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  for (int& fd : impl_->stop_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void WebTerminalProxy::Impl::accept_loop() {
  while (wait_readable(listen_fd, stop_pipe[0], -1)) {
    const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex);
    if (stopping) {
      ::close(client);
      break;
    }
    // Threads of answered requests are joined as new ones come.
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = connections.erase(it);
    }
    if (connections.size() >= kMaxConnections) {
      answer(client, "503 Service Unavailable");
      ::close(client);
      continue;
    }
    Connection& connection = connections.emplace_back();
    connection.thread = std::thread([this, client, &connection] {
      serve(client);
      ::close(client);
      connection.done = true;
    });
  }
}

void WebTerminalProxy::Impl::serve(int client) {
  // The request head.
  std::string head;
  std::size_t end = std::string::npos;
  char buffer[16384];
  while (end == std::string::npos) {
    if (head.size() > kMaxHead || !wait_readable(client, stop_pipe[0], kHeadTimeoutMs)) return;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
    end = head.find("\r\n\r\n");
  }
  std::string body = head.substr(end + 4);
  head.resize(end);

  const std::size_t line_end = head.find("\r\n");
  const std::vector<std::string> request = words_of(head.substr(0, line_end));
  if (request.size() != 3) return answer(client, "400 Bad Request");
  const std::string inner = WebTerminalProxy::inner_path(request[1], secret_path);
  if (inner.empty()) return answer(client, "404 Not Found");

  // The head as shellinaboxd gets it: its own path, and closed after its
  // answer. The length of the body is what is passed on.
  std::string forwarded = request[0] + " " + inner + " " + request[2] + "\r\n";
  std::size_t length = 0;
  if (line_end != std::string::npos) {
    for (const std::string& line : split(head.substr(line_end + 2), "\r\n")) {
      const std::string name = to_lower(trim(line.substr(0, line.find(':'))));
      if (name == "connection" || name == "keep-alive" || name == "transfer-encoding") {
        if (name == "transfer-encoding") return answer(client, "411 Length Required");
        continue;
      }
      if (name == "content-length")
        length = static_cast<std::size_t>(parse_leading_int(line.substr(line.find(':') + 1)));
      forwarded += line + "\r\n";
    }
  }
  forwarded += "Connection: close\r\n\r\n";
  if (body.size() > length) body.resize(length);

  const int server = connect_unix(socket_path);
  if (server < 0) return answer(client, "503 Service Unavailable");
  bool ok = send_all(server, forwarded.data(), forwarded.size()) && send_all(server, body.data(), body.size());
  for (std::size_t left = length - body.size(); ok && left > 0;) {
    if (!wait_readable(client, stop_pipe[0], kHeadTimeoutMs)) {
      ok = false;
      break;
    }
    const ssize_t got = ::recv(client, buffer, std::min(left, sizeof buffer), 0);
    if (got <= 0) {
      ok = false;
      break;
    }
    ok = send_all(server, buffer, static_cast<std::size_t>(got));
    left -= static_cast<std::size_t>(got);
  }
  // The answer, as it comes, until shellinaboxd closes.
  while (ok && wait_readable(server, stop_pipe[0], kIdleTimeoutMs)) {
    const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    ok = send_all(client, buffer, static_cast<std::size_t>(got));
  }
  ::close(server);
}

}  // namespace kest
