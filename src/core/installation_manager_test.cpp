#include "core/installation_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <cstdlib>
#include <filesystem>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "core/linux_information.h"
#include "os/md5sum.h"
#include "os/test_support.h"
#include "os/which.h"
#include "os/process_manager.h"
#include "os/root_script_runner.h"
#include "core/project.h"
#include "core/source_manager.h"
#include "core/installation_manager_test_fixture.h"
#include "util/shell_quote.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing_support::read_file;
using testing_support::read_lines_of;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

using namespace installation_testing;

// Changing the user alone is enough to make this another computer than the project's home. The
// refusal has to come before anything else happens, so neither "started" nor a script file may
// appear.
TEST_F(InstallationManagerTest, ProhibitedOnAnotherComputer) {
  user_ = "someone-else";
  EXPECT_EQ(install(), InstallationResultType::PROHIBITED);
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_FALSE(fs::exists(temp("install.sh")));
}

// The values pass through several layers of shell: the launcher, the wrapper and the script. Each
// layer could split, expand or run them, so the test compares what finally arrived at apt-get and
// also looks for traces of a command that ran.
TEST_F(InstallationManagerTest, AptGetScriptTakesEveryValueLiterally) {
  // Values a hostile list could hold, each of which must reach apt-get as
  // one word and never run.
  const std::string name = "kest-\"q\"$(touch${IFS}pwned)";
  // The C++ literal leaves a backslash before $HOME, so a script that escaped the dollar but not
  // the backslash would still expand the variable. The colon of the epoch has to arrive unchanged
  // too.
  const std::string version = "1:2.0~`touch${IFS}pwned`\\$HOME";
  // Unquoted, the blank would turn one version into two words, and apt-get would read the second
  // as an option naming a command to run before dpkg. ${IFS} stands in for a blank inside the
  // command, so that the text needs no further blank to work.
  const std::string split_version = "1.0 -oDPkg::Pre-Invoke::=touch${IFS}pwned";
  const std::string glob_name = "kest-*";
  const std::string parameters = kDefaultAptParameters + " --x=$(touch${IFS}pwned)`id`";
  set("apt-get-parameters", parameters);
  write_file(project_->packages_directory() + "/kest-star", "a file a glob could match");
  fake_tool("apt-get", "exit 0");

  // Package words have the form name=version. Four packages are used so that a value that splits
  // or disappears shifts the words after it and shows up in the comparison below.
  ASSERT_EQ(install({package(name, version), package("h2lib", split_version), package(glob_name, "1.0"),
                     package("second", "2.0")}),
            InstallationResultType::SUCCESS);
  EXPECT_THAT(events_, ElementsAre("started", "finished"));

  // The package tool got the words literally, and nothing ran.
  const std::vector<std::string> args = read_lines_of(dir_ / "apt-get-args");
  // Two words for the archive directory option, three default parameters, the added --x, the
  // command "install" and four packages make 11. A value split in two would give 12. The check is
  // fatal because the lines below index into the list.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[0], "-o");
  EXPECT_THAT(args[1], testing::StartsWith("dir::cache::archives=/tmp/kest-install."));
  EXPECT_THAT(std::vector<std::string>(args.begin() + 2, args.end()),
              ElementsAre("--assume-yes", "--no-download", "--allow-unauthenticated", "--x=$(touch${IFS}pwned)`id`",
                          "install", name + "=" + version, "h2lib=" + split_version, glob_name + "=1.0", "second=2.0"));
  // The touch command names no directory, so the file would appear wherever the shell happened to
  // be working. The likely places are checked one by one.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(project_->packages_directory() + "/pwned"));
  EXPECT_FALSE(fs::exists(temp("pwned")));
  // The terminal was handed the launcher's path, quoted; the launcher runs
  // the script through the wrapper.
  const std::string temp_dir = dir_ / (kDataEscaped + "/temp");
  // The expected text uses the escaped spelling of the data directory because it is compared with
  // shell source, where the path stands between double quotes. temp() gives the plain path that
  // the file system knows.
  EXPECT_EQ(read_file(dir_ / "terminal-arg"), "\"" + temp_dir + "/install-run.sh\"\n");
  EXPECT_THAT(
      read_file(temp("install-run.sh")).value_or(""),
      HasSubstr("\"" + dir_.path() + "/" + kDataEscaped + "/bin/root\" /bin/bash \"" + temp_dir + "/install.sh\"\n"));
}

