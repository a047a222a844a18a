// The WinHTTP downloader against the loopback test server: the same events
// and outcomes as the external back ends, resuming by Range, stopping half
// way, and its choice by the download manager where axel is missing.
#include "os/builtin_downloader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/test_support.h"
#include "core/download_manager.h"
#include "os/test_http_server.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using testing_support::write_file;

// Runs downloads from the loopback server into a temporary directory and records their events. The
// handlers run on the thread that calls start(). Only the progress values are guarded by mutex_,
// because the stop test reads them while a download runs; the other records may be read only once
// start() has returned or its thread is joined.
class BuiltinDownloaderTest : public testing::Test {
 protected:
  // With `replace` left at true the downloader removes the target and its ".part" file before
  // fetching, so a test of resuming has to pass false.
  std::shared_ptr<Downloader> make(const std::string& path, const std::string& name, bool replace = true) {
    auto data = make_builtin_downloader_data();
    data->set_link(server_.url(path));
    data->set_filename(name);
    data->set_download_path(dir_.path());
    data->set_replace(replace);
    auto downloader = make_builtin_downloader(data);
    // Connected before the downloader is handed out: start() emits all its events before it
    // returns, so a later connection would miss them.
    downloader->started.connect([this] { ++started_; });
    downloader->finished.connect([this] { ++finished_; });
    downloader->failed.connect([this](const std::string& m) { failures_.push_back(m); });
    downloader->progress_changed.connect([this](int percent, const OptString& rate) {
      std::lock_guard lock(mutex_);
      last_percent_ = percent;
      if (rate) ++rates_;
      progress_.notify_all();
    });
    return downloader;
  }

  TempDir dir_;
  TestHttpServer server_;
  int started_ = 0;
  int finished_ = 0;
  std::vector<std::string> failures_;
  std::mutex mutex_;
  std::condition_variable progress_;
  // -1 means that no report has come yet. 0 would not do, since it is a real first percentage.
  int last_percent_ = -1;
  int rates_ = 0;
};

TEST_F(BuiltinDownloaderTest, IsListedAndMadeOnlyForItsOwnItems) {
  EXPECT_EQ(builtin_downloader_name(), "winhttp");
  EXPECT_NE(make_builtin_downloader_data(), nullptr);
  // A null item fails the cast to the back end's own data type just as a foreign one does, so the
  // answer is nullptr.
  EXPECT_EQ(make_builtin_downloader(nullptr), nullptr);
}

TEST_F(BuiltinDownloaderTest, FetchesTheFileWithTheSameEventsAsTheProgramBackEnds) {
  const std::string content(300000, 'k');
  server_.add_file("/pool/a.deb", content);
  auto downloader = make("/pool/a.deb", "a.deb");
  // start() returns only when the download has ended, so the results can be checked without
  // waiting. 300000 bytes take at least five reads of the 64 KB buffer.
  downloader->start();

  EXPECT_EQ(read_file(dir_ / "a.deb"), content);
  EXPECT_FALSE(fs::exists(dir_ / "a.deb.part"));
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(finished_, 1);
  EXPECT_TRUE(failures_.empty());
  EXPECT_EQ(downloader->size(), "300000");
  EXPECT_EQ(downloader->progress(), 100);
  EXPECT_EQ(last_percent_, 100);
  EXPECT_GT(rates_, 0);
  EXPECT_TRUE(downloader->transfer_rate().has_value());
  EXPECT_EQ(downloader->error_message(), std::nullopt);
}

// A file the server does not have (404) or no longer has (410) is "not
// found", as axel's and aria2c's are: the download manager then takes a
// release without release files as unsigned and tries ".xz" for a ".gz"
// list. Any other refusal is a failed transfer.
TEST_F(BuiltinDownloaderTest, FailuresLeaveNoFile) {
  server_.answer_status("/gone.deb", "410 Gone");
  server_.answer_status("/refused.deb", "403 Forbidden");
  // The two unsafe names are refused before any request is made, so "/x.deb" need not exist on the
  // server. The messages are compared by their start only, as the refusal goes on with the name.
  const struct {
    std::string name;
    std::string path;
    std::string message_start;
    bool not_found;
  } cases[] = {
      {"missing.deb", "/missing.deb", "HTTP error 404 Not Found for " + server_.url("/missing.deb"), true},
      {"gone.deb", "/gone.deb", "HTTP error 410 Gone for " + server_.url("/gone.deb"), true},
      {"refused.deb", "/refused.deb", "HTTP error 403 for " + server_.url("/refused.deb"), false},
      {"..", "/x.deb", "Refusing to download to unsafe file name", false},
      {"a\\b.deb", "/x.deb", "Refusing to download to unsafe file name", false},
  };
  for (const auto& c : cases) {
    // Each round makes a new downloader, but all of them report to the same fixture.
    failures_.clear();
    auto downloader = make(c.path, c.name);
    downloader->start();
    ASSERT_EQ(failures_.size(), 1u) << c.name;
    EXPECT_EQ(failures_[0].rfind(c.message_start, 0), 0u) << failures_[0];
    EXPECT_EQ(is_not_found_failure(failures_[0]), c.not_found) << failures_[0];
    EXPECT_EQ(downloader->error_message(), failures_[0]);
    EXPECT_EQ(finished_, 0);
  }
  // Not even a ".part" file is left: it is opened only after the status has been accepted.
  EXPECT_TRUE(testing_support::list_names(dir_.path()).empty());
}

