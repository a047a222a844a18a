#include "core/project.h"
#include "core/list_trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <tuple>

#include "debian/source.h"
#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "core/linux_information.h"
#include "os/test_support.h"
#include "os/which.h"
#include "os/process_manager.h"
#include "os/root_script_runner.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::StartsWith;
using testing_support::list_names;
using testing_support::read_file;
using testing_support::read_lines_of;
using testing_support::TempDir;
using testing_support::write_file;

using Event = std::tuple<std::string, int, int>;

const std::vector<Event> kCaptureEvents = {
    {"Updating Sources...", 0, 4},        {"Updating Apt Preferences...", 1, 4}, {"Updating Repository Lists...", 2, 4},
    {"Updating Project Status...", 3, 4}, {"Update Finished...", 4, 4},
};

// The facts of a computer, answered in place of its tools. Tests change
// them to play a different computer.
struct Computer {
  std::string root;
  OptString user = "pc1";
  OptString issue = "Debian GNU/Linux 12";
  OptString architecture = "amd64";
  OptString foreign_architectures;
  OptString distributor = "Distributor ID:\tDebian";
  OptString release = "Release:\t12";
  OptString codename = "Codename:\tbookworm";

  Project::LinuxInformationFactory factory() {
    return [this] {
      return std::make_shared<LinuxInformation>(root, [this](const std::vector<std::string>& args) -> OptString {
        if (args == std::vector<std::string>{"dpkg", "--print-architecture"}) return architecture;
        if (args == std::vector<std::string>{"dpkg", "--print-foreign-architectures"}) return foreign_architectures;
        if (args.size() == 2 && args[0] == "cat" && args[1] == root + "/etc/issue.net") return issue;
        if (args == std::vector<std::string>{"whoami"}) return user;
        if (args == std::vector<std::string>{"lsb_release", "-i"}) return distributor;
        if (args == std::vector<std::string>{"lsb_release", "-r"}) return release;
        if (args == std::vector<std::string>{"lsb_release", "-c"}) return codename;
        return std::nullopt;
      });
    };
  }
};

// A fake computer root with apt and dpkg state, an application data
// directory and a projects directory, all in one temporary directory.
class ProjectTest : public testing::Test {
 protected:
  ProjectTest() : projects_(dir_ / "projects"), base_(std::make_shared<BaseManager>(dir_ / "data", dir_ / "projects")) {
    computer_.root = dir_ / "computer";
    fs::create_directories(base_->get_hidden_directory());
    fs::create_directories(projects_);
    const std::string root = computer_.root;
    for (const char* sub : {"etc/apt/sources.list.d", "etc/apt/preferences.d", "var/lib/apt/lists", "var/lib/dpkg",
                            "etc/upstream-release"})
      fs::create_directories(root + "/" + sub);
    write_file(root + "/etc/apt/sources.list", "deb http://host/ stable main\n");
    write_file(root + "/etc/apt/sources.list.d/a.list", "a");
    write_file(root + "/etc/apt/sources.list.d/b.list.save", "b");
    write_file(root + "/etc/apt/sources.list.d/c.sources", "c");
    write_file(root + "/etc/apt/preferences", "Package: *\n");
    write_file(root + "/etc/apt/preferences.d/x.pref", "x");
    write_file(root + "/etc/apt/preferences.d/y", "y");
    write_file(root + "/var/lib/apt/lists/host_dists_main_binary-amd64_Packages", "Package: p\n");
    write_file(root + "/var/lib/apt/lists/host_InRelease", "r");
    write_file(root + "/var/lib/apt/lists/lock", "");
    write_file(root + "/var/lib/dpkg/status", "Package: installed\n");
    write_file(root + "/etc/upstream-release/lsb-release",
               "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\n");
  }

  std::unique_ptr<Project> make(const std::string& name = "home") {
    return std::make_unique<Project>(name, projects_, base_, computer_.root, computer_.factory());
  }
  // A project made on the computer, then opened through a new object the
  // way the project list opens it.
  std::unique_ptr<Project> create_and_open(const std::string& name = "home") {
    EXPECT_TRUE(make(name)->create_project());
    auto project = make(name);
    EXPECT_TRUE(project->open_project());
    return project;
  }
  static std::vector<Event>* record(Project& project, std::vector<Event>* events) {
    project.process_progress_changed.connect([events](const std::string& message, int current, int total) {
      events->emplace_back(message, current, total);
    });
    return events;
  }
  // The information file's header lines and its entries.
  static std::pair<std::vector<std::string>, std::map<std::string, std::string>> read_information(
      const std::string& path) {
    std::vector<std::string> headers;
    std::map<std::string, std::string> entries;
    for (const std::string& line : read_lines_of(path)) {
      if (line.starts_with("#")) {
        headers.push_back(line);
        continue;
      }
      std::size_t sep = line.find(" : ");
      EXPECT_NE(sep, std::string::npos) << line;
      entries[line.substr(0, sep)] = line.substr(sep + 3);
    }
    return {headers, entries};
  }

