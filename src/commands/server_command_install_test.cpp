// The install commands: which selections start an installation, and how
// its outcome reaches the result command.
#include "commands/server_command_install.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/platform.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "core/source_manager.h"
#include "commands/server_command_test_support.h"

namespace kest {
namespace {

using namespace testing_support;

// The project is not made in a common set-up, because the tests need different ones: make_home()
// for the plain selections, one with an upgrade for the check, and one captured on this computer
// for a run that gets as far as asking for root.
class ServerCommandInstallTest : public CommandTest {
 protected:
  // A search path with every program of this computer but the ways to
  // ask for root: no shellinaboxd, sudo, pkexec or terminal.
  std::string bare_path() {
    // A sudo or shellinaboxd installed on the computer running the tests would offer a way to
    // root, and the refusal expected below would depend on the machine.
    return testing_support::search_path_without(dir_ / "bare",
                                                {"shellinaboxd", "sudo", "pkexec", "x-terminal-emulator"});
  }
  // ready and needs are downloaded; needs depends on missing, which is not;
  // inst is installed.
  void make_home() {
    // The short text after each name is the content of its package file. It is the same in the
    // record and in the list of downloaded files, "r" for ready; missing has a record but no file.
    make_project(silent_.port(),
                 paragraph("inst", "i") + paragraph("missing", "m") + paragraph("needs", "n", "Depends: missing\n") +
                     paragraph("ready", "r"),
                 installed("inst"), {{"needs", "n"}, {"ready", "r"}});
    auto lock = system_->read_repository();
    // The cases rest on these four statuses, so a fixture that came out differently shows here and
    // not as a puzzling answer later. The lock covers the reading of the records and ends with the
    // function.
    ASSERT_EQ(system_->kest()->find_package("ready")->status(), PackageStatusType::DOWNLOADED);
    ASSERT_EQ(system_->kest()->find_package("needs")->status(), PackageStatusType::DOWNLOADED);
    ASSERT_EQ(system_->kest()->find_package("missing")->status(), PackageStatusType::AVAILABLE);
    ASSERT_EQ(system_->kest()->find_package("inst")->status(), PackageStatusType::INSTALLED);
  }

  SilentServer silent_;
};

// Whole answers, with the blanks at both ends, since the tests compare for equality.
const char kStarted[] = " { \"success\" : \"true\" , \"message\" : \"Installation Started\" } ";
// One text for several causes: a download still due, a package already installed, an unknown name
// or no name at all.
const char kAborted[] =
    " { \"success\" : \"false\" , \"message\" : \"Installation Aborted. There are still packages to download\" } ";
const char kNoResult[] = " { \"success\" : \"\" , \"message\" : \"\" } ";

TEST_F(ServerCommandInstallTest, ResultBeforeAnyInstallation) {
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_install_package_result), kNoResult);
  // Constructed but not initialized, so it has no KestSystem. The handlers have to answer from it
  // without reaching for one, unlike the fixture's system_ in the line before.
  KestServerSystem fresh;
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_install_package_result, fresh), kNoResult);
  // "x" is in no list, yet the answer is about the program: whether it is ready is settled before
  // any name is looked up.
  EXPECT_EQ(call(ServerCommandInstall::cmd_install_package, fresh, {{"package", "x"}}),
            " { \"success\" : \"false\" , \"message\" : \"The program has not started its work yet\" } ")
      << "no facade";
  // No web terminal runs: its address is empty.
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_web_terminal), " { \"address\" : \"\" } ");
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_web_terminal, fresh), " { \"address\" : \"\" } ");
}

