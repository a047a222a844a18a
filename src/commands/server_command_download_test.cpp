// The download commands over real downloads: the test HTTP server for
// files that arrive, a silent listener for a download that stays at its
// first item until it is stopped. Answers are compared whole; what the
// downloader itself printed (its size and rate texts) comes from the record.
#include "commands/server_command_download.h"
#include "os/aria2c_downloader.h"

#include <algorithm>

#include "util/size_converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "os/test_http_server.h"
#include "core/kest_system.h"
#include "commands/server_command_test_support.h"

namespace kest {
namespace {

using namespace testing_support;

class ServerCommandDownloadTest : public CommandTest {};

const char kStarted[] = " { \"success\" : \"true\" , \"message\" : \"Download Started\" } ";
const char kEmptyLists[] = " { \"success\" : [] , \"failed\" : [] } ";

std::string result_item(const std::string& name, const OptString& size, const OptString& error) {
  return " { \"name\" : \"" + name + "\" , \"size\" : \"" + size.value_or("") + "\" , \"error_message\" : \"" +
         error.value_or("") + "\" } ";
}

std::vector<std::string> names_of(const DownloadStatus& s) {
  std::vector<std::string> names;
  for (const auto& p : s.packages) names.push_back(p->name().value_or(""));
  return names;
}

TEST_F(ServerCommandDownloadTest, AnswersBeforeAnyDownload) {
  struct Case {
    const char* what;
    Handler handler;
    RequestData data;
    std::string expected;
  } cases[] = {
      {"status", ServerCommandDownload::cmd_get_download_status, {}, ""},
      {"package results", ServerCommandDownload::cmd_get_download_package_result, {}, kEmptyLists},
      {"repository results", ServerCommandDownload::cmd_get_download_repository_result, {}, kEmptyLists},
      {"stop",
       ServerCommandDownload::cmd_download_stop,
       {},
       " { \"success\" : \"false\" , \"message\" : \"Download Stopped\" } "},
      {"no package key",
       ServerCommandDownload::cmd_download_package,
       {{"ppa", "x"}},
       " { \"success\" : \"false\" , \"message\" : \"No package named\" } "},
  };
  for (auto& c : cases) EXPECT_EQ(call(c.handler, c.data), c.expected) << c.what;
  EXPECT_FALSE(system_->download_status()) << "nothing started";
}

TEST_F(ServerCommandDownloadTest, RepeatedNameDownloadsEachPackageAndDependencyOnce) {
  TestHttpServer server;
  for (const char* name : {"a", "b", "c"})
    server.add_file(std::string("/ubuntu/pool/") + name + "_1_amd64.deb", std::string(1500, name[0]));
  make_project(server.port(),
               paragraph("a", std::string(1500, 'a'), "Depends: c\n") +
                   paragraph("b", std::string(1500, 'b'), "Depends: c\n") + paragraph("c", std::string(1500, 'c')),
               "");
  ASSERT_EQ(call(ServerCommandDownload::cmd_download_package, {{"package", "a;a;b"}}), kStarted);
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); }));

  const auto s = system_->download_status();
  ASSERT_TRUE(s);
  // a with its dependency c, then b, whose dependency is already there.
  EXPECT_EQ(names_of(*s), (std::vector<std::string>{"a", "c", "b"}));
  for (const auto& size : s->size) EXPECT_TRUE(size) << "the downloader reported a size";
  {
    auto lock = system_->read_repository();
    for (const char* name : {"a", "b", "c"})
      EXPECT_EQ(system_->kest()->find_package(name)->status(), PackageStatusType::DOWNLOADED) << name;
  }
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), "Download Successful");
  // Sizes as the downloader printed them, not converted.
  EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_package_result),
            " { \"success\" : [" + result_item("a", s->size[0], std::nullopt) + "," +
                result_item("c", s->size[1], std::nullopt) + "," + result_item("b", s->size[2], std::nullopt) +
                "] , \"failed\" : [] } ");
  EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_repository_result), kEmptyLists);
  // After the end the status still shows the last item to report; its
  // size is the package list's, converted.
  EXPECT_EQ(without_rate(call(ServerCommandDownload::cmd_get_download_status)),
            format(" { \"current_index\" : \"3\", \"current_item\" : \"b\" , \"current_size\" : \"1.5 kB\" "
                   ",\"current_progress\" : \"%d\", \"current_transfer_rate\" : \"%s\" , "
                   "\"overall_progress_success\" : \"100\" , \"overall_progress_failed\" : \"0\" , \"max_count\" : "
                   "\"3\"%s} ",
                   s->progress[2], s->transfer_rate[2].value_or("").c_str(), overall_fields("", 3, "4.5 kB").c_str()));
}