  TempDir dir_;
  std::string projects_;
  std::shared_ptr<BaseManager> base_;
  Computer computer_;
};

TEST_F(ProjectTest, ConstructorComputesThePathsAndTouchesNoFile) {
  auto project = make("home");
  const std::string p = projects_ + "/home";
  const std::pair<std::string, std::string> paths[] = {
      {project->project_directory(), p},
      {project->main_projects_directory(), projects_},
      {project->data_directory(), p + "/data"},
      {project->sources_directory(), p + "/data/sources"},
      {project->list_directory(), p + "/data/list"},
      {project->list_temp_directory(), p + "/data/list/temp"},
      {project->packages_directory(), p + "/data/packages"},
      {project->repacked_packages_directory(), p + "/data/repacked_packages"},
      {project->screenshots_directory(), p + "/data/screenshots"},
      {project->temporary_directory(), p + "/data/temp"},
      {project->information_file(), p + "/info.kest"},
      {project->information_filename(), "info.kest"},
      {project->sources_list_file(), p + "/data/sources/sources.list"},
      {project->preferences_file(), p + "/data/sources/preferences"},
      {project->status_file(), p + "/data/list/status"},
      {project->system_information_file(), base_->get_hidden_directory()},
      {project->config()->file_path(), p + "/info.kest"},
  };
  for (const auto& [actual, expected] : paths) EXPECT_EQ(actual, expected);
  EXPECT_EQ(project->project_name(), "home");
  EXPECT_THAT(list_names(projects_), IsEmpty());
}

TEST_F(ProjectTest, CreateCapturesExactlyTheMatchingFiles) {
  auto project = make();
  std::vector<Event> events;
  record(*project, &events);
  ASSERT_TRUE(project->create_project());

  EXPECT_EQ(events, kCaptureEvents);
  EXPECT_THAT(list_names(project->project_directory()), ElementsAre("data", "info.kest"));
  EXPECT_THAT(list_names(project->data_directory()),
              ElementsAre("list", "packages", "repacked_packages", "screenshots", "sources", "temp"));
  EXPECT_THAT(list_names(project->sources_directory()),
              ElementsAre("a.list", "c.sources", "preferences", "sources.list", "x.pref"));
  // The release files come with the lists: they prove them back home.
  EXPECT_THAT(list_names(project->list_directory()),
              ElementsAre("host_InRelease", "host_dists_main_binary-amd64_Packages", "status", "temp"));
  for (const std::string& empty :
       {project->list_temp_directory(), project->packages_directory(), project->repacked_packages_directory(),
        project->screenshots_directory(), project->temporary_directory()})
    EXPECT_THAT(list_names(empty), IsEmpty()) << empty;

  EXPECT_EQ(read_file(project->sources_list_file()), "deb http://host/ stable main\n");
  EXPECT_EQ(read_file(project->sources_directory() + "/a.list"), "a");
  EXPECT_EQ(read_file(project->sources_directory() + "/c.sources"), "c");
  EXPECT_EQ(read_file(project->preferences_file()), "Package: *\n");
  EXPECT_EQ(read_file(project->sources_directory() + "/x.pref"), "x");
  EXPECT_EQ(read_file(project->list_directory() + "/host_dists_main_binary-amd64_Packages"), "Package: p\n");
  EXPECT_EQ(read_file(project->status_file()), "Package: installed\n");

  // Creating fills no information field of this object.
  EXPECT_EQ(project->project_version(), std::nullopt);
  EXPECT_EQ(project->computer_name(), std::nullopt);
  EXPECT_EQ(project->date_created(), std::nullopt);
}

