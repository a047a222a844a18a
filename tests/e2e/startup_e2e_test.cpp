// The program as a user starts it: its data tree and settings, its answers
// on the wire, whom it listens to and how it ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/base_manager.h"
#include "server_harness.h"
#include "util/text.h"

namespace kest::e2e {
namespace {
namespace fs = std::filesystem;

// Number of "key : value" lines and of comment lines in a settings file.
std::pair<int, int> count_lines(const std::string& path) {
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

class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    install_fresh();
    home_ = make_home();
    port_ = free_port();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Starts the server on the test's port with the given extra settings.
  void start(const std::string& extra_config = "") {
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
  EXPECT_EQ(count_lines(d + "/config/config.kest"), std::make_pair(15, 0));
  std::string main_config = read_file(d + "/config/config.kest");
  EXPECT_NE(main_config.find("terminals : xterm\n"), std::string::npos);
  EXPECT_NE(main_config.find("my-own-key : kept\n"), std::string::npos);
  EXPECT_NE(main_config.find("server-port : " + std::to_string(port_) + "\n"), std::string::npos);
  EXPECT_NE(main_config.find("default-downloader : axel\n"), std::string::npos);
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
  EXPECT_EQ(count_lines(data_dir() + "/config/config.kest"), std::make_pair(14, 3));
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
  EXPECT_EQ(http_get(port_, "/"), "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/html\r\n"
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
  std::string listing = read_file("/proc/net/tcp") + read_file("/proc/net/tcp6");
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port_);
  int listeners = 0;
  for (const auto& line : split(listing, "\n")) {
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
  ASSERT_TRUE(server_.wait_for_log("Sec-Fetch-Site same-site"));
  std::string log = server_.log();
  std::size_t refusals = 0;
  for (std::size_t pos = 0; (pos = log.find("[Server] Refused", pos)) != std::string::npos; ++pos) ++refusals;
  EXPECT_EQ(refusals, 4u);
  // Refused requests are never routed: only the three plain ones are.
  std::size_t routed = 0;
  const std::string routed_line = "[Router] Request from : /cmd/system/get-status\n";
  for (std::size_t pos = 0; (pos = log.find(routed_line, pos)) != std::string::npos; ++pos) ++routed;
  EXPECT_EQ(routed, 3u);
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
  // The server drops silent connections after ten seconds; an answer well
  // before that shows the idle one held nothing up.
  std::string answer = http_exchange(port_, "GET /cmd/system/get-status HTTP/1.0\r\n\r\n", Family::kIPv4,
                                     std::chrono::seconds(5));
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n") << answer;
  ::close(idle);
  EXPECT_EQ(body_of(http_get(port_, "/cmd/bye")).empty(), false);
  EXPECT_EQ(server_.wait_exit(), 0);
}

TEST_F(StartupTest, ByeAnswersWithItsPageThenStops) {
  start();
  std::string bye_page = read_file(data_dir() + "/server/html/bye.html");
  std::string answer = http_get(port_, "/cmd/bye");
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_NE(answer.find("\r\nContent-Type: text/html\r\n"), std::string::npos);
  EXPECT_EQ(body_of(answer), bye_page);
  EXPECT_EQ(server_.wait_exit(), 0);
  std::string log = server_.log();
  EXPECT_NE(log.find("[Server] Started\n"), std::string::npos);
  EXPECT_NE(log.find("[Router] Request from : /cmd/bye\n"), std::string::npos);
  EXPECT_NE(log.find("[Server] Stopped\n"), std::string::npos);
  EXPECT_EQ(http_get(port_, "/"), "<no connection>");
}

TEST_F(StartupTest, SecondInstanceOnTheSamePortFailsAndTheFirstKeepsServing) {
  start();
  ServerProcess second;
  ASSERT_TRUE(second.start({.home = home_}));
  EXPECT_EQ(second.wait_exit(), 0);
  std::string log = second.log();
  EXPECT_NE(log.find("Error : Unable to use port " + std::to_string(port_) + "."), std::string::npos) << log;
  EXPECT_NE(log.find("Error : Failed to start server!\n"), std::string::npos);
  EXPECT_EQ(http_get(port_, "/cmd/system/get-status").substr(0, 17), "HTTP/1.0 200 OK\r\n");
}

TEST_F(StartupTest, PortSettingIsReadAsALeadingNumber) {
  struct Case {
    std::string value;
    std::uint16_t port;
  } cases[] = {{"9090abc", 9090}, {"-1", 65535}, {"abc", 8080}, {"0", 8080}};
  for (const auto& c : cases) {
    if (port_in_use(c.port)) {
      std::cout << "skipping " << c.value << ": port " << c.port << " is taken\n";
      continue;
    }
    install_fresh();
    write_config("config.kest", "server-port : " + c.value + "\n");
    ServerProcess server;
    ASSERT_TRUE(server.start({.home = home_}));
    ASSERT_TRUE(server.wait_listening(c.port)) << c.value << "\n" << server.log();
    std::string log = server.log();
    if (log.find("Unable to open web browser") != std::string::npos) {
      EXPECT_NE(log.find("http://localhost:" + std::to_string(c.port)), std::string::npos) << log;
    }
    http_get(c.port, "/cmd/bye");
    EXPECT_EQ(server.wait_exit(), 0) << c.value;
  }
}

TEST_F(StartupTest, RefusesToRunAsTheSuperuser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root";
  ServerProcess server;
  ASSERT_TRUE(server.start({.home = home_, .as_root = true}));
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(server.log(),
            "Error : Running kest-server with superuser privileges is not allowed.\n"
            "Error : Failed to start server!\n");
  EXPECT_FALSE(fs::exists(data_dir() + "/config"));
  EXPECT_FALSE(fs::exists(home_ + "/kest-system"));
}

}  // namespace
}  // namespace kest::e2e