TEST_F(ServerCommandDownloadTest, SeveralPackagesDownloadAtOnceAndAStopEndsThemAll) {
  system_->kest()->base_manager()->get_main_configuration_file()->set_value("parallel-downloads", "4");
  TestHttpServer server;
  // Three slow files are under way together; the small ones come at once.
  const std::vector<std::string> slow = {"s1", "s2", "s3"};
  std::string list;
  for (const std::string& name : slow) {
    server.add_file("/ubuntu/pool/" + name + "_1_amd64.deb", std::string(400000, name[1]), 20000);
    list += paragraph(name, std::string(400000, name[1]));
  }
  for (const char* name : {"f1", "f2", "f3", "f4", "f5"}) {
    server.add_file(std::string("/ubuntu/pool/") + name + "_1_amd64.deb", std::string(1000, name[1]));
    list += paragraph(name, std::string(1000, name[1]));
  }
  make_project(server.port(), list, "");

  // The small ones alone: all of them finish, and the status counts them.
  ASSERT_EQ(call(ServerCommandDownload::cmd_download_package, {{"package", "f1;f2;f3;f4;f5"}}), kStarted);
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); }));
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
  const std::string done = without_rate(call(ServerCommandDownload::cmd_get_download_status));
  EXPECT_TRUE(contains(done, overall_fields("", 5, "5.0 kB") + "} ")) << done;

  // The slow ones: the status names every item in progress; a stop ends
  // them all, and each one reports it.
  ASSERT_EQ(call(ServerCommandDownload::cmd_download_package, {{"package", "s1;s2;s3"}}), kStarted);
  ASSERT_TRUE(eventually([&] {
    auto st = system_->download_status();
    return st && st->running.size() == 3 && std::count(st->running.begin(), st->running.end(), true) == 3;
  }));
  const std::string running = call(ServerCommandDownload::cmd_get_download_status);
  EXPECT_TRUE(contains(running, "\"running_items\" : [\"s1\",\"s2\",\"s3\"] , \"finished_count\" : \"0\"")) << running;
  // Stopped once the program has saved some of s1 for resuming.
  const std::string s1_state =
      system_->kest()->project()->packages_directory() + "/.s1_1_amd64.deb.partial/s1_1_amd64.deb.aria2";
  ASSERT_TRUE(eventually([&] { return aria2c_control_file_bytes_at(s1_state).value_or(0) > 0; }));
  EXPECT_EQ(call(ServerCommandDownload::cmd_download_stop),
            " { \"success\" : \"true\" , \"message\" : \"Download Stopped\" } ");
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); }));
  const auto st = system_->download_status();
  ASSERT_TRUE(st);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(st->status_type[i], DownloadStatusType::FAILED) << i;
    EXPECT_EQ(st->error_message[i], std::optional<std::string>("Stopped")) << i;
  }
  EXPECT_THAT(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), testing::StartsWith("stopped;Stopped: 0 of 3 files, "));
  EXPECT_TRUE(contains(call(ServerCommandDownload::cmd_get_download_status), "\"running_items\" : [] "));
  const DownloadProgress::Figures stopped = st->figures.figures(std::chrono::steady_clock::now());
  EXPECT_EQ(stopped.files_stopped, 3);
  EXPECT_EQ(stopped.files_failed, 0);
  EXPECT_GT(stopped.bytes_done, 0u);

  // Going on, s1's kept part counts from its first report, and it is no
  // transfer of this download: the record holds it apart.
  const std::uint64_t kept = aria2c_control_file_bytes_at(s1_state).value_or(0);
  ASSERT_GT(kept, 0u);
  ASSERT_EQ(call(ServerCommandDownload::cmd_download_package, {{"package", "s1;s2;s3"}}), kStarted);
  ASSERT_TRUE(eventually([&] {
    auto again = system_->download_status();
    const DownloadProgress::Item* item = again ? again->figures.item(0) : nullptr;
    return item && item->kept > 0;
  }));
  const auto again = system_->download_status();
  EXPECT_EQ(again->figures.item(0)->kept, kept);
  EXPECT_GE(again->figures.item(0)->done, kept);
  EXPECT_GE(again->figures.figures(std::chrono::steady_clock::now()).bytes_done, kept);
  call(ServerCommandDownload::cmd_download_stop);
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); }));
}

