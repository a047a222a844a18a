// The status commands answer whole JSON texts; the cases compare them whole.
#include "commands/server_command_system.h"

#include <gtest/gtest.h>

#include <future>

#include "os/base_manager.h"
#include "commands/server_command_download.h"
#include "commands/server_command_test_support.h"

namespace kest {
namespace {

using namespace testing_support;

// The base fixture sets parallel downloads to 1, so the first item of a queue is the only one
// running and the expected answers stay predictable.
class ServerCommandSystemTest : public CommandTest {};

// All thirteen flags appear even when false, in byte-wise key order.
const char kAllFalseStatus[] =
    "{ \"system\" : {\"kest_initialized\" : \"false\" ,\"package_downloading\" : \"false\" ,\"package_installing\" : "
    "\"false\" ,\"project_created\" : \"false\" ,\"project_creating\" : \"false\" ,\"project_deleted\" : \"false\" "
    ",\"project_deleting\" : \"false\" ,\"project_opened\" : \"false\" ,\"project_updating\" : \"false\" "
    ",\"repository_downloading\" : \"false\" ,\"repository_scanned\" : \"false\" ,\"repository_scanning\" : "
    "\"false\" ,\"system_updating\" : \"false\" }  }";

// Results that have not been set are empty strings, not missing keys. The two spaces before the
// last brace are the last pair's own space and the one of the closing text.
const char kEmptyResults[] =
    "{ \"download_message\" : \"\" ,\"download_success\" : \"\" ,\"install_message\" : \"\" ,\"install_success\" : "
    "\"\" ,\"update_project_message\" : \"\" ,\"update_project_success\" : \"\" ,\"update_system_message\" : \"\" "
    ",\"update_system_success\" : \"\"  }";

TEST_F(ServerCommandSystemTest, AnswersBeforeAnyOperation) {
  // This state is never initialised, so even kest_initialized is false; system_ from the fixture
  // has it true.
  KestServerSystem fresh;
  struct Case {
    const char* what;
    Handler handler;
    std::string expected;
  } cases[] = {
      {"status", ServerCommandSystem::cmd_get_status, kAllFalseStatus},
      {"result", ServerCommandSystem::cmd_get_result, kEmptyResults},
      {"environment", ServerCommandSystem::cmd_get_environment_data,
       " { \"operating_system\" : \"LINUX\", \"original_computer\" : \"false\" }  "},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.handler, fresh), c.expected) << c.what;
  // The initialised facade is the only change after start-up.
  EXPECT_EQ(call(ServerCommandSystem::cmd_get_status), "{ " + system_object({"kest_initialized"}) + " }");
  EXPECT_EQ(call(ServerCommandSystem::cmd_get_result), kEmptyResults);
}

// The whole answer is pinned, so a change to any product fact has to be made here as well. An
// empty translator list must still give "[]".
TEST_F(ServerCommandSystemTest, KestDataCarriesTheApplicationIdentity) {
  EXPECT_EQ(call(ServerCommandSystem::cmd_get_kest_data),
            " { \"application_name\" : \"Melvora Kest Server\", \"application_version\" : \"0.1\", "
            "\"application_revision\" : \"173\", \"description\" : \"Melvora Kest downloads Linux applications and "
            "everything they need on any computer with an internet connection and installs them back, offline, on "
            "the computer they are meant for.\", \"short_description\" : \"Offline package manager for "
            "Debian-family Linux\", \"authors\" : [ { \"name\" : \"Melvora Kest Developers "
            "<developers@melvora.invalid>\" } ], \"translators\" : [], \"launchpad_url\" : \"\", \"facebook_url\" : "
            "\"\", \"license\" : \"Copyright (C) 2026 Melvora Kest Developers. Licensed under the GNU General Public "
            "License, version 3 or later.\" } ");
}

// Three states follow one another: no project, a hand-written project whose information file holds
// just a name and an architecture, and a project created on this computer.
TEST_F(ServerCommandSystemTest, OriginalComputerOnlyForAProjectCapturedHere) {
  const std::string foreign = " { \"operating_system\" : \"LINUX\", \"original_computer\" : \"false\" }  ";
  const std::string home = " { \"operating_system\" : \"LINUX\", \"original_computer\" : \"true\" }  ";
  EXPECT_EQ(call(ServerCommandSystem::cmd_get_environment_data), foreign) << "no open project";
  SilentServer silent;
  make_project(silent.port(), "", "");
  EXPECT_EQ(call(ServerCommandSystem::cmd_get_environment_data), foreign) << "project from another computer";
  ASSERT_TRUE(system_->create_project("captured"));
  // Opening "captured" replaces "home" as the open project, and the answer follows the project
  // that is open now.
  ASSERT_TRUE(system_->open_project("captured"));
  EXPECT_EQ(call(ServerCommandSystem::cmd_get_environment_data), home) << "project captured here";
}

// The silent server never answers a package request, so the download stays at its first item with
// nothing received, and the answer can be compared at leisure.
TEST_F(ServerCommandSystemTest, StatusShowsTheFirstPackageBeforeItReports) {
  SilentServer silent;
  // Sizes are shown in units of 1000 bytes: 123456 bytes give "123 kB". The one-byte second
  // package leaves the total at "123 kB" in the stop message below.
  const std::string big(123456, 'b');
  make_project(silent.port(), paragraph("slow", big) + paragraph("next", "n"), "");
  const std::string idle = system_object({"kest_initialized", "project_opened", "repository_scanned"});
  EXPECT_EQ(call(ServerCommandSystem::cmd_get_status), "{ " + idle + " }");

  ASSERT_EQ(call(ServerCommandDownload::cmd_download_package, {{"package", "slow;next"}}),
            " { \"success\" : \"true\" , \"message\" : \"Download Started\" } ");
  // "Download Started" is answered before the record holds its items, so a status read right away
  // could lack the "download" part.
  wait_for_record(DownloadType::PACKAGE);
  // The first package is already shown although nothing has been reported for it. Both requested
  // names count in max_count, and the figures that depend on time are removed before comparing.
  EXPECT_EQ(without_rate(call(ServerCommandSystem::cmd_get_status)),
            "{ " + system_object({"kest_initialized", "package_downloading", "project_opened", "repository_scanned"}) +
                ",\"download\" : {\"current_index\" : \"1\", \"current_item\" : \"slow\" , \"current_size\" : \"123 "
                "kB\" ,\"current_progress\" : \"0\", \"current_transfer_rate\" : \"\" , "
                "\"overall_progress_success\" : \"0\" , \"overall_progress_failed\" : \"0\" , \"max_count\" : \"2\"" +
                overall_fields("", 0, "0 B") + "}  }");

  ASSERT_EQ(call(ServerCommandDownload::cmd_download_stop),
            " { \"success\" : \"true\" , \"message\" : \"Download Stopped\" } ");
  // The stop is answered before the background work has ended, so the flag is polled. Only then
  // are the idle status and the final result settled.
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); }));
  // The record stays, but without a running download only the flags show.
  ASSERT_TRUE(system_->download_status());
  EXPECT_EQ(call(ServerCommandSystem::cmd_get_status), "{ " + idle + " }");
  // A stopped download counts as unsuccessful. Its message starts with "stopped;" followed by the
  // readable summary, and the results of the other operations stay empty.
  EXPECT_EQ(call(ServerCommandSystem::cmd_get_result),
            "{ \"download_message\" : \"stopped;Stopped: 0 of 2 files, 0 B of 123 kB kept; the rest resumes at the "
            "next download.\" ,\"download_success\" : \"false\" "
            ",\"install_message\" : \"\" ,\"install_success\" : \"\" ,\"update_project_message\" : \"\" "
            ",\"update_project_success\" : \"\" ,\"update_system_message\" : \"\" ,\"update_system_success\" : \"\"  "
            "}");
}