// apt-get finds an archive by a name built from package, full version and architecture, with the
// colon of an epoch written as %3a. The project's files mostly carry pool names, which leave the
// epoch out, so each one is copied under the name apt expects into a directory made for this run.
TEST_F(InstallationManagerTest, InstallsFromAFreshDirectoryOfCopiesUnderAptsNames) {
  const std::string packages = project_->packages_directory();
  // Downloaded files under their pool names, one under apt's own name, and
  // links a tampered project could hold.
  write_file(packages + "/app_1.0_all.deb", "app");
  // Version 1:2.0-1 has an epoch that the pool name lacks, so lib_2.0-1_amd64.deb has to become
  // lib_1%3a2.0-1_amd64.deb in the copy.
  write_file(packages + "/lib_2.0-1_amd64.deb", "lib");
  // The package's Filename below says old_3.0_all.deb, which does not exist here. The file has to
  // be found under apt's own name as well.
  write_file(packages + "/old_1%3a3.0_all.deb", "old");
  fs::create_directories(dir_ / "outside");
  write_file(dir_ / "outside/secret", "secret");
  // The narrow mode makes a change visible: a copy or chmod that followed the link as root would
  // alter the mode or expose the content, and the mode is compared again after the run.
  fs::permissions(dir_ / "outside/secret", fs::perms(0600));
  fs::create_symlink(dir_ / "outside/secret", packages + "/link_1.0_all.deb");
  // apt keeps a directory called "partial" inside its archive directory. A link of that name would
  // lead its writes elsewhere if the project's own directory were handed to it, so the link must
  // not turn up among the copies.
  fs::create_directory_symlink(dir_ / "outside", packages + "/partial");
  fs::create_directories(packages + "/dir_1.0_all.deb");
  // The stand-in apt-get lists the archive directory it was given: each
  // entry's name, type and content.
  fake_tool("apt-get",
            "dir=${2#dir::cache::archives=}\n"
            "echo \"$dir\" > '" +
                (dir_ / "archive-dir") +
                "'\n"
                "for f in \"$dir\"/* ; do if [[ -L $f ]] ; then echo \"link ${f##*/}\" ; "
                "elif [[ -f $f ]] ; then echo \"file ${f##*/} $(cat \"$f\")\" ; else echo \"other ${f##*/}\" ; fi ; "
                "done > '" +
                (dir_ / "archive-list") +
                "'\n"
                "touch \"$dir/partial-made-by-apt\"\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(install({package("app", "1.0", "pool/main/a/app/app_1.0_all.deb"),
                     package("lib", "1:2.0-1", "pool/main/l/lib/lib_2.0-1_amd64.deb"),
                     package("old", "1:3.0", "pool/main/o/old/old_3.0_all.deb"),
                     package("link", "1.0", "pool/main/l/link/link_1.0_all.deb"),
                     package("dir", "1.0", "pool/main/d/dir/dir_1.0_all.deb")}),
            InstallationResultType::SUCCESS);
  testing::internal::GetCapturedStdout();
  // The shell expands the star in sorted order, which fixes the order of the three lines. Exactly
  // three also means that the link, the directory with a package's name and "partial" were left
  // out.
  EXPECT_THAT(
      read_lines_of(dir_ / "archive-list"),
      ElementsAre("file app_1.0_all.deb app", "file lib_1%3a2.0-1_amd64.deb lib", "file old_1%3a3.0_all.deb old"));
  const std::string archive_dir = read_lines_of(dir_ / "archive-dir").at(0);
  EXPECT_FALSE(fs::exists(archive_dir)) << "removed after the run";
  EXPECT_FALSE(fs::exists(dir_ / "outside/partial-made-by-apt"));
  EXPECT_EQ(fs::status(dir_ / "outside/secret").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_THAT(read_file(temp("install-log.txt")).value_or(""),
              HasSubstr("Not a regular file: " + packages + "/link_1.0_all.deb\n"));
  EXPECT_THAT(read_file(temp("install-log.txt")).value_or(""),
              HasSubstr("Not a regular file: " + packages + "/dir_1.0_all.deb\n"));
}

// The script asks apt-mark for the manual packages, and after a successful run marks as automatic
// those that were neither chosen nor manual before. In the first case app is chosen and by-hand
// was manual already, which leaves lib and lib:i386. Without the question beforehand, a package
// the user had installed by hand would become a candidate for autoremove.
TEST_F(InstallationManagerTest, DependenciesEndUpAutomatic) {
  // apt-mark says what was installed by hand before; "auto" is logged.
  fake_tool("apt-mark", "if [[ $1 == showmanual ]] ; then echo by-hand ; echo other ; fi");
  struct Case {
    const char* what;
    const char* tool;
    std::vector<std::string> chosen;
    OptString marked;  // the arguments apt-mark was called with at the end
  } cases[] = {
      {"dependencies marked, the chosen one and one installed by hand before not",
       "exit 0",
       {"app"},
       "auto\nlib\nlib:i386\n"},
      {"a failed installation marks nothing", "exit 100", {"app"}, "showmanual\n"},
      {"everything chosen", "exit 0", {}, "showmanual\n"},
  };
  for (const Case& c : cases) {
    fake_tool("apt-get", c.tool);
    // This test calls the manager directly to pass the chosen names, so it empties the event list
    // itself.
    events_.clear();
    manager_->start_installation(
        {package("app", "1.0"), package("lib", "1.0"), package("lib:i386", "1.0"), package("by-hand", "2.0")},
        c.chosen);
    EXPECT_EQ(read_file(dir_ / "apt-mark-args"), c.marked) << c.what;
  }
}