TEST_F(ProjectTest, CreateCapturesTheTrustedKeysUnderTheirOwnPaths) {
  const std::string root = computer_.root;
  for (const char* dir : {"etc/apt/trusted.gpg.d", "etc/apt/keyrings", "usr/share/keyrings", "home/user/.ssh"})
    fs::create_directories(root + "/" + dir);
  // The first bytes of real files of each kind.
  const std::string binary = std::string("\x99\x02\x0d\x04", 4) + "binary keyring";
  const std::string new_format = std::string("\xc6\x33\x04", 3) + "new-format keyring";
  const std::string keybox = std::string("\x00\x00\x00\x20\x01\x01\x00\x00KBXf", 12) + "keybox";
  const std::string armored = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBF\n-----END PGP PUBLIC KEY BLOCK-----\n";
  const std::string secret = std::string("\x95\x01\xd8\x04", 4) + "secret key";
  const std::string ssh = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n";
  write_file(root + "/etc/apt/trusted.gpg", binary);
  write_file(root + "/etc/apt/trusted.gpg.d/a.gpg", new_format);
  write_file(root + "/etc/apt/trusted.gpg.d/b.asc", armored);
  write_file(root + "/etc/apt/trusted.gpg.d/box.gpg", keybox);
  write_file(root + "/etc/apt/trusted.gpg.d/notes.txt", armored);
  write_file(root + "/etc/apt/trusted.gpg.d/secret.gpg", secret);
  write_file(root + "/etc/apt/keyrings/third.asc", "\n " + armored);
  write_file(root + "/usr/share/keyrings/vendor.gpg", binary);
  write_file(root + "/usr/share/keyrings/unused.gpg", binary);
  write_file(root + "/home/user/.ssh/id_ed25519", ssh);
  write_file(root + "/home/user/.ssh/id_ed25519.gpg", binary);
  // A link within apt's key locations is taken (Ubuntu's keyring packages
  // ship them); links that lead out are not.
  fs::create_symlink("../../../usr/share/keyrings/vendor.gpg", root + "/etc/apt/trusted.gpg.d/linked.gpg");
  fs::create_symlink("../../../home/user/.ssh/id_ed25519.gpg", root + "/etc/apt/trusted.gpg.d/out.gpg");
  fs::create_symlink("../../home/user/.ssh", root + "/usr/share/keyrings/ssh");
  write_file(
      root + "/etc/apt/sources.list.d/vendor.list",
      "deb [signed-by=/usr/share/keyrings/vendor.gpg] https://vendor.example/apt stable main\n"
      "deb [signed-by=/usr/share/keyrings/missing.gpg] https://gone.example/apt stable main\n"
      "deb [signed-by=/home/user/.ssh/id_ed25519] https://evil.example/apt stable main\n"
      "deb [signed-by=/home/user/.ssh/id_ed25519.gpg] https://evil.example/apt stable b\n"
      "deb [signed-by=/usr/share/keyrings/../../../home/user/.ssh/id_ed25519.gpg] https://evil.example/apt stable c\n"
      "deb [signed-by=/usr/share/keyrings/ssh/id_ed25519.gpg] https://evil.example/apt stable d\n"
      "deb [signed-by=/etc/apt/trusted.gpg.d/secret.gpg] https://evil.example/apt stable e\n");
  write_file(root + "/etc/apt/sources.list.d/third.sources",
             "Types: deb\nURIs: https://third.example/apt\nSuites: stable\nComponents: main\n"
             "Signed-By: /etc/apt/keyrings/third.asc\n");
  auto project = make();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(project->create_project());
  const std::string log = testing::internal::GetCapturedStdout();
  const std::pair<const char*, std::string> copied[] = {
      {"/etc/apt/trusted.gpg", binary},
      {"/etc/apt/trusted.gpg.d/a.gpg", new_format},
      {"/etc/apt/trusted.gpg.d/b.asc", armored},
      {"/etc/apt/trusted.gpg.d/box.gpg", keybox},
      {"/etc/apt/keyrings/third.asc", "\n " + armored},
      {"/usr/share/keyrings/vendor.gpg", binary},
      {"/etc/apt/trusted.gpg.d/linked.gpg", binary},
  };
  for (const auto& [path, content] : copied) EXPECT_EQ(read_file(project->captured_key_path(path)), content) << path;
  for (const char* path : {"/etc/apt/trusted.gpg.d/notes.txt", "/usr/share/keyrings/unused.gpg",
                           "/usr/share/keyrings/missing.gpg", "/etc/apt/trusted.gpg.d/secret.gpg",
                           "/etc/apt/trusted.gpg.d/out.gpg", "/usr/share/keyrings/ssh/id_ed25519.gpg"})
    EXPECT_FALSE(fs::exists(project->captured_key_path(path))) << path;
  // Nothing from the home directory reached the project, under any name.
  for (auto it = fs::recursive_directory_iterator(project->keys_directory()); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file()) continue;
    const std::string content = read_file(it->path().string()).value_or("");
    EXPECT_NE(content, ssh) << it->path();
    EXPECT_FALSE(contains(it->path().string(), ".ssh")) << it->path();
  }
  EXPECT_NE(log.find("Key file /home/user/.ssh/id_ed25519 is not in apt's key locations"), std::string::npos) << log;
}

