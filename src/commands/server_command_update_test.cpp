// The update commands' envelopes and how each update's outcome reaches its
// result command.
#include "commands/server_command_update.h"

#include <gtest/gtest.h>

#include "commands/server_command_test_support.h"
#include "debian/source.h"
#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "core/kest_system.h"

namespace kest {
namespace {

using namespace testing_support;

class ServerCommandUpdateTest : public CommandTest {};

// Also serves as the "not yet" value: the wait below polls a result command until its answer
// differs from this.
const char kNoResult[] = " { \"success\" : \"\" , \"message\" : \"\" } ";

TEST_F(ServerCommandUpdateTest, ResultsBeforeAnyUpdate) {
  KestServerSystem fresh;
  // One state comes from the fixture, the other was never initialized. Both must give the same
  // empty result.
  for (KestServerSystem* s : {system_.get(), &fresh}) {
    EXPECT_EQ(call(ServerCommandUpdate::cmd_get_update_project_result, *s), kNoResult);
    EXPECT_EQ(call(ServerCommandUpdate::cmd_get_update_system_result, *s), kNoResult);
  }
  // Without a facade there is nothing to start.
  EXPECT_EQ(call(ServerCommandUpdate::cmd_update_project, fresh), " { \"success\" : \"false\" , \"message\" : \"\" } ");
  EXPECT_EQ(call(ServerCommandUpdate::cmd_update_system, fresh),
            " { \"success\" : \"false\" , \"message\" : \"Updating system\" } ");
}

// The browser shows what the system update copies before it asks for
// root: the project's regular files with apt's names (a list with ":"
// under its name in the project, "%3a"), escaped for JSON,
// and for a source file the lines it changes in this computer's own.
TEST_F(ServerCommandUpdateTest, FilesTheSystemUpdateCopies) {
  KestServerSystem fresh;
  EXPECT_EQ(call(ServerCommandUpdate::cmd_get_update_system_files, fresh), "[]");
  make_project(9, "", "");
  // The expected text is compared in full, so links in the temporary directory's own path are
  // resolved first.
  const std::string p = std::filesystem::canonical(dir_ / "projects/home").string();
  // Neither this file nor the link below may appear in the answer, not even as refused: one name
  // is not one apt reads, the other is not a regular file.
  write_file(p + "/data/sources/odd\"name.list", "not a name apt reads");
  std::filesystem::create_symlink(p + "/data/sources/sources.list", p + "/data/sources/linked.list");
  // Lines are compared whole, so dropping "[trusted=yes]" shows as one line added and one removed.
  // The package list has no line changes and so carries neither key.
  EXPECT_EQ(call(ServerCommandUpdate::cmd_get_update_system_files),
            "[ { \"from\" : \"" + p +
                "/data/sources/sources.list\", \"to\" : \"/etc/apt/sources.list\", \"added\" : [ "
                "\"deb http://127.0.0.1:9/ubuntu bookworm main\" ], \"removed\" : [ \"deb [trusted=yes] "
                "http://127.0.0.1:9/ubuntu bookworm main\" ] } , { \"from\" : \"" +
                p + "/data/list/" + stored_list_name(list_name()) + "\", \"to\" : \"/var/lib/apt/lists/" + list_name() +
                "\" } ]");
}

// A start succeeds even without a project: the work itself finds that none is open, and that shows
// only in the outcome. Each case therefore checks two answers, the one at the start and the one
// stored at the end.
TEST_F(ServerCommandUpdateTest, EnvelopesAndOutcomes) {
  struct Case {
    const char* what;
    bool open_project;
    Handler start;
    Handler result;
    const char* started;
    const char* outcome;
  } cases[] = {
      {"project update without a project", false, ServerCommandUpdate::cmd_update_project,
       ServerCommandUpdate::cmd_get_update_project_result, " { \"success\" : \"true\" , \"message\" : \"\" } ",
       " { \"success\" : \"false\" , \"message\" : \"Failed to update project\" } "},
      {"system update without a project", false, ServerCommandUpdate::cmd_update_system,
       ServerCommandUpdate::cmd_get_update_system_result,
       " { \"success\" : \"true\" , \"message\" : \"Updating system\" } ",
       " { \"success\" : \"false\" , \"message\" : \"Failed to update system: No project is open\" } "},
      {"project update", true, ServerCommandUpdate::cmd_update_project,
       ServerCommandUpdate::cmd_get_update_project_result, " { \"success\" : \"true\" , \"message\" : \"\" } ",
       " { \"success\" : \"true\" , \"message\" : \"Update project successful\" } "},
      // The project was not captured on this computer.
      {"system update of a project from elsewhere", true, ServerCommandUpdate::cmd_update_system,
       ServerCommandUpdate::cmd_get_update_system_result,
       " { \"success\" : \"true\" , \"message\" : \"Updating system\" } ",
       " { \"success\" : \"false\" , \"message\" : \"Failed to update system: This computer is not the project's home: "
       "the lists are copied only there\" } "},
  };
  SilentServer silent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new state for each case, with its own data directory, makes the results start out empty.
    // Left over from the case before, they would end the wait at once.
    auto system = std::make_shared<KestServerSystem>();
    system_ = system;
    ASSERT_TRUE(system_->initialize_kest_system(dir_ / (std::string("data-") + c.what), dir_ / "projects"));
    if (c.open_project) make_project(silent.port(), "", "");
    EXPECT_EQ(call(c.start), c.started);
    ASSERT_TRUE(eventually([&] { return call(c.result) != kNoResult; }));
    EXPECT_EQ(call(c.result), c.outcome);
    // The stored outcome and the status flags are separate signs of the end, so each is waited
    // for.
    ASSERT_TRUE(eventually([&] {
      return !system_->get_status(StatusFlag::PROJECT_UPDATING) && !system_->get_status(StatusFlag::SYSTEM_UPDATING);
    }));
    // The thread ends before the state goes.
    system_->wait_until_idle();
  }
}

#ifndef _WIN32
// A terminal window whose wrapper refuses (three wrong passwords): the
// system update's result says so, not only that it failed.
TEST_F(ServerCommandUpdateTest, ARefusedPasswordReachesTheSystemUpdateResult) {
  ASSERT_TRUE(system_->create_project("captured"));
  ASSERT_TRUE(system_->open_project("captured"));
  const auto base = system_->kest()->base_manager();
  // Replaces the script that would ask for the password with one that fails at once, so nobody has
  // to type and nothing runs as root.
  write_file(base->get_root_command_file(), "#!/bin/bash\nexit 1\n");
  const std::string terminal = base->get_bin_directory() + "/kest-fixture-term";
  write_file(terminal, "#!/bin/bash\neval \"bash $2\"\n");
  // The script needs the execute bit to be started as a program, and owner_all includes it.
  std::filesystem::permissions(terminal, std::filesystem::perms::owner_all);
  base->get_main_configuration_file()->set_value("terminals", "kest-fixture-term");
  base->get_main_configuration_file()->set_value("enable-shellinabox", "false");
  testing_support::ScopedEnv display("DISPLAY", ":kest-test");
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(ServerCommandUpdate::cmd_update_system),
            " { \"success\" : \"true\" , \"message\" : \"Updating system\" } ");
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::SYSTEM_UPDATING); }));
  // Waiting before the capture ends keeps the thread's last output in the text that is printed if
  // the check fails.
  system_->wait_until_idle();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(call(ServerCommandUpdate::cmd_get_update_system_result),
            " { \"success\" : \"false\" , \"message\" : \"Failed to update system: The password was refused: nothing "
            "was run as root\" } ")
      << output;
}
#endif

// The flags are set by hand to stand for running updates, so the test does not have to catch a
// thread midway. Each command must name its own update in the refusal.
TEST_F(ServerCommandUpdateTest, RefusedWhileTheSameUpdateRuns) {
  SilentServer silent;
  make_project(silent.port(), "", "");
  system_->change_system_status(StatusFlag::SYSTEM_UPDATING, true);
  EXPECT_EQ(call(ServerCommandUpdate::cmd_update_system),
            " { \"success\" : \"false\" , \"message\" : \"Ongoing System Update\" } ");
  system_->change_system_status(StatusFlag::PROJECT_UPDATING, true);
  EXPECT_EQ(call(ServerCommandUpdate::cmd_update_project),
            " { \"success\" : \"false\" , \"message\" : \"Ongoing Project Update\" } ");
  // Nothing started: the results keep their values.
  system_->wait_until_idle();
  EXPECT_EQ(call(ServerCommandUpdate::cmd_get_update_system_result), kNoResult);
  EXPECT_EQ(call(ServerCommandUpdate::cmd_get_update_project_result), kNoResult);
}

}  // namespace
}  // namespace kest