// Without Recommends apt-get is told so: it installs exactly the listed
// packages that were downloaded, never their recommended ones.
TEST_F(InstallationManagerTest, AptGetFollowsTheProjectsRecommendsChoice) {
  fake_tool("apt-get", "exit 0");
  for (const bool recommends : {true, false}) {
    // The choice is changed on the project that is already open, so it has to be read no earlier
    // than the installation it applies to.
    ASSERT_TRUE(project_->set_recommends_choice(recommends));
    ASSERT_EQ(install({package("app", "1.0")}), InstallationResultType::SUCCESS);
    const std::vector<std::string> args = read_lines_of(dir_ / "apt-get-args");
    const bool told = std::find(args.begin(), args.end(), "--no-install-recommends") != args.end();
    EXPECT_EQ(told, !recommends) << recommends;
    // The option comes before the command, the packages after it.
    EXPECT_EQ(args.back(), "app=1.0");
  }
}

// The outcome comes from both the exit status and the printed text. A missing archive gives
// INCOMPLETE whether the status is 0 or 100, and a report of processing errors gives FAILED even
// with status 0. Only lines beginning with "E:" are quoted in the message, so "Errors were
// encountered" adds nothing to it. Of seven reasons the last five are quoted and the other two are
// counted.
TEST_F(InstallationManagerTest, AptGetOutcomes) {
  struct Case {
    const char* what;
    // In apt's size line the number before the slash is what still has to be fetched: "0 B/1,024
    // B" means that all archives are present, while a plain "1,024 B" means that they are missing.
    const char* tool;  // what the package tool prints and how it ends
    InstallationResultType expected;
    std::vector<std::string> events;
    // Absent means that no result file may exist. This is so for the killed script: SIGKILL cannot
    // be trapped, so the script has no chance to write its outcome, and the manager has to take
    // the missing file for a failure.
    OptString result_file;
  } cases[] = {
      {"every archive present (apt 2.6 prints no size)",
       "echo 'Setting up x (1.0) ...'",
       InstallationResultType::SUCCESS,
       {"started", "finished"},
       "Result: 0\n"},
      {"nothing to fetch",
       "echo 'Need to get 0 B/1,024 B of archives.'",
       InstallationResultType::SUCCESS,
       {"started", "finished"},
       "Result: 0\n"},
      {"something to fetch",
       "echo 'Need to get 1,024 B of archives.'",
       InstallationResultType::INCOMPLETE,
       {"started", "failed: Installation Incomplete"},
       "Result: 0\nIncomplete\n"},
      {"an archive missing",
       "echo 'E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?' >&2; exit 100",
       InstallationResultType::INCOMPLETE,
       {"started",
        "failed: Installation Incomplete: E: Unable to fetch some archives, maybe run apt-get update or try with "
        "--fix-missing?"},
       "Result: 100\nIncomplete\n"},
      // apt's own reasons reach the message, each once, the last five at most.
      {"apt names the reason",
       "echo \"E: Version '2.36-9+deb12u15' for 'libc6' was not found\" >&2; "
       "echo \"E: Version '2.36-9+deb12u15' for 'libc6' was not found\" >&2; exit 100",
       InstallationResultType::FAILED,
       {"started", "failed: Installation Failed: E: Version '2.36-9+deb12u15' for 'libc6' was not found"},
       "Result: 100\n"},
      {"many reasons",
       "for i in 1 2 3 4 5 6 7 ; do echo \"E: reason $i\" ; done ; exit 100",
       InstallationResultType::FAILED,
       {"started",
        "failed: Installation Failed: (2 more before) E: reason 3; E: reason 4; E: reason 5; E: reason 6; "
        "E: reason 7"},
       "Result: 100\n"},
      {"a package failed to configure",
       "echo 'Errors were encountered while processing:' >&2; exit 100",
       InstallationResultType::FAILED,
       {"started", "failed: Installation Failed"},
       "Result: 100\nError\n"},
      {"errors reported with status 0",
       "echo 'Errors were encountered while processing:'",
       InstallationResultType::FAILED,
       {"started", "failed: Installation Failed"},
       "Result: 0\nError\n"},
      {"a failing status alone",
       "exit 100",
       InstallationResultType::FAILED,
       {"started", "failed: Installation Failed"},
       "Result: 100\n"},
      {"the script killed before its end",
       "kill -9 $PPID",
       InstallationResultType::FAILED,
       {"started", "failed: Installation Failed. The root step was stopped before it ended"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    fake_tool("apt-get", c.tool);
    EXPECT_EQ(install(), c.expected) << c.what;
    EXPECT_EQ(events_, c.events) << c.what;
    EXPECT_EQ(read_file(temp("install-result.txt")), c.result_file) << c.what;
  }
}

// This terminal ends before the script does, so its exit cannot be the sign to read the result.
// The script is the one that takes time: a manager that went by the terminal would look for the
// result about a second too early.
TEST_F(InstallationManagerTest, WaitsForTheScriptWhenTheTerminalReturnsAtOnce) {
  set("terminals", "kest-fixture-term-bg");
  fake_tool("apt-get", "sleep 1");
  EXPECT_EQ(install(), InstallationResultType::SUCCESS);
  EXPECT_THAT(events_, ElementsAre("started", "finished"));
  EXPECT_TRUE(fs::exists(temp("install-done.txt")));

  // The first run's "install-done.txt" is still there when this run starts. If it were not
  // cleared, the wait would end at once and the status 100 would be missed.
  fake_tool("apt-get", "sleep 1; exit 100");
  EXPECT_EQ(install(), InstallationResultType::FAILED);
  EXPECT_EQ(read_file(temp("install-result.txt")), "Result: 100\n");
}

TEST_F(InstallationManagerTest, AnEarlierOutcomeIsNeverRead) {
  // A terminal that never runs the script: what the last run left behind
  // must not count for this one.
  write_program(bin("kest-fixture-term-idle"), "#!/bin/bash\nexit 0\n");
  set("terminals", "kest-fixture-term-idle");
  // A short limit keeps the test quick, since the script is never going to start here.
  runner_->set_script_start_timeout(std::chrono::milliseconds(300));
  write_file(temp("install-result.txt"), "Result: 0\n");
  // The process named here is this test, which is alive. A runner that believed the old file would
  // take the script for running and go on waiting.
  write_file(temp("install-pid.txt"), std::to_string(::getpid()) + "\n");
  write_file(temp("install-done.txt"), "Done\n");
  write_file(temp("install-log.txt"), "Need to get 1,024 B of archives.\n");

  EXPECT_EQ(install(), InstallationResultType::FAILED);
  EXPECT_THAT(
      events_,
      ElementsAre("started", "failed: Installation Failed. The root step never started: the terminal ran nothing"));
  for (const char* stale : {"install-result.txt", "install-done.txt", "install-log.txt"})
    EXPECT_FALSE(fs::exists(temp(stale))) << stale;
}

TEST_F(InstallationManagerTest, ResultFileForms) {
  // A terminal that leaves a given result file instead of running the
  // script, to see how each form is read.
  write_program(bin("kest-fixture-term-result"), "#!/bin/bash\ncp '" + (dir_ / "given-result") + "' '" +
                                                     temp("install-result.txt") + "'\necho Done > '" +
                                                     temp("install-done.txt") + "'\n");
  set("terminals", "kest-fixture-term-result");
  // A "Result:" without a number counts as 0. Lines are applied in order, with one exception:
  // "Error" does not replace an earlier "Incomplete". So "Result: 100", "Incomplete", "Error" goes
  // from FAILED to INCOMPLETE and stays there, while "Error" followed by "Result: 0" ends as
  // SUCCESS.
  const std::pair<std::string, InstallationResultType> cases[] = {
      {"Result: 0\n", InstallationResultType::SUCCESS},
      {"Result:\n", InstallationResultType::SUCCESS},
      {"Result: 0\nIncomplete\n", InstallationResultType::INCOMPLETE},
      {"Result: 0\nError\n", InstallationResultType::FAILED},
      {"Result: 100\n", InstallationResultType::FAILED},
      {"Result: 100\nIncomplete\nError\n", InstallationResultType::INCOMPLETE},
      {"Error\nResult: 0\n", InstallationResultType::SUCCESS},  // read in order: the later line wins
  };
  for (const auto& [text, expected] : cases) {
    write_file(dir_ / "given-result", text);
    EXPECT_EQ(install(), expected) << text;
  }
}

// Status 126 is what pkexec returns when its password dialog is dismissed, and it gets a message
// of its own. A missing wrapper is noticed earlier, before a terminal is opened. In both cases the
// manager must return at once instead of waiting for a script that will not start.
TEST_F(InstallationManagerTest, FailedWrapperFailsAtOnce) {
  struct Case {
    const char* what;
    OptString wrapper;  // absent: no wrapper at all
    bool terminal_started;
    std::string event;
  } cases[] = {
      {"password prompt cancelled", "#!/bin/bash\nexit 126\n", true,
       "failed: Installation Failed. The password was refused: nothing was run as root"},
      {"wrapper missing", std::nullopt, false, "failed: Installation Failed"},
  };
  fake_tool("apt-get", "exit 0");
  for (const Case& c : cases) {
    // Both files could be left over from the case before: an old wrapper would hide that it is
    // meant to be missing, and an old "terminal-arg" would look like a terminal started by this
    // case.
    fs::remove(base_->get_root_command_file());
    fs::remove(dir_ / "terminal-arg");
    if (c.wrapper) write_program(base_->get_root_command_file(), *c.wrapper);
    testing::internal::CaptureStdout();
    EXPECT_EQ(install(), InstallationResultType::FAILED) << c.what;
    // GoogleTest allows one capture of stdout at a time, so it has to be ended before the next
    // round starts another.
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(events_, ElementsAre("started", c.event)) << c.what;
    EXPECT_EQ(fs::exists(dir_ / "terminal-arg"), c.terminal_started) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "apt-get-args")) << c.what;
  }
}

