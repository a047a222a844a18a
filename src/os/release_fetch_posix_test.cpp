// The conditional fetch of release files against the test server.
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
    const ReleaseFetchResult r = get("/dists/stable/InRelease", c.since, c.etag);
    EXPECT_EQ(r.kind, c.kind) << c.what << ": " << r.error;
    if (c.kind == Kind::kFetched) {
      EXPECT_EQ(read_file(target_), "signed release") << c.what;
    }
  }
  server_.add_file("/dists/stable/InRelease", "a new release");
  const ReleaseFetchResult changed = get("/dists/stable/InRelease", first.last_modified, first.etag);
  EXPECT_EQ(changed.kind, Kind::kFetched);
  EXPECT_EQ(read_file(target_), "a new release");
}

TEST_F(ReleaseFetchTest, LeavesWhatItCannotDoAndFailsCleanly) {
  server_.add_file("/big", std::string(2000, 'x'));
  EXPECT_EQ(get("/missing").kind, Kind::kNotFound);
  EXPECT_EQ(get("/missing").error, "HTTP error 404 Not Found");
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(fetch_release_file("https://127.0.0.1/InRelease", target_, "", "", stop_, std::chrono::seconds(10)).kind,
            Kind::kUnavailable);
  EXPECT_EQ(fetch_release_file(server_.url("/big"), target_, "", "", stop_, std::chrono::seconds(10), 1000).kind,
            Kind::kFailed)
      << "a body over the limit";
  EXPECT_FALSE(fs::exists(target_));
  server_.answer_status("/error", "500 Internal Server Error");
  EXPECT_EQ(get("/error").kind, Kind::kFailed);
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
}

}  // namespace
}  // namespace kest
