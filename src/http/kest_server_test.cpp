/*
 * Checks the HTTP server in two ways. The static parsers and the access-token functions are called
 * directly with tables of request texts, while the rest goes through real loopback sockets to a
 * LiveServer, which runs start_server on its own thread and echoes each announced location.
 * exchange() sends one request and reads until the server closes the connection, so it relies on
 * one answer per connection. The LiveServer's count of announced requests shows whether a refused
 * request got as far as the listeners. Its thread ends only through a "/stop" request, which
 * stop() or the destructor sends.
 */
#include "http/kest_server.h"

#include "http/access_token.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kest {
namespace {

// Pins the parsing rules down: the last of repeated parameters wins (x=1, then x=3, gives "3"), a
// parameter called "location" never replaces the path, and "+" stays a plus sign. Only values are
// decoded, so the path "/a%20b" and the name "k%20" stay raw. A value with a broken escape or a
// zero byte keeps its entry but has no value, and a line that is not a GET request gives an empty
// map.
TEST(KestServerTest, RequestLinesBecomeDataMaps) {
  struct Case {
    const char* line;
    RequestData expected;
  } cases[] = {
      {"GET /cmd/project/open-project?project=my%20proj HTTP/1.1",
       {{"location", "/cmd/project/open-project"}, {"project", "my proj"}}},
      {"GET /a?x=1&y=2&x=3 HTTP/1.1", {{"location", "/a"}, {"x", "3"}, {"y", "2"}}},
      {"GET /a?flag HTTP/1.1", {{"location", "/a"}, {"flag", std::nullopt}}},
      {"GET /a?q=a+b HTTP/1.1", {{"location", "/a"}, {"q", "a+b"}}},
      {"GET /a?q=%zz HTTP/1.1", {{"location", "/a"}, {"q", std::nullopt}}},
      {"GET /a?q=%00 HTTP/1.1", {{"location", "/a"}, {"q", std::nullopt}}},
      {"GET /a?q=%4 HTTP/1.1", {{"location", "/a"}, {"q", std::nullopt}}},
      {"GET /a?q=%41%42 HTTP/1.1", {{"location", "/a"}, {"q", "AB"}}},
      {"GET /a?location=/b HTTP/1.1", {{"location", "/a"}}},
      {"GET /a%20b HTTP/1.1", {{"location", "/a%20b"}}},
      {"GET /a HTTP/1.1", {{"location", "/a"}}},
      {"GET /a?x=1&&y=2& HTTP/1.1", {{"location", "/a"}, {"x", "1"}, {"y", "2"}}},
      {"GET /a? HTTP/1.1", {{"location", "/a"}}},
      {"GET /a?k%20=v HTTP/1.1", {{"location", "/a"}, {"k%20", "v"}}},
      {"GET", {}},
      {"POST /cmd/bye HTTP/1.1", {}},
      {"GETx: /cmd/bye", {}},
      // The access token is the server's, never a command's parameter.
      {"GET /a?token=abc&x=1 HTTP/1.1", {{"location", "/a"}, {"x", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(KestServer::get_data_map(c.line), c.expected) << c.line;
}

// A request without any of the three headers is accepted, which is why the other tests may leave
// out Host. Where Host is given, name and port must both match in full: "localhost" without the
// port is refused, and so is a name that merely begins with 127.0.0.1. An Origin must match in
// scheme and port too.
TEST(KestServerTest, RequestsFromOtherSitesAreRecognised) {
  struct Case {
    const char* headers;
    bool refused;
  } cases[] = {
      {"", false},
      {"Host: localhost:8123\r\n", false},
      {"Host: LOCALHOST:8123\r\n", false},
      {"Host: 127.0.0.1:8123\r\n", false},
      {"Host: [::1]:8123\r\n", false},
      {"Host: localhost:8123\r\nOrigin: http://localhost:8123\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"Host: localhost:8123\r\nSec-Fetch-Site: none\r\n", false},
      {"Host: evil.example:8123\r\n", true},
      {"Host: localhost:9999\r\n", true},
      {"Host: localhost\r\n", true},
      {"Host: 127.0.0.1.nip.io:8123\r\n", true},
      {"Host: localhost:8123\r\nOrigin: http://evil.example\r\n", true},
      {"Host: localhost:8123\r\nOrigin: null\r\n", true},
      {"Host: localhost:8123\r\nOrigin: https://localhost:8123\r\n", true},
      {"Host: localhost:8123\r\nOrigin: http://localhost:3000\r\n", true},
      {"Host: localhost:8123\r\nSec-Fetch-Site: cross-site\r\n", true},
      {"Host: localhost:8123\r\nsec-fetch-site: same-site\r\n", true},
  };
  for (const auto& c : cases) {
    // Each header in the table brings its own line end, so the final one adds the blank line that
    // closes the headers.
    std::string request = std::string("GET / HTTP/1.1\r\n") + c.headers + "\r\n";
    // The function returns the reason for a refusal, so having a value means refused.
    EXPECT_EQ(KestServer::check_request_source(request, 8123).has_value(), c.refused) << c.headers;
  }
  // Headers after the blank line are a body, not headers.
  EXPECT_FALSE(KestServer::check_request_source("GET / HTTP/1.1\r\n\r\nHost: evil\r\n", 8123));
}

// A client socket on the loopback address.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// Blocks until the server closes its side. A read error ends the loop just as a normal close does,
// so the result is whatever had arrived by then.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Shutting down the sending side tells the server that the request is over, even without a blank
// line, while the answer can still be read. MSG_NOSIGNAL turns a write to a closed connection into
// an error instead of a SIGPIPE that would end the test program.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "no connection";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

std::string body_of_answer(const std::string& answer) {
  auto pos = answer.find("\r\n\r\n");
  return pos == std::string::npos ? "<no body>" : answer.substr(pos + 4);
}

// A server on a free port, run on its own thread, answering each request
// with its location; "/stop" ends it.
class LiveServer {
 public:
  explicit LiveServer(KestServer::Limits limits = {}) : server_(limits) {
    // Port 0 lets the system choose a free port. Binding here and not on the thread means that
    // port() is known once the constructor returns.
    EXPECT_TRUE(server_.use_port(0));
    // Runs on the server's thread. The count goes up before the answer is written, so a client
    // that has its answer finds its request counted. For "/stop" the server is told to stop first,
    // and the answer still goes out.
    server_.request_occurred.connect([this](const OptString& location, RequestData&) {
      ++requests_;
      if (location == std::optional<std::string>("/stop")) server_.stop_server();
      std::string body = location.value_or("<none>");
      // The spaces around the type are deliberate: the exact-response test expects plain
      // "text/plain" in the header.
      server_.write(body, body.size(), " text/plain ");
    });
    // Started in the constructor's body, when the members declared after thread_ are initialised
    // as well.
    thread_ = std::thread([this] { stopped_cleanly_ = server_.start_server(); });
  }
  // A std::thread that is still joinable when destroyed terminates the program, so the thread must
  // be ended here if the test did not do it.
  ~LiveServer() { stop(); }
  // The token is kept here as well because the "/stop" request must carry it.
  void require_token(const std::string& token) { server_.set_access_token(token); token_ = token; }
  // May be called repeatedly: after the join the thread is no longer joinable, and later calls
  // just return the stored result. The join waits for start_server to return, so it would hang if
  // the "/stop" request were refused.
  bool stop() {
    if (thread_.joinable()) {
      exchange(port(), "GET /stop HTTP/1.0\r\nAuthorization: token " + token_ + "\r\n\r\n");
      thread_.join();
    }
    return stopped_cleanly_;
  }
  std::uint16_t port() const { return server_.port(); }
  int requests() const { return requests_; }

 private:
  KestServer server_;
  std::string token_;
  std::thread thread_;
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> requests_ = 0;
  // Needs no atomic: it is written before the thread ends and read only after the join.
  bool stopped_cleanly_ = false;
};

// The whole response is compared, so a changed, added or reordered header fails here. The length
// is 6 because the location "/hello" excludes the query.
TEST(KestServerTest, AnswersAreExactHttp10Responses) {
  LiveServer live;
  EXPECT_EQ(exchange(live.port(), "GET /hello?x=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(live.port()) +
                                      "\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
            "Content-Length: 6\r\n\r\n/hello");
  // The end of the stream also ends a request; a request without a GET line
  // is announced without a location.
  EXPECT_EQ(exchange(live.port(), "GET /eof HTTP/1.0").substr(0, 17), "HTTP/1.0 200 OK\r\n");
  // A POST is still announced, but without a location, so it can't trigger "/cmd/bye".
  EXPECT_NE(exchange(live.port(), "POST /cmd/bye HTTP/1.1\r\n\r\nbody").find("<none>"), std::string::npos);
  EXPECT_TRUE(live.stop());
}

TEST(KestServerTest, RefusesOtherSitesWithoutAnnouncingThem) {
  LiveServer live;
  std::string p = std::to_string(live.port());
  EXPECT_EQ(exchange(live.port(), "GET /x HTTP/1.1\r\nHost: localhost:" + p + "\r\nSec-Fetch-Site: cross-site\r\n\r\n"),
            "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  // 22 characters are exactly "HTTP/1.0 403 Forbidden".
  EXPECT_EQ(exchange(live.port(), "GET /x HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n").substr(0, 22),
            "HTTP/1.0 403 Forbidden");
  // Read before the destructor sends its own "/stop", which would be counted.
  EXPECT_EQ(live.requests(), 0);
}

TEST(KestServerTest, TheRequestLineIsTheFirstLineOnly) {
  LiveServer live;
  // A header that starts with "GET" never replaces the request line.
  EXPECT_EQ(body_of_answer(exchange(live.port(), "GET /first HTTP/1.1\r\nGETx: /stop\r\nGET /stop HTTP/1.1\r\n\r\n")),
            "/first");
  EXPECT_EQ(body_of_answer(exchange(live.port(), "POST /x HTTP/1.1\r\nGET /stop HTTP/1.1\r\n\r\n")), "<none>");
  // Had "/stop" been taken from a header line, the server would have ended before the second
  // exchange.
  EXPECT_EQ(live.requests(), 2);
  EXPECT_TRUE(live.stop());
}

// The near misses use tokens of 31 and 33 characters, one of 32 whose last character differs, and
// longer parameter and cookie names that end in the right one. The scheme word "token" may be in
// either case, with extra spaces around the value.
TEST(KestServerTest, TokenIsFoundInHeaderQueryOrCookieOnly) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  using access_token::Carrier;
  struct Case {
    std::string request;
    Carrier carrier;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nAuthorization: token " + t + "\r\n\r\n", Carrier::kHeader},
      {"GET /x HTTP/1.1\r\nauthorization:   Token " + t + "  \r\n\r\n", Carrier::kHeader},
      {"GET /?token=" + t + " HTTP/1.1\r\n\r\n", Carrier::kQuery},
      {"GET /a?x=1&token=" + t + "&y=2 HTTP/1.1\r\n\r\n", Carrier::kQuery},
      {"GET /x HTTP/1.1\r\nCookie: a=b; kest-token=" + t + "; c=d\r\n\r\n", Carrier::kCookie},
      {"GET /x HTTP/1.1\r\nCookie: kest-token=" + t + "\r\n\r\n", Carrier::kCookie},
      {"GET /x HTTP/1.1\r\n\r\n", Carrier::kNone},
      {"GET /x HTTP/1.1\r\nAuthorization: token " + t.substr(1) + "\r\n\r\n", Carrier::kNone},
      {"GET /x HTTP/1.1\r\nAuthorization: token " + t + "0\r\n\r\n", Carrier::kNone},
      {"GET /x HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n", Carrier::kNone},
      {"GET /x HTTP/1.1\r\nAuthorization: token\r\n\r\n", Carrier::kNone},
      {"GET /?token=" + t.substr(0, 31) + "0 HTTP/1.1\r\n\r\n", Carrier::kNone},
      {"GET /?mytoken=" + t + " HTTP/1.1\r\n\r\n", Carrier::kNone},
      {"GET /x HTTP/1.1\r\nCookie: other-kest-token=" + t + "\r\n\r\n", Carrier::kNone},
      {"GET /x HTTP/1.1\r\nX-Token: " + t + "\r\n\r\n", Carrier::kNone},
      // Only the request line carries a query; a header named like one does not.
      {"GET /x HTTP/1.1\r\nGET /?token=" + t + " HTTP/1.1\r\n\r\n", Carrier::kNone},
      // After the blank line comes a body.
      {"GET /x HTTP/1.1\r\n\r\nAuthorization: token " + t + "\r\n", Carrier::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(access_token::find(c.request, t), c.carrier) << c.request;
  // An empty expected token matches nothing, not even an empty parameter.
  EXPECT_EQ(access_token::find("GET /?token= HTTP/1.1\r\n\r\n", ""), Carrier::kNone);
}

TEST(KestServerTest, TokensAreLongRandomAndComparedWhole) {
  auto a = access_token::make(), b = access_token::make();
  // make() can return nothing, and the lines below dereference both results.
  ASSERT_TRUE(a && b);
  // Each hexadecimal digit carries 4 bits, so 64 digits make 256.
  EXPECT_EQ(a->size(), 64u);  // 256 bits
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(access_token::equal(*a, *a));
  EXPECT_FALSE(access_token::equal(*a, *b));
  // A token that is only the beginning of the other must not count as equal.
  EXPECT_FALSE(access_token::equal("abc", "abcd"));
  EXPECT_FALSE(access_token::equal("", "a"));
}

TEST(KestServerTest, RequestsWithoutTheTokenAreRefusedBeforeTheyAreAnnounced) {
  LiveServer live;
  const std::string t = *access_token::make();
  live.require_token(t);
  const std::string forbidden = "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  testing::internal::CaptureStdout();
  EXPECT_EQ(exchange(live.port(), "GET /cmd/bye HTTP/1.1\r\n\r\n"), forbidden);
  EXPECT_EQ(exchange(live.port(), "GET /cmd/bye?token=wrong HTTP/1.1\r\n\r\n"), forbidden);
  EXPECT_EQ(exchange(live.port(), "GET /cmd/bye HTTP/1.1\r\nCookie: kest-token=" + t.substr(2) + "\r\n\r\n"),
            forbidden);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(live.requests(), 0);
  // The log names the path without its query, since the query may hold a token.
  EXPECT_NE(log.find("[Server] Refused request without the access token : /cmd/bye\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << "a given token is never logged";

  // The header and the cookie are served as they are; the address with the
  // token also gets the cookie back.
  std::string by_header = exchange(live.port(), "GET /h HTTP/1.1\r\nAuthorization: token " + t + "\r\n\r\n");
  EXPECT_EQ(by_header, "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
                       "Content-Length: 2\r\n\r\n/h");
  std::string by_cookie = exchange(live.port(), "GET /c HTTP/1.1\r\nCookie: kest-token=" + t + "\r\n\r\n");
  EXPECT_EQ(body_of_answer(by_cookie), "/c");
  // The client already has the cookie, so it is set only when the token came in the address.
  EXPECT_EQ(by_cookie.find("Set-Cookie"), std::string::npos);
  std::string by_address = exchange(live.port(), "GET /?token=" + t + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of_answer(by_address), "/");
  // HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps browsers from sending
  // it with requests that other sites start.
  EXPECT_NE(by_address.find("\r\nSet-Cookie: kest-token=" + t + "; Path=/; HttpOnly; SameSite=Strict\r\n"),
            std::string::npos)
      << by_address;
  // The three refused requests are not among these.
  EXPECT_EQ(live.requests(), 3);
  EXPECT_TRUE(live.stop());
}

TEST(KestServerTest, SilentAndBrokenConnectionsDoNotHoldUpOthers) {
  LiveServer live;
  int idle = connect_to(live.port());  // says nothing
  int partial = connect_to(live.port());
  ::send(partial, "GET /partial HTTP/1.1\r\nHost: loc", 33, MSG_NOSIGNAL);
  int reset = connect_to(live.port());
  ::send(reset, "GET /re", 7, MSG_NOSIGNAL);
  // Lingering switched on with a time of 0 makes close() send a reset instead of an orderly end.
  linger lg{1, 0};
  ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(reset);  // connection reset by peer
  // Answered while the idle and the partial connection are still open, so neither blocks the
  // server.
  EXPECT_NE(exchange(live.port(), "GET /third HTTP/1.0\r\n\r\n").find("/third"), std::string::npos);
  ::close(idle);
  ::close(partial);
  EXPECT_TRUE(live.stop());
}

TEST(KestServerTest, AFloodOfSlowConnectionsNeverKeepsTheUserOut) {
  // Far more slow clients than the server keeps, each with half a request;
  // the time limit is long, so only eviction of the oldest can make room.
  LiveServer live({.request_timeout = std::chrono::minutes(10), .max_connections = 8});
  std::vector<int> slow;
  // With room for 8, the ninth connection already forces out the oldest unfinished one, and so
  // does each one after it, including the user's own below.
  for (int i = 0; i < 30; ++i) {
    int fd = connect_to(live.port());
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /slow HTTP/1.1\r\nHost: loc", 29, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  EXPECT_EQ(body_of_answer(exchange(live.port(), "GET /user HTTP/1.0\r\n\r\n")), "/user");
  // The oldest slow ones were let go; the newest still wait.
  EXPECT_EQ(read_all(slow.front()), "");
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(live.requests(), 1);
  EXPECT_TRUE(live.stop());
}

TEST(KestServerTest, IdleConnectionsTimeOutAndOversizedRequestsAreRefused) {
  LiveServer live({.max_request_bytes = 1024, .request_timeout = std::chrono::milliseconds(200)});
  int idle = connect_to(live.port());
  // Returns only once the server has closed the connection. The empty result shows that a timeout
  // sends no answer.
  EXPECT_EQ(read_all(idle), "");  // closed by the server after the timeout
  ::close(idle);
  std::string huge = "GET /x HTTP/1.1\r\nX-Fill: " + std::string(4096, 'a') + "\r\n\r\n";
  // The 4096 filler bytes exceed the limit of 1024. The first 12 characters cover the version and
  // the status code.
  EXPECT_EQ(exchange(live.port(), huge).substr(0, 12), "HTTP/1.0 431");
  EXPECT_EQ(live.requests(), 0);
}

TEST(KestServerTest, SecondServerOnTheSamePortFails) {
  LiveServer live;
  KestServer other;
  testing::internal::CaptureStdout();
  std::string error;
  // Connected before use_port, because the error is raised during that call.
  other.error_occurred.connect([&](const std::string& m) { error = m; });
  EXPECT_FALSE(other.use_port(live.port()));
  // rfind with position 0 tests whether the output starts with the text.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Error : ", 0), 0u);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kest
