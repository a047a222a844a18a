#include "os/root_script_runner.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/test_support.h"
#include "os/which.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::read_lines_of;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
using Outcome = RootScriptRunner::Outcome;

// Owner-only rights (0700) matter beyond making the file executable: the runner refuses a wrapper
// that other users can write to.
void write_program(const std::string& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// A data tree whose privilege wrapper runs its arguments and records them,
// and a terminal program in the bin directory that runs what it is given
// after "-e" as a terminal window does.
class RootScriptRunnerTest : public testing::Test {
 protected:
  RootScriptRunnerTest()
      : base_(std::make_shared<BaseManager>(dir_ / "data", dir_ / "projects")),
        path_("PATH", (dir_ / "fakebin") + ":" + std::getenv("PATH")) {
    fs::create_directories(dir_ / "fakebin");
    fs::create_directories(dir_ / "nothing");
    base_->create_update_base();
    base_->initialize_base();
    write_program(base_->get_root_command_file(),
                  "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + (dir_ / "wrapper-args") + "'\n\"$@\"\n");
    write_program(bin("kest-fixture-term"), "#!/bin/bash\n[[ $1 == -e ]] || exit 2\necho \"$2\" > '" +
                                                (dir_ / "terminal-arg") + "'\neval \"bash $2\"\n");
    set("terminals", "kest-fixture-term");
  }

  std::string bin(const std::string& name) const { return base_->get_bin_directory() + "/" + name; }
  std::string temp(const std::string& name) const { return base_->get_temporary_directory() + "/" + name; }
  void set(const std::string& key, const std::string& value) {
    base_->get_main_configuration_file()->set_value(key, value);
  }
  // Every run is named "job", so repeated calls in one test reuse the same script, launcher, pid
  // and done files. The captured text is appended to output_, which thus covers all runs of the
  // test so far.
  RootScriptRunner::Result run(const std::string& body) {
    testing::internal::CaptureStdout();
    RootScriptRunner::Result result = runner_.run("job", body);
    output_ += testing::internal::GetCapturedStdout();
    return result;
  }

  TempDir dir_;
  std::shared_ptr<BaseManager> base_;
  ScopedEnv path_;
  // A desktop, so that the stand-in terminal is taken.
  ScopedEnv display_{"DISPLAY", ":kest-test"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", ""};
  RootScriptRunner runner_{base_};
  std::string output_;
};

TEST_F(RootScriptRunnerTest, ReadsHowTheScriptEnded) {
  struct Case {
    const char* what;
    std::string body;
    Outcome outcome;
    std::optional<int> status;
  } cases[] = {
      {"the end of the body", "echo ran > '" + (dir_ / "ran") + "'\n", Outcome::ran, 0},
      {"an exit in the middle", "exit 7\necho never > '" + (dir_ / "never") + "'\n", Outcome::ran, 7},
      {"a failing last command", "#!/bin/bash\nfalse\n", Outcome::ran, 1},
      {"killed: no status", "kill -9 $$\n", Outcome::not_run, std::nullopt},
  };
  for (const Case& c : cases) {
    const RootScriptRunner::Result result = run(c.body);
    EXPECT_EQ(result.outcome, c.outcome) << c.what;
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.succeeded(), c.outcome == Outcome::ran && c.status == 0) << c.what;
    // A run cut short says so; a run to its end needs no words.
    EXPECT_EQ(result.message, c.outcome == Outcome::ran ? "" : "The root step was stopped before it ended") << c.what;
  }
  EXPECT_EQ(read_file(dir_ / "ran"), "ran\n");
  EXPECT_FALSE(fs::exists(dir_ / "never"));

  // The terminal was handed the launcher, which runs the script through
  // the wrapper; the script is the owner's alone.
  EXPECT_EQ(read_file(dir_ / "terminal-arg"), "\"" + temp("job-run.sh") + "\"\n");
  EXPECT_EQ(read_lines_of(dir_ / "wrapper-args"), (std::vector<std::string>{"/bin/bash", temp("job.sh")}));
  EXPECT_EQ(fs::status(temp("job.sh")).permissions(), fs::perms::owner_all);
  EXPECT_THAT(read_file(temp("job.sh")).value_or(""), HasSubstr("kill -9 $$\n"));
}

TEST_F(RootScriptRunnerTest, WhatNeverRanIsNeverTakenForARun) {
  struct Case {
    const char* what;
    std::string wrapper;   // the wrapper's text; empty: no wrapper
    std::string terminal;  // the terminals setting
    Outcome outcome;
    std::string message;  // the start of what the result says; empty: not checked
  } cases[] = {
      {"the password refused", "#!/bin/bash\nexit 1\n", "kest-fixture-term", Outcome::not_run,
       "The password was refused: nothing was run as root"},
      {"no wrapper", "", "kest-fixture-term", Outcome::failed, ""},
      {"no terminal program", "#!/bin/bash\n\"$@\"\n", "kest-missing-term", Outcome::no_terminal, "Unable to ask"},
      {"a terminal that runs nothing", "#!/bin/bash\n\"$@\"\n", "kest-fixture-term-idle", Outcome::not_run,
       "The root step never started"},
  };
  write_program(bin("kest-fixture-term-idle"), "#!/bin/bash\nexit 0\n");
  runner_.set_script_start_timeout(std::chrono::milliseconds(300));
  for (const Case& c : cases) {
    // What an earlier run left must not count for this one.
    write_file(temp("job-done.txt"), "Status: 0\n");
    write_file(temp("job-pid.txt"), "1\n");
    fs::remove(base_->get_root_command_file());
    if (!c.wrapper.empty()) write_program(base_->get_root_command_file(), c.wrapper);
    set("terminals", c.terminal);
    // Without a terminal, no web terminal either: nothing may start.
    std::optional<ScopedEnv> no_web_terminal;
    if (c.outcome == Outcome::no_terminal) no_web_terminal.emplace("PATH", dir_ / "fakebin");
    const RootScriptRunner::Result result = run("echo ran > '" + (dir_ / "ran") + "'\n");
    EXPECT_EQ(result.outcome, c.outcome) << c.what;
    EXPECT_FALSE(result.succeeded()) << c.what;
    EXPECT_TRUE(result.message.starts_with(c.message)) << c.what << ": " << result.message;
    EXPECT_FALSE(fs::exists(dir_ / "ran")) << c.what;
  }
  EXPECT_EQ(output_,
            "Error: Unable to ask for root here: none of the programs of the \"terminals\" setting is "
            "installed, the privilege wrapper may ask for one and the web terminal (shellinaboxd) is not "
            "installed. Install the shellinabox package, or one of the programs of the \"terminals\" "
            "setting (or name an installed terminal there).\n");
}

// The server writes under the mask 077; what runs as root does not: what
// apt and package scripts make keeps its usual modes, and the files the
// script leaves for the server are readable by it.
TEST_F(RootScriptRunnerTest, RootStepRunsWithTheUsualCreationMask) {
  const mode_t old_mask = ::umask(077);
  const RootScriptRunner::Result result = run("echo made > '" + (dir_ / "made") + "'\n");
  ::umask(old_mask);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(fs::status(dir_ / "made").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(temp("job-done.txt")).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(RootScriptRunnerTest, RefusesWhatOthersCouldChange) {
  fs::permissions(base_->get_root_command_file(), fs::perms::others_write, fs::perm_options::add);
  const RootScriptRunner::Result result = run("echo ran > '" + (dir_ / "ran") + "'\n");
  EXPECT_EQ(result.outcome, Outcome::refused);
  EXPECT_EQ(result.message,
            "Refusing to run as root: " + base_->get_root_command_file() + " is writable by other users");
  EXPECT_EQ(output_, "Error : " + result.message + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "terminal-arg"));
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

// A loopback port nobody listens on at the moment, for the web terminal's
// proxy (the default one may be taken by a real web terminal).
std::string free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return std::to_string(port);
}

TEST_F(RootScriptRunnerTest, WebTerminal) {
  set("enable-shellinabox", "true");
  set("shellinabox-port", free_loopback_port());
  // Without the program nothing runs, and no terminal window opens instead.
  {
    ScopedEnv empty_path("PATH", dir_ / "fakebin");
    const RootScriptRunner::Result result = run("echo ran > '" + (dir_ / "ran") + "'\n");
    EXPECT_EQ(result.outcome, Outcome::no_web_terminal);
    EXPECT_EQ(output_,
              "Error: Unable to find shellinaboxd: install the shellinabox package, or set "
              "enable-shellinabox to false in the settings.\n");
  }
  // A stand-in that plays the person at the browser: it runs the served
  // command, then reports the end of the session.
  write_program(dir_ / "fakebin/shellinaboxd",
                "#!/bin/bash\n"
                "for a in \"$@\" ; do [[ $a == --service=* ]] && command=${a#*:*:*:*:} ; done\n"
                "eval \"$command\" </dev/null >/dev/null 2>&1\n"
                "echo '[server] Session 1 done.' >&2\n");
  const RootScriptRunner::Result result = run("echo ran > '" + (dir_ / "ran") + "'\nexit 4\n");
  EXPECT_EQ(result.outcome, Outcome::ran);
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(read_file(dir_ / "ran"), "ran\n");
  EXPECT_EQ(read_lines_of(dir_ / "wrapper-args"), (std::vector<std::string>{"/bin/bash", temp("job.sh")}));
  EXPECT_FALSE(fs::exists(dir_ / "terminal-arg"));
  EXPECT_EQ(runner_.web_terminal_address(), std::nullopt) << "the terminal has ended";
}

TEST_F(RootScriptRunnerTest, FindTerminal) {
  write_program(bin("kest-term-a"), "#!/bin/bash\n");
  write_program(bin("kest-term-b"), "#!/bin/bash\n");
  // Position in the setting decides, not which programs exist: in the second row both are present
  // and kest-term-a wins because it is listed earlier. Blanks around a name are dropped.
  const std::pair<std::string, OptString> cases[] = {
      {"kest-missing-term;kest-term-b", bin("kest-term-b")},
      {" kest-missing-term ; kest-term-a ;kest-term-b", bin("kest-term-a")},
      {"  kest-term-b  ", bin("kest-term-b")},
      {"kest-missing-term-1;kest-missing-term-2", std::nullopt},
      {"kest-missing-term", std::nullopt},
      {"", std::nullopt},
      {"kest-missing-term;bash", Which::which("bash", *base_)},  // the search path comes first
  };
  for (const auto& [terminals, expected] : cases) {
    set("terminals", terminals);
    EXPECT_EQ(runner_.find_terminal(), expected) << terminals;
  }
  // Removing the key differs from the empty value tried in the table, yet both must give no
  // terminal.
  base_->get_main_configuration_file()->configuration_map()->erase("terminals");
  EXPECT_EQ(runner_.find_terminal(), std::nullopt);
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// The program's own wrapper, with stand-ins for the programs it and the
// runner ask (id, sudo, pkexec, shellinaboxd) on a search path that holds
// nothing else but a few plain tools: which way each computer gets.
class RootScriptPlanTest : public testing::Test {
 protected:
  RootScriptPlanTest()
      : base_(std::make_shared<BaseManager>(dir_ / "data", dir_ / "projects")), path_("PATH", dir_ / "programs") {
    fs::create_directories(dir_ / "programs");
    for (const char* tool : {"env", "tr", "grep", "cat"}) {
      if (const OptString found = Which::find_in_path(tool, "/usr/bin:/bin"))
        fs::create_symlink(*found, dir_ / ("programs/" + std::string(tool)));
    }
    base_->create_update_base();
    base_->initialize_base();
    write_program(base_->get_root_command_file(), std::string(BaseManager::root_command_text()));
    write_program(base_->get_bin_directory() + "/kest-fixture-term", "#!/bin/bash\n");
    base_->get_main_configuration_file()->set_value("terminals", "kest-fixture-term");
  }
  void program(const std::string& name, const std::string& body) {
    write_program(dir_ / ("programs/" + name), "#!/bin/bash\n" + body + "\n");
  }
  void no_program(const std::string& name) { fs::remove(dir_ / ("programs/" + name)); }

  TempDir dir_;
  std::shared_ptr<BaseManager> base_;
  ScopedEnv path_;
  ScopedEnv wayland_{"WAYLAND_DISPLAY", ""};
  RootScriptRunner runner_{base_};
};

TEST_F(RootScriptPlanTest, ChoosesWhatWorksOnThisComputer) {
  using Way = RootScriptRunner::Way;
  // A user who is not root, in the sudo group or not.
  const std::string not_root = "[[ $1 == -u ]] && echo 1000 || echo ";
  const std::string sudo_needs_password = "[[ $1 == -n ]] && exit 1\nexit 0";
  const std::string sudo_without_password = "exit 0";
  struct Case {
    const char* what;
    const char* display;
    const char* groups;
    OptString sudo;         // the stand-in's body; absent: not installed
    bool pkexec;            // installed
    bool shellinaboxd;      // installed
    const char* terminals;  // the setting
    const char* web;        // enable-shellinabox
    Way way;
    OptString method;
    bool web_for_this_run;
    std::string text;
  } cases[] = {
      {"a desktop with a terminal", ":0", "users sudo", sudo_needs_password, false, true, "kest-fixture-term", "false",
       Way::window, "sudo", false, "A terminal window opens on this computer; sudo asks for your password there."},
      {"a desktop with pkexec and no terminal", ":0", "users", std::nullopt, true, false, "kest-missing-term", "false",
       Way::direct, "pkexec", false,
       "The step runs directly, without a terminal; the desktop asks for your password (pkexec)."},
      {"headless, sudo needs no password", "", "users", sudo_without_password, false, true, "kest-fixture-term",
       "false", Way::direct, "sudo", false,
       "The step runs directly, without a terminal; sudo needs no password here: "
       "nothing is asked."},
      {"headless, sudo asks, the web terminal installed", "", "users sudo", sudo_needs_password, false, true,
       "kest-fixture-term", "false", Way::web, "sudo", true,
       "No window can be shown here (there is no display), so the web terminal is switched on for this "
       "step: open it from this screen when it starts; sudo asks for your password there."},
      {"headless, no sudo, no web terminal", "", "users", std::nullopt, false, false, "kest-fixture-term", "false",
       Way::none, "su", false,
       "Unable to ask for root here: there is no display, su needs a password and the web terminal (shellinaboxd) "
       "is not installed. Install the shellinabox package, or start the program on a desktop with a terminal "
       "program."},
      {"the web terminal switched on", ":0", "users sudo", sudo_needs_password, false, true, "kest-fixture-term",
       "true", Way::web, "sudo", false,
       "The step runs in the web terminal: open it from this screen when it starts; sudo asks for your password "
       "there."},
  };
  for (const Case& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    program("id", not_root + "'" + c.groups + "'");
    if (c.sudo)
      program("sudo", *c.sudo);
    else
      no_program("sudo");
    if (c.pkexec)
      program("pkexec", "exit 0");
    else
      no_program("pkexec");
    if (c.shellinaboxd)
      program("shellinaboxd", "exit 0");
    else
      no_program("shellinaboxd");
    base_->get_main_configuration_file()->set_value("terminals", c.terminals);
    base_->get_main_configuration_file()->set_value("enable-shellinabox", c.web);
    const RootScriptRunner::Plan plan = runner_.plan();
    EXPECT_EQ(plan.way, c.way) << c.what;
    EXPECT_EQ(plan.method, c.method) << c.what;
    EXPECT_EQ(plan.web_for_this_run, c.web_for_this_run) << c.what;
    EXPECT_EQ(RootScriptRunner::describe(plan), c.text) << c.what;
    EXPECT_EQ(RootScriptRunner::describe(plan).find("terminal window"), c.way == Way::window ? 2 : std::string::npos)
        << c.what;
  }
}

TEST_F(RootScriptPlanTest, RunsDirectlyWhenNothingNeedsTyping) {
  ScopedEnv display("DISPLAY", "");
  program("id", "[[ $1 == -u ]] && echo 1000 || echo users");
  // sudo that needs no password: "-n true" succeeds, and it runs what the
  // wrapper hands it (as the user here).
  program("sudo", "[[ $1 == -n ]] && exit 0\n[[ $1 == -- ]] && shift\nexec \"$@\"");
  program("shellinaboxd", "echo started > '" + (dir_ / "web-terminal") + "'\nexit 1");
  testing::internal::CaptureStdout();
  const RootScriptRunner::Result result = runner_.run("job", "echo ran > '" + (dir_ / "ran") + "'\nexit 3\n");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.outcome, RootScriptRunner::Outcome::ran);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(read_file(dir_ / "ran"), "ran\n");
  EXPECT_FALSE(fs::exists(dir_ / "web-terminal")) << "no web terminal where nothing is asked";

  // sudo that turns out to ask after all: nothing ran, and that is told.
  program("sudo", "[[ $1 == -n ]] && exit 0\nexit 1");
  fs::remove(dir_ / "ran");
  testing::internal::CaptureStdout();
  const RootScriptRunner::Result refused = runner_.run("job", "echo ran > '" + (dir_ / "ran") + "'\n");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.outcome, RootScriptRunner::Outcome::not_run);
  EXPECT_FALSE(fs::exists(dir_ / "ran"));

  // No way at all: refused before anything is written.
  program("sudo", "exit 1");
  no_program("shellinaboxd");
  fs::remove(base_->get_temporary_directory() + "/job.sh");
  testing::internal::CaptureStdout();
  const RootScriptRunner::Result none = runner_.run("job", "echo ran > '" + (dir_ / "ran") + "'\n");
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Error: Unable to ask for root here: "));
  EXPECT_EQ(none.outcome, RootScriptRunner::Outcome::no_terminal);
  EXPECT_FALSE(fs::exists(base_->get_temporary_directory() + "/job.sh"));
}

}  // namespace
}  // namespace kest