// Whoever can write the wrapper decides what runs as root, so write permission for the group or
// for others is reason enough to refuse before a terminal is opened.
TEST_F(InstallationManagerTest, WrapperOthersCanChangeIsNeverRun) {
  fake_tool("apt-get", "exit 0");
  // Each permission is added alone and taken away again at the end of the round, so that the
  // second round tests write permission for others without that of the group.
  for (fs::perms shared : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(base_->get_root_command_file(), shared, fs::perm_options::add);
    testing::internal::CaptureStdout();
    EXPECT_EQ(install(), InstallationResultType::FAILED);
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(events_, ElementsAre("started", "failed: Refusing to run as root: " + base_->get_root_command_file() +
                                                    " is writable by other users"));
    EXPECT_FALSE(fs::exists(dir_ / "terminal-arg"));
    EXPECT_FALSE(fs::exists(dir_ / "apt-get-args"));
    fs::permissions(base_->get_root_command_file(), shared, fs::perm_options::remove);
  }
  // The script is written for the owner alone.
  EXPECT_EQ(fs::status(temp("install.sh")).permissions(), fs::perms::owner_all);
  set("terminals", "kest-fixture-term");
  // The same wrapper is accepted once the extra permissions are gone, which shows that they alone
  // caused the refusals.
  EXPECT_EQ(install(), InstallationResultType::SUCCESS);
}

