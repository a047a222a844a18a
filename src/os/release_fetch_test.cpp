// The conditional fetch of release files against the test server, on
// Linux (the program's own HTTP/1.1 client) and on Windows (WinHTTP).
#include "os/release_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "os/test_http_server.h"
#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::list_names;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using testing_support::write_file;
using Kind = ReleaseFetchResult::Kind;

class ReleaseFetchTest : public testing::Test {
 protected:
  ReleaseFetchResult get(const std::string& path, const std::string& since = "", const std::string& etag = "") {
    return fetch_release_file(server_.url(path), target_, since, etag, stop_, std::chrono::seconds(10));
  }
  TestHttpServer server_;
  TempDir dir_;
  const std::string target_ = dir_ / "InRelease";
  std::atomic<bool> stop_ = false;
};

TEST_F(ReleaseFetchTest, FetchesAskingOnlyIfChanged) {
  server_.add_file("/dists/stable/InRelease", "signed release");
  const ReleaseFetchResult first = get("/dists/stable/InRelease");
  ASSERT_EQ(first.kind, Kind::kFetched) << first.error;
  EXPECT_EQ(read_file(target_), "signed release");
  // Written aside and renamed: nothing else is left beside it.
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"InRelease"});
  EXPECT_EQ(first.last_modified, server_.last_modified("/dists/stable/InRelease"));
  EXPECT_FALSE(first.etag.empty());

  struct Case {
    const char* what;
    std::string since, etag;
    Kind kind;
  } cases[] = {
      {"its date", first.last_modified, "", Kind::kNotModified},
      {"its ETag", "", first.etag, Kind::kNotModified},
      {"both", first.last_modified, first.etag, Kind::kNotModified},
      {"an older date", "Sat, 31 Dec 2022 23:00:00 GMT", "", Kind::kFetched},
  };
  for (const Case& c : cases) {
    write_file(target_, "kept");
    server_.clear_requests();
    const ReleaseFetchResult r = get("/dists/stable/InRelease", c.since, c.etag);
    EXPECT_EQ(r.kind, c.kind) << c.what << ": " << r.error;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0].if_modified_since.value_or(""), c.since) << c.what;
    EXPECT_EQ(requests[0].if_none_match.value_or(""), c.etag) << c.what;
    if (c.kind == Kind::kFetched) {
      EXPECT_EQ(read_file(target_), "signed release") << c.what;
    } else {
      EXPECT_EQ(r.etag, first.etag) << c.what;
      EXPECT_EQ(r.last_modified, first.last_modified) << c.what;
    }
  }
  server_.add_file("/dists/stable/InRelease", "a new release");
  const ReleaseFetchResult changed = get("/dists/stable/InRelease", first.last_modified, first.etag);
  EXPECT_EQ(changed.kind, Kind::kFetched);
  EXPECT_EQ(read_file(target_), "a new release");
  EXPECT_NE(changed.etag, first.etag);
}

// Whatever ends a fetch without a body leaves nothing under the target's
// name (the copy there before included) and nothing half-written beside it.
TEST_F(ReleaseFetchTest, LeavesWhatItCannotDoAndFailsCleanly) {
  server_.add_file("/big", std::string(2000, 'x'));
  server_.add_file("/short", std::string(5000, 's'));
  server_.end_early("/short", 1000);
  server_.answer_status("/gone", "410 Gone");
  server_.answer_status("/error", "500 Internal Server Error");
  const struct {
    const char* path;
    std::size_t max_bytes;
    Kind kind;
    const char* error;
  } cases[] = {
      {"/missing", 64u << 20, Kind::kNotFound, "HTTP error 404 Not Found"},
      {"/gone", 64u << 20, Kind::kNotFound, "HTTP error 410 Gone"},
      {"/error", 64u << 20, Kind::kFailed, "HTTP error 500 Internal Server Error"},
      {"/big", 1000, Kind::kFailed, "too large"},
      {"/short", 64u << 20, Kind::kFailed, "cut short"},
  };
  for (const auto& c : cases) {
    write_file(target_, "kept");
    const ReleaseFetchResult r =
        fetch_release_file(server_.url(c.path), target_, "", "", stop_, std::chrono::seconds(10), c.max_bytes);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_TRUE(list_names(dir_.path()).empty()) << c.path;
  }
}

