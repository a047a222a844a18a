// The program as a user starts it: its data tree and settings, its answers
// on the wire, whom it listens to and how it ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/base_manager.h"
#include "server_harness.h"
#include "util/text.h"

namespace kest::e2e {
namespace {
namespace fs = std::filesystem;

// Number of "key : value" lines and of comment lines in a settings file.
std::pair<int, int> count_lines(const std::string& path) {
  // A line beginning with "#" counts as a header even if it holds " : ", and blank lines count as
  // neither. The entries come first in the pair, the order the make_pair expectations below rely
  // on.
  int entries = 0, headers = 0;
  for (const auto& line : split(read_file(path), "\n")) {
    if (line.starts_with("#")) {
      ++headers;
    } else if (line.find(" : ") != std::string::npos) {
      ++entries;
    }
  }
  return {entries, headers};
}

// The log without the one line that shows the address with its token to
// the user (printed when no browser took the page): no other line may hold
// the token.
std::string log_without_address_line(const std::string& log) {
  std::string out;
  for (const auto& line : split(log, "\n"))
    if (!line.starts_with("Unable to open web browser.")) out += line + "\n";
  return out;
}

// Whether the answer is the refusal of a request without the token.
bool refused_for_token(const std::string& answer) {
  return answer.starts_with("HTTP/1.0 403 Forbidden\r\n") &&
         answer.find("\r\nX-Kest-Refused: access-token\r\n") != std::string::npos;
}

// Gives each test a fresh installation, a home and a port, but starts nothing itself: a test calls
// start(), or runs a ServerProcess of its own when it needs other settings or expects the start to
// fail.
class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: it empties the base directory, so settings written before it would be
    // lost.
    install_fresh();
    home_ = make_home();
    port_ = free_port();
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Starts the server on the test's port with the given extra settings.
  void start(const std::string& extra_config = "") {
    // The settings must be on disk before the server starts, since they name the port that
    // wait_listening then polls. The extra text is appended as it stands, so each of its lines
    // needs its own newline.
    write_config("config.kest", "server-port : " + std::to_string(port_) + "\n" + extra_config);
    ASSERT_TRUE(server_.start({.home = home_}));
    ASSERT_TRUE(server_.wait_listening(port_)) << server_.log();
  }