TEST_F(InstallationManagerTest, UnwritableScript) {
  fs::remove_all(base_->get_temporary_directory());
  EXPECT_EQ(install(), InstallationResultType::FAILED);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], "started");
  // Only the start of the message is fixed here; the rest is the reason for the failure.
  EXPECT_THAT(events_[1], testing::StartsWith("failed: Failed to create file '" + temp("install.sh") + "': "));
  EXPECT_FALSE(fs::exists(dir_ / "terminal-arg"));
}

TEST_F(InstallationManagerTest, NoTerminal) {
  // No terminal program, a wrapper that may need a password, no web
  // terminal: nothing is written or run, and the message names what to
  // install or set.
  set("terminals", "kest-missing-term-1;kest-missing-term-2");
  ScopedEnv empty_path("PATH", dir_ / "fakebin");
  testing::internal::CaptureStdout();
  EXPECT_EQ(install(), InstallationResultType::NO_TERMINAL);
  const std::string message =
      "Unable to ask for root here: none of the programs of the \"terminals\" setting is installed, the privilege "
      "wrapper may ask for one and the web terminal (shellinaboxd) is not installed. Install the shellinabox "
      "package, or one of the programs of the \"terminals\" setting (or name an installed terminal there).";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: " + message + "\n");
  // "started" is raised even though nothing can be run, because each installation that is not
  // prohibited raises it once before its one closing event.
  EXPECT_THAT(events_, ElementsAre("started", "failed: " + message));
  EXPECT_FALSE(fs::exists(temp("install.sh")));
}