TEST_F(ServerCommandInstallTest, PrivilegeSaysWhatWillBeAsked) {
  KestServerSystem fresh;
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_privilege, fresh),
            "{ \"method\" : \"\", \"terminal\" : \"\", \"text\" : \"Open a project on its home computer first.\" }");
  // No packages are needed: the plan depends on the display, the search path, two settings and the
  // wrapper file, and those are what the cases vary or hold fixed.
  make_project(9, "", "");
  const auto base = system_->kest()->base_manager();
  auto config = base->get_main_configuration_file();
  const std::string bin = base->get_bin_directory();
  // Put in the program's bin directory, where it is found even though the search path of the cases
  // leads to an empty directory. "kest-missing-term" has no such file, which makes the third case.
  write_file(bin + "/kest-fixture-term", "#!/bin/bash\n");
  std::filesystem::permissions(bin + "/kest-fixture-term", std::filesystem::perms::owner_all);
  // Serves as a search path without programs. It stays empty until a shellinaboxd script is put in
  // it further down.
  std::filesystem::create_directories(dir_ / "nothing");
  // Kept so that the wrapper file, overwritten by the cases, can be put back to the program's own
  // text afterwards.
  const std::string own_wrapper(BaseManager::root_command_text());
  // Where the root step runs, with the program's own wrapper and with one
  // of the user's own, on a desktop and without one.
  struct Case {
    const char* what;
    // An empty text counts as no display: the second case has the same terminal as the first, and
    // only the display turns "window" into "none".
    const char* display;
    const char* terminals;
    bool own_wrapper;
    bool programs;  // the usual search path (with shellinaboxd, when installed); else none at all
    // "true" asks for the web terminal and nothing else: the last case has both a display and a
    // terminal, yet answers "none" because shellinaboxd is not found.
    const char* shellinabox;
    std::string expected;
  } cases[] = {
      {"a desktop with a terminal, the user's wrapper", ":0", "kest-fixture-term", false, false, "false",
       "{ \"method\" : \"\", \"terminal\" : \"window\", \"text\" : \"A terminal window opens on this computer; "
       "the privilege wrapper in the program's bin directory asks for root in its own way.\" }"},
      {"no display, no web terminal, the user's wrapper", "", "kest-fixture-term", false, false, "false",
       "{ \"method\" : \"\", \"terminal\" : \"none\", \"text\" : \"Unable to ask for root here: there is no display, "
       "the privilege wrapper may ask for one and the web terminal (shellinaboxd) is not installed. Install the "
       "shellinabox package, or start the program on a desktop with a terminal program.\" }"},
      {"a display but no terminal program", ":0", "kest-missing-term", false, false, "false",
       "{ \"method\" : \"\", \"terminal\" : \"none\", \"text\" : \"Unable to ask for root here: none of the programs "
       "of the \\\"terminals\\\" setting is installed, the privilege wrapper may ask for one and the web terminal "
       "(shellinaboxd) is not installed. Install the shellinabox package, or one of the programs of the "
       "\\\"terminals\\\" setting (or name an installed terminal there).\" }"},
      {"the web terminal switched on, but not installed", ":0", "kest-fixture-term", false, false, "true",
       "{ \"method\" : \"\", \"terminal\" : \"none\", \"text\" : \"Unable to find shellinaboxd: install the "
       "shellinabox "
       "package, or set enable-shellinabox to false in the settings.\" }"},
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv display("DISPLAY", c.display);
    // Emptied for every case, because a Wayland session on the computer running the tests would
    // count as a display too.
    testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", "");
    // Optional because the search path is changed only for cases that ask for it; once set, it
    // lasts until the end of the round, as the display does.
    std::optional<testing_support::ScopedEnv> path;
    if (!c.programs) path.emplace("PATH", dir_ / "nothing");
    // The settings and the wrapper file outlast a round, unlike the environment, so each round
    // writes all of them.
    config->set_value("terminals", c.terminals);
    config->set_value("enable-shellinabox", c.shellinabox);
    // A wrapper whose text is not the program's own gives no hint of how it asks, so the method
    // stays empty and the answer says that it asks in its own way.
    write_file(base->get_root_command_file(), c.own_wrapper ? own_wrapper : "#!/bin/bash\nexit 1\n");
    EXPECT_EQ(call(ServerCommandInstall::cmd_get_privilege), c.expected) << c.what;
  }

  // The program's own wrapper tells; under root (as in CI) nothing is
  // asked, and without a window the step runs directly.
  write_file(base->get_root_command_file(), own_wrapper);
  // For other users the answer depends on which privilege programs the computer has, so this
  // wrapper's answer is compared only under root.
  if (platform::is_superuser()) {
    testing_support::ScopedEnv display("DISPLAY", "");
    testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", "");
    // The last case left this setting at "true", which would lead to the web terminal instead of a
    // direct step.
    config->set_value("enable-shellinabox", "false");
    EXPECT_EQ(call(ServerCommandInstall::cmd_get_privilege),
              "{ \"method\" : \"root\", \"terminal\" : \"direct\", \"text\" : \"The step runs directly, without a "
              "terminal; the program runs as root: nothing is asked.\" }");
  }
  // A web terminal where shellinaboxd is installed: switched on for the
  // run when no window can be shown, and said so.
  const std::string stand_in = dir_ / "nothing/shellinaboxd";
  // Being found on the search path is enough for the plan to choose the web terminal; this script
  // has nothing to run.
  write_file(stand_in, "#!/bin/bash\n");
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  {
    testing_support::ScopedEnv display("DISPLAY", "");
    testing_support::ScopedEnv path("PATH", dir_ / "nothing");
    // The program's own wrapper was written back above. Here one of the user's own is needed
    // again, so that the answer is the same whether or not the tests run as root.
    write_file(base->get_root_command_file(), "#!/bin/bash\nexit 1\n");
    // Switched off, and still the answer is "web": with no window to show, the setting is
    // overruled for this one step, and the text says so.
    config->set_value("enable-shellinabox", "false");
    EXPECT_EQ(call(ServerCommandInstall::cmd_get_privilege),
              "{ \"method\" : \"\", \"terminal\" : \"web\", \"text\" : \"No window can be shown here (there is "
              "no display), so the web terminal is switched on for this step: open it from this screen when it starts; "
              "the privilege wrapper in the program's bin directory asks for root in its own way.\" }");
    // Now the setting itself chooses the web terminal, and the text no longer speaks of a missing
    // display. Only its beginning is compared.
    config->set_value("enable-shellinabox", "true");
    EXPECT_NE(call(ServerCommandInstall::cmd_get_privilege)
                  .find("\"terminal\" : \"web\", \"text\" : \"The step runs "
                        "in the web terminal"),
              std::string::npos);
  }
  std::filesystem::remove(stand_in);
}