TEST_F(ProjectTest, CreateWritesTheInformationAndSystemInformationFiles) {
  auto project = make();
  ASSERT_TRUE(project->create_project());

  auto [headers, entries] = read_information(project->information_file());
  EXPECT_THAT(headers, ElementsAre("#Melvora Kest Project Information File"));
  ASSERT_TRUE(entries.contains("Date Created"));
  const std::string date = entries["Date Created"];
  // The C locale's "%x %X".
  EXPECT_THAT(date, MatchesRegex("[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  entries.erase("Date Created");
  const std::map<std::string, std::string> expected = {
      {"Project Name", "home"},
      {"Project Version", "2"},
      {"Computer Name", "pc1"},
      {"Operating System", "Debian GNU/Linux 12"},
      {"Distribution", "Debian"},
      {"Release", "12"},
      {"Code Name", "bookworm"},
      {"Architecture", "binary-amd64"},
      {"Upstream Distribution", "Ubuntu"},
      {"Upstream Release", "22.04"},
      {"Upstream Code Name", "jammy"},
      {"Install Recommends", "true"},
  };
  EXPECT_EQ(entries, expected);

  std::string stamp = date;
  for (char& c : stamp)
    if (c == '/' || c == ':' || c == ' ') c = '-';
  const std::string sys_info = base_->get_hidden_directory() + "/home_pc1_Debian-GNU-Linux-12_" + stamp;
  EXPECT_EQ(project->system_information_file(), sys_info);
  EXPECT_THAT(list_names(base_->get_hidden_directory()), ElementsAre(fs::path(sys_info).filename().string()));
  EXPECT_EQ(read_file(sys_info), sys_info);
}

TEST(ProjectSystemInformationFilenameTest, ReplacesSeparatorsAndJoins) {
  struct Case {
    OptString name, computer, os, date;
    std::string expected;
  } cases[] = {
      {"home", "pc1", "Linux", "12/20/23 10:30:00", "home_pc1_Linux_12-20-23-10-30-00"},
      {"my proj", "a:b", "Ubuntu 14.04 LTS", "20.12.2023 10:30:00", "my-proj_a-b_Ubuntu-14.04-LTS_20.12.2023-10-30-00"},
      {"home", std::nullopt, std::nullopt, std::nullopt, "home___"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Project::make_system_information_filename(c.name, c.computer, c.os, c.date), c.expected);
}

TEST_F(ProjectTest, OpenReadsTheInformationFile) {
  auto project = create_and_open();

  EXPECT_EQ(project->project_name(), "home");
  EXPECT_EQ(project->project_version(), "2");
  EXPECT_EQ(project->computer_name(), "pc1");
  EXPECT_EQ(project->operating_system(), "Debian GNU/Linux 12");
  EXPECT_EQ(project->distribution(), "Debian");
  EXPECT_EQ(project->release(), "12");
  EXPECT_EQ(project->codename(), "bookworm");
  EXPECT_EQ(project->architecture(), "binary-amd64");
  EXPECT_EQ(project->upstream_distribution(), "Ubuntu");
  EXPECT_EQ(project->upstream_release(), "22.04");
  EXPECT_EQ(project->upstream_codename(), "jammy");
  ASSERT_TRUE(project->date_created());
  EXPECT_EQ(project->system_information_file(), base_->get_hidden_directory() + "/" +
                                                    Project::make_system_information_filename(
                                                        "home", "pc1", "Debian GNU/Linux 12", project->date_created()));
  EXPECT_TRUE(fs::exists(project->system_information_file()));
  EXPECT_TRUE(project->foreign_architectures().empty());
}

TEST_F(ProjectTest, ForeignArchitecturesAreRecordedAndReadBack) {
  computer_.foreign_architectures = "i386\narmhf";
  auto project = make();
  ASSERT_TRUE(project->create_project());
  auto [headers, entries] = read_information(project->information_file());
  EXPECT_EQ(entries["Foreign Architectures"], "i386 armhf");
  auto reopened = make();
  ASSERT_TRUE(reopened->open_project());
  EXPECT_THAT(reopened->foreign_architectures(), ElementsAre("i386", "armhf"));
}

// What the computer's apt settings say about Recommends is recorded at
// creation and at each update from the computer.
TEST_F(ProjectTest, TheRecommendsSettingIsCaptured) {
  auto project = make();
  ASSERT_TRUE(project->create_project());
  EXPECT_EQ(read_information(project->information_file()).second["Install Recommends"], "true");
  EXPECT_TRUE(make()->open_project() && project->install_recommends());

  fs::create_directories(computer_.root + "/etc/apt/apt.conf.d");
  write_file(computer_.root + "/etc/apt/apt.conf.d/99norecommends", "APT::Install-Recommends \"false\";\n");
  auto opened = make();
  ASSERT_TRUE(opened->open_project());
  EXPECT_TRUE(opened->install_recommends());
  opened->update_project();
  EXPECT_FALSE(opened->install_recommends());
  EXPECT_EQ(read_information(opened->information_file()).second["Install Recommends"], "false");
  auto reopened = make();
  ASSERT_TRUE(reopened->open_project());
  EXPECT_FALSE(reopened->install_recommends());

  // An information file without the entry (an older project): apt's default.
  std::string text = read_file(reopened->information_file()).value_or("");
  text.erase(text.find("Install Recommends"),
             text.find('\n', text.find("Install Recommends")) - text.find("Install Recommends") + 1);
  write_file(reopened->information_file(), text);
  auto old = make();
  ASSERT_TRUE(old->open_project());
  EXPECT_TRUE(old->install_recommends());
}

// The project's own Recommends choice is saved, wins over the captured
// setting, and survives an update from the computer.
TEST_F(ProjectTest, TheRecommendsChoiceOverridesTheCapturedSetting) {
  auto project = make();
  ASSERT_TRUE(project->create_project());
  ASSERT_TRUE(project->home_install_recommends());
  ASSERT_TRUE(project->set_recommends_choice(false));
  EXPECT_FALSE(project->install_recommends());
  EXPECT_TRUE(project->home_install_recommends());
  EXPECT_EQ(read_information(project->information_file()).second["Recommends Choice"], "false");
  auto reopened = make();
  ASSERT_TRUE(reopened->open_project());
  EXPECT_FALSE(reopened->install_recommends());
  reopened->update_project();
  EXPECT_FALSE(reopened->install_recommends());
  EXPECT_TRUE(reopened->home_install_recommends());
  ASSERT_TRUE(reopened->set_recommends_choice(true));
  auto again = make();
  ASSERT_TRUE(again->open_project());
  EXPECT_TRUE(again->install_recommends());
}

TEST_F(ProjectTest, OpenFailsWithoutAReadableInformationFile) {
  auto missing = make("missing");
  EXPECT_FALSE(missing->open_project());

  fs::create_directories(projects_ + "/broken/info.kest");  // a directory cannot be read
  auto broken = make("broken");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(broken->open_project());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), StartsWith("Error : "));
  EXPECT_EQ(broken->project_name(), "broken");
  EXPECT_EQ(broken->system_information_file(), base_->get_hidden_directory());
}

TEST_F(ProjectTest, ComputerWithoutPreferencesOrUpstream) {
  fs::remove(computer_.root + "/etc/apt/preferences");
  fs::remove_all(computer_.root + "/etc/apt/preferences.d");
  fs::remove_all(computer_.root + "/etc/upstream-release");
  auto created = make();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(created->create_project());
  testing::internal::GetCapturedStdout();  // the missing fragment directory is reported
  EXPECT_THAT(list_names(created->sources_directory()), ElementsAre("a.list", "c.sources", "sources.list"));

  auto [headers, entries] = read_information(created->information_file());
  for (const char* key : {"Upstream Distribution", "Upstream Release", "Upstream Code Name"})
    EXPECT_FALSE(entries.contains(key)) << key;
  auto project = make();
  ASSERT_TRUE(project->open_project());
  EXPECT_EQ(project->upstream_distribution(), std::nullopt);
  EXPECT_EQ(project->upstream_release(), std::nullopt);
  EXPECT_EQ(project->upstream_codename(), std::nullopt);
}

TEST_F(ProjectTest, UnreportedFactsStayAbsentAndStillMatch) {
  computer_.issue = std::nullopt;
  computer_.codename = std::nullopt;
  auto project = create_and_open();
  auto [headers, entries] = read_information(project->information_file());
  EXPECT_FALSE(entries.contains("Operating System"));
  EXPECT_FALSE(entries.contains("Code Name"));
  EXPECT_EQ(project->operating_system(), std::nullopt);
  EXPECT_THAT(fs::path(project->system_information_file()).filename().string(), StartsWith("home_pc1__"));
  EXPECT_TRUE(project->is_project_original_computer());
}

TEST_F(ProjectTest, HomeComputerTest) {
  auto project = create_and_open();
  EXPECT_TRUE(project->is_project_original_computer());

  struct Case {
    const char* what;
    OptString Computer::*fact;
    OptString value;
  } changes[] = {
      {"computer name", &Computer::user, "someone-else"},
      {"operating system", &Computer::issue, "Debian GNU/Linux 13"},
      {"distribution", &Computer::distributor, "Distributor ID:\tUbuntu"},
      {"release", &Computer::release, "Release:\t13"},
      {"code name", &Computer::codename, "Codename:\ttrixie"},
      {"architecture", &Computer::architecture, "i386"},
      {"a fact no longer reported", &Computer::release, std::nullopt},
  };
  for (const Case& c : changes) {
    const OptString saved = computer_.*c.fact;
    computer_.*c.fact = c.value;
    EXPECT_FALSE(project->is_project_original_computer()) << c.what;
    computer_.*c.fact = saved;
  }
  EXPECT_TRUE(project->is_project_original_computer());

  // Without the system information file no computer is the home computer.
  fs::remove(project->system_information_file());
  EXPECT_FALSE(project->is_project_original_computer());
}

TEST_F(ProjectTest, StatusFileRefreshOnlyOnTheHomeComputer) {
  auto project = create_and_open();
  write_file(computer_.root + "/var/lib/dpkg/status", "Package: newer\n");
  std::vector<Event> events;
  record(*project, &events);

  computer_.user = "someone-else";
  EXPECT_FALSE(project->update_project_status_file());
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(read_file(project->status_file()), "Package: installed\n");

  computer_.user = "pc1";
  EXPECT_TRUE(project->update_project_status_file());
  EXPECT_EQ(events, (std::vector<Event>{{"Updating Project...", 0, 1}, {"Update Finished", 1, 1}}));
  EXPECT_EQ(read_file(project->status_file()), "Package: newer\n");

  // The computer lost its status file: the refresh reports the failed copy.
  fs::remove(computer_.root + "/var/lib/dpkg/status");
  EXPECT_FALSE(project->update_project_status_file());
  EXPECT_EQ(read_file(project->status_file()), "Package: newer\n");
}

TEST_F(ProjectTest, RealRootReadsTheComputersOwnStatusFile) {
  if (!fs::is_regular_file("/var/lib/dpkg/status")) GTEST_SKIP() << "no dpkg status file on this computer";
  ASSERT_TRUE(make()->create_project());
  Project project("home", projects_, base_, "/", computer_.factory());
  ASSERT_TRUE(project.open_project());
  ASSERT_TRUE(project.update_project_status_file());
  EXPECT_EQ(read_file(project.status_file()), read_file("/var/lib/dpkg/status"));
}

TEST_F(ProjectTest, UpdateProjectRefreshesTheCopies) {
  auto project = create_and_open();
  write_file(computer_.root + "/etc/apt/sources.list.d/new.list", "new");
  write_file(computer_.root + "/etc/apt/sources.list", "changed\n");
  std::vector<Event> events;
  record(*project, &events);

  EXPECT_TRUE(project->update_project());
  EXPECT_EQ(events, kCaptureEvents);
  EXPECT_EQ(read_file(project->sources_list_file()), "changed\n");
  EXPECT_EQ(read_file(project->sources_directory() + "/new.list"), "new");
}

TEST_F(ProjectTest, CaptureTakesCompressedListsDecompressed) {
  for (const char* program : {"gzip", "xz", "lz4"})
    if (!Which::which(program, *base_)) GTEST_SKIP() << program << " is not installed";
  const std::string lists = computer_.root + "/var/lib/apt/lists";
  const std::string work = dir_ / "work";
  fs::create_directories(work);
  // Compresses `content` with the real program into the lists as `name`.
  auto compressed = [&](const std::string& name, const std::string& content) {
    const std::string plain = work + "/plain";
    write_file(plain, content);
    std::vector<std::string> command = {"gzip", "-n", plain};
    if (name.ends_with(".xz")) command = {"xz", plain};
    if (name.ends_with(".lz4")) command = {"lz4", "-q", "--rm", plain, plain + ".lz4"};
    ASSERT_EQ(ProcessManager::run_get_status(command, ""), 0) << name;
    fs::rename(plain + name.substr(name.rfind('.')), lists + "/" + name);
  };
  std::string big;
  for (int i = 0; i < 2000; ++i) big += format("Package: big%d\nVersion: 1\n\n", i);
  compressed("h_dists_s_a_binary-amd64_Packages.lz4", big);
  compressed("h_dists_s_b_binary-amd64_Packages.gz", "Package: b\n");
  compressed("h_dists_s_c_binary-i386_Packages.xz", "Package: c\n");
  // The plain list wins over its compressed form.
  compressed("host_dists_main_binary-amd64_Packages.lz4", "Package: older\n");
  // A damaged file is left out; another form of the same list is taken.
  write_file(lists + "/h_dists_s_d_binary-amd64_Packages.lz4", "damaged");
  write_file(lists + "/h_dists_s_e_binary-amd64_Packages.lz4", "damaged");
  compressed("h_dists_s_e_binary-amd64_Packages.xz", "Package: e\n");
  // Not package lists.
  compressed("h_dists_s_a_i18n_Translation-en.lz4", "Package: t\n");
  compressed("h_dists_s_a_source_Sources.xz", "Package: src\n");

  auto project = make();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(project->create_project());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "External Error : LZ4 : 44\nExternal Error : LZ4 : 44\n");

  const std::string l = project->list_directory() + "/";
  EXPECT_THAT(list_names(l), ElementsAre("h_dists_s_a_binary-amd64_Packages", "h_dists_s_b_binary-amd64_Packages",
                                         "h_dists_s_c_binary-i386_Packages", "h_dists_s_e_binary-amd64_Packages",
                                         "host_InRelease", "host_dists_main_binary-amd64_Packages", "status", "temp"));
  EXPECT_EQ(read_file(l + "h_dists_s_a_binary-amd64_Packages"), big);
  EXPECT_EQ(read_file(l + "h_dists_s_b_binary-amd64_Packages"), "Package: b\n");
  EXPECT_EQ(read_file(l + "h_dists_s_c_binary-i386_Packages"), "Package: c\n");
  EXPECT_EQ(read_file(l + "h_dists_s_e_binary-amd64_Packages"), "Package: e\n");
  EXPECT_EQ(read_file(l + "host_dists_main_binary-amd64_Packages"), "Package: p\n");
  // The computer's own files stay as they were.
  EXPECT_TRUE(fs::exists(lists + "/h_dists_s_a_binary-amd64_Packages.lz4"));
  EXPECT_TRUE(fs::exists(lists + "/h_dists_s_b_binary-amd64_Packages.gz"));
  EXPECT_TRUE(fs::exists(lists + "/h_dists_s_c_binary-i386_Packages.xz"));
  EXPECT_FALSE(fs::exists(lists + "/h_dists_s_a_binary-amd64_Packages"));
}