TEST_F(InstallationManagerTest, PackageFileInstallerScriptAndOutcomes) {
  set("default-installer", "dpkg");
  fake_tool("dpkg", "exit 0");
  // The name holds a quote, a dollar, a backtick, a blank and a star, each of which means
  // something to a shell. It matters for reading the project's file only: the copy is named after
  // package and version, a_1_all.deb.
  const std::string odd = "we\"ird$x`y` *_1_all.deb";
  write_file(project_->packages_directory() + "/" + odd, "a");
  write_file(project_->packages_directory() + "/b_2_all.deb", "b");
  fake_tool("dpkg", "exit 0");
  // Package c's Filename ends in "..", which names no file, and d has no Filename at all. Both are
  // left out, and dpkg is run with the two files that remain.
  ASSERT_EQ(install({package("a", "1", "pool/main/a/" + odd), package("b", "1:2", "b_2_all.deb"),
                     package("c", "3", "pool/.."), package("d", "4")}),
            InstallationResultType::SUCCESS);
  const std::vector<std::string> args = read_lines_of(dir_ / "dpkg-args");
  // Five options, "-i" and two files make 8. A file name split at its blank, or a word for c or d,
  // would change the count.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 6),
              ElementsAre("--no-force-conflicts", "--no-force-depends", "--no-force-breaks", "--no-force-architecture",
                          "--skip-same-version", "-i"));
  EXPECT_THAT(args[6], testing::MatchesRegex("/tmp/kest-install\\.[^/]*/a_1_all\\.deb"));
  EXPECT_THAT(args[7], testing::MatchesRegex("/tmp/kest-install\\.[^/]*/b_1%3a2_all\\.deb"));

  const std::pair<const char*, InstallationResultType> cases[] = {
      {"exit 0", InstallationResultType::SUCCESS},
      // dpkg never fetches: its output is not searched.
      {"echo 'Need to get 1,024 B of archives.'; echo 'Errors were encountered while processing:'",
       InstallationResultType::SUCCESS},
      {"exit 1", InstallationResultType::FAILED},
  };
  for (const auto& [tool, expected] : cases) {
    fake_tool("dpkg", tool);
    EXPECT_EQ(install({package("b", "2", "b_2_all.deb")}), expected) << tool;
  }
}

