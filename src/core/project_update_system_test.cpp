#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <tuple>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "core/linux_information.h"
#include "os/test_http_server.h"
#include "os/test_support.h"
#include "os/process_manager.h"
#include "debian/source.h"
#include "os/root_script_runner.h"
#include "core/list_trust.h"
#include "core/project.h"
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
const std::string kProjectEscaped = "home \\$P\\`y\\`\\\"z\\\"";
// File names of the same kind.
const std::string kOddList = "we\"ird$HOME`touch pwned`.list";
const std::string kOddListEscaped = "we\\\"ird\\$HOME\\`touch pwned\\`.list";
const std::string kOddPackages = "we\"ird$HOME`touch pwned`_Packages";
const std::string kOddPackagesEscaped = "we\\\"ird\\$HOME\\`touch pwned\\`_Packages";

// A loopback port nobody listens on at the moment, for the web terminal's
// proxy (the default one may be taken by a real web terminal).
std::string free_loopback_port() {
#if defined(_WIN32)
  return "4321";  // no web terminal there
#else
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
#endif
}

void write_program(const std::string& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// A project on its home computer, and a terminal program that runs what
// it is given as a terminal window does. The privilege wrapper (called as
// "root /bin/bash SCRIPT") runs the update script with the computer's apt
// paths moved under "system/" in the test directory, and logs what it
// copied.
class ProjectUpdateSystemTest : public testing::Test {
 protected:
  ProjectUpdateSystemTest() : base_(std::make_shared<BaseManager>(dir_ / "data", dir_ / "projects")) {
    base_->create_update_base();
    base_->initialize_base();
    fs::create_directories(dir_ / "computer");
    for (const char* sub : {"etc/apt/sources.list.d", "etc/apt/preferences.d", "var/lib/apt/lists"})
      fs::create_directories(dir_ / ("system/" + std::string(sub)));
    const std::string system = dir_ / "system";
    write_program(base_->get_root_command_file(),
                  "#!/bin/bash\n"
                  "printf '%s\\n' \"$@\" > '" +
                      (dir_ / "wrapper-args") +
                      "'\n"
                      "sed -e 's#\"/etc/apt/#\"" +
                      system +
                      "/etc/apt/#g' "
                      "-e 's#\"/var/lib/apt/lists#\"" +
                      system + "/var/lib/apt/lists#g' \"$2\" > '" + (dir_ / "redirected.sh") +
                      "'\n"
                      // Never touch the real apt directories.
                      "grep -q -e '\"/etc/' -e '\"/var/' '" +
                      (dir_ / "redirected.sh") +
                      "' && exit 99\n"
                      "cd '" +
                      dir_.path() +
                      "'\n"
                      "bash '" +
                      (dir_ / "redirected.sh") + "' >> '" + (dir_ / "copied.log") + "' 2>&1\n");

    write_program(
        base_->get_bin_directory() + "/kest-fixture-term",
        "#!/bin/bash\n[[ $1 == -e ]] || exit 2\necho \"$2\" > '" + (dir_ / "terminal-arg") + "'\neval \"bash $2\"\n");
    set("terminals", "kest-fixture-term");

    testing::internal::CaptureStdout();  // capture from an empty computer reports the missing files
    EXPECT_TRUE(make_project()->create_project());
    testing::internal::GetCapturedStdout();
    project_ = make_project();
    EXPECT_TRUE(project_->open_project());
    project_->process_progress_changed.connect(
        [this](const std::string& message, int current, int total) { events_.emplace_back(message, current, total); });
  }

  std::shared_ptr<Project> make_project() {
    return std::make_shared<Project>(kProject, dir_ / "projects", base_, dir_ / "computer", [this] {
      return std::make_shared<LinuxInformation>(dir_ / "computer", [this](const std::vector<std::string>& args) {
        if (args == std::vector<std::string>{"whoami"}) return OptString(user_);
        if (args == std::vector<std::string>{"lsb_release", "-r"}) return OptString("Release:\t12");
        return OptString();
      });
    });
  }

  // A verdict that accepts every file of the project's list directory: the
  // script's own rules are what these cases look at.
  HomeListCheck all_lists() const {
    HomeListCheck check;
    std::error_code ec;
    for (fs::directory_iterator it(project_->list_directory(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      check.accepted.insert(it->path().filename().string());
    return check;
  }

  std::string script_path() const { return base_->get_temporary_directory() + "/copy-to-sys.sh"; }
  std::string script_path_escaped() const {
    return dir_ / ("projects/" + kProjectEscaped + "/data/temp/copy-to-sys.sh");
  }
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
    write_file(sources + "/b.list.save", "b");
    write_file(sources + "/c.sources", "c");
    fs::create_directories(sources + "/d.list");
    write_file(project_->preferences_file(), "Package: *\n");
    write_file(sources + "/x.pref", "x");
    write_file(project_->list_directory() + "/host_dists_main_binary-amd64_Packages", "Package: p\n");
    write_file(project_->list_directory() + "/" + kOddPackages, "Package: odd\n");
    write_file(project_->list_directory() + "/host_dists_stable_InRelease", "r");
    write_file(project_->list_directory() + "/host_dists_old_Release", "r");
    write_file(project_->list_directory() + "/host_dists_old_Release.gpg", "s");
    write_file(project_->list_directory() + "/host_dists_old_Release.txt", "not a release file");
  }

  TempDir dir_;
  // A desktop, so that the stand-in terminal is taken.
  ScopedEnv display_{"DISPLAY", ":kest-test"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", ""};
  std::shared_ptr<BaseManager> base_;
  std::string user_ = "pc1";
  std::shared_ptr<Project> project_;
  RootScriptRunner runner_{base_};
  std::vector<Event> events_;
};

TEST_F(ProjectUpdateSystemTest, AnEmptyProjectCopiesNothingAndAsksForNothingMissing) {
  // A computer with deb822 sources only: the project holds no sources.list
  // and no preferences, and nothing is copied for them.
  fs::remove(project_->sources_list_file());
  fs::remove(project_->preferences_file());
  std::vector<Project::SystemFile> files;
  ASSERT_TRUE(project_->system_update_files(all_lists(), &files));
  EXPECT_THAT(files, IsEmpty());
  EXPECT_TRUE(project_->update_system(runner_, all_lists()));
  EXPECT_EQ(read_file(dir_ / "copied.log"), "");
  EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1}, {"Update Finished...", 1, 1}}));
  EXPECT_THAT(read_lines_of(dir_ / "wrapper-args"), ElementsAre("/bin/bash", script_path()));
}