TEST_F(ServerCommandDownloadTest, SelectionThatNeedsNothingStillStartsAndSucceeds) {
  SilentServer silent;
  make_project(silent.port(), paragraph("inst", "i") + paragraph("got", "g"), installed("inst"), {{"got", "g"}});
  {
    auto lock = system_->read_repository();
    ASSERT_EQ(system_->kest()->find_package("inst")->status(), PackageStatusType::INSTALLED);
    ASSERT_EQ(system_->kest()->find_package("got")->status(), PackageStatusType::DOWNLOADED);
  }
  struct Case {
    const char* value;
  } cases[] = {{"inst"}, {"got"}, {"inst;got"}};
  // A selection of no known name is refused rather than "downloaded".
  const std::pair<const char*, const char*> refused[] = {
      {"no-such-package", "No package of that name in the project's lists: no-such-package"},
      {"", "No package named"},
      {";", "No package named"},
  };
  for (const auto& [value, message] : refused) {
    EXPECT_EQ(call(ServerCommandDownload::cmd_download_package, {{"package", value}}),
              std::string(" { \"success\" : \"false\" , \"message\" : \"") + message + "\" } ")
        << value;
    EXPECT_FALSE(system_->download_status()) << value << ": nothing started";
  }
  for (const auto& c : cases) {
    EXPECT_EQ(call(ServerCommandDownload::cmd_download_package, {{"package", c.value}}), kStarted) << c.value;
    ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); })) << c.value;
    const auto s = system_->download_status();
    ASSERT_TRUE(s) << c.value;
    EXPECT_TRUE(s->packages.empty()) << c.value;
    EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "true") << c.value;
    EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), "Download Successful") << c.value;
    // A download of nothing has no current item.
    EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_status), "") << c.value;
    EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_package_result), kEmptyLists) << c.value;
  }
}

// When, seen from the commands, a stop lands.
enum class StopMoment {
  kAtOnce,        // right after the start command answered
  kReleaseFetch,  // while a release file is being fetched
  kItemUnderWay,  // while the first item's program runs
};