// A loopback port nobody listens on at the moment, for the web terminal's
// proxy (the default one may be taken by a real web terminal).
std::string free_loopback_port() {
  // Binding to port 0, which the zeroed address holds, lets the kernel pick a free port, and
  // getsockname tells which one. If either call fails the answer is "0". Nothing reserves the port
  // after the close, so it should be put to use soon.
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

// A stand-in for shellinaboxd that plays the browser too: it runs the
// served command (without "sudo"), logs the end of the session and waits
// to be stopped.
void fake_web_terminal(const std::string& path, const std::string& args_file) {
  // The service argument has the form path:user:group:directory:command, so removing the shortest
  // text up to the fourth colon leaves the command, including any colons of its own. The sleep
  // runs in the background under "wait" because bash handles a signal at once while waiting, but
  // only after a foreground command has ended; the trap then stops the sleep as well.
  write_program(path,
                "#!/bin/bash\n"
                "trap 'kill $! 2>/dev/null; exit 0' TERM\n"
                "printf '%s\\n' \"$@\" > '" +
                    args_file +
                    "'\n"
                    "for a in \"$@\" ; do [[ $a == --service=* ]] && command=${a#*:*:*:*:} ; done\n"
                    "eval \"${command#sudo }\" </dev/null >/dev/null 2>&1\n"
                    "echo '[server] Session 42 done.' >&2\n"
                    "sleep 600 &\n"
                    "wait\n");
}

TEST_F(InstallationManagerTest, WebTerminal) {
  set("enable-shellinabox", "true");
  set("shellinabox-port", free_loopback_port());
  set("shellinabox-parameters", "--no-beep");
  fake_web_terminal(dir_ / "fakebin/shellinaboxd", dir_ / "web-args");

  fake_tool("apt-get", "exit 0");
  EXPECT_EQ(install(), InstallationResultType::SUCCESS);
  EXPECT_THAT(events_, ElementsAre("started", "finished"));
  const std::vector<std::string> args = read_lines_of(dir_ / "web-args");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_THAT(args[2], testing::StartsWith("--unixdomain-only=/tmp/kest-terminal-"));
  // Without the two display variables, programs started in the session do not see the desktop, so
  // a password question can be answered in the web terminal itself. Paths are quoted because the
  // service argument carries the command as one piece of shell text.
  EXPECT_THAT(args[3], testing::EndsWith(":env -u DISPLAY -u WAYLAND_DISPLAY " + shell_quote(bin("root")) +
                                         " /bin/bash " + shell_quote(temp("install.sh"))));
  EXPECT_THAT(std::vector<std::string>(args.begin() + 4, args.end()), ElementsAre("--no-beep"));
  EXPECT_TRUE(fs::exists(temp("shellinabox.sh")));

  fake_tool("apt-get", "exit 100");
  EXPECT_EQ(install(), InstallationResultType::FAILED);
  EXPECT_THAT(events_, ElementsAre("started", "failed: Installation Failed"));

  // The session ended without the script (a wrong sudo password, say).
  write_program(dir_ / "fakebin/shellinaboxd", "#!/bin/bash\necho '[server] Session 1 done.' >&2\nexit 0\n");
  // The end of the session is reported but the script left no sign of having started. That is told
  // apart from a failed installation, so the message speaks of the password and not of the package
  // tool.
  EXPECT_EQ(install(), InstallationResultType::FAILED);
  EXPECT_THAT(events_, ElementsAre("started",
                                   "failed: Installation Failed. The password was refused, or the web terminal was "
                                   "closed before it was given: nothing was run as root"));
}

// The installation blocks its thread until the session ends, so it runs on a second one while this
// thread asks for the address. The event list belongs to the installation's thread meanwhile and
// is not touched here.
TEST_F(InstallationManagerTest, WebTerminalAddressIsKnownOnlyWhileTheInstallationRuns) {
  set("enable-shellinabox", "true");
  const std::string port = free_loopback_port();
  set("shellinabox-port", port);
  // A stand-in that records its arguments, then waits for the test's word
  // before it ends the session.
  const std::string go = dir_ / "go";
  // The arguments are written under another name and then renamed. A rename within one directory
  // shows the file whole or not at all, so the loop below cannot read half of it.
  write_program(dir_ / "fakebin/shellinaboxd",
                "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + (dir_ / "web-args.tmp") + "'\nmv '" +
                    (dir_ / "web-args.tmp") + "' '" + (dir_ / "web-args") +
                    "'\n"
                    "while [ ! -e '" +
                    go + "' ]; do sleep 0.01; done\necho '[server] Session 1 done.' >&2\nexit 0\n");
  fake_tool("apt-get", "exit 0");
  EXPECT_EQ(runner_->web_terminal_address(), std::nullopt);
  std::thread installation([&] { install(); });
  OptString address;
  // Up to 3000 tries 10 ms apart give about 30 seconds. The condition also stores the address, so
  // the loop stops at the first one it gets.
  for (int i = 0; i < 3000 && !(address = runner_->web_terminal_address()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 3000 && !fs::exists(dir_ / "web-args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(address.has_value());
  const std::vector<std::string> args = read_lines_of(dir_ / "web-args");
  ASSERT_GE(args.size(), 4u);
  const std::string prefix = "http://127.0.0.1:" + port + "/";
  ASSERT_THAT(*address, testing::StartsWith(prefix));
  // The random part is one path segment of 32 characters, and the comparison below shows that
  // nothing but a slash follows it.
  const std::string secret = address->substr(prefix.size(), 32);
  EXPECT_EQ(*address, prefix + secret + "/");
  // No argument of the program holds the address's random path.
  for (const std::string& arg : args) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
  // The program itself serves plain "/", since its command line can be read by other users of the
  // computer. The random path therefore has to be checked in front of it.
  EXPECT_THAT(args[3], testing::StartsWith("--service=/:"));
  write_file(go, "");
  installation.join();
  EXPECT_EQ(runner_->web_terminal_address(), std::nullopt);
}

// The web terminal was asked for in the settings, so its absence is a plain FAILED with advice
// about that setting. NO_TERMINAL is for the case where no way to ask for a password was found.
TEST_F(InstallationManagerTest, WebTerminalProgramMissing) {
  set("enable-shellinabox", "true");
  ScopedEnv empty_path("PATH", dir_ / "fakebin");
  testing::internal::CaptureStdout();
  EXPECT_EQ(install(), InstallationResultType::FAILED);
  const std::string message =
      "Unable to find shellinaboxd: install the shellinabox package, or set enable-shellinabox to false in the "
      "settings.";
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Error: " + message + "\n"));
  EXPECT_THAT(events_, ElementsAre("started", "failed: " + message));
}

}  // namespace
}  // namespace kest

namespace kest::installation_testing {
namespace {

// The installation brings apt's lists up to date from the project first, in
// the same root step, so that apt-get reads the lists the check read; a
// list that cannot be put in place stops it before apt-get runs.
TEST_F(InstallationManagerTest, CopiesTheProjectsListsBeforeAptGetInTheSameRootStep) {
  // Plays the computer's root directory. The wrapper gets /bin/bash and the script as its
  // arguments, rewrites the quoted apt paths in a copy of the script and runs that copy. Should a
  // "put" line still name /etc or /var, it ends with 99 before anything is run, so the lists of
  // the computer running the tests are not replaced.
  const std::string system = dir_ / "system";
  for (const char* sub : {"etc/apt/sources.list.d", "etc/apt/preferences.d", "var/lib/apt/lists"})
    fs::create_directories(system + "/" + sub);
  // The wrapper moves the computer's apt paths under "system/" and counts
  // its runs.
  write_program(base_->get_root_command_file(), "#!/bin/bash\necho run >> '" + (dir_ / "wrapper-runs") +
                                                    "'\n"
                                                    "sed -e 's#\"/etc/apt/#\"" +
                                                    system + "/etc/apt/#g' -e 's#\"/var/lib/apt/lists#\"" + system +
                                                    "/var/lib/apt/lists#g' \"$2\" > '" + (dir_ / "redirected.sh") +
                                                    "'\n"
                                                    "grep -q '^put .*\"/\\(etc\\|var\\)/' '" +
                                                    (dir_ / "redirected.sh") +
                                                    "' && exit 99\n"
                                                    "bash '" +
                                                    (dir_ / "redirected.sh") + "'\n");
  // apt names a list file after its address with the slashes turned into underscores, so this one
  // belongs to dists/stable/main/binary-amd64/Packages on the host of the source line below.
  const std::string list = "host_dists_stable_main_binary-amd64_Packages";
  write_file(project_->sources_list_file(), "deb http://host/ stable main\n");
  write_file(project_->list_directory() + "/" + list, "Package: kest-fixture-ok\nVersion: 1.0\n");
  write_file(project_->list_directory() + "/host_dists_stable_InRelease", "signed");
  // apt-get says what it finds in place when it runs.
  fake_tool("apt-get",
            "cat '" + system + "/var/lib/apt/lists/" + list + "' > '" + (dir_ / "seen") + "' 2>/dev/null; exit 0");

  // The lists that passed the check at home.
  HomeListCheck accepted;
  accepted.accepted = {list, "host_dists_stable_InRelease"};
  accepted.home_root = dir_ / "computer";
  // The check is captured by reference, so clearing its accepted names further down takes effect
  // in the next call.
  auto install_checked = [&] {
    events_.clear();
    return manager_->start_installation({package("kest-fixture-ok", "1.0")}, {}, accepted);
  };
  EXPECT_EQ(install_checked(), InstallationResultType::SUCCESS);
  EXPECT_THAT(events_, ElementsAre("started", "finished"));
  EXPECT_EQ(read_file(dir_ / "seen"), "Package: kest-fixture-ok\nVersion: 1.0\n");
  EXPECT_EQ(read_file(system + "/etc/apt/sources.list"), "deb http://host/ stable main\n");
  EXPECT_EQ(read_file(system + "/var/lib/apt/lists/host_dists_stable_InRelease"), "signed");
  EXPECT_EQ(read_lines_of(dir_ / "wrapper-runs").size(), 1u) << "one root step, one password";
  EXPECT_THAT(read_file(temp("install-log.txt")).value_or(""),
              HasSubstr("Copying the project's lists into apt's directories"));

  // A list that cannot be put in place (its directory is gone): nothing is
  // installed, and the result says why.
  fs::remove_all(system + "/var/lib/apt/lists");
  fs::remove(dir_ / "apt-get-args");
  const std::string newer = project_->list_directory() + "/" + list;
  // The list is made an hour newer than it was in the first run, so that it counts as changed and
  // a comparison of times cannot spare the copy that is meant to fail.
  fs::last_write_time(newer, fs::last_write_time(newer) + std::chrono::hours(1));
  EXPECT_EQ(install_checked(), InstallationResultType::FAILED);
  EXPECT_THAT(events_, ElementsAre("started",
                                   "failed: Installation Failed. Not every list of the project could be "
                                   "copied into apt's directories; nothing was installed"));
  EXPECT_FALSE(fs::exists(dir_ / "apt-get-args"));

  // A list the check at home refused is never copied: apt-get finds none.
  fs::create_directories(system + "/var/lib/apt/lists");
  // The list is made newer once more, so that only the missing acceptance can explain why it is
  // not copied.
  fs::last_write_time(newer, fs::last_write_time(newer) + std::chrono::hours(1));
  fs::remove(dir_ / "seen");
  accepted.accepted.clear();
  EXPECT_EQ(install_checked(), InstallationResultType::SUCCESS);
  EXPECT_EQ(read_file(dir_ / "seen").value_or(""), "");
  EXPECT_FALSE(fs::exists(system + "/var/lib/apt/lists/" + list));
}

}  // namespace
}  // namespace kest::installation_testing