// A list download differs from a package download: its item is shown only after the first report.
// The test looks at the status once before and once after that report.
TEST_F(ServerCommandSystemTest, StatusShowsNoRepositoryItemBeforeTheFirstReport) {
  SilentServer silent;
  make_project(silent.port(), "", "");
  allow_unsigned_release();  // the silent server has no release file
  // The download is held before its end until the test lets it go, so
  // that the flag is still up after the stop.
  std::promise<void> end_hold;
  // A shared future can be copied along with the hook, which a plain future cannot. If an
  // assertion ends the test early, destroying the promise also makes the future ready, so the
  // waiting download is let go.
  std::shared_future<void> hold_ended = end_hold.get_future().share();
  // The hook has to be in place before the download starts.
  system_->set_before_end_for_tests([hold_ended] { hold_ended.wait(); });
  ASSERT_EQ(call(ServerCommandDownload::cmd_download_repository),
            " { \"success\" : \"true\" , \"message\" : \"Download Started\" } ");
  wait_for_record(DownloadType::REPOSITORY);
  ASSERT_TRUE(system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING));
  // The flag is up and a record exists, yet the answer has no "download" part, since no source has
  // reported.
  EXPECT_EQ(without_rate(call(ServerCommandSystem::cmd_get_status)),
            "{ " +
                system_object({"kest_initialized", "project_opened", "repository_downloading", "repository_scanned"}) +
                " }");
  // Stopped, the source reports once (it failed) while the flag is still up.
  ASSERT_EQ(call(ServerCommandDownload::cmd_download_stop),
            " { \"success\" : \"true\" , \"message\" : \"Download Stopped\" } ");
  // An index of 0 in the record marks the first report; the answer counts from one and shows it as
  // "1".
  ASSERT_TRUE(eventually([&] {
    auto s = system_->download_status();
    return s && s->index == 0;
  }));
  // Without the hold the flag could already be down, and the status would then leave out the item
  // checked next.
  ASSERT_TRUE(system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING));
  // The only source has failed, so 1 of 1 gives "100" for the failed share and "0" for the
  // successful one.
  EXPECT_EQ(without_rate(call(ServerCommandSystem::cmd_get_status)),
            "{ " +
                system_object({"kest_initialized", "project_opened", "repository_downloading", "repository_scanned"}) +
                ",\"download\" : {\"current_index\" : \"1\", \"current_item\" : \"" + source_name() +
                " (Packages.gz)\" , \"current_size\" : \"0 B\" ,\"current_progress\" : \"0\", "
                "\"current_transfer_rate\" : \"\" "
                ", \"overall_progress_success\" : \"0\" , \"overall_progress_failed\" : \"100\" , \"max_count\" : "
                "\"1\"" +
                overall_fields("", 0, "0 B") + "}  }");
  end_hold.set_value();
  // Both flags are awaited so that neither the download nor a scan is still at work when the
  // fixture is torn down.
  ASSERT_TRUE(eventually([&] {
    return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
           !system_->get_status(StatusFlag::REPOSITORY_SCANNING);
  }));
}

}  // namespace
}  // namespace kest