#if !defined(_WIN32)  // Windows takes no ":" in a file name
// apt names the lists of a source with a port "host:port_...": the
// project holds them under names NTFS and FAT take.
TEST_F(ProjectTest, CaptureStoresListsOfASourceWithAPortWithoutAColon) {
  const std::string lists = computer_.root + "/var/lib/apt/lists/";
  write_file(lists + "127.0.0.1:3142_debian_dists_bookworm_main_binary-amd64_Packages", "Package: q\n");
  write_file(lists + "127.0.0.1:3142_debian_dists_bookworm_InRelease", "r");
  auto project = create_and_open();
  EXPECT_THAT(list_names(project->list_directory()),
              ElementsAre("127.0.0.1%3a3142_debian_dists_bookworm_InRelease",
                          "127.0.0.1%3a3142_debian_dists_bookworm_main_binary-amd64_Packages", "host_InRelease",
                          "host_dists_main_binary-amd64_Packages", "status", "temp"));
  EXPECT_EQ(read_file(project->list_directory() + "/127.0.0.1%3a3142_debian_dists_bookworm_main_binary-amd64_Packages"),
            "Package: q\n");
}

// Lists an older version stored under apt's names take their new names
// when the project is opened; where both names are there, the file written
// last is kept; a link is never moved.
TEST_F(ProjectTest, OpenGivesListsStoredUnderAptsNamesTheirNewNames) {
  create_and_open();
  const std::string lists = projects_ + "/home/data/list/";
  const auto at = [](int seconds) {
    return fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(seconds);
  };
  struct Case {
    std::string old_name;
    OptString new_content;  // a file already under the new name
    bool old_is_newer;
    std::string kept;  // what the new name holds after opening
  } cases[] = {
      {"h:1_dists_s_main_binary-amd64_Packages", std::nullopt, false, "old"},
      {"h:2_dists_s_InRelease", std::string("new"), false, "new"},
      {"h:3_q?x_dists_s_Release", std::string("new"), true, "old"},
  };
  for (const Case& c : cases) {
    write_file(lists + c.old_name, "old");
    fs::last_write_time(lists + c.old_name, at(c.old_is_newer ? 20 : 10));
    if (c.new_content) {
      write_file(lists + stored_list_name(c.old_name), *c.new_content);
      fs::last_write_time(lists + stored_list_name(c.old_name), at(15));
    }
  }
  write_file(dir_ / "elsewhere", "not a list");
  fs::create_symlink(dir_ / "elsewhere", lists + "h:4_dists_s_InRelease");

  ASSERT_TRUE(make()->open_project());
  for (const Case& c : cases) {
    EXPECT_FALSE(fs::exists(lists + c.old_name)) << c.old_name;
    EXPECT_EQ(read_file(lists + stored_list_name(c.old_name)), c.kept) << c.old_name;
  }
  EXPECT_TRUE(fs::is_symlink(lists + "h:4_dists_s_InRelease"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lists + "h%3a4_dists_s_InRelease")));
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "not a list");
}
#endif