// In terminal-window mode the update runs like an installation: a terminal
// window runs the launcher, where sudo or su can ask for a password.
TEST_F(ProjectUpdateSystemTest, RunsInATerminalWindowWhereAPasswordCanBeTyped) {
  fill_project();
  ASSERT_TRUE(project_->update_system(runner_, all_lists()));
  const std::string launcher = base_->get_temporary_directory() + "/copy-to-sys-run.sh";
  EXPECT_EQ(read_file(dir_ / "terminal-arg"), "\"" + launcher + "\"\n");
  EXPECT_THAT(read_file(launcher).value_or(""),
              testing::HasSubstr("\"" + base_->get_root_command_file() + "\" /bin/bash \"" + script_path() + "\"\n"));
  EXPECT_EQ(read_file(dir_ / "system/etc/apt/sources.list"), "deb http://host/ stable main\n");

  struct Case {
    const char* what;
    const char* terminals;
    const char* wrapper;  // the wrapper's body after "#!/bin/bash"
    bool result;
    const char* progress;
  } cases[] = {
      {"no terminal program installed (and no web terminal)", "kest-missing-term", "exit 0", false,
       "Update Failed. Unable to ask for root here: none of the programs of the \"terminals\" setting is installed, "
       "the privilege wrapper may ask for one and the web terminal (shellinaboxd) is not installed. Install the "
       "shellinabox package, or one of the programs of the \"terminals\" setting (or name an installed terminal "
       "there)."},
      {"the password refused: the script never ran", "kest-fixture-term", "exit 1", false,
       "Update Failed. The password was refused: nothing was run as root"},
  };
  const std::string redirecting_wrapper = read_file(base_->get_root_command_file()).value_or("");
  for (const Case& c : cases) {
    set("terminals", c.terminals);
    write_program(base_->get_root_command_file(), std::string("#!/bin/bash\n") + c.wrapper + "\n");
    events_.clear();
    // Without a terminal the real web terminal must not be found either.
    fs::create_directories(dir_ / "nothing");
    std::optional<ScopedEnv> no_programs;
    if (std::string(c.terminals) == "kest-missing-term") no_programs.emplace("PATH", dir_ / "nothing");
    testing::internal::CaptureStdout();
    EXPECT_EQ(project_->update_system(runner_, all_lists()), c.result) << c.what;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1}, {c.progress, 1, 1}})) << c.what;
  }

  // A file that cannot be put in place (its directory is gone): the script
  // ends with a failing status, and the update says so.
  set("terminals", "kest-fixture-term");
  write_program(base_->get_root_command_file(), redirecting_wrapper);
  fs::remove_all(dir_ / "system/etc/apt/sources.list.d");
  const std::string a_list = project_->sources_directory() + "/a.list";
  fs::last_write_time(a_list, fs::last_write_time(a_list) + std::chrono::hours(1));
  events_.clear();
  EXPECT_FALSE(project_->update_system(runner_, all_lists()));
  EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1},
                                         {"Update Failed. Not every file could be copied...", 1, 1}}));
}