TEST_F(ServerCommandDownloadTest, StoppedPackageDownloadListsTheRestAsFailed) {
  const std::string status_running =
      " { \"current_index\" : \"1\", \"current_item\" : \"slow\" , \"current_size\" : \"4.3 kB\" "
      ",\"current_progress\" : \"0\", \"current_transfer_rate\" : \"\" , \"overall_progress_success\" : \"0\" "
      ", \"overall_progress_failed\" : \"0\" , \"max_count\" : \"2\"" +
      overall_fields("", 0, "0 B") + "} ";
  // Wherever the stop lands, the first item fails with "Stopped", the
  // record shows it and the flags and results end the same way.
  struct Case {
    const char* what;
    StopMoment moment;
  } cases[] = {{"at once", StopMoment::kAtOnce}, {"while the first item runs", StopMoment::kItemUnderWay}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SilentServer silent;
    make_project(silent.port(), paragraph("slow", std::string(4321, 's')) + paragraph("next", "n"), "");
    ASSERT_EQ(call(ServerCommandDownload::cmd_download_package, {{"package", "slow;next"}}), kStarted);
    if (c.moment == StopMoment::kItemUnderWay) {
      wait_for_record(DownloadType::PACKAGE);
      EXPECT_EQ(without_rate(call(ServerCommandDownload::cmd_get_download_status)), status_running);
      EXPECT_EQ(call(ServerCommandDownload::cmd_download_package, {{"package", "next"}}),
                " { \"success\" : \"false\" , \"message\" : \"Ongoing Download\" } ");
      // While it runs, the running item counts as failed too.
      EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_package_result),
                " { \"success\" : [] , \"failed\" : [" + result_item("slow", std::nullopt, std::nullopt) + "," +
                    result_item("next", std::nullopt, std::nullopt) + "] } ");
    }

    EXPECT_EQ(call(ServerCommandDownload::cmd_download_stop),
              " { \"success\" : \"true\" , \"message\" : \"Download Stopped\" } ");
    ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); }));
    EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_package_result),
              " { \"success\" : [] , \"failed\" : [" + result_item("slow", std::nullopt, "Stopped") + "," +
                  result_item("next", std::nullopt, std::nullopt) + "] } ");
    EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_repository_result), kEmptyLists);
    EXPECT_EQ(without_rate(call(ServerCommandDownload::cmd_get_download_status)),
              " { \"current_index\" : \"1\", \"current_item\" : \"slow\" , \"current_size\" : \"4.3 kB\" "
              ",\"current_progress\" : \"0\", \"current_transfer_rate\" : \"\" , \"overall_progress_success\" : "
              "\"0\" , \"overall_progress_failed\" : \"50\" , \"max_count\" : \"2\"" +
                  overall_fields("", 0, "0 B") + "} ");
    EXPECT_EQ(call(ServerCommandDownload::cmd_download_stop),
              " { \"success\" : \"false\" , \"message\" : \"Download Stopped\" } ");
    EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "false");
    // Both are missing, the stopped one and the one that never started,
    // and neither failed: the message says what was kept.
    EXPECT_THAT(system_->get_result(ResultKey::DOWNLOAD_MESSAGE),
                testing::MatchesRegex("stopped;Stopped: 0 of 2 files, [0-9.]+ [kMG]?B of [0-9.]+ [kMG]?B kept; the "
                                      "rest resumes at the next download\\."));
  }
}

TEST_F(ServerCommandDownloadTest, RepositoryDownloadShowsNothingUntilItsFirstReport) {
  SilentServer silent;
  make_project(silent.port(), "", "");
  // The silent server gives no release file: its lists are downloaded only
  // once the user allows the release unsigned.
  allow_unsigned_release();
  ASSERT_EQ(call(ServerCommandDownload::cmd_download_repository), kStarted);
  // The status is read first; if the record still has no items after it
  // (the release files are being fetched), no item can have reported.
  const std::string early_status = call(ServerCommandDownload::cmd_get_download_status);
  if (const auto s = system_->download_status(); s && s->item_count() == 0) {
    EXPECT_EQ(early_status, "");
  }
  wait_for_record(DownloadType::REPOSITORY);
  // The silent server never answers, so the running item has not reported.
  EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_status), "");
  // A second request is refused while the download runs.
  EXPECT_EQ(call(ServerCommandDownload::cmd_download_repository, {{"ppa", "other"}}),
            " { \"success\" : \"false\" , \"message\" : \"Ongoing Download\" } ");
  EXPECT_EQ(call(ServerCommandDownload::cmd_download_package, {{"package", "x"}}),
            " { \"success\" : \"false\" , \"message\" : \"Ongoing Download\" } ")
      << "one download at a time";
  EXPECT_EQ(call(ServerCommandDownload::cmd_download_stop),
            " { \"success\" : \"true\" , \"message\" : \"Download Stopped\" } ");
  ASSERT_TRUE(eventually([&] {
    return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
           !system_->get_status(StatusFlag::REPOSITORY_SCANNING) && system_->get_status(StatusFlag::REPOSITORY_SCANNED);
  }));
  const auto s = system_->download_status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sources.size(), 1u) << "the second request downloaded nothing";
}

