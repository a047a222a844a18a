/*
 * Checks the server in two ways: the parsing, source-check and token functions are run over tables
 * of request texts, and a running server is driven through real loopback sockets. In the live
 * tests a client sends raw bytes and reads until the server closes, while the server runs on a
 * second thread and its listener counts each announced request and echoes its path. That count is
 * how a test tells a refused request, or one answered elsewhere, from an announced one. Shutting
 * down is itself an announced "/stop" request, so counts have to be read before the server is
 * stopped.
 */
#include "http/kest_server.h"

#include "http/access_token.h"
#include "http/hmac.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace kest {
namespace {

// Fixes the parsing rules for the request line. With a repeated name the last value wins
// ("x=1&y=2&x=3" gives x = "3"), and empty pieces between "&" signs are dropped. A parameter
// called "location" cannot replace the path. Values are percent-decoded, but the path and the
// names stay raw, and "+" stays a plus sign.
TEST(KestServerTest, RequestLinesBecomeDataMaps) {
  struct Case {
    const char* line;
    // An absent value covers both a name without "=" and a value that cannot be decoded: a bad or
    // cut escape ("%zz", "%4") or an encoded zero byte. An empty map means that the line was no
    // usable GET line, which differs from a map holding just "location".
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
    // The row's headers are set between a request line and the closing blank line, so the row with
    // empty headers stands for a request that has none.
    std::string request = std::string("GET / HTTP/1.1\r\n") + c.headers + "\r\n";
    // The function returns the reason for a refusal, so a value means "refused" and an empty
    // result means "may be served".
    EXPECT_EQ(KestServer::check_request_source(request, 8123).has_value(), c.refused) << c.headers;
  }
  // The main page with the token may come from another site (the opener
  // page on the disk) as a top-level navigation, and only so; a foreign
  // Host or Origin is refused all the same.
  struct PageCase {
    // The exception needs "Sec-Fetch-Mode: navigate". Sec-Fetch-Dest may be missing, but if it is
    // sent it must be "document": "iframe" is refused although its mode is also "navigate".
    const char* headers;
    bool refused;
  } page_cases[] = {
      {"Host: localhost:8123\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
       false},
      {"Host: localhost:8123\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", false},
      {"Host: localhost:8123\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\n", false},
      {"Host: localhost:8123\r\nSec-Fetch-Site: cross-site\r\n", true},
      {"Host: localhost:8123\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", true},
      {"Host: localhost:8123\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
       true},
      {"Host: localhost:8123\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script\r\n",
       true},
      {"Host: evil.example:8123\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", true},
      {"Host: localhost:8123\r\nOrigin: http://evil.example\r\nSec-Fetch-Mode: navigate\r\n", true},
  };
  for (const auto& c : page_cases) {
    std::string request = std::string("GET /?token=t HTTP/1.1\r\n") + c.headers + "\r\n";
    EXPECT_EQ(KestServer::check_request_source(request, 8123, true).has_value(), c.refused) << c.headers;
    // Without the token in its address the same navigation is refused.
    if (std::string_view(c.headers).find("Sec-Fetch-Site: c") != std::string_view::npos) {
      // The same text is checked again with the flag off, which shows that the permission comes
      // from the caller's argument and not from the "?token=t" in the request line.
      EXPECT_TRUE(KestServer::check_request_source(request, 8123, false).has_value()) << c.headers;
    }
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
  // Both port and address go into the structure in network byte order, hence the conversions.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes. A read error ends the loop just as the end of the stream does, so
// the caller gets what arrived before it. This works as a way to find the end of an answer because
// the server closes the connection after its one response; with a connection kept open it would
// block.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Performs one whole request and returns the raw answer, headers included. The sending side is
// shut down before reading, so the server sees the end of the stream even when the request has no
// blank line, while the answer can still come back. A failed connection gives a text that matches
// no expected answer, so the calling check fails with a readable message.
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
  // An answer without a blank line gives "<no body>", so it cannot be mistaken for an answer whose
  // body is empty. The 4 skips the "\r\n\r\n" itself.
  return pos == std::string::npos ? "<no body>" : answer.substr(pos + 4);
}

// A server on a free port, run on its own thread, answering each request
// with its location; "/stop" ends it.
class LiveServer {
 public:
  // The order matters: the port is bound, the helper settings and the listener are put in place,
  // and the thread starts last. Port 0 lets the system pick a free one, and since binding is
  // finished when the constructor returns, `port()` gives the real number at once.
  explicit LiveServer(KestServer::Limits limits = {}, KestServer::SideBySide side = {}) : server_(limits) {
    EXPECT_TRUE(server_.use_port(0));
    server_.set_side_by_side(std::move(side));
    // Runs on the server's thread. The count goes up before the answer is written, so a client
    // that has read its answer also finds its request counted.
    server_.request_occurred.connect([this](const OptString& location, RequestData&) {
      ++requests_;
      // Stopping before the write is in order: the response in progress is still sent, so the
      // client that asked for "/stop" gets its answer.
      if (location == std::optional<std::string>("/stop")) server_.stop_server();
      std::string body = location.value_or("<none>");
      // The spaces around the type are deliberate: the exact-answer tests expect "Content-Type:
      // text/plain" without them, so trimming is checked along the way.
      server_.write(body, body.size(), " text/plain ");
    });
    // Started in the constructor's body, not in the member list, so that `stopped_cleanly_`,
    // declared after `thread_`, is already initialised when the new thread assigns it.
    thread_ = std::thread([this] { stopped_cleanly_ = server_.start_server(); });
  }
  ~LiveServer() { stop(); }
  void require_token(const std::string& token) {
    server_.set_access_token(token);
    token_ = token;
  }
  // May be called more than once: after the first join the thread is no longer joinable and just
  // the stored result is returned. The request carries the token because a refused "/stop" would
  // not reach the listener, and the join would then wait for ever. A test that returns early still
  // gets here through the destructor.
  bool stop() {
    if (thread_.joinable()) {
      exchange(port(), "GET /stop HTTP/1.0\r\nAuthorization: token " + token_ + "\r\n\r\n");
      thread_.join();
    }
    // A plain bool is enough here, because it is read after the join, which orders it behind the
    // server thread's assignment.
    return stopped_cleanly_;
  }
  std::uint16_t port() const { return server_.port(); }
  int requests() const { return requests_; }

 private:
  KestServer server_;
  // The same token as the server's, kept for the "/stop" request. Tests set it through
  // `require_token` so that both copies agree; it is empty when no token is asked for.
  std::string token_;
  std::thread thread_;
  // Atomic because the server's thread increments it while the test's thread may read it.
  std::atomic<int> requests_ = 0;
  bool stopped_cleanly_ = false;
};

TEST(KestServerTest, AnswersAreExactHttp10Responses) {
  LiveServer live;
  // The whole answer is compared, so a change in header order or an added header fails here. The
  // length 6 is that of "/hello": the query "x=1" is not part of the location.
  EXPECT_EQ(
      exchange(live.port(), "GET /hello?x=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(live.port()) + "\r\n\r\n"),
      "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
      "Content-Length: 6\r\n\r\n/hello");
  // The end of the stream also ends a request; a request without a GET line
  // is announced without a location.
  EXPECT_EQ(exchange(live.port(), "GET /eof HTTP/1.0").substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_NE(exchange(live.port(), "POST /cmd/bye HTTP/1.1\r\n\r\nbody").find("<none>"), std::string::npos);
  EXPECT_TRUE(live.stop());
}

// Chosen requests are answered on helper threads, several at once and
// beside the server's own thread: an answer that waits until two later
// requests (one for another helper, one for the server's thread) have been
// answered holds up neither. Were they served one at a time, it would wait
// in vain until its bound and say so.
TEST(KestServerTest, ChosenRequestsAreAnsweredSideBySide) {
  std::promise<void> slow_started;
  std::promise<void> others_answered;
  std::shared_future<void> others = others_answered.get_future().share();
  std::atomic<int> helper_answers = 0;
  KestServer::SideBySide side;
  side.chooses = [](std::string_view path) { return path.starts_with("/read/"); };
  side.answer = [&](const OptString& location, RequestData& data) {
    ++helper_answers;
    // The query value arrives decoded, "a%20b" as "a b", just as it would for a listener. Indexing
    // the map adds an empty entry when "q" is missing, which `value_or` turns into an empty text.
    std::string body = location.value_or("<none>") + " " + data["q"].value_or("");
    if (location == std::optional<std::string>("/read/slow")) {
      // A promise can be fulfilled once, so "/read/slow" may be requested a single time in this
      // test; a second call would throw.
      slow_started.set_value();
      body += others.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? " after the others"
                                                                                     : " waited in vain";
    }
    return KestServer::Answer{body, " text/plain "};
  };
  // Two is the smallest number that works: one helper is held by the slow answer, and the other
  // must be free for "/read/fast".
  side.threads = 2;
  // The answer function refers to the promises and the counter above by reference. Declared after
  // them, the server is destroyed first, so no helper can outlive what it uses.
  LiveServer live({}, std::move(side));
  auto slow =
      std::async(std::launch::async, [&] { return exchange(live.port(), "GET /read/slow?q=a%20b HTTP/1.0\r\n\r\n"); });
  // Waits until the slow answer really occupies a helper. Without this the fast request could be
  // finished before the slow one began, and the test would show nothing about answering side by
  // side.
  ASSERT_EQ(slow_started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(body_of_answer(exchange(live.port(), "GET /read/fast?q=1 HTTP/1.0\r\n\r\n")), "/read/fast 1");
  EXPECT_EQ(body_of_answer(exchange(live.port(), "GET /plain HTTP/1.0\r\n\r\n")), "/plain");
  others_answered.set_value();
  // The length adds up as 10 for "/read/slow", 1 for the space, 3 for "a b" and 17 for " after the
  // others", 31 in all.
  EXPECT_EQ(slow.get(),
            "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
            "Content-Length: 31\r\n\r\n/read/slow a b after the others");
  EXPECT_EQ(helper_answers, 2);
  EXPECT_EQ(live.requests(), 1);  // only /plain was announced
  EXPECT_TRUE(live.stop());
}

TEST(KestServerTest, RefusesOtherSitesWithoutAnnouncingThem) {
  LiveServer live;
  std::string p = std::to_string(live.port());
  // A refusal by source has no body and no extra header, unlike the refusal for a missing token,
  // which explains itself.
  EXPECT_EQ(exchange(live.port(), "GET /x HTTP/1.1\r\nHost: localhost:" + p + "\r\nSec-Fetch-Site: cross-site\r\n\r\n"),
            "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(exchange(live.port(), "GET /x HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n").substr(0, 22),
            "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(live.requests(), 0);
}

TEST(KestServerTest, TheRequestLineIsTheFirstLineOnly) {
  LiveServer live;
  // A header that starts with "GET" never replaces the request line.
  EXPECT_EQ(body_of_answer(exchange(live.port(), "GET /first HTTP/1.1\r\nGETx: /stop\r\nGET /stop HTTP/1.1\r\n\r\n")),
            "/first");
  EXPECT_EQ(body_of_answer(exchange(live.port(), "POST /x HTTP/1.1\r\nGET /stop HTTP/1.1\r\n\r\n")), "<none>");
  // The POST request counts as well: it is announced without a location, not refused.
  EXPECT_EQ(live.requests(), 2);
  EXPECT_TRUE(live.stop());
}

// The scheme word "token" is matched in any case and spaces around the value are ignored, but the
// value must match in full: one digit missing, one added or the last one changed gives `kNone`.
// The parameter's name must match whole too, so "mytoken" does not count.
TEST(KestServerTest, TokenIsFoundInHeaderOrQueryNeverInACookie) {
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
      // Cookies go to every server on the host, whatever its port.
      {"GET /x HTTP/1.1\r\nCookie: a=b; kest-token=" + t + "; c=d\r\n\r\n", Carrier::kNone},
      {"GET /x HTTP/1.1\r\nCookie: kest-token=" + t + "\r\n\r\n", Carrier::kNone},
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
  // An empty token is matched by nothing, not even by an empty "token=" parameter; otherwise a
  // server without a token would appear to have been given one.
  EXPECT_EQ(access_token::find("GET /?token= HTTP/1.1\r\n\r\n", ""), Carrier::kNone);
}

TEST(KestServerTest, TokensAreLongRandomAndComparedWhole) {
  auto a = access_token::make(), b = access_token::make();
  // `make` can come back empty, so this has to stop the test before the values are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);  // 256 bits
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(access_token::equal(*a, *a));
  EXPECT_FALSE(access_token::equal(*a, *b));
  // A text that is the beginning of the other is not equal to it; the lengths have to agree as
  // well.
  EXPECT_FALSE(access_token::equal("abc", "abcd"));
  EXPECT_FALSE(access_token::equal("", "a"));
}

// Sends each request to a running server that asks for a token. The rows for files draw the border
// of what is open: "/assets/jsx/" is not "/assets/js/", and a path that starts in an open folder
// but climbs out with "..", plain or as "%2e%2e", is refused. "/" is served even without a token,
// while "/cmd/bye" is refused even with the right one in its address.
TEST(KestServerTest, RequestsWithoutTheTokenAreRefusedBeforeTheyAreAnnounced) {
  LiveServer live;
  const std::string t = *access_token::make();
  live.require_token(t);
  struct Case {
    std::string request;
    bool served;
  } cases[] = {
      {"GET /cmd/bye HTTP/1.1\r\n\r\n", false},
      {"GET /cmd/bye?token=wrong HTTP/1.1\r\n\r\n", false},
      // A cookie is no credential, whole or not.
      {"GET /cmd/bye HTTP/1.1\r\nCookie: kest-token=" + t + "\r\n\r\n", false},
      {"GET /cmd/bye HTTP/1.1\r\nCookie: kest-token=" + t.substr(2) + "\r\n\r\n", false},
      // Only the main page takes the token in its address.
      {"GET /cmd/bye?token=" + t + " HTTP/1.1\r\n\r\n", false},
      {"GET /assets/html/bye.html HTTP/1.1\r\n\r\n", false},
      {"GET /assets/jsx/a.js HTTP/1.1\r\n\r\n", false},
      {"GET /assets/js/../../config/token HTTP/1.1\r\n\r\n", false},
      {"GET /assets/js/%2e%2e/x HTTP/1.1\r\n\r\n", false},
      {"GET /h HTTP/1.1\r\nAuthorization: token " + t + "\r\n\r\n", true},
      {"GET /?token=" + t + " HTTP/1.1\r\n\r\n", true},
      // The page and the files that hold nothing secret.
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET /assets/js/main.js HTTP/1.1\r\n\r\n", true},
      {"GET /assets/css/kest.css HTTP/1.1\r\n\r\n", true},
      {"GET /assets/images/x.svg HTTP/1.1\r\n\r\n", true},
      {"GET /assets/fonts/x.woff2 HTTP/1.1\r\n\r\n", true},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", true},
  };
  testing::internal::CaptureStdout();
  int served = 0;
  for (const auto& c : cases) {
    const std::string answer = exchange(live.port(), c.request);
    if (c.served) {
      ++served;
      EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n") << c.request;
      EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << c.request;
    } else {
      // The interface tells this refusal by its header and shows its words.
      EXPECT_EQ(answer.substr(0, 24), "HTTP/1.0 403 Forbidden\r\n") << c.request;
      EXPECT_NE(answer.find("\r\nX-Kest-Refused: access-token\r\n"), std::string::npos) << answer;
      EXPECT_NE(body_of_answer(answer).find("Start kest-server again"), std::string::npos) << answer;
    }
  }
  std::string log = testing::internal::GetCapturedStdout();
  // The refused rows must not have been announced, so the count equals the served rows exactly.
  EXPECT_EQ(live.requests(), served);
  EXPECT_NE(log.find("[Server] Refused request without the access token : /cmd/bye\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << "a given token is never logged";
  // Searching for the token without its first two digits finds the whole token as well as the
  // shortened one sent in a cookie.
  EXPECT_EQ(log.find(t.substr(2)), std::string::npos) << log;
  EXPECT_TRUE(live.stop());
}

// "%3F" is an encoded question mark, so the server sees no query and the token stays part of the
// path, which is what gets logged. The other requests bring it as part of a path and as a host
// name.
TEST(KestServerTest, NoLogLineShowsTheTokenOrAnythingShapedLikeIt) {
  LiveServer live;
  const std::string t = *access_token::make();
  live.require_token(t);
  std::string encoded;
  // Writes each digit of the token as an escape, such as "a" as "%61", so the text holds the token
  // without showing its digits in plain form.
  for (char c : t) encoded += format("%%%02X", static_cast<unsigned char>(c));
  const std::string p = std::to_string(live.port());
  const std::string requests[] = {
      "GET /cmd/system/get-status%3Ftoken=" + t + " HTTP/1.1\r\n\r\n",
      "GET /cmd/system/get-status%3Ftoken=" + encoded + " HTTP/1.1\r\n\r\n",
      "GET /x/" + t.substr(0, 40) + " HTTP/1.1\r\n\r\n",
      "GET /cmd/x HTTP/1.1\r\nHost: " + t + ".example:" + p + "\r\n\r\n",
  };
  testing::internal::CaptureStdout();
  for (const auto& r : requests) EXPECT_EQ(exchange(live.port(), r).substr(0, 12), "HTTP/1.0 403") << r;
  const std::string log = testing::internal::GetCapturedStdout();
  // The first 32 digits are common to the full token and the 40-digit piece, so one search covers
  // both. The next check does the same for the encoded form: 30 characters are its first ten
  // digits.
  EXPECT_EQ(log.find(t.substr(0, 32)), std::string::npos) << log;
  EXPECT_EQ(log.find(encoded.substr(0, 30)), std::string::npos) << log;
  EXPECT_NE(log.find("/cmd/system/get-status%3Ftoken=<hidden>\n"), std::string::npos) << log;
  EXPECT_TRUE(live.stop());
}

// The request for a proof carries no token, yet it is answered although one is set. A client that
// knows the token can compute the same value and compare. A bad challenge gets "400", not the
// "403" of a missing token; capital letters are refused too, as is a text of 200 digits.
TEST(KestServerTest, TheServerProvesItHoldsTheTokenWithoutRevealingIt) {
  LiveServer live;
  const std::string t = *access_token::make();
  live.require_token(t);
  const std::string challenge(64, 'a');
  const std::string answer =
      exchange(live.port(), "GET /cmd/system/prove?challenge=" + challenge + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n") << answer;
  EXPECT_EQ(body_of_answer(answer), *access_token::proof(t, challenge));
  EXPECT_EQ(answer.find(t), std::string::npos);
  // Challenges that are not long hexadecimal texts get no proof.
  const std::string bad_challenges[] = {"", "abc", std::string(64, 'g'), std::string(64, 'A'), std::string(200, 'a')};
  for (const std::string& bad : bad_challenges)
    EXPECT_EQ(exchange(live.port(), "GET /cmd/system/prove?challenge=" + bad + " HTTP/1.0\r\n\r\n").substr(0, 12),
              "HTTP/1.0 400")
        << bad;
  // The proof route is the server's own: it is never announced.
  EXPECT_EQ(live.requests(), 0);
  EXPECT_TRUE(live.stop());
}

TEST(KestServerTest, ProofsAndHiddenTextsFollowTheirRules) {
  // HMAC-SHA256 against its published test vector (RFC 4231, case 2).
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            std::optional<std::string>("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  const std::string t = *access_token::make();
  // The proof depends on the challenge and, in the next check, on the token. Two failed
  // computations would compare as equal, so they would not slip through here.
  EXPECT_NE(access_token::proof(t, "ab"), access_token::proof(t, "ac"));
  EXPECT_NE(access_token::proof(t, "ab"), access_token::proof(*access_token::make(), "ab"));
  // 32 digits in a row is the shortest run that gets hidden, and 31 stay readable. An escape that
  // stands for a hexadecimal digit counts as one digit: "%61%62" and 30 times "c" make 32. In
  // "%ff..." the escape is no such digit, so the "%" stays and the 32 digits after it are hidden.
  // A dash ends a run, so 16 and 16 do not add up.
  const std::string hex32(32, 'f'), hex31(31, 'f');
  const std::pair<std::string, std::string> cases[] = {
      {"/cmd/get-status", "/cmd/get-status"},
      {"/a/" + hex31 + "/b", "/a/" + hex31 + "/b"},
      {"/a/" + hex32 + "/b", "/a/<hidden>/b"},
      {"token=" + hex32 + hex32 + "&x", "token=<hidden>&x"},
      {"%61%62" + std::string(30, 'c') + "!", "<hidden>!"},
      {"%" + hex32, "%<hidden>"},
      {"%zz" + hex31, "%zz" + hex31},
      {"md5 " + std::string(16, '0') + "-" + std::string(16, '0'),
       "md5 " + std::string(16, '0') + "-" + std::string(16, '0')},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(access_token::redact(text), shown) << text;
}

TEST(KestServerTest, SilentAndBrokenConnectionsDoNotHoldUpOthers) {
  LiveServer live;
  int idle = connect_to(live.port());  // says nothing
  int partial = connect_to(live.port());
  ::send(partial, "GET /partial HTTP/1.1\r\nHost: loc", 33, MSG_NOSIGNAL);
  int reset = connect_to(live.port());
  ::send(reset, "GET /re", 7, MSG_NOSIGNAL);
  // Lingering switched on with a time of zero makes `close` drop the connection with a reset
  // instead of the normal ending, so the server meets an error in the middle of a request.
  linger lg{1, 0};
  ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(reset);  // connection reset by peer
  // The silent and the unfinished connection are still open at this point; they are closed after
  // the answer has come.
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
  for (int i = 0; i < 30; ++i) {
    int fd = connect_to(live.port());
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /slow HTTP/1.1\r\nHost: loc", 29, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  EXPECT_EQ(body_of_answer(exchange(live.port(), "GET /user HTTP/1.0\r\n\r\n")), "/user");
  // The oldest slow ones were let go with an answer; the newest still wait.
  EXPECT_EQ(read_all(slow.front()).substr(0, 12), "HTTP/1.0 503");
  for (int fd : slow) ::close(fd);
  // The one announced request is the user's; the half-sent ones were not announced.
  EXPECT_EQ(live.requests(), 1);
  EXPECT_TRUE(live.stop());
}

TEST(KestServerTest, IdleConnectionsTimeOutAndOversizedRequestsAreRefused) {
  // The limits are small so that both are reached quickly: 200 milliseconds of silence, and a
  // header of 4096 characters against 1024 bytes allowed.
  LiveServer live({.max_request_bytes = 1024, .request_timeout = std::chrono::milliseconds(200)});
  int idle = connect_to(live.port());
  EXPECT_EQ(read_all(idle), "");  // closed by the server after the timeout
  ::close(idle);
  std::string huge = "GET /x HTTP/1.1\r\nX-Fill: " + std::string(4096, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(live.port(), huge).substr(0, 12), "HTTP/1.0 431");
  EXPECT_EQ(live.requests(), 0);
}

// The first server holds the port while the second tries to bind it. The failure is reported
// through the return value, the error listener and `bind_error`, the last two with the same text,
// and nothing is printed.
TEST(KestServerTest, SecondServerOnTheSamePortFails) {
  LiveServer live;
  KestServer other;
  testing::internal::CaptureStdout();
  std::string error;
  other.error_occurred.connect([&](const std::string& m) { error = m; });
  EXPECT_FALSE(other.use_port(live.port()));
  // The caller says whether that is an error: the port may be its own.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(other.bind_error(), error);
}

// All 120 requests are sent before any answer is read, so answers have to wait in the clients'
// sockets. This also covers a client turned away after sending a complete request: it must still
// receive its "503" and not just a closed connection.
TEST(KestServerTest, EveryRequestSentBeyondTheLimitGetsAnAnswer) {
  // Many more clients than the server keeps, each sending its whole
  // request at once; every one gets an answer, served or "try again".
  LiveServer live({.max_connections = 8});
  std::vector<int> clients;
  for (int i = 0; i < 120; ++i) {
    int fd = connect_to(live.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /c" + std::to_string(i) + " HTTP/1.0\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    clients.push_back(fd);
  }
  int served = 0;
  for (int fd : clients) {
    const std::string answer = read_all(fd);
    ::close(fd);
    const std::string head = answer.substr(0, 12);
    EXPECT_TRUE(head == "HTTP/1.0 200" || head == "HTTP/1.0 503") << answer;
    if (head == "HTTP/1.0 200") ++served;
  }
  // Ties both sides together: each announced request reached its client as "200", and none of
  // those answered "503" had been announced.
  EXPECT_EQ(live.requests(), served);
  EXPECT_TRUE(live.stop());
}

}  // namespace
}  // namespace kest