// What the update takes: regular files with the names apt reads, never a
// link, never a name apt would not read, in listing order by kind.
TEST_F(ProjectUpdateSystemTest, ListsOnlyRegularFilesWithAptsNames) {
  fill_project();
  const std::string sources = project_->sources_directory();
  const std::string lists = project_->list_directory();
  write_file(dir_ / "secret", "secret");
  fs::create_symlink(dir_ / "secret", sources + "/linked.list");
  fs::create_symlink(dir_ / "secret", sources + "/linked.pref");
  fs::create_symlink(dir_ / "secret", lists + "/linked_dists_x_binary-amd64_Packages");
  fs::create_symlink(dir_ / "secret", lists + "/linked_dists_x_InRelease");
  std::vector<Project::SystemFile> files;
  ASSERT_TRUE(project_->system_update_files(all_lists(), &files));
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& f : files) got.insert({f.from, f.to});
  const std::string s = fs::canonical(sources).string(), l = fs::canonical(lists).string();
  EXPECT_EQ(
      got,
      (std::set<std::pair<std::string, std::string>>{
          {s + "/sources.list", "/etc/apt/sources.list"},
          {s + "/a.list", "/etc/apt/sources.list.d/a.list"},
          {s + "/c.sources", "/etc/apt/sources.list.d/c.sources"},
          {s + "/preferences", "/etc/apt/preferences"},
          {s + "/x.pref", "/etc/apt/preferences.d/x.pref"},
          {l + "/host_dists_main_binary-amd64_Packages", "/var/lib/apt/lists/host_dists_main_binary-amd64_Packages"},
          {l + "/host_dists_stable_InRelease", "/var/lib/apt/lists/host_dists_stable_InRelease"},
          {l + "/host_dists_old_Release", "/var/lib/apt/lists/host_dists_old_Release"},
          {l + "/host_dists_old_Release.gpg", "/var/lib/apt/lists/host_dists_old_Release.gpg"},
      }));
  // Sources first, then preferences, lists and release files.
  ASSERT_EQ(files.size(), 9u);
  EXPECT_EQ(files.front().to, "/etc/apt/sources.list");
  EXPECT_EQ(files[5].to, "/var/lib/apt/lists/host_dists_main_binary-amd64_Packages");
}