TEST_F(ProjectTest, CaptureFromAnEmptyComputerStillSucceeds) {
  fs::remove_all(computer_.root + "/etc");
  fs::remove_all(computer_.root + "/var");
  auto project = make();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(project->create_project());
  testing::internal::GetCapturedStdout();
  EXPECT_THAT(list_names(project->sources_directory()), IsEmpty());
  EXPECT_THAT(list_names(project->list_directory()), ElementsAre("temp"));
  EXPECT_TRUE(fs::exists(project->information_file()));
}

TEST_F(ProjectTest, CreateOverAnExistingDirectory) {
  // An empty directory is replaced.
  fs::create_directories(projects_ + "/empty");
  EXPECT_TRUE(make("empty")->create_project());
  EXPECT_TRUE(fs::exists(projects_ + "/empty/info.kest"));

  // A directory with files: creation goes on into it and overwrites the
  // information file and the copies, keeping everything else.
  fs::create_directories(projects_ + "/full/data/sources");
  write_file(projects_ + "/full/info.kest", "#old\nProject Name : old\n");
  write_file(projects_ + "/full/data/sources/sources.list", "old");
  write_file(projects_ + "/full/keep.txt", "mine");
  EXPECT_TRUE(make("full")->create_project());
  EXPECT_EQ(read_file(projects_ + "/full/keep.txt"), "mine");
  EXPECT_EQ(read_file(projects_ + "/full/data/sources/sources.list"), "deb http://host/ stable main\n");
  auto [headers, entries] = read_information(projects_ + "/full/info.kest");
  EXPECT_THAT(headers, ElementsAre("#Melvora Kest Project Information File"));
  EXPECT_EQ(entries["Project Name"], "full");

  // A file in the project's place is neither removed nor built over.
  write_file(projects_ + "/file", "not a project");
  EXPECT_FALSE(make("file")->create_project());
  EXPECT_EQ(read_file(projects_ + "/file"), "not a project");
}