TEST_F(BuiltinDownloaderTest, ResumesAPartialFileByRange) {
  const std::string content = "0123456789abcdefghij";
  server_.add_file("/b.deb", content);
  // Eight of the 20 bytes are there already, so the request asks for "bytes=8-" and the remaining
  // 12 are appended. The reported size is the whole, 8 + 12 = 20, not the length of this answer.
  write_file(dir_ / "b.deb.part", content.substr(0, 8));
  auto downloader = make("/b.deb", "b.deb", /*replace=*/false);
  downloader->start();

  EXPECT_EQ(finished_, 1);
  EXPECT_EQ(read_file(dir_ / "b.deb"), content);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=8-");
  EXPECT_EQ(downloader->size(), "20");
}

TEST_F(BuiltinDownloaderTest, ReplaceStartsOverWithoutRange) {
  const std::string content = "fresh content";
  server_.add_file("/c.deb", content);
  // Were this file kept, its five bytes would lead to a request for "bytes=5-" and the result
  // would be "stale content".
  write_file(dir_ / "c.deb.part", "stale");
  write_file(dir_ / "c.deb", "old");
  auto downloader = make("/c.deb", "c.deb", /*replace=*/true);
  downloader->start();

  EXPECT_EQ(read_file(dir_ / "c.deb"), content);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].range, std::nullopt);
}

TEST_F(BuiltinDownloaderTest, StopHalfWayFailsWithStopped) {
  // Slow enough that the download is still running when the first
  // progress report arrives.
  server_.add_file("/slow.deb", std::string(200000, 's'), 20000);
  auto downloader = make("/slow.deb", "slow.deb");
  // start() blocks until the download ends, so it needs a thread of its own for stop() to be
  // called meanwhile.
  std::thread runner([&] { downloader->start(); });
  {
    std::unique_lock lock(mutex_);
    // The condition also covers a report that came before the wait began. The lock is given up at
    // the end of this block; held through the join, it would block the progress handler and the
    // thread would never end.
    progress_.wait(lock, [&] { return last_percent_ >= 0; });
  }
  downloader->stop();
  runner.join();

  // stop() itself emits nothing. The one failure comes from start() on the other thread, which is
  // why the join has to come before this line.
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], "Stopped");
  EXPECT_EQ(downloader->error_message(), "Stopped");
  EXPECT_EQ(finished_, 0);
  // Only the real name is checked: what arrived before the stop may remain in the ".part" file for
  // a later try.
  EXPECT_FALSE(fs::exists(dir_ / "slow.deb"));
  EXPECT_LT(server_.bytes_sent("/slow.deb"), 200000u);
}

TEST_F(BuiltinDownloaderTest, StopBeforeStartFetchesNothing) {
  server_.add_file("/d.deb", "d");
  auto downloader = make("/d.deb", "d.deb");
  // The request to stop is remembered, so the start() that follows fails before it opens a
  // connection.
  downloader->stop();
  downloader->start();
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], "Stopped");
  EXPECT_TRUE(server_.requests().empty());
}

TEST(BuiltinDownloaderChoiceTest, StandsInForAMissingProgramAndIsListed) {
  TempDir dir;
  auto base = std::make_shared<BaseManager>(dir / "data", dir / "projects");
  base->create_directories();
  // The settings read and changed below live in the main configuration file, so it is created
  // before it is asked for.
  base->create_configuration_files();
  base->initialize_base();
  auto config = base->get_main_configuration_file();
  EXPECT_EQ(config->get_value("downloaders"), "axel,aria2c,winhttp");
  auto manager = DownloadManager::from_sources({}, dir / "downloads", base);

  // Neither axel.exe nor aria2c.exe is anywhere on this computer's search
  // path or in the bin directory.
  for (const char* configured : {"axel", "aria2c", "winhttp", "something-else"}) {
    config->set_value("default-downloader", configured);
    // Only the choice of back end is asked for; nothing is fetched, so no server is needed. Even a
    // name that no back end has leads to the built-in one.
    EXPECT_EQ(manager->backend_for(std::string("http://127.0.0.1/x.deb")), "winhttp") << configured;
  }
  // A program in the bin directory is used as configured.
  write_file(base->get_bin_directory() + "\\axel.exe", "MZ");
  config->set_value("default-downloader", "axel");
  EXPECT_EQ(manager->backend_for(std::string("http://127.0.0.1/x.deb")), "axel");
  config->set_value("default-downloader", "winhttp");
  // The built-in back end stays the choice when it is configured, although axel can now be found.
  EXPECT_EQ(manager->backend_for(std::string("http://127.0.0.1/x.deb")), "winhttp");
}

}  // namespace
}  // namespace kest