#if !defined(_WIN32)
// The project holds the lists of a source with a port under names without
// ":"; the system update puts them where `apt-get update` itself puts them
// for a loopback repository with a port (apt run with every directory and
// setting of its own in the test directory).
TEST_F(ProjectUpdateSystemTest, ListsOfASourceWithAPortGoUnderTheNamesAptGetUpdateWrites) {
  if (!fs::exists("/usr/bin/apt-get")) GTEST_SKIP() << "apt-get is not installed";
  testing_support::TestHttpServer server;
  const std::string packages =
      "Package: kest-port\nVersion: 1\nArchitecture: amd64\nFilename: pool/kest-port_1_amd64.deb\nSize: 1\n"
      "Description: d\n\n";
  const std::string release =
      "Suite: bookworm\nCodename: bookworm\nArchitectures: amd64\nComponents: main\nSHA256:\n " +
      testing_support::sha256_hex(packages) + " " + std::to_string(packages.size()) + " main/binary-amd64/Packages\n";
  server.add_file("/debian/dists/bookworm/Release", release);
  server.add_file("/debian/dists/bookworm/main/binary-amd64/Packages", packages);

  const std::string apt = dir_ / "apt";
  for (const char* sub : {"lists/partial", "parts", "cache/archives/partial", "log"})
    fs::create_directories(apt + "/" + sub);
  write_file(apt + "/sources.list", "deb [trusted=yes arch=amd64] " + server.url("/debian") + " bookworm main\n");
  write_file(apt + "/status", "");
  // Read before apt's parts directory: none of the computer's settings,
  // and none of its update hooks, comes in.
  write_file(apt + "/apt.conf", "Dir::Etc::parts \"" + apt + "/parts\";\nDir::Etc::main \"" + apt + "/parts/none\";\n");
  ScopedEnv config("APT_CONFIG", apt + "/apt.conf");
  const std::optional<int> status = ProcessManager::run_get_status({"apt-get",
                                                                    "update",
                                                                    "-q",
                                                                    "-o",
                                                                    "Dir::State=" + apt,
                                                                    "-o",
                                                                    "Dir::State::Lists=" + apt + "/lists",
                                                                    "-o",
                                                                    "Dir::State::status=" + apt + "/status",
                                                                    "-o",
                                                                    "Dir::Etc::SourceList=" + apt + "/sources.list",
                                                                    "-o",
                                                                    "Dir::Etc::SourceParts=" + apt + "/parts",
                                                                    "-o",
                                                                    "Dir::Etc::Preferences=" + apt + "/none",
                                                                    "-o",
                                                                    "Dir::Etc::PreferencesParts=" + apt + "/parts",
                                                                    "-o",
                                                                    "Dir::Cache=" + apt + "/cache",
                                                                    "-o",
                                                                    "Dir::Log=" + apt + "/log",
                                                                    "-o",
                                                                    "Debug::NoLocking=1",
                                                                    "-o",
                                                                    "APT::Sandbox::User=root",
                                                                    "-o",
                                                                    "APT::Architecture=amd64",
                                                                    "-o",
                                                                    "APT::Architectures=amd64",
                                                                    "-o",
                                                                    "Acquire::Languages=none"},
                                                                   apt);
  ASSERT_EQ(status, 0);
  std::vector<std::string> apt_names;
  for (const std::string& name : list_names(apt + "/lists"))
    if (name.ends_with("_Packages") || name.ends_with("_Release")) apt_names.push_back(name);
  const std::string port = std::to_string(server.port());
  ASSERT_THAT(apt_names, ElementsAre("127.0.0.1:" + port + "_debian_dists_bookworm_Release",
                                     "127.0.0.1:" + port + "_debian_dists_bookworm_main_binary-amd64_Packages"));

  // The project's own names for the same files, as a download makes them.
  std::vector<std::string> seen;
  const auto sources = read_source_line("deb " + server.url("/debian") + " bookworm main", {"amd64"}, seen);
  ASSERT_FALSE(sources.empty());
  const std::string stored = sources[0]->filename();
  EXPECT_EQ(stored, "127.0.0.1%3a" + port + "_debian_dists_bookworm_main_binary-amd64_Packages");
  write_file(project_->list_directory() + "/" + stored, packages);
  write_file(project_->list_directory() + "/127.0.0.1%3a" + port + "_debian_dists_bookworm_Release", release);

  ASSERT_TRUE(project_->update_system(runner_, all_lists()));
  const std::string system_lists = dir_ / "system/var/lib/apt/lists";
  EXPECT_EQ(list_names(system_lists), apt_names);
  for (const std::string& name : apt_names)
    EXPECT_EQ(read_file(system_lists + "/" + name), read_file(apt + "/lists/" + name)) << name;
}
#endif

