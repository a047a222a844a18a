// The test server's conditional answers, which the list download tests
// rely on to tell a conditional request from a full one.
#include "os/test_http_server.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <string>

namespace kest {
namespace {

using testing_support::TestHttpServer;

// The status line of the answer to a GET of `path` with `headers`.
std::string status_of(const TestHttpServer& server, const std::string& path, const std::string& headers) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  asio::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(TestHttpServerTest, AnswersNotModifiedOnlyForTheFileAsItWas) {
  TestHttpServer server;
  server.add_file("/InRelease", "old");
  const std::string stamp = server.last_modified("/InRelease");
  ASSERT_FALSE(stamp.empty());
  struct Case {
    const char* what;
    std::string headers;
    const char* status;
  } cases[] = {
      {"no condition", "", "HTTP/1.1 200 OK"},
      {"the date it was served with", "If-Modified-Since: " + stamp + "\r\n", "HTTP/1.1 304 Not Modified"},
      {"an older date", "If-Modified-Since: Sat, 31 Dec 2022 23:59:59 GMT\r\n", "HTTP/1.1 200 OK"},
      {"no date at all", "If-Modified-Since: yesterday\r\n", "HTTP/1.1 200 OK"},
      {"its ETag", "If-None-Match: \"v1\"\r\n", "HTTP/1.1 304 Not Modified"},
      {"another ETag, whatever the date", "If-None-Match: \"v0\"\r\nIf-Modified-Since: " + stamp + "\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_of(server, "/InRelease", c.headers), c.status) << c.what;
  // A new version is newer than the date of the old one.
  server.add_file("/InRelease", "new");
  EXPECT_EQ(status_of(server, "/InRelease", "If-Modified-Since: " + stamp + "\r\n"), "HTTP/1.1 200 OK");
  EXPECT_GT(server.last_modified("/InRelease"), stamp);
  int not_modified = 0;
  for (const auto& r : server.requests()) not_modified += r.not_modified;
  EXPECT_EQ(not_modified, 2);
}

}  // namespace
}  // namespace kest