TEST_F(ServerCommandDownloadTest, StoppedRepositoryDownloadEndsTheSameWhereverTheStopLands) {
  struct Case {
    const char* what;
    StopMoment moment;
    // The item is named by its source and, once the list's downloader was
    // made (a stop that lands before the list may or may not come before
    // it), the file it fetches.
    std::vector<std::string> names;
  } cases[] = {{"at once", StopMoment::kAtOnce, {"", " (Packages.gz)"}},
               {"while the release file is fetched", StopMoment::kReleaseFetch, {""}},
               {"while the list downloads", StopMoment::kItemUnderWay, {" (Packages.gz)"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Held release files keep the download in its release fetch until the
    // stop comes.
    SilentServer silent(c.moment == StopMoment::kReleaseFetch);
    make_project(silent.port(), "", "");
    allow_unsigned_release();
    ASSERT_EQ(call(ServerCommandDownload::cmd_download_repository), kStarted);
    if (c.moment == StopMoment::kReleaseFetch) {
      // The manager that fetches release files has no items of its own.
      ASSERT_TRUE(eventually([&] {
        auto manager = system_->kest()->download_manager();
        return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) ||
               (manager && manager->data_list().empty() && manager->downloader());
      }));
    } else if (c.moment == StopMoment::kItemUnderWay) {
      wait_for_record(DownloadType::REPOSITORY);
    }
    EXPECT_EQ(call(ServerCommandDownload::cmd_download_stop),
              " { \"success\" : \"true\" , \"message\" : \"Download Stopped\" } ");
    ASSERT_TRUE(eventually([&] {
      return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
             !system_->get_status(StatusFlag::REPOSITORY_SCANNING) &&
             system_->get_status(StatusFlag::REPOSITORY_SCANNED);
    }));
    const std::string status = without_rate(call(ServerCommandDownload::cmd_get_download_status));
    const std::string key = "\"current_item\" : \"" + source_name();
    const std::size_t at = status.find(key);
    ASSERT_NE(at, std::string::npos) << status;
    const std::string named = status.substr(at + key.size(), status.find('"', at + key.size()) - at - key.size());
    EXPECT_NE(std::find(c.names.begin(), c.names.end(), named), c.names.end()) << named;
    EXPECT_EQ(
        call(ServerCommandDownload::cmd_get_download_repository_result),
        " { \"success\" : [] , \"failed\" : [" + result_item(source_name() + named, std::nullopt, "Stopped") + "] } ");
    EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_package_result), kEmptyLists);
    EXPECT_EQ(status, " { \"current_index\" : \"1\", \"current_item\" : \"" + source_name() + named +
                          "\" , \"current_size\" : \"0 B\" ,\"current_progress\" : \"0\", \"current_transfer_rate\" : "
                          "\"\" , \"overall_progress_success\" : \"0\" , \"overall_progress_failed\" : \"100\" , "
                          "\"max_count\" : \"1\"" +
                          overall_fields("", 0, "0 B") + "} ");
    EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "false");
    // A stop, not a failure.
    EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE),
              "stopped;Stopped: 0 of 1 lists downloaded; the others come at the next download.");
  }
}

TEST_F(ServerCommandDownloadTest, RepositoryDownloadOfAnUnknownPpaFetchesNothing) {
  SilentServer silent;
  make_project(silent.port(), "", "");
  ASSERT_EQ(call(ServerCommandDownload::cmd_download_repository, {{"ppa", "ppa:nobody/nothing"}}), kStarted);
  wait_for_record(DownloadType::REPOSITORY);
  ASSERT_TRUE(eventually([&] {
    return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
           !system_->get_status(StatusFlag::REPOSITORY_SCANNING);
  }));
  EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_status), "");
  EXPECT_EQ(call(ServerCommandDownload::cmd_get_download_repository_result), kEmptyLists);
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), "Download Successful");
}

}  // namespace
}  // namespace kest