TEST_F(ProjectUpdateSystemTest, CopiesOnlyNewerRegularFilesNeverThroughALink) {
  fill_project();
  // Compressed forms apt kept of the list that comes, and of one that does not.
  const std::string system = dir_ / "system";
  const std::string lists = system + "/var/lib/apt/lists/";
  for (const char* extension : {".lz4", ".gz", ".xz"})
    write_file(lists + "host_dists_main_binary-amd64_Packages" + extension, "stale");
  write_file(lists + "other_Packages.lz4", "kept");
  // Between the listing and the copy, a file of the project is replaced by
  // a link to a file the user must not read (the wrapper does it just
  // before it runs the script).
  write_file(dir_ / "secret", "secret");
  fs::permissions(dir_ / "secret", fs::perms(0600));
  const std::string swapped = project_->sources_directory() + "/c.sources";
  write_program(base_->get_root_command_file(),
                "#!/bin/bash\n"
                "rm -f '" +
                    swapped + "' && ln -s '" + (dir_ / "secret") + "' '" + swapped + "'\n" +
                    read_file(base_->get_root_command_file()).value_or("").substr(std::string("#!/bin/bash\n").size()));
  ASSERT_TRUE(project_->update_system(runner_, all_lists()));

  EXPECT_EQ(read_file(system + "/etc/apt/sources.list"), "deb http://host/ stable main\n");
  EXPECT_THAT(list_names(system + "/etc/apt/sources.list.d"), ElementsAre("a.list"));
  EXPECT_EQ(read_file(system + "/etc/apt/preferences"), "Package: *\n");
  EXPECT_THAT(list_names(system + "/etc/apt/preferences.d"), ElementsAre("x.pref"));
  EXPECT_THAT(list_names(system + "/var/lib/apt/lists"),
              ElementsAre("host_dists_main_binary-amd64_Packages", "host_dists_old_Release",
                          "host_dists_old_Release.gpg", "host_dists_stable_InRelease", "other_Packages.lz4"));
  EXPECT_EQ(read_file(lists + "host_dists_main_binary-amd64_Packages"), "Package: p\n");
  EXPECT_EQ(fs::status(system + "/etc/apt/sources.list").permissions() & fs::perms::all, fs::perms(0644));
  const std::string log = read_file(dir_ / "copied.log").value_or("");
  EXPECT_THAT(log, testing::HasSubstr("Skipped (not a regular file): "));
  EXPECT_EQ(log.find("cannot stat"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));

  // Nothing is newer the second time: nothing is copied (and the link is
  // not even listed now).
  fs::remove(dir_ / "copied.log");
  events_.clear();
  EXPECT_TRUE(project_->update_system(runner_, all_lists()));
  EXPECT_EQ(read_file(dir_ / "copied.log"), "");
  EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1}, {"Update Finished...", 1, 1}}));
}

TEST_F(ProjectUpdateSystemTest, NothingOutsideTheHomeComputer) {
  user_ = "someone-else";
  EXPECT_FALSE(project_->update_system(runner_, all_lists()));
  EXPECT_FALSE(fs::exists(script_path()));
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_FALSE(fs::exists(dir_ / "wrapper-args"));
}

