/*
 * Runs Project::update_system inside a temporary directory and checks the script it writes, the
 * files that arrive and the progress it reports. The fixture creates and opens a project, then
 * replaces the root command with a bash wrapper that redirects the script's apt paths into that
 * directory. Tests fill the project, run the update and read back the script, the wrapper's two
 * logs and the recorded events. Names full of shell characters run through the tests to prove the
 * quoting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "base/base_manager.h"
#include "base/configuration_file.h"
#include "base/linux_information.h"
#include "base/test_support.h"
#include "project/project.h"
#include "util/shell_quote.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::list_names;
using testing_support::read_file;
using testing_support::read_lines_of;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

using Event = std::tuple<std::string, int, int>;

// A project name that the shell would read as code if it were not quoted,
// and the way it appears between double quotes.
const std::string kProject = "home $P`y`\"z\"";
// Between double quotes bash still acts on the dollar sign, the backquote, the double quote and
// the backslash, so each of those present gets a backslash: $P becomes \$P. The blank needs none.
const std::string kProjectEscaped = "home \\$P\\`y\\`\\\"z\\\"";
// File names of the same kind.
const std::string kOddList = "we\"ird$HOME`touch pwned`.list";
// If the backquotes were read as code, they would create a file "pwned", whose absence is checked
// after the copy.
const std::string kOddListEscaped = "we\\\"ird\\$HOME\\`touch pwned\\`.list";
// Ends in "_Packages" because that is how a file of the list directory is recognised as a package
// list.
const std::string kOddPackages = "we\"ird$HOME`touch pwned`_Packages";
const std::string kOddPackagesEscaped = "we\\\"ird\\$HOME\\`touch pwned\\`_Packages";

// The execute permission is needed because these files are started as programs, not handed to
// bash.
void write_program(const std::string& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// A project on its home computer. The privilege wrapper runs the update
// script with the computer's apt paths moved under "system/" in the test
// directory, and logs what it copied.
class ProjectUpdateSystemTest : public testing::Test {
 protected:
  // The order matters: the base comes first, since it names the root command file that the wrapper
  // overwrites, and the project is created and opened last, on top of both.
  ProjectUpdateSystemTest() : base_(std::make_shared<BaseManager>(dir_ / "data", dir_ / "projects")) {
    base_->create_update_base();
    base_->initialize_base();
    fs::create_directories(dir_ / "computer");
    // The destinations must exist beforehand, since cp does not create them: without the lists
    // directory, the first list would be copied to a plain file named "lists".
    for (const char* sub : {"etc/apt/sources.list.d", "etc/apt/preferences.d", "var/lib/apt/lists"})
      fs::create_directories(dir_ / ("system/" + std::string(sub)));
    const std::string system = dir_ / "system";
    // The wrapper logs its arguments one per line, then rewrites only paths that directly follow a
    // double quote: "/etc/apt/preferences" becomes the same path under "system/". If a quoted
    // /etc/ or /var/ path is left over, it exits with 99 before running anything. It changes to
    // the test directory first, so a command hidden in a file name would leave its traces there.
    // Its exit status is that of the script.
    write_program(base_->get_root_command_file(),
                  "#!/bin/bash\n"
                  "printf '%s\\n' \"$@\" > '" + (dir_ / "wrapper-args") + "'\n"
                  "sed -e 's#\"/etc/apt/#\"" + system + "/etc/apt/#g' "
                  "-e 's#\"/var/lib/apt/lists#\"" + system + "/var/lib/apt/lists#g' \"$1\" > '" +
                      (dir_ / "redirected.sh") + "'\n"
                  // Never touch the real apt directories.
                  "grep -q -e '\"/etc/' -e '\"/var/' '" + (dir_ / "redirected.sh") + "' && exit 99\n"
                  "cd '" + dir_.path() + "'\n"
                  "bash '" + (dir_ / "redirected.sh") + "' >> '" + (dir_ / "copied.log") + "' 2>&1\n");

    testing::internal::CaptureStdout();  // capture from an empty computer reports the missing files
    EXPECT_TRUE(make_project()->create_project());
    testing::internal::GetCapturedStdout();
    // A second object opens what the first one created, so the tests work on a project read back
    // from disk.
    project_ = make_project();
    EXPECT_TRUE(project_->open_project());
    // Connected only after opening, so events_ holds nothing but what the updates report.
    project_->process_progress_changed.connect(
        [this](const std::string& message, int current, int total) { events_.emplace_back(message, current, total); });
  }

  // Commands are answered from here instead of being run. The lambda reads user_ at the time of
  // the call, so a test can change the user after the project has been opened; any command other
  // than the two known ones gets an empty result.
  std::shared_ptr<Project> make_project() {
    return std::make_shared<Project>(kProject, dir_ / "projects", base_, dir_ / "computer", [this] {
      return std::make_shared<LinuxInformation>(dir_ / "computer", [this](const std::vector<std::string>& args) {
        if (args == std::vector<std::string>{"whoami"}) return OptString(user_);
        if (args == std::vector<std::string>{"lsb_release", "-r"}) return OptString("Release:\t12");
        return OptString();
      });
    });
  }

  std::string script_path() const { return project_->temporary_directory() + "/copy-to-sys.sh"; }
  // The escaped paths are spelled out by hand instead of being derived from the project, so the
  // tests also pin down the directory layout and the escaping.
  std::string script_path_escaped() const { return dir_ / ("projects/" + kProjectEscaped + "/data/temp/copy-to-sys.sh"); }
  std::string sources_escaped() const { return dir_ / ("projects/" + kProjectEscaped + "/data/sources"); }
  std::string lists_escaped() const { return dir_ / ("projects/" + kProjectEscaped + "/data/list"); }
  void set(const std::string& key, const std::string& value) {
    base_->get_main_configuration_file()->set_value(key, value);
  }

  // Sources, preferences and lists in the project, with names that must be
  // left out next to those that are copied.
  void fill_project() {
    const std::string sources = project_->sources_directory();
    write_file(project_->sources_list_file(), "deb http://host/ stable main\n");
    write_file(sources + "/a.list", "a");
    write_file(sources + "/" + kOddList, "odd");
    // Left out, because the name ends in ".save" and not in ".list".
    write_file(sources + "/b.list.save", "b");
    write_file(sources + "/c.sources", "c");
    // A directory whose name matches: it must not get a copy line, as only files are copied.
    fs::create_directories(sources + "/d.list");
    write_file(project_->preferences_file(), "Package: *\n");
    write_file(sources + "/x.pref", "x");
    write_file(project_->list_directory() + "/host_dists_main_binary-amd64_Packages", "Package: p\n");
    write_file(project_->list_directory() + "/" + kOddPackages, "Package: odd\n");
    write_file(project_->list_directory() + "/host_dists_stable_InRelease", "r");
    write_file(project_->list_directory() + "/host_dists_old_Release", "r");
    write_file(project_->list_directory() + "/host_dists_old_Release.gpg", "s");
    // Left out: the name must end in exactly "Release", "InRelease" or "Release.gpg".
    write_file(project_->list_directory() + "/host_dists_old_Release.txt", "not a release file");
  }

  // Has to stay the first member: base_ is built from its paths, and members are destroyed in
  // reverse order, so the directory outlives the objects that use it.
  TempDir dir_;
  std::shared_ptr<BaseManager> base_;
  // The project is created under this user, which ties it to this computer; another value later
  // makes the computer a foreign one.
  std::string user_ = "pc1";
  std::shared_ptr<Project> project_;
  std::vector<Event> events_;
};

TEST_F(ProjectUpdateSystemTest, EmptyProjectGivesTheFixedLines) {
  write_file(project_->sources_list_file(), "deb http://host/ stable main\n");
  write_file(project_->preferences_file(), "Package: *\n");
  EXPECT_TRUE(project_->update_system());
  // The headings of all four sections appear even where nothing matched, and the two main files
  // have their copy lines without any search.
  EXPECT_EQ(read_file(script_path()),
            "#!/bin/bash\n"
            "\n#Sources\n"
            "cp -uvf \"" + sources_escaped() + "/sources.list\" \"/etc/apt/sources.list\"\n"
            "\n#Preferences\n"
            "cp -uvf \"" + sources_escaped() + "/preferences\" \"/etc/apt/preferences\"\n"
            "\n#Lists\n"
            "\n#Release files\n");
  EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1}, {"Update Finished...", 1, 1}}));
  // The wrapper receives the plain path as one single argument, blank and quotes included;
  // escaping belongs only inside the script.
  EXPECT_THAT(read_lines_of(dir_ / "wrapper-args"), ElementsAre(script_path()));
}

TEST_F(ProjectUpdateSystemTest, ScriptListsEveryMatchingFileInListingOrder) {
  fill_project();
  ASSERT_TRUE(project_->update_system());

  // Entries follow the order in which the directory yields them. Each list
  // is followed by the removal of its compressed forms at the destination.
  auto lines_for = [](const std::string& dir, const std::string& escaped_dir, const std::vector<std::string>& names,
                      const std::vector<std::string>& escaped_names, const std::string& destination,
                      bool lists = false) {
    std::string lines;
    // The order of a directory listing is unspecified, so the expected text is built from a
    // listing of the same, unchanged directory instead of a fixed order.
    for (const auto& entry : fs::directory_iterator(dir)) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (entry.path().filename() != names[i]) continue;
        lines += "cp -uvf \"" + escaped_dir + "/" + escaped_names[i] + "\" \"" + destination + "\"\n";
        if (lists) {
          // The lists destination has no trailing slash, so one is added here, giving for example
          // "/var/lib/apt/lists/host_dists_main_binary-amd64_Packages.lz4".
          const std::string gone = destination + "/" + escaped_names[i];
          lines += "rm -f \"" + gone + ".lz4\" \"" + gone + ".gz\" \"" + gone + ".xz\"\n";
        }
      }
    }
    return lines;
  };
  const std::string sources = project_->sources_directory();
  // Each name pattern has its own pass over the directory, hence one call per pattern: "c.sources"
  // follows both ".list" files wherever the listing puts it. Files of the same pattern share a
  // call, as only the listing decides their order.
  EXPECT_EQ(read_file(script_path()),
            "#!/bin/bash\n"
            "\n#Sources\n"
            "cp -uvf \"" + sources_escaped() + "/sources.list\" \"/etc/apt/sources.list\"\n" +
                lines_for(sources, sources_escaped(), {"a.list", kOddList}, {"a.list", kOddListEscaped},
                          "/etc/apt/sources.list.d/") +
                lines_for(sources, sources_escaped(), {"c.sources"}, {"c.sources"}, "/etc/apt/sources.list.d/") +
                "\n#Preferences\n"
                "cp -uvf \"" + sources_escaped() + "/preferences\" \"/etc/apt/preferences\"\n" +
                lines_for(sources, sources_escaped(), {"x.pref"}, {"x.pref"}, "/etc/apt/preferences.d/") +
                "\n#Lists\n" +
                lines_for(project_->list_directory(), lists_escaped(),
                          {"host_dists_main_binary-amd64_Packages", kOddPackages},
                          {"host_dists_main_binary-amd64_Packages", kOddPackagesEscaped}, "/var/lib/apt/lists", true) +
                "\n#Release files\n" +
                lines_for(project_->list_directory(), lists_escaped(), {"host_dists_stable_InRelease"},
                          {"host_dists_stable_InRelease"}, "/var/lib/apt/lists") +
                lines_for(project_->list_directory(), lists_escaped(), {"host_dists_old_Release"},
                          {"host_dists_old_Release"}, "/var/lib/apt/lists") +
                lines_for(project_->list_directory(), lists_escaped(), {"host_dists_old_Release.gpg"},
                          {"host_dists_old_Release.gpg"}, "/var/lib/apt/lists"));
}

TEST_F(ProjectUpdateSystemTest, CopiesNamesLiterallyAndOnlyNewerFiles) {
  fill_project();
  // Compressed forms apt kept of the lists that come, and of one that does not.
  const std::string system = dir_ / "system";
  const std::string lists = system + "/var/lib/apt/lists/";
  for (const char* extension : {".lz4", ".gz", ".xz"})
    write_file(lists + "host_dists_main_binary-amd64_Packages" + extension, "stale");
  write_file(lists + kOddPackages + ".lz4", "stale");
  // No list of this name is in the project, so its compressed form must survive.
  write_file(lists + "other_Packages.lz4", "kept");
  ASSERT_TRUE(project_->update_system());

  EXPECT_EQ(read_file(system + "/etc/apt/sources.list"), "deb http://host/ stable main\n");
  EXPECT_THAT(list_names(system + "/etc/apt/sources.list.d"), ElementsAre("a.list", "c.sources", kOddList));
  EXPECT_EQ(read_file(system + "/etc/apt/sources.list.d/" + kOddList), "odd");
  EXPECT_EQ(read_file(system + "/etc/apt/sources.list.d/c.sources"), "c");
  EXPECT_EQ(read_file(system + "/etc/apt/preferences"), "Package: *\n");
  EXPECT_THAT(list_names(system + "/etc/apt/preferences.d"), ElementsAre("x.pref"));
  // Neither the status file nor other files of the list directory go to
  // the system, only lists and release files; the compressed forms of the
  // lists that came are gone.
  EXPECT_THAT(list_names(system + "/var/lib/apt/lists"),
              ElementsAre("host_dists_main_binary-amd64_Packages", "host_dists_old_Release",
                          "host_dists_old_Release.gpg", "host_dists_stable_InRelease", "other_Packages.lz4",
                          kOddPackages));
  EXPECT_EQ(read_file(lists + kOddPackages), "Package: odd\n");
  // The script runs in the test directory, so a "touch pwned" that got executed would show up
  // there; the project's temporary directory, where the script lies, is checked as well.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(project_->temporary_directory() + "/pwned"));
  // cp -v prints one line per copied file and rm prints none: four sources, two preferences, two
  // lists and three release files make 11.
  EXPECT_EQ(read_lines_of(dir_ / "copied.log").size(), 11u);

  // Nothing is newer the second time: nothing is copied.
  fs::remove(dir_ / "copied.log");
  events_.clear();
  // The first run gave the copies a time no older than their originals, so cp -u skips them all.
  // The wrapper's redirection still creates the log, which is therefore empty and not absent.
  EXPECT_TRUE(project_->update_system());
  EXPECT_EQ(read_file(dir_ / "copied.log"), "");
  EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1}, {"Update Finished...", 1, 1}}));
}

// The check of the computer comes before everything else: no script, no event and no call of the
// wrapper.
TEST_F(ProjectUpdateSystemTest, NothingOutsideTheHomeComputer) {
  user_ = "someone-else";
  EXPECT_FALSE(project_->update_system());
  EXPECT_FALSE(fs::exists(script_path()));
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_FALSE(fs::exists(dir_ / "wrapper-args"));
}

TEST_F(ProjectUpdateSystemTest, FailuresBeforeAndAfterTheScript) {
  // The wrapper fails (a cancelled password prompt): false, the script stays.
  write_program(base_->get_root_command_file(), "#!/bin/bash\nexit 126\n");
  EXPECT_FALSE(project_->update_system());
  EXPECT_TRUE(fs::exists(script_path()));
  // The closing event is the same as after a success, so only the return value tells a caller that
  // the wrapper failed.
  EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1}, {"Update Finished...", 1, 1}}));

  // A directory that cannot be listed: false before anything is written or run.
  fs::remove(script_path());
  events_.clear();
  fs::remove_all(project_->list_directory());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(project_->update_system());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), StartsWith("Error : "));
  EXPECT_FALSE(fs::exists(script_path()));
  // The directories are listed before the first progress event, so a failed listing leaves
  // listeners without any.
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(ProjectUpdateSystemTest, WebTerminal) {
  set("enable-shellinabox", "true");
  set("shellinabox-port", "4321");
  set("shellinabox-parameters", "--no-beep");
  // A stand-in for shellinaboxd: it records its arguments, reports the end
  // of the session at once and, like the real program, exits with 0 when
  // it is stopped. The command itself is not run.
  fs::create_directories(dir_ / "fakebin");
  // The sleep runs in the background with a wait because bash handles a trap only after a
  // foreground command has ended; this way TERM takes effect at once, and the trap also ends the
  // sleep.
  write_program(dir_ / "fakebin/shellinaboxd",
                "#!/bin/bash\n"
                "trap 'kill $! 2>/dev/null; exit 0' TERM\n"
                "printf '%s\\n' \"$@\" > '" + (dir_ / "web-args") + "'\n"
                "echo '[server] Session 7 done.' >&2\n"
                "sleep 600 &\n"
                "wait\n");
  {
    // The fake directory goes in front of the real PATH, which is still needed to find bash and
    // sleep. The block restores PATH before the results are read.
    ScopedEnv path("PATH", (dir_ / "fakebin") + ":" + std::getenv("PATH"));
    EXPECT_TRUE(project_->update_system());
  }
  const std::vector<std::string> args = read_lines_of(dir_ / "web-args");
  // Fatal on a mismatch, because the lines below index into the arguments: three leading ones,
  // then the configured parameter, "--localhost-only", "-p" and the port.
  ASSERT_EQ(args.size(), 7u);
  // Here the path is part of a command line that a shell will read, so it must be quoted, unlike
  // the wrapper's argument.
  EXPECT_THAT(args[2], testing::EndsWith(":sudo bash " + shell_quote(script_path())));
  EXPECT_THAT(std::vector<std::string>(args.begin() + 3, args.end()),
              ElementsAre("--no-beep", "--localhost-only", "-p", "4321"));
  // In this mode a successful update reports only its start; no closing event follows.
  EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1}}));
  EXPECT_FALSE(fs::exists(dir_ / "wrapper-args"));
  EXPECT_TRUE(fs::exists(base_->get_temporary_directory() + "/shellinabox.sh"));

  // Without the program nothing runs.
  events_.clear();
  // Points to a directory that does not exist, so no program can be found until the test ends.
  ScopedEnv empty_path("PATH", dir_ / "nowhere");
  testing::internal::CaptureStdout();  // chmod cannot be found either
  EXPECT_FALSE(project_->update_system());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1},
                                         {"Update Failed. shellinaboxd not found...", 1, 1}}));
  EXPECT_FALSE(fs::exists(dir_ / "wrapper-args"));
}

}  // namespace
}  // namespace kest