  std::string home_;
  std::uint16_t port_ = 0;
  ServerProcess server_;
};

TEST_F(StartupTest, FirstStartCreatesTheDataTreeSettingsAndWrapper) {
  start("terminals : xterm\nmy-own-key : kept\n");
  const std::string d = data_dir();
  for (const char* dir : {"bin", "config", "logs", "logs/error", "logs/debug", "logs/info", "packages", "temp",
                          "resources", "resources/icons", "resources/themes", ".hidden"})
    EXPECT_TRUE(fs::is_directory(d + "/" + dir)) << dir;
  EXPECT_TRUE(fs::is_directory(home_ + "/kest-system/projects"));

  // The existing main file keeps its values and gains the missing defaults.
  EXPECT_EQ(count_lines(d + "/config/config.kest"), std::make_pair(17, 0));
  std::string main_config = read_file(d + "/config/config.kest");
  EXPECT_NE(main_config.find("terminals : xterm\n"), std::string::npos);
  EXPECT_NE(main_config.find("my-own-key : kept\n"), std::string::npos);
  EXPECT_NE(main_config.find("server-port : " + std::to_string(port_) + "\n"), std::string::npos);
  EXPECT_NE(main_config.find("default-downloader : aria2c\n"), std::string::npos);
  EXPECT_NE(main_config.find("parallel-downloads : 4\n"), std::string::npos);
  EXPECT_EQ(count_lines(d + "/config/sections.kest"), std::make_pair(33, 2));
  EXPECT_EQ(count_lines(d + "/config/app-share.kest"), std::make_pair(3, 2));

  EXPECT_EQ(read_file(d + "/bin/root"), std::string(BaseManager::root_command_text()));
  struct stat st {};
  ASSERT_EQ(::stat((d + "/bin/root").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(StartupTest, AFreshMainFileHasHeadersAndAllDefaults) {
  port_ = 8080;
  if (port_in_use(port_)) GTEST_SKIP() << "port 8080 is taken on this machine";
  ASSERT_TRUE(server_.start({.home = home_}));
  ASSERT_TRUE(server_.wait_listening(port_)) << server_.log();
  EXPECT_EQ(count_lines(data_dir() + "/config/config.kest"), std::make_pair(16, 3));
  EXPECT_EQ(body_of(http_get(port_, "/cmd/bye")).empty(), false);
}

TEST_F(StartupTest, AnswersAreExactOnBothLoopbackAddresses) {
  start();
  const std::string empty_text =
      "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
  // Empty by design before the first download.
  EXPECT_EQ(http_get(port_, "/cmd/download/get-download-status"), empty_text);
  EXPECT_EQ(http_exchange(port_, "GET /assets/other/x HTTP/1.0\r\n\r\n", Family::kIPv6), empty_text);

  std::string main_page = read_file(data_dir() + "/server/html/main.html");
  ASSERT_FALSE(main_page.empty());
  EXPECT_EQ(http_get(port_, "/"),
            "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/html\r\n"
            "Content-Length: " +
                std::to_string(main_page.size()) + "\r\n\r\n" + main_page);
  std::string icon = read_file(data_dir() + "/server/images/favicon.ico");
  std::string icon_answer = http_get(port_, "/favicon.ico");
  EXPECT_NE(icon_answer.find("\r\nContent-Type: image\r\n"), std::string::npos);
  EXPECT_EQ(body_of(icon_answer), icon);
  // Names that climb out of the server directory are missing files.
  EXPECT_EQ(body_of(http_get(port_, "/assets/js/../../config/config.kest")), "");
  EXPECT_EQ(body_of(http_get(port_, "/cmd/project/get-projects/")), "");
}

TEST_F(StartupTest, ListensOnLoopbackAddressesOnly) {
  start();
  // The kernel lists IPv4 and IPv6 sockets in separate tables of the same layout, so both are read
  // and searched as one text.
  std::string listing = read_file("/proc/net/tcp") + read_file("/proc/net/tcp6");
  char port_hex[8];
  // The tables print ports as four upper case hex digits, so 8080 is looked for as 1F90.
  std::snprintf(port_hex, sizeof port_hex, "%04X", port_);
  int listeners = 0;
  for (const auto& line : split(listing, "\n")) {
    // Columns are padded with runs of spaces, and splitting at single ones leaves empty strings
    // between them. These are dropped so that the field numbers below hold.
    auto fields = split(trim(line), " ");
    std::vector<std::string> f;
    for (auto& x : fields)
      if (!x.empty()) f.push_back(x);
    // sl local_address rem_address st ...; state 0A is LISTEN.
    if (f.size() < 4 || f[3] != "0A" || !f[1].ends_with(std::string(":") + port_hex)) continue;
    ++listeners;
    std::string address = f[1].substr(0, f[1].find(':'));
    EXPECT_TRUE(address == "0100007F" || address == "00000000000000000000000001000000") << address;
  }
  // Without this the test would pass when the loop matched no line at all. One listener is enough,
  // so a missing IPv6 one does not fail it.
  EXPECT_GE(listeners, 1);
}

TEST_F(StartupTest, RequestsFromOtherSitesAreRefusedAndPlainOnesServed) {
  start();
  const std::string p = std::to_string(port_);
  const std::string forbidden = "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string headers;
    bool refused;
  } cases[] = {
      {"Host: localhost:" + p + "\r\nSec-Fetch-Site: cross-site\r\n", true},
      {"Host: localhost:" + p + "\r\nSec-Fetch-Site: same-site\r\n", true},
      {"Host: rebind.example:" + p + "\r\n", true},
      {"Host: localhost:" + p + "\r\nOrigin: http://evil.example\r\n", true},
      {"", false},
      {"Host: 127.0.0.1:" + p + "\r\n", false},
      {"Host: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\nSec-Fetch-Site: same-origin\r\n", false},
  };
  for (const auto& c : cases) {
    std::string answer = http_exchange(port_, "GET /cmd/system/get-status HTTP/1.1\r\n" + c.headers + "\r\n");
    if (c.refused) {
      EXPECT_EQ(answer, forbidden) << c.headers;
    } else {
      EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n") << c.headers;
    }
  }
  // The same table with no token at all: every request is refused, the
  // plain ones for want of the token.
  for (const auto& c : cases) {
    const std::string answer = raw_exchange(port_, "GET /cmd/system/get-status HTTP/1.1\r\n" + c.headers + "\r\n");
    if (c.refused) {
      EXPECT_EQ(answer, forbidden) << c.headers;
    } else {
      EXPECT_TRUE(refused_for_token(answer)) << c.headers << answer;
    }
  }
  // One more request that is logged on its own line: the status polls
  // before it are told as a count.
  EXPECT_EQ(http_exchange(port_, "GET /cmd/project/get-projects HTTP/1.1\r\n\r\n").substr(0, 17),
            "HTTP/1.0 200 OK\r\n");
  ASSERT_TRUE(server_.wait_for_log("[Router] Request from : /cmd/project/get-projects\n"));
  std::string log = server_.log();
  std::size_t refusals = 0;
  for (std::size_t pos = 0; (pos = log.find("[Server] Refused", pos)) != std::string::npos; ++pos) ++refusals;
  EXPECT_EQ(refusals, 4u + 4u + 3u);
  // Refused requests are never routed: only the three plain ones are, and
  // as status polls they have no line of their own.
  EXPECT_NE(log.find("[Router] Status polls since the last request : 3\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[Router] Request from : /cmd/system/get-status"), std::string::npos) << log;
}

TEST_F(StartupTest, OnlyRequestsWithTheAccessTokenAreServed) {
  start();
  const std::string token = access_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(read_file(data_dir() + "/config/token"), token + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() + "/config/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string p = std::to_string(port_);
  const std::string config_before = read_file(data_dir() + "/config/config.kest");
  // Without the token in its header nothing but the page and the files
  // that hold nothing secret is served: not the settings that become root
  // commands, not the stop command, not for a cookie, not for the token in
  // a command's address.
  struct Case {
    std::string request;
    bool served;
  } cases[] = {
      {"GET /cmd/configuration/set-configuration-entries?terminals=x HTTP/1.1\r\n\r\n", false},
      {"GET /cmd/bye HTTP/1.1\r\n\r\n", false},
      {"GET /cmd/bye?token=" + token.substr(0, 63) + " HTTP/1.1\r\n\r\n", false},
      {"GET /cmd/bye?token=" + token + " HTTP/1.1\r\n\r\n", false},
      {"GET /cmd/bye HTTP/1.1\r\nAuthorization: token " + token + "x\r\n\r\n", false},
      {"GET /cmd/bye HTTP/1.1\r\nCookie: kest-token=" + token + "\r\n\r\n", false},
      {"GET /cmd/system/get-status%3Ftoken=" + token + " HTTP/1.1\r\n\r\n", false},
      {"GET /assets/html/bye.html HTTP/1.1\r\n\r\n", false},
      {"GET /cmd/system/get-status HTTP/1.1\r\nAuthorization: token " + token + "\r\n\r\n", true},
      {"GET /?token=" + token + " HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", true},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", true},
      {"GET /assets/js/api.js HTTP/1.1\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    std::string answer = raw_exchange(port_, c.request);
    if (c.served) {
      EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n") << c.request;
    } else {
      EXPECT_TRUE(refused_for_token(answer)) << c.request << answer;
    }
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << c.request;
  }
  EXPECT_EQ(read_file(data_dir() + "/config/config.kest"), config_before);
  ASSERT_TRUE(server_.wait_for_log("Refused request without the access token : /cmd/system/get-status%3Ftoken="));
  EXPECT_EQ(log_without_address_line(server_.log()).find(token.substr(0, 32)), std::string::npos)
      << "the token is never logged";

  // Each start makes a new token; the old one opens nothing.
  EXPECT_EQ(body_of(http_get(port_, "/cmd/bye")).empty(), false);
  ASSERT_EQ(server_.wait_exit(), 0);
  ServerProcess again;
  ASSERT_TRUE(again.start({.home = home_}));
  ASSERT_TRUE(again.wait_listening(port_)) << again.log();
  EXPECT_NE(access_token(), token);
  EXPECT_TRUE(
      refused_for_token(raw_exchange(port_, "GET /cmd/bye HTTP/1.1\r\nAuthorization: token " + token + "\r\n\r\n")));
  EXPECT_EQ(body_of(http_get(port_, "/cmd/bye")).empty(), false);
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST_F(StartupTest, FiveHundredClientsAtOnceAreEachAnswered) {
  start();
  // Many more clients than the server keeps waiting, each sending its whole
  // request at once: every one gets an answer, served or "try again".
  const std::string request = with_token("GET /cmd/system/get-status HTTP/1.0\r\n\r\n");
  std::vector<int> clients;
  for (int i = 0; i < 500; ++i) {
    const int fd = open_connection(port_);
    ASSERT_GE(fd, 0) << i;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    clients.push_back(fd);
  }
  int unanswered = 0;
  for (int fd : clients) {
    std::string answer;
    char buf[4096];
    // Bounded: a silent connection counts as unanswered after a minute.
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (!answer.starts_with("HTTP/1.0 200 OK\r\n") && !answer.starts_with("HTTP/1.0 503 ")) ++unanswered;
  }
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(http_get(port_, "/cmd/system/get-status").substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(body_of(http_get(port_, "/cmd/bye")).empty(), false);
  EXPECT_EQ(server_.wait_exit(), 0);
}

TEST_F(StartupTest, IdleAndResetConnectionsDoNotDelayOthers) {
  start();
  int idle = open_connection(port_);
  ASSERT_GE(idle, 0);
  int reset = open_connection(port_);
  ASSERT_GE(reset, 0);
  ::send(reset, "GET /cmd/sys", 12, MSG_NOSIGNAL);
  linger lg{1, 0};
  ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(reset);
  // The server drops silent connections after ten seconds; an answer that
  // comes while the idle one is still open shows it held nothing up.
  std::string answer =
      http_exchange(port_, "GET /cmd/system/get-status HTTP/1.0\r\n\r\n", Family::kIPv4, std::chrono::seconds(60));
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n") << answer;
  char byte;
  const ssize_t n = ::recv(idle, &byte, 1, MSG_DONTWAIT);
  EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      << "the idle connection had already been dropped: the answer waited for it";
  ::close(idle);
  EXPECT_EQ(body_of(http_get(port_, "/cmd/bye")).empty(), false);
  EXPECT_EQ(server_.wait_exit(), 0);
}

TEST_F(StartupTest, ThreeHundredSlowConnectionsDoNotKeepTheUserOut) {
  start();
  std::vector<int> slow;
  // Each connection sends 48 bytes that break off inside the Host header, so the server has to
  // wait for the rest. MSG_NOSIGNAL matters because the server may already have dropped a
  // connection when the test writes to it.
  for (int i = 0; i < 300; ++i) {
    int fd = open_connection(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /cmd/system/get-status HTTP/1.1\r\nHost: local", 48, MSG_NOSIGNAL);
    // Kept open until the request below has been answered, since closing them early would relieve
    // the server of the load.
    slow.push_back(fd);
  }
  // The server keeps fewer than that and lets the oldest go to make room:
  // the user's request is served, never closed on arrival.
  std::string answer = http_exchange(port_, "GET /cmd/system/get-status HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n") << answer;
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(body_of(http_get(port_, "/cmd/bye")).empty(), false);
  EXPECT_EQ(server_.wait_exit(), 0);
}

TEST_F(StartupTest, ByeAnswersWithItsPageThenStops) {
  start();
  // Read from the installed copy, to show below that the whole page arrives before the server goes
  // away.
  std::string bye_page = read_file(data_dir() + "/server/html/bye.html");
  std::string answer = http_get(port_, "/cmd/bye");
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_NE(answer.find("\r\nContent-Type: text/html\r\n"), std::string::npos);
  EXPECT_EQ(body_of(answer), bye_page);
  // wait_exit gives nothing on a timeout, which is not equal to 0, so a server that hangs fails
  // here too.
  EXPECT_EQ(server_.wait_exit(), 0);
  std::string log = server_.log();
  EXPECT_NE(log.find("[Server] Started\n"), std::string::npos);
  EXPECT_NE(log.find("[Router] Request from : /cmd/bye\n"), std::string::npos);
  EXPECT_NE(log.find("[Server] Stopped\n"), std::string::npos);
  // The port no longer accepts connections, so the listener ended with the process.
  EXPECT_EQ(http_get(port_, "/"), "<no connection>");
}

// A stand-in for the desktop's opener that records what it was asked to
// open and ends with `status` (not 0: no browser took the page).
std::string fake_opener(const std::string& dir, int status = 0) {
  fs::create_directories(dir);
  const std::string record = dir + "/opened";
  std::ofstream(dir + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record
                                   << "'\necho 'xdg-open: no method "
                                      "available' >&2\nexit "
                                   << status << "\n";
  fs::permissions(dir + "/xdg-open", fs::perms(0755));
  give_to_test_user(dir);
  return record;
}

TEST_F(StartupTest, SecondStartOpensTheBrowserOnTheRunningServer) {
  start();
  const std::string bin = home_ + "/fake-bin";
  const std::string record = fake_opener(bin);
  // The address carries the running server's access token.
  const std::string token = access_token();
  std::string encoded;
  for (unsigned char c : token) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += format("%%%02X", c);
    }
  }

  ServerProcess second;
  ASSERT_TRUE(second.start({.home = home_, .path_prefix = bin}));
  EXPECT_EQ(second.wait_exit(), 0);
  const std::string log = second.log();
  EXPECT_NE(log.find("kest-server already runs on port " + std::to_string(port_)), std::string::npos) << log;
  // A normal second start is no error.
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  // The browser gets a page only this user can read, never the token on
  // a command line; the page leads to the address with the token.
  const std::string opener = data_dir() + "/config/open.html";
  EXPECT_EQ(read_file(record), "file://" + opener + "\n");
  EXPECT_NE(read_file(opener).find("url=http://localhost:" + std::to_string(port_) + "/?token=" + encoded + "\""),
            std::string::npos)
      << read_file(opener);
  // The running server's token is left as it was.
  EXPECT_EQ(access_token(), token);
  EXPECT_EQ(http_get(port_, "/cmd/system/get-status").substr(0, 17), "HTTP/1.0 200 OK\r\n");
}

TEST_F(StartupTest, PortTakenByAnotherProgramGetsNoTokenAndNoBrowser) {
  // Something else answers on the port, the way this program's product
  // data answer looks; the user's token file is there from an earlier run.
  const std::string token(64, 'e');
  write_config("token", token + "\n");
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string received;
  std::thread other([listener, &received] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      received += request;
      const std::string answer =
          "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n{\"name\" : \"Melvora Kest Server\"}";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  const std::string record = fake_opener(home_ + "/fake-bin");
  write_config("config.kest", "server-port : " + std::to_string(port_) + "\n");
  ServerProcess second;
  ASSERT_TRUE(second.start({.home = home_, .path_prefix = home_ + "/fake-bin"}));
  EXPECT_EQ(second.wait_exit(), 0);
  ::shutdown(listener, SHUT_RDWR);
  other.join();
  ::close(listener);
  const std::string log = second.log();
  // It was asked to prove itself, and got nothing of the token.
  EXPECT_NE(received.find("GET /cmd/system/prove?challenge="), std::string::npos) << received;
  EXPECT_EQ(received.find(token.substr(0, 16)), std::string::npos) << received;
  EXPECT_EQ(log.find(token.substr(0, 16)), std::string::npos) << log;
  // The message names the setting and the file that holds it.
  EXPECT_NE(log.find("Error : Unable to use port " + std::to_string(port_) + "."), std::string::npos) << log;
  EXPECT_NE(log.find("\"server-port\" in " + data_dir() + "/config/config.kest"), std::string::npos) << log;
  EXPECT_NE(log.find("Error : Failed to start server!\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(record)) << read_file(record);
  EXPECT_EQ(read_file(data_dir() + "/config/token"), token + "\n");
}

TEST_F(StartupTest, TheAddressIsOnTheConsoleWhenNoBrowserTookThePage) {
  struct Case {
    int opener_status;
    bool address_shown;
  } cases[] = {{0, false}, {3, true}};
  for (const auto& c : cases) {
    install_fresh();
    const std::string bin = home_ + "/fake-bin-" + std::to_string(c.opener_status);
    const std::string record = fake_opener(bin, c.opener_status);
    write_config("config.kest", "server-port : " + std::to_string(port_) + "\n");
    ServerProcess server;
    ASSERT_TRUE(server.start({.home = home_, .path_prefix = bin}));
    ASSERT_TRUE(server.wait_listening(port_)) << server.log();
    const std::string token = access_token();
    const std::string address = "http://localhost:" + std::to_string(port_) + "/?token=" + token;
    const std::string log = server.log();
    EXPECT_EQ(read_file(record), "file://" + data_dir() + "/config/open.html\n");
    if (c.address_shown) {
      EXPECT_NE(log.find("Unable to open web browser. Please do it manually by opening a web browser and navigate to " +
                         address + "\n"),
                std::string::npos)
          << log;
    } else {
      // Not a terminal, and the browser has the page: no token on the log.
      EXPECT_EQ(log.find(token), std::string::npos) << log;
    }
    // The opener's own complaints stay off the console.
    EXPECT_EQ(log.find("no method available"), std::string::npos) << log;
    http_get(port_, "/cmd/bye");
    EXPECT_EQ(server.wait_exit(), 0);
  }
}

TEST_F(StartupTest, PortSettingIsReadAsALeadingNumber) {
  struct Case {
    std::string value;
    // "9090abc" is read up to its first letter; "-1" comes out as 65535, as it does when cut to 16
    // bits; "abc" has no leading number and ends up at the default, as "0" does.
    std::uint16_t port;
  } cases[] = {{"9090abc", 9090}, {"-1", 65535}, {"abc", 8080}, {"0", 8080}};
  for (const auto& c : cases) {
    if (port_in_use(c.port)) {
      std::cout << "skipping " << c.value << ": port " << c.port << " is taken\n";
      continue;
    }
    // Clears what the case before left behind, so that each value meets a data directory without
    // earlier settings.
    install_fresh();
    write_config("config.kest", "server-port : " + c.value + "\n");
    ServerProcess server;
    ASSERT_TRUE(server.start({.home = home_}));
    ASSERT_TRUE(server.wait_listening(c.port)) << c.value << "\n" << server.log();
    std::string log = server.log();
    // Whether a browser can be opened depends on the machine, so the address is checked only when
    // the log says that it could not.
    if (log.find("Unable to open web browser") != std::string::npos) {
      EXPECT_NE(log.find("http://localhost:" + std::to_string(c.port)), std::string::npos) << log;
    }
    http_get(c.port, "/cmd/bye");
    // The last two cases share port 8080, so each server must have ended before the next case
    // begins.
    EXPECT_EQ(server.wait_exit(), 0) << c.value;
  }
}

TEST_F(StartupTest, RefusesToRunAsTheSuperuser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root";
  ServerProcess server;
  // Without as_root the harness would start the server as the test user and the refusal would not
  // be reached.
  ASSERT_TRUE(server.start({.home = home_, .as_root = true}));
  EXPECT_EQ(server.wait_exit(), 0);
  // Comparing the whole log shows that nothing else ran far enough to print a line.
  EXPECT_EQ(server.log(),
            "Error : Running kest-server with superuser privileges is not allowed.\n"
            "Error : Failed to start server!\n");
  // The refusal comes before the data tree is set up, so no directories owned by root are left for
  // a later ordinary start to trip over.
  EXPECT_FALSE(fs::exists(data_dir() + "/config"));
  EXPECT_FALSE(fs::exists(home_ + "/kest-system"));
}

}  // namespace
}  // namespace kest::e2e