TEST_F(ProjectUpdateSystemTest, FailuresBeforeAndAfterTheScript) {
  // The wrapper fails (a cancelled password prompt): false, the script stays.
  write_program(base_->get_root_command_file(), "#!/bin/bash\nexit 126\n");
  EXPECT_FALSE(project_->update_system(runner_, all_lists()));
  EXPECT_TRUE(fs::exists(script_path()));
  EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1},
                                         {"Update Failed. The password was refused: nothing was run as root", 1, 1}}));

  // A directory that cannot be listed: false before anything is written or run.
  fs::remove(script_path());
  events_.clear();
  fs::remove_all(project_->list_directory());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(project_->update_system(runner_, all_lists()));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), StartsWith("Error : "));
  EXPECT_FALSE(fs::exists(script_path()));
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(ProjectUpdateSystemTest, WebTerminal) {
  set("enable-shellinabox", "true");
  set("shellinabox-port", free_loopback_port());
  set("shellinabox-parameters", "--no-beep");
  // A stand-in for shellinaboxd that plays the person at the browser too:
  // it records its arguments, runs the served command, reports the end of
  // the session and, like the real program, exits with 0 when it is
  // stopped.
  fs::create_directories(dir_ / "fakebin");
  write_program(dir_ / "fakebin/shellinaboxd",
                "#!/bin/bash\n"
                "trap 'kill $! 2>/dev/null; exit 0' TERM\n"
                "printf '%s\\n' \"$@\" > '" +
                    (dir_ / "web-args") +
                    "'\n"
                    "for a in \"$@\" ; do [[ $a == --service=* ]] && command=${a#*:*:*:*:} ; done\n"
                    "eval \"$command\" </dev/null >/dev/null 2>&1\n"
                    "echo '[server] Session 7 done.' >&2\n"
                    "sleep 600 &\n"
                    "wait\n");
  {
    ScopedEnv path("PATH", (dir_ / "fakebin") + ":" + std::getenv("PATH"));
    EXPECT_TRUE(project_->update_system(runner_, all_lists()));
  }
  const std::vector<std::string> args = read_lines_of(dir_ / "web-args");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_THAT(args[2], StartsWith("--unixdomain-only=/tmp/kest-terminal-"));
  EXPECT_THAT(args[3],
              testing::EndsWith(":env -u DISPLAY -u WAYLAND_DISPLAY " + shell_quote(base_->get_root_command_file()) +
                                " /bin/bash " + shell_quote(script_path())));
  EXPECT_THAT(std::vector<std::string>(args.begin() + 4, args.end()), ElementsAre("--no-beep"));
  EXPECT_EQ(events_, (std::vector<Event>{{"Updating System...", 0, 1}, {"Update Finished...", 1, 1}}));
  EXPECT_THAT(read_lines_of(dir_ / "wrapper-args"), ElementsAre("/bin/bash", script_path()));
  EXPECT_FALSE(fs::exists(dir_ / "terminal-arg")) << "no terminal window beside the web terminal";
  EXPECT_TRUE(fs::exists(base_->get_temporary_directory() + "/shellinabox.sh"));
  fs::remove(dir_ / "wrapper-args");

  // Without the program nothing runs.
  events_.clear();
  ScopedEnv empty_path("PATH", dir_ / "nowhere");
  testing::internal::CaptureStdout();  // chmod cannot be found either
  EXPECT_FALSE(project_->update_system(runner_, all_lists()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(events_,
            (std::vector<Event>{{"Updating System...", 0, 1}, {"Update Failed. shellinaboxd not found...", 1, 1}}));
  EXPECT_FALSE(fs::exists(dir_ / "wrapper-args"));
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// A source file of the project is copied only when none of its entries
// trusts a repository more than this computer's own sources do; one that
// would is left out with the entry at fault, and this computer's file stays.
TEST_F(ProjectUpdateSystemTest, ASourceThatTrustsMoreThanTheComputersOwnIsNotCopied) {
  fs::create_directories(dir_ / "computer/etc/apt");
  write_file(
      dir_ / "computer/etc/apt/sources.list",
      "deb [signed-by=/usr/share/keyrings/a.gpg] http://host/ stable main\ndeb [trusted=yes] http://local/ ./\n");
  const struct {
    std::string name;
    std::string file;
    std::string text;
    OptString why;  // absent: copied
  } cases[] = {
      {"no trust options", "x.list", "deb http://host/ stable main\n", std::nullopt},
      {"trusted=yes the computer has too", "x.list", "deb [trusted=yes] http://local/ ./\n", std::nullopt},
      {"the computer's own signed-by", "x.list", "deb [signed-by=/usr/share/keyrings/a.gpg] http://host/ stable main\n",
       std::nullopt},
      {"an option only in a comment", "x.list", "# deb [trusted=yes] http://host/ stable main\n", std::nullopt},
      {"trusted=yes added", "x.list", "deb [trusted=yes] http://host/ stable main\n",
       "\"deb [trusted=yes] http://host/ stable main\" sets trusted=yes for http://host/ stable"},
      {"added among other options", "x.list", "deb [ arch=amd64 allow-insecure=yes ] http://host stable main\n",
       "sets allow-insecure=yes for http://host/ stable"},
      {"another signed-by", "x.list", "deb [signed-by=/home/u/k.gpg] http://host/ stable main\n",
       "sets signed-by=/home/u/k.gpg for http://host/ stable"},
      {"trusted for another suite", "x.list", "deb [trusted=yes] http://local/ stable main\n",
       "sets trusted=yes for http://local/ stable"},
      {"a source package line", "x.list", "deb-src [trusted=yes] http://host/ stable main\n", "sets trusted=yes"},
      {"deb822 Trusted", "x.sources",
       "Types: deb\nURIs: http://host/\nSuites: stable\nComponents: main\nTrusted: yes\n",
       "sets trusted=yes for http://host/ stable"},
      {"deb822 folded Signed-By", "x.sources",
       "Types: deb\nURIs: http://host/\nSuites: stable\nComponents: main\nSigned-By:\n /tmp/k.gpg\n",
       "sets signed-by=/tmp/k.gpg for http://host/ stable"},
      {"the computer's sources.list itself", "sources.list", "deb [trusted=yes] http://host/ stable main\n",
       "sets trusted=yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"x.list", "x.sources", "sources.list"}) {
      fs::remove(project_->sources_directory() + "/" + name);
      fs::remove(dir_ / ("system/etc/apt/sources.list.d/" + std::string(name)));
    }
    fs::remove(dir_ / "system/etc/apt/sources.list");
    const std::string from = project_->sources_directory() + "/" + c.file;
    write_file(from, c.text);
    const std::string to = c.file == "sources.list" ? "/etc/apt/sources.list" : "/etc/apt/sources.list.d/" + c.file;

    std::vector<Project::SystemFile> files;
    std::vector<Project::SkippedFile> skipped;
    ASSERT_TRUE(project_->system_update_files(all_lists(), &files, &skipped));
    const bool copied = std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.to == to; });
    EXPECT_EQ(copied, !c.why);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(project_->update_system(runner_, all_lists()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::exists(dir_ / ("system" + to)), !c.why) << "what the script copied";
    if (!c.why) {
      EXPECT_TRUE(skipped.empty());
      continue;
    }
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].to, to);
    EXPECT_NE(skipped[0].reason.find(*c.why), std::string::npos) << skipped[0].reason;
    EXPECT_NE(skipped[0].reason.find("which this computer's own sources do not have"), std::string::npos);
    ASSERT_FALSE(events_.empty());
    EXPECT_NE(std::get<0>(events_.back()).find("Not copied: " + c.file), std::string::npos)
        << "the result names it: " << std::get<0>(events_.back());
  }
}

// The browser shows what a copied source file changes in this computer's.
TEST_F(ProjectUpdateSystemTest, ASourceFileSaysTheLinesItChanges) {
  fs::create_directories(dir_ / "computer/etc/apt");
  write_file(dir_ / "computer/etc/apt/sources.list",
             "# mine\ndeb http://old/ stable main\ndeb http://kept/ stable main\n");
  write_file(project_->sources_list_file(), "deb http://kept/ stable main\n\ndeb http://new/ stable main\n");
  std::vector<Project::SystemFile> files;
  ASSERT_TRUE(project_->system_update_files(all_lists(), &files));
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0].to, "/etc/apt/sources.list");
  EXPECT_THAT(files[0].added_lines, ElementsAre("deb http://new/ stable main"));
  EXPECT_THAT(files[0].removed_lines, ElementsAre("deb http://old/ stable main"));
}

}  // namespace
}  // namespace kest