TEST_F(ProjectTest, CreateDirectoriesTriesEveryDirectory) {
  auto project = make();
  fs::create_directories(project->data_directory());
  write_file(project->list_directory(), "a file where the list directory belongs");

  EXPECT_FALSE(project->create_directories());
  EXPECT_FALSE(fs::exists(project->list_temp_directory()));
  for (const std::string& later : {project->packages_directory(), project->repacked_packages_directory(),
                                   project->screenshots_directory(), project->temporary_directory()})
    EXPECT_TRUE(fs::is_directory(later)) << later;

  // create_project stops there and writes no information file.
  EXPECT_FALSE(project->create_project());
  EXPECT_FALSE(fs::exists(project->information_file()));
}

TEST_F(ProjectTest, SystemInformationFileCannotBeWritten) {
  fs::remove_all(base_->get_hidden_directory());
  auto project = make();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(project->create_project());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("Error : "));
  EXPECT_THAT(out, testing::EndsWith("\n"));
  // What was written before stays.
  EXPECT_TRUE(fs::exists(project->information_file()));
  EXPECT_TRUE(fs::exists(project->status_file()));
}

TEST_F(ProjectTest, UpdateSystemIsNotAvailableYet) {
  RootScriptRunner runner(base_);
  EXPECT_FALSE(create_and_open()->update_system(runner, HomeListCheck{}));
}

}  // namespace
}  // namespace kest