// The project does not belong to this computer, so the start is not held up by the question of how
// to ask for root. A "started" here means that the selection was accepted, not that anything was
// installed.
TEST_F(ServerCommandInstallTest, StartsOnlyWhenEverythingNeededIsDownloaded) {
  make_home();
  // "ready;needs" shows that a selection stands or falls as a whole: needs is downloaded, but it
  // depends on missing, so ready is not installed either.
  struct Case {
    const char* what;
    RequestData data;
    const char* expected;
  } cases[] = {
      {"downloaded, needs nothing", {{"package", "ready"}}, kStarted},
      {"repeated and empty names", {{"package", "ready;;ready"}}, kStarted},
      {"a dependency still to download", {{"package", "needs"}}, kAborted},
      {"one of two still needs a download", {{"package", "ready;needs"}}, kAborted},
      {"not downloaded itself", {{"package", "missing"}}, kAborted},
      {"installed only", {{"package", "inst"}}, kAborted},
      {"not available", {{"package", "no-such-package"}}, kAborted},
      {"empty value", {{"package", ""}}, kAborted},
      {"no package key", {}, kAborted},
  };
  for (const auto& c : cases) {
    // The second case is the last to start a thread. The refused ones after it leave the results
    // alone, so the outcome read after the loop is still that thread's.
    EXPECT_EQ(call(ServerCommandInstall::cmd_install_package, c.data), c.expected) << c.what;
    // One installation at a time: the next case comes once this one ended.
    system_->wait_until_idle();
  }
  // On a computer other than the project's the installation refuses to
  // run, and the result says why.
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_install_package_result),
            " { \"success\" : \"false\" , \"message\" : \"Installation refused: this is not the project's home "
            "computer\" } ");
  EXPECT_FALSE(system_->get_status(StatusFlag::PACKAGE_INSTALLING));
}