TEST_F(ReleaseFetchTest, AStopEndsAFetchTheServerHolds) {
  server_.add_file("/held", "late");
  // Held until a path that is never asked for: only the stop ends it.
  server_.hold_until_all_asked({"/held", "/never"}, std::chrono::seconds(60));
  std::thread stopper([&] {
    testing_support::eventually([&] { return !server_.requests().empty(); });
    stop_ = true;
  });
  const ReleaseFetchResult r = get("/held");
  stopper.join();
  EXPECT_EQ(r.kind, Kind::kFailed);
  EXPECT_EQ(r.error, "Stopped");
  EXPECT_TRUE(list_names(dir_.path()).empty());
}

TEST_F(ReleaseFetchTest, TheTimeLimitEndsAFetchTheServerHolds) {
  server_.add_file("/held", "late");
  server_.hold_until_all_asked({"/held", "/never"}, std::chrono::seconds(60));
  const ReleaseFetchResult r =
      fetch_release_file(server_.url("/held"), target_, "", "", stop_, std::chrono::seconds(1));
  EXPECT_EQ(r.kind, Kind::kFailed);
  EXPECT_EQ(r.error, "Timeout");
  EXPECT_TRUE(list_names(dir_.path()).empty());
}

#if defined(_WIN32)
// WinHTTP speaks TLS: an https address is fetched here, never handed back.
// The plain http server never answers the TLS greeting, so the fetch ends
// by its time limit (or the failed handshake) without a body and without
// a request of plain http's reaching the server.
TEST_F(ReleaseFetchTest, HttpsIsSpokenOverTls) {
  server_.add_file("/InRelease", "plain");
  const std::string https = "https://127.0.0.1:" + std::to_string(server_.port()) + "/InRelease";
  const ReleaseFetchResult r = fetch_release_file(https, target_, "", "", stop_, std::chrono::seconds(2));
  EXPECT_EQ(r.kind, Kind::kFailed) << r.error;
  EXPECT_GE(server_.connections(), 1u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(list_names(dir_.path()).empty());
}
#else
// https is left to the configured program.
TEST_F(ReleaseFetchTest, HttpsIsLeftToTheUsualDownload) {
  EXPECT_EQ(fetch_release_file("https://127.0.0.1/InRelease", target_, "", "", stop_, std::chrono::seconds(10)).kind,
            Kind::kUnavailable);
}

// Through http_proxy as the external programs go, the proxy asked in the
// absolute form (a host that resolves nowhere: only the proxy reaches it),
// unless no_proxy names the host; proxies this client does not speak to
// leave the fetch to the configured program.
TEST_F(ReleaseFetchTest, GoesThroughTheProxyTheProgramsUse) {
  server_.add_file("/dists/x/InRelease", "signed");
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server_.port());
  {
    testing_support::ScopedEnv http_proxy("http_proxy", proxy);
    const ReleaseFetchResult r = fetch_release_file("http://deb.example.invalid/dists/x/InRelease", target_, "", "",
                                                    stop_, std::chrono::seconds(10));
    ASSERT_EQ(r.kind, Kind::kFetched) << r.error;
    EXPECT_EQ(read_file(target_), "signed");
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].absolute_host, "deb.example.invalid");
    EXPECT_EQ(server_.requests()[0].path, "/dists/x/InRelease");
  }
  {
    // no_proxy names the server itself: asked directly.
    testing_support::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:1");
    testing_support::ScopedEnv no_proxy("no_proxy", "example.org, 127.0.0.1");
    ASSERT_EQ(get("/dists/x/InRelease").kind, Kind::kFetched);
    EXPECT_EQ(server_.requests().back().absolute_host, "");
  }
  struct Case {
    const char* variable;
    const char* value;
  };
  for (const Case& c : {Case{"http_proxy", "http://user:secret@127.0.0.1:1"},
                        Case{"http_proxy", "socks5://127.0.0.1:1"}, Case{"all_proxy", "socks5://127.0.0.1:1"}}) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    testing_support::ScopedEnv env(c.variable, c.value);
    const std::size_t before = server_.requests().size();
    EXPECT_EQ(get("/dists/x/InRelease").kind, Kind::kUnavailable);
    EXPECT_EQ(server_.requests().size(), before);
  }
}
#endif

}  // namespace
}  // namespace kest
