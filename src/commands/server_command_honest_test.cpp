// What the check, the download and the installation commands answer when
// there is nothing they could honestly work on: no project open, a project
// whose lists are not read yet, no selection, or names no list holds. Each
// says so, with the reason, and starts nothing.
#include <gtest/gtest.h>

#include "commands/server_command_download.h"
#include "commands/server_command_install.h"
#include "commands/server_command_test_support.h"

namespace kest {
namespace {

using namespace testing_support;

// How far a case brings the system before its command is called, from least to most: the first
// leaves the system object as constructed, the second initializes it without opening anything, the
// third has a project open without its lists, the last has the lists as well.
enum class State { NOT_STARTED, NO_PROJECT, NOT_READ, READ };

// The fixture's system_ is replaced for each case by the test body; reach() then works on whatever
// system_ points to, so it must come after initialize_kest_system.
class ServerCommandHonestTest : public CommandTest {
 protected:
  // "ready" is downloaded; "other" is not.
  void reach(State state) {
    // Both project states start from the same two packages, so they differ only in the second
    // opening below. The other two states pass both conditions by and leave the system as it is.
    if (state == State::NOT_READ || state == State::READ) {
      make_project(silent_.port(), paragraph("ready", "r") + paragraph("other", "o"), "", {{"ready", "r"}});
    }
    // Opening again forgets the lists read.
    if (state == State::NOT_READ) {
      // A failed ASSERT in this helper leaves reach() only; the failure is recorded, but the test
      // body goes on to its call.
      ASSERT_TRUE(system_->open_project("home"));
    }
  }

  SilentServer silent_;
};

// Expected word for word: the cases put this text between the quotes of "message", so a longer or
// reworded reason fails them. The check, download and installation cases share it, which pins that
// they give the same reason.
const char kNoProject[] = "No project is open: open a project first";
const char kNotRead[] = "The project's package lists have not been read: read them (scan) first";

TEST_F(ServerCommandHonestTest, NothingToWorkOnIsSaidAndStartsNothing) {
  // Each part is looked for as a substring. The check's answer has many more keys, so its cases
  // name just those that matter, while the other commands' cases give the whole answer as one
  // part.
  struct Case {
    const char* what;
    State state;
    Handler handler;
    RequestData data;
    // Parts the answer holds.
    std::vector<std::string> parts;
  } cases[] = {
      {"check, program not started",
       State::NOT_STARTED,
       ServerCommandInstall::cmd_check_installation,
       {{"package", "ready"}},
       {"\"ready\" : \"false\"", "\"message\" : \"The program has not started its work yet\""}},
      {"check, no project",
       State::NO_PROJECT,
       ServerCommandInstall::cmd_check_installation,
       {{"package", "ready"}},
       {"\"ready\" : \"false\"", std::string("\"message\" : \"") + kNoProject + "\""}},
      {"check, lists not read",
       State::NOT_READ,
       ServerCommandInstall::cmd_check_installation,
       {{"package", "ready"}},
       {"\"ready\" : \"false\"", std::string("\"message\" : \"") + kNotRead + "\""}},
      {"check, no package key",
       State::READ,
       ServerCommandInstall::cmd_check_installation,
       {},
       {"\"ready\" : \"false\"", "\"message\" : \"No package is selected\""}},
      {"check, empty names",
       State::READ,
       ServerCommandInstall::cmd_check_installation,
       {{"package", ";"}},
       {"\"ready\" : \"false\"", "\"message\" : \"No package is selected\""}},
      {"check, nothing marked",
       State::READ,
       ServerCommandInstall::cmd_check_installation,
       {{"type", "all-marked-to-install"}},
       {"\"ready\" : \"false\"", "\"message\" : \"No package is selected\""}},
      {"check, an unknown name beside a ready one",
       State::READ,
       ServerCommandInstall::cmd_check_installation,
       {{"package", "no-such;ready"}},
       {"\"ready\" : \"false\"", "\"message\" : \"No package of that name in the project's lists: no-such\"",
        "\"unknown\" : [\"no-such\"]"}},
      {"check, a downloaded package",
       State::READ,
       ServerCommandInstall::cmd_check_installation,
       {{"package", "ready"}},
       {"\"ready\" : \"true\""}},
      {"download, program not started",
       State::NOT_STARTED,
       ServerCommandDownload::cmd_download_package,
       {{"package", "other"}},
       {" { \"success\" : \"false\" , \"message\" : \"The program has not started its work yet\" } "}},
      {"download, no project",
       State::NO_PROJECT,
       ServerCommandDownload::cmd_download_package,
       {{"package", "other"}},
       {std::string(" { \"success\" : \"false\" , \"message\" : \"") + kNoProject + "\" } "}},
      {"download, lists not read",
       State::NOT_READ,
       ServerCommandDownload::cmd_download_package,
       {{"package", "other"}},
       {std::string(" { \"success\" : \"false\" , \"message\" : \"") + kNotRead + "\" } "}},
      {"download, an unknown name",
       State::READ,
       ServerCommandDownload::cmd_download_package,
       {{"package", "other;no-such"}},
       {" { \"success\" : \"false\" , \"message\" : \"No package of that name in the project's lists: no-such\" } "}},
      {"download, empty names",
       State::READ,
       ServerCommandDownload::cmd_download_package,
       {{"package", ";"}},
       {" { \"success\" : \"false\" , \"message\" : \"No package named\" } "}},
      {"list download, no project",
       State::NO_PROJECT,
       ServerCommandDownload::cmd_download_repository,
       {},
       {std::string(" { \"success\" : \"false\" , \"message\" : \"") + kNoProject + "\" } "}},
      {"installation, no project",
       State::NO_PROJECT,
       ServerCommandInstall::cmd_install_package,
       {{"package", "ready"}},
       {std::string(" { \"success\" : \"false\" , \"message\" : \"") + kNoProject + "\" } "}},
      {"installation, lists not read",
       State::NOT_READ,
       ServerCommandInstall::cmd_install_package,
       {{"package", "ready"}},
       {std::string(" { \"success\" : \"false\" , \"message\" : \"") + kNotRead + "\" } "}},
  };
  for (const auto& c : cases) {
    // Failures inside reach() and call() carry no case name of their own; the trace adds it.
    SCOPED_TRACE(c.what);
    // A new system for each case, so that no flag, result or list from the case before can reach
    // this one. The directories under dir_ stay the same throughout the loop.
    system_ = std::make_shared<KestServerSystem>();
    // Without this step the commands meet a system that has no KestSystem yet, which is the "not
    // started its work" answer.
    if (c.state != State::NOT_STARTED) {
      ASSERT_TRUE(system_->initialize_kest_system(dir_ / "data", dir_ / "projects"));
      reach(c.state);
    }
    const std::string answer = call(c.handler, c.data);
    for (const std::string& part : c.parts) EXPECT_NE(answer.find(part), std::string::npos) << answer;
    // Work started by mistake would run on a thread of its own, so the checks below wait until it
    // would have ended and left its traces.
    system_->wait_until_idle();
    EXPECT_FALSE(system_->get_status(StatusFlag::PACKAGE_DOWNLOADING));
    EXPECT_FALSE(system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING));
    EXPECT_FALSE(system_->get_status(StatusFlag::PACKAGE_INSTALLING));
    // The flags alone would not do: a run that has already ended has dropped its flag again. Its
    // message stays, so an empty message is what tells that nothing ran.
    EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), "");
    EXPECT_EQ(system_->get_result(ResultKey::INSTALL_MESSAGE), "");
  }
}

}  // namespace
}  // namespace kest