// The check names what an installation of the selection changes: every
// package it installs from the project's files, with the installed version
// it upgrades (empty for a new one).
TEST_F(ServerCommandInstallTest, TheCheckNamesWhatTheInstallationChanges) {
  // up is installed as 0.9 while the project holds version 1. As app depends on up (>= 1), the
  // installed version does not satisfy it and installing app has to upgrade up as well.
  make_project(silent_.port(),
               paragraph("up", "u") + paragraph("lib", "l") + paragraph("app", "a", "Depends: lib, up (>= 1)\n") +
                   paragraph("missing", "m"),
               "Package: up\nStatus: install ok installed\nVersion: 0.9\n\n",
               {{"up", "u"}, {"lib", "l"}, {"app", "a"}});
  // Version and size are the same for every package: the records give version 1, and each file's
  // content is one letter, so its size reads "1 B".
  const auto change = [](const std::string& name, const std::string& installed) {
    // The JSON library turns a list of pairs that each begin with a text into an object, so the
    // order of the keys does not matter in the comparison.
    return nlohmann::json{{"name", name}, {"version", "1"}, {"installed_version", installed}, {"size", "1 B"}};
  };
  struct Case {
    const char* what;
    RequestData data;
    // Compared as an array, so the order counts: app, lib, up, by name and not by dependency.
    nlohmann::json changes;
  } cases[] = {
      {"a new package with what it needs, one an upgrade",
       {{"package", "app"}},
       {change("app", ""), change("lib", ""), change("up", "0.9")}},
      {"an upgrade alone", {{"package", "up"}}, {change("up", "0.9")}},
      {"nothing downloaded", {{"package", "missing"}}, nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    // Parsing is a check in itself: an answer that is not well-formed JSON throws and fails the
    // test.
    const auto answer = nlohmann::json::parse(call(ServerCommandInstall::cmd_check_installation, c.data));
    EXPECT_EQ(answer.at("changes"), c.changes) << c.what;
  }
}

TEST_F(ServerCommandInstallTest, RefusedWhileAnInstallationRuns) {
  make_home();
  // Only the flag is set and no thread runs, so the state cannot end by itself between the two
  // calls.
  system_->change_system_status(StatusFlag::PACKAGE_INSTALLING, true);
  EXPECT_EQ(call(ServerCommandInstall::cmd_install_package, {{"package", "ready"}}),
            " { \"success\" : \"false\" , \"message\" : \"Ongoing Installation\" } ");
  // needs has a dependency still to download and would be aborted for that. The answer shows that
  // the running installation is looked at before the selection.
  EXPECT_EQ(call(ServerCommandInstall::cmd_install_package, {{"package", "needs"}}),
            " { \"success\" : \"false\" , \"message\" : \"Ongoing Installation\" } ");
}

// Follows one installation from the request to its result. A project captured on this computer has
// it as its home, so the thread gets past the refusal seen for other computers and reaches the
// wrapper.
TEST_F(ServerCommandInstallTest, OutcomeOnTheHomeComputerReachesTheResult) {
  // A project captured here, given one source and a downloaded package.
  ASSERT_TRUE(system_->create_project("captured"));
  ASSERT_TRUE(system_->open_project("captured"));
  auto project = system_->kest()->project();
  // The captured sources are those of the computer running the tests. They are replaced by a
  // single one, so the test knows which list to fill.
  std::filesystem::remove_all(project->sources_directory());
  std::filesystem::create_directories(project->sources_directory());
  write_file(project->sources_directory() + "/sources.list",
             "deb http://127.0.0.1:" + std::to_string(silent_.port()) + "/ubuntu bookworm main\n");
  // The sources were changed on disk behind the open project; opening it again makes the source
  // manager read the new file.
  ASSERT_TRUE(system_->open_project("captured"));
  std::string list_file;
  // The list's file name is asked for rather than spelled out, because it belongs to a source
  // whose port is known only at run time. The "status" entry is not a list of the source and is
  // passed over.
  for (const auto& s : system_->kest()->source_manager()->get_sources())
    if (s->filename() != "status") list_file = s->filename();
  // With an empty name the path below would be the list directory itself.
  ASSERT_FALSE(list_file.empty());
  // The captured project knows what is installed on this computer, so the package has a name that
  // no real one should have.
  write_file(project->list_directory() + "/" + list_file, paragraph("kest-test-ready", "r"));
  // The file name is made of name, version and architecture. It and the content "r" have to agree
  // with the record for the package to count as downloaded.
  write_file(project->packages_directory() + "/kest-test-ready_1_amd64.deb", "r");
  write_home_sources("deb [trusted=yes] http://127.0.0.1:" + std::to_string(silent_.port()) +
                     "/ubuntu bookworm main\n");
  // The record and the file only reach the lists through a scan; without it the installation would
  // be refused because the lists have not been read.
  scan_and_wait();
  {
    // The block ends the lock before the installation command takes its own and before a thread
    // starts.
    auto lock = system_->read_repository();
    ASSERT_EQ(system_->kest()->find_package("kest-test-ready")->status(), PackageStatusType::DOWNLOADED);
  }
  // No way to ask for root (a wrapper of the user's own, no display, no
  // web terminal): refused before anything starts, naming what to install.
  const auto base = system_->kest()->base_manager();
  write_file(base->get_root_command_file(), "#!/bin/bash\nexit 1\n");
  std::filesystem::create_directories(dir_ / "nothing");
  {
    testing_support::ScopedEnv display("DISPLAY", "");
    testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", "");
    // The other programs stay on the search path because the command has apt check the selection
    // before it looks for a way to root.
    testing_support::ScopedEnv path("PATH", bare_path());
    EXPECT_EQ(
        call(ServerCommandInstall::cmd_install_package, {{"package", "kest-test-ready"}}),
        " { \"success\" : \"false\" , \"message\" : \"Installation Aborted. Unable to ask for root here: there is no "
        "display, the privilege wrapper may ask for one and the web terminal (shellinaboxd) is not installed. "
        "Install the shellinabox package, or start the program on a desktop with a terminal program.\" } ");
    // Refused in the handler itself: no thread was started, so there is no outcome to wait for.
    EXPECT_FALSE(system_->get_status(StatusFlag::PACKAGE_INSTALLING));
  }
  // A terminal window whose wrapper refuses (a wrong password): started,
  // and the failure reaches the result.
  const std::string terminal = base->get_bin_directory() + "/kest-fixture-term";
  // The command to run arrives as the second argument, after an option. eval splits that text
  // again as a shell would, so quotes inside it keep their meaning. The script runs it in place
  // and opens no window.
  write_file(terminal, "#!/bin/bash\neval \"bash $2\"\n");
  std::filesystem::permissions(terminal, std::filesystem::perms::owner_all);
  base->get_main_configuration_file()->set_value("terminals", "kest-fixture-term");
  // The value only has to be non-empty, as no window is opened. It is set for the rest of the test
  // and not in a block, because the thread may read it after the command has answered.
  testing_support::ScopedEnv display("DISPLAY", ":kest-test");
  // The capture takes over the process's standard output, so what the started scripts print is
  // kept out of the test's own output too. It has to be ended before another capture may begin.
  testing::internal::CaptureStdout();
  // The same request as before, now with a terminal: "started" is the answer although the wrapper
  // is bound to fail, since the answer is given before the wrapper runs.
  EXPECT_EQ(call(ServerCommandInstall::cmd_install_package, {{"package", "kest-test-ready"}}), kStarted);
  // The earlier refusal left no message, so the first one to appear belongs to this run.
  ASSERT_TRUE(eventually([&] { return system_->get_result(ResultKey::INSTALL_MESSAGE) != ""; }));
  testing::internal::GetCapturedStdout();
  // The wrapper written above is still in place. It ends with status 1 without running anything,
  // and the result reports that as a refused password.
  EXPECT_EQ(
      call(ServerCommandInstall::cmd_get_install_package_result),
      " { \"success\" : \"false\" , \"message\" : \"Installation Failed. The password was refused: nothing was run as "
      "root\" } ");
  // Polled, since the flag may fall a moment after the message is stored. Waiting also keeps the
  // test's environment and files in place until the installation is over.
  EXPECT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_INSTALLING); }));
}

}  // namespace
}  // namespace kest
