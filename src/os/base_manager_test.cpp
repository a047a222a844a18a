#include "os/base_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing_support::read_file;
using testing_support::read_lines_of;
using testing_support::TempDir;
using testing_support::write_file;

// The wrapper text of earlier versions, which split its arguments.
constexpr const char* kOldWrapperText = "#!/bin/bash\npkexec env DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY $@";
// Written out here instead of taken from the generated defaults, so a change to the default list
// fails the tests that compare with it.
constexpr const char* kDefaultTerminals =
    "mate-terminal;gnome-terminal;xterm;xfce4-terminal;lxterminal;pantheon-terminal;konsole";

// A data directory and a projects directory inside one temporary directory.
class BaseManagerTest : public testing::Test {
 protected:
  // The projects directory lies outside the data directory and several levels deep, so creating it
  // also needs its missing parents to be made.
  BaseManagerTest() : data_(dir_ / "data"), projects_(dir_ / "home/kest-system/projects"), base_(data_, projects_) {}

  std::string config_path(const char* name) const { return data_ + "/config/" + name; }

  // The entry lines of a written file (everything after `headers` lines),
  // parsed back into a map.
  static ConfigurationFile::Map entries_of(const std::vector<std::string>& lines, std::size_t headers) {
    // Cuts each line at its first " : ". For "server-port : 8080" sep is 11, so the key is the
    // first 11 characters and the value starts at 14. A setting with an empty value still needs
    // the separator on its line, and of two lines with the same key the later one wins.
    ConfigurationFile::Map map;
    for (std::size_t i = headers; i < lines.size(); ++i) {
      std::size_t sep = lines[i].find(" : ");
      // EXPECT reports a line without a separator and goes on, so the next line tests sep again
      // before cutting with it.
      EXPECT_NE(sep, std::string::npos) << lines[i];
      if (sep != std::string::npos) map[lines[i].substr(0, sep)] = lines[i].substr(sep + 3);
    }
    return map;
  }

  // The order of these members matters: each is initialised from the ones above it, and base_
  // takes both paths in its constructor.
  TempDir dir_;
  std::string data_;
  std::string projects_;
  BaseManager base_;
};

TEST_F(BaseManagerTest, PathsAreJoinedFromTheTwoDirectories) {
  const std::pair<std::string, std::string> cases[] = {
      {base_.get_main_directory(), data_},
      {base_.get_projects_directory(), projects_},
      {base_.get_bin_directory(), data_ + "/bin"},
      {base_.get_configurations_directory(), data_ + "/config"},
      {base_.get_logs_directory(), data_ + "/logs"},
      {base_.get_error_logs_directory(), data_ + "/logs/error"},
      {base_.get_debug_logs_directory(), data_ + "/logs/debug"},
      {base_.get_information_logs_directory(), data_ + "/logs/info"},
      {base_.get_packages_directory(), data_ + "/packages"},
      {base_.get_temporary_directory(), data_ + "/temp"},
      {base_.get_resources_directory(), data_ + "/resources"},
      {base_.get_resources_icon_directory(), data_ + "/resources/icons"},
      {base_.get_resources_themes_directory(), data_ + "/resources/themes"},
      {base_.get_hidden_directory(), data_ + "/.hidden"},
      {base_.get_root_command_file(), data_ + "/bin/root"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
  // No create call has run yet, so the data directory must still be absent and the configuration
  // pointers null.
  EXPECT_FALSE(fs::exists(data_)) << "the constructor touches no file";
  EXPECT_EQ(base_.get_main_configuration_file(), nullptr);
}

TEST_F(BaseManagerTest, FirstStartCreatesTreeFilesAndWrapper) {
  EXPECT_FALSE(base_.check_directories());
  EXPECT_FALSE(base_.check_configuration_files());

  EXPECT_TRUE(base_.create_update_base());

  EXPECT_TRUE(base_.check_directories());
  EXPECT_TRUE(base_.check_configuration_files());
  for (const char* sub : {"", "/bin", "/config", "/logs", "/logs/error", "/logs/debug", "/logs/info", "/packages",
                          "/temp", "/resources", "/resources/icons", "/resources/themes", "/.hidden"}) {
    EXPECT_TRUE(fs::is_directory(data_ + sub)) << sub;
  }
  EXPECT_TRUE(fs::is_directory(projects_));

  std::vector<std::string> main = read_lines_of(config_path("config.kest"));
  ASSERT_EQ(main.size(), 3u + 16u);
  EXPECT_EQ(main[0], "#Melvora Kest Main Configuration File");
  EXPECT_EQ(main[1],
            "#This is the global configuration file of kest. Entering incorrect configuration values may break the "
            "whole kest system.");
  EXPECT_EQ(main[2], "#Format : <key>:<val>");
  EXPECT_EQ(entries_of(main, 3), *BaseManager::generate_default_configuration_data_kest());

  std::vector<std::string> sections = read_lines_of(config_path("sections.kest"));
  ASSERT_EQ(sections.size(), 2u + 33u);
  EXPECT_EQ(sections[0], "#Melvora Kest Package Sections");
  EXPECT_EQ(sections[1], "#Format : <keyword>:<description>");
  EXPECT_EQ(entries_of(sections, 2), *BaseManager::generate_default_configuration_data_sections());

  std::vector<std::string> share = read_lines_of(config_path("app-share.kest"));
  ASSERT_EQ(share.size(), 2u + 3u);
  EXPECT_EQ(share[0], "#Melvora Kest App Share Configuration File");
  EXPECT_EQ(share[1],
            "#Format : <Project Distribution=Host Distribution> : <Project Distribution Version1>=<Host Distribution "
            "Version1>;<v2>=<v2>;...");
  EXPECT_EQ(entries_of(share, 2), *BaseManager::generate_default_configuration_data_app_share());

  EXPECT_EQ(read_file(data_ + "/bin/root"), std::string(BaseManager::root_command_text()));
  EXPECT_NE(fs::status(data_ + "/bin/root").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(BaseManagerTest, WhatRunsAsRootIsTheOwnersAlone) {
  ASSERT_TRUE(base_.create_update_base());
  const std::pair<std::string, unsigned> modes[] = {
      {data_, 0700},
      {data_ + "/bin", 0700},
      {data_ + "/config", 0700},
      {data_ + "/temp", 0700},
      {data_ + "/.hidden", 0700},
      {data_ + "/bin/root", 0700},
      {config_path("config.kest"), 0600},
      {config_path("sections.kest"), 0600},
      {config_path("app-share.kest"), 0600},
  };
  for (const auto& [path, mode] : modes) EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), mode) << path;
}

TEST_F(BaseManagerTest, RootStepIsRefusedWhileAnotherUserCouldChangeWhatItRuns) {
  testing_support::ScopedEnv home("HOME", dir_.path());
  ASSERT_TRUE(base_.create_update_base());
  const std::string script = data_ + "/temp/install.sh";
  write_file(script, "#!/bin/bash\n");
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_EQ(base_.root_step_refusal({script}), std::nullopt);

  const std::string wrapper = base_.get_root_command_file();
  const std::string config = config_path("config.kest");
  const std::string config_dir = data_ + "/config";
  const struct {
    std::string path;
    fs::perms added;
  } cases[] = {
      {wrapper, fs::perms::group_write},     {wrapper, fs::perms::others_write}, {config, fs::perms::group_write},
      {config_dir, fs::perms::others_write}, {script, fs::perms::others_write},  {data_, fs::perms::group_write},
  };
  for (const auto& c : cases) {
    fs::permissions(c.path, c.added, fs::perm_options::add);
    EXPECT_EQ(base_.root_step_refusal({script}), "Refusing to run as root: " + c.path + " is writable by other users");
    fs::permissions(c.path, c.added, fs::perm_options::remove);
    EXPECT_EQ(base_.root_step_refusal({script}), std::nullopt) << c.path;
  }
}

TEST_F(BaseManagerTest, DefaultMapsHoldTheDefaultEntries) {
  auto kest = BaseManager::generate_default_configuration_data_kest();
  auto sections = BaseManager::generate_default_configuration_data_sections();
  auto share = BaseManager::generate_default_configuration_data_app_share();
  EXPECT_EQ(kest->size(), 16u);
  EXPECT_EQ(sections->size(), 33u);
  EXPECT_EQ(share->size(), 3u);
  EXPECT_NE(kest, BaseManager::generate_default_configuration_data_kest()) << "a new map every call";
  const std::pair<std::string, std::string> kest_samples[] = {
      {"server-port", "8080"},
      {"terminals", kDefaultTerminals},
      {"aria2c-downloader-parameters", ""},
      {"parallel-downloads", "4"},
      {"dpkg-parameters",
       "--no-force-conflicts --no-force-depends --no-force-breaks --no-force-architecture --skip-same-version -i"},
  };
  for (const auto& [key, value] : kest_samples) EXPECT_EQ(kest->at(key), value) << key;
  EXPECT_EQ(sections->at("x11"), "Miscellaneous - Graphical");
  EXPECT_EQ(share->at("LinuxMint=Ubuntu"), "13=12.04;14=12.10;15=13.04;16=13.10;17=14.04");
}

TEST_F(BaseManagerTest, InitializeLoadsTheThreeFiles) {
  ASSERT_TRUE(base_.create_update_base());
  // Makes three new ConfigurationFile objects in place of those left by the creation step, so the
  // getters are called after it.
  base_.initialize_base();
  ASSERT_NE(base_.get_main_configuration_file(), nullptr);
  EXPECT_EQ(base_.get_main_configuration_file()->get_value("server-port"), "8080");
  EXPECT_EQ(base_.get_section_configuration_file()->get_value("libs"), "Libraries");
  EXPECT_EQ(base_.get_app_share_configuration_file()->get_value("Elementary OS=Ubuntu"), "0.2.1=12.04");
  EXPECT_EQ(base_.get_main_configuration_file(), base_.get_main_configuration_file()) << "shared, not copied";
}

TEST_F(BaseManagerTest, MissingMainSettingIsMergedAndEverythingStaysReadable) {
  base_.create_directories();
  std::string text = "#Melvora Kest Main Configuration File\n#custom\n";
  const auto defaults = BaseManager::generate_default_configuration_data_kest();
  for (const auto& [key, value] : *defaults) {
    if (key == "terminals") continue;
    text += key + " : " + (key == "server-port" ? std::string("9090") : value) + "\n";
  }
  write_file(config_path("config.kest"), text);
  ASSERT_TRUE(base_.create_update_base());
  base_.initialize_base();

  auto config = base_.get_main_configuration_file();
  EXPECT_TRUE(config->is_open());
  EXPECT_EQ(config->get_value("server-port"), "9090");
  EXPECT_EQ(config->get_value("terminals"), kDefaultTerminals);

  std::vector<std::string> lines = read_lines_of(config_path("config.kest"));
  ASSERT_EQ(lines.size(), 2u + 16u);
  EXPECT_EQ(lines[0], "#Melvora Kest Main Configuration File");
  EXPECT_EQ(lines[1], "#custom");
  auto entries = entries_of(lines, 2);
  EXPECT_EQ(entries.at("terminals"), kDefaultTerminals);
  EXPECT_EQ(entries.at("server-port"), "9090");
}

TEST_F(BaseManagerTest, CompleteMainFileIsNotRewritten) {
  base_.create_directories();
  std::string text = "#mine\n";
  const auto defaults = BaseManager::generate_default_configuration_data_kest();
  for (const auto& [key, value] : *defaults)
    text += key + ":" + value + "\n";  // no blanks around the colon: a rewrite would show
  // An unknown key, an empty line and a line without a colon must neither stop the loading nor
  // cause a save. The defaults with empty values matter too: were they taken as missing, the file
  // would be rewritten.
  text += "unknown-key : kept\n\njunk line\n";
  write_file(config_path("config.kest"), text);

  ASSERT_TRUE(base_.create_update_base());
  base_.initialize_base();

  EXPECT_EQ(read_file(config_path("config.kest")), text);
  EXPECT_EQ(base_.get_main_configuration_file()->get_value("unknown-key"), "kept");
}

TEST_F(BaseManagerTest, OnlyAMissingFileIsRecreated) {
  ASSERT_TRUE(base_.create_update_base());
  // This file lacks most default settings, yet it must stay as it is: create_update_base() only
  // asks whether it exists, and merging belongs to initialize_base().
  write_file(config_path("config.kest"), "#edited\nserver-port : 1\n");
  write_file(data_ + "/bin/root", "#!/bin/sh\necho other\n");
  fs::remove(config_path("sections.kest"));
  const auto share_before = read_file(config_path("app-share.kest"));

  EXPECT_FALSE(base_.check_configuration_files());
  ASSERT_TRUE(base_.create_update_base());

  EXPECT_TRUE(base_.check_configuration_files());
  std::vector<std::string> sections = read_lines_of(config_path("sections.kest"));
  EXPECT_EQ(sections.size(), 2u + 33u);
  EXPECT_EQ(read_file(config_path("config.kest")), "#edited\nserver-port : 1\n");
  EXPECT_EQ(read_file(config_path("app-share.kest")), share_before);
  EXPECT_EQ(read_file(data_ + "/bin/root"), "#!/bin/sh\necho other\n") << "an existing wrapper is kept";
}

TEST_F(BaseManagerTest, AWrapperWithAnOldTextIsRewritten) {
  // Both known old texts are tried, without and with the final line break, since create_tools()
  // replaces only an exact match. The second round writes the old text over the new wrapper.
  for (const std::string& old : {std::string(kOldWrapperText), std::string(kOldWrapperText) + "\n"}) {
    write_file(data_ + "/bin/root", old);
    ASSERT_TRUE(base_.create_update_base());
    EXPECT_EQ(read_file(data_ + "/bin/root"), std::string(BaseManager::root_command_text()));
    // Replacing an old wrapper sets the execute bit through chmod, a different path from the first
    // creation, so it is checked here as well.
    EXPECT_NE(fs::status(data_ + "/bin/root").permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

// The wrapper run with stand-ins for id, pkexec, sudo and su, each of
// which logs how it was called and then runs what it was given, so that
// the test sees the program that asked and the words that reached root.
class PrivilegeWrapperTest : public testing::Test {
 protected:
  // One row of the table below. display decides whether DISPLAY is set, pkexec and sudo whether
  // those programs are found, groups and uid what id prints, and sudo_without_password whether
  // "sudo -n" succeeds. method is the answer the wrapper must give.
  struct Computer {
    const char* name;
    bool display;
    bool pkexec;
    bool sudo;
    const char* groups;
    bool sudo_without_password;
    int uid;
    const char* method;
  };

  PrivilegeWrapperTest() {
    write_file(wrapper_, std::string(BaseManager::root_command_text()));
    fs::permissions(wrapper_, fs::perms::owner_all);
  }

  // A search path with only the plain tools the wrapper uses.
  void fresh_bin() {
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    for (const char* tool : {"tr", "grep", "basename"}) {
      const std::string real =
          fs::exists(std::string("/usr/bin/") + tool) ? std::string("/usr/bin/") + tool : std::string("/bin/") + tool;
      fs::create_symlink(real, bin_ + "/" + tool);
    }
  }

  void add_program(const std::string& name, const std::string& body) {
    write_file(bin_ + "/" + name, "#!/bin/bash\n" + body);
    fs::permissions(bin_ + "/" + name, fs::perms::owner_all);
  }

  void make_computer(const Computer& c) {
    add_program("id", std::string("case \"$1\" in -u) echo ") + std::to_string(c.uid) + " ;; -nG) echo '" + c.groups +
                          "' ;; esac\n");
    // Each one logs its name and arguments, one per line, then runs the
    // command it was given.
    const std::string log = "printf '%s\\n' \"$(basename \"$0\")\" \"$@\" >> '" + log_ + "'\n";
    if (c.pkexec) add_program("pkexec", log + "shift 4\nexec \"$@\"\n");
    if (c.sudo)
      add_program("sudo", std::string("if [[ \"$1\" == -n ]]; then exit ") + (c.sudo_without_password ? "0" : "1") +
                              "; fi\n" + log + "shift\nexec \"$@\"\n");
    // su -s SHELL -c COMMAND USER ARGS...: the shell runs COMMAND with ARGS.
    add_program("su", log + "exec \"$2\" -c \"$4\" \"${@:6}\"\n");
    add_program("target", "printf '%s\\n' target \"$@\" >> '" + log_ + "'\n");
  }

  // Runs the wrapper with these arguments; its output.
  std::string run(const Computer& c, const std::string& arguments) {
    // "env -i" clears the environment, so the display of the machine running the test cannot sway
    // the choice. The arguments are pasted in as shell text: the caller must quote them. env and
    // bash have full paths because the search path holds neither.
    std::string command = "/usr/bin/env -i PATH='" + bin_ + "'";
    if (c.display) command += " DISPLAY=:0 XAUTHORITY=/x";
    command += " /bin/bash '" + wrapper_ + "' " + arguments + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    // A failed popen gives an empty string, which then fails the caller's comparison.
    for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (pipe) ::pclose(pipe);
    return out;
  }

  TempDir dir_;
  std::string bin_ = dir_ / "bin";
  std::string wrapper_ = dir_ / "root";
  std::string log_ = dir_ / "log";
};

TEST_F(PrivilegeWrapperTest, AsksWhatTheComputerHasAndPassesEveryWordWhole) {
  // The rows follow the wrapper's order of choice: root, then pkexec with a display, then sudo by
  // group or without a password, then su. The third row has pkexec but no display and so gets
  // sudo; the last has everything, yet uid 0 decides first.
  const Computer computers[] = {
      {"desktop", true, true, true, "user sudo", false, 1000, "pkexec"},
      {"desktop without polkit, sudo group", true, false, true, "user sudo", false, 1000, "sudo"},
      {"server, sudo group", false, true, true, "user sudo", false, 1000, "sudo"},
      {"server, admin group", false, false, true, "user admin", false, 1000, "sudo"},
      {"server, sudo without a password", false, false, true, "user", true, 1000, "sudo"},
      {"server, sudo but no rights", false, false, true, "user", false, 1000, "su"},
      {"server without sudo", false, false, false, "user", false, 1000, "su"},
      {"already root", true, true, true, "root", false, 0, "root"},
  };
  for (const Computer& c : computers) {
    SCOPED_TRACE(c.name);
    fresh_bin();
    make_computer(c);
    EXPECT_EQ(run(c, "--method"), std::string(c.method) + "\n");

    fs::remove(log_);
    // A path with a blank and a word the shell would expand stay whole.
    run(c, "'" + bin_ + "/target' '/home/John Smith/install.sh' '$(id)' '*'");
    std::vector<std::string> log = read_lines_of(log_);
    std::vector<std::string> expected;
    const std::vector<std::string> words = {"/home/John Smith/install.sh", "$(id)", "*"};
    if (std::string(c.method) == "pkexec") {
      // WAYLAND_DISPLAY is not set in the run, so it reaches pkexec as an assignment with nothing
      // after the equals sign.
      expected = {"pkexec", "env", "DISPLAY=:0", "XAUTHORITY=/x", "WAYLAND_DISPLAY=", bin_ + "/target"};
    } else if (std::string(c.method) == "sudo") {
      expected = {"sudo", "--", bin_ + "/target"};
    } else if (std::string(c.method) == "su") {
      // The command text stays fixed and the real words follow the user name. The shell started by
      // su takes the first of them, the target, as $0 and the rest as $@, so it never parses them
      // as code.
      expected = {"su", "-s", "/bin/bash", "-c", "exec \"$0\" \"$@\"", "root", bin_ + "/target"};
    }
    // For root the wrapper starts the target directly, so the asking part stays empty and the log
    // has four lines: the target's name and its three words. With sudo there are ten: three for
    // the call, three words, then the target's four.
    if (!expected.empty()) expected.insert(expected.end(), words.begin(), words.end());
    expected.push_back("target");
    expected.insert(expected.end(), words.begin(), words.end());
    EXPECT_EQ(log, expected);
  }
}

TEST_F(BaseManagerTest, ChecksFailWhenSomethingIsMissing) {
  ASSERT_TRUE(base_.create_update_base());
  // fs::remove deletes a directory only when it is empty, as this one is after creation.
  fs::remove(data_ + "/resources/themes");
  EXPECT_FALSE(base_.check_directories());
  base_.create_directories();
  EXPECT_TRUE(base_.check_directories());

  fs::remove(config_path("app-share.kest"));
  EXPECT_FALSE(base_.check_configuration_files());
}

TEST_F(BaseManagerTest, DataDirectoryThatCannotBeCreated) {
  // A regular file in the middle of the path makes directory creation fail for every user, root
  // included, which a permission bit would not.
  write_file(dir_ / "file", "a regular file where a directory should be");
  BaseManager blocked(dir_ / "file/data", dir_ / "projects");

  testing::internal::CaptureStdout();
  // create_update_base() does not stop at the first failure: the directory errors are swallowed,
  // the configuration saves print theirs, and the result comes from create_tools(), which cannot
  // open its file.
  EXPECT_FALSE(blocked.create_update_base()) << "the wrapper cannot be written";
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(blocked.check_directories());
  EXPECT_FALSE(blocked.check_configuration_files());
  EXPECT_THAT(out, testing::HasSubstr("Error : ")) << "the configuration saves report their failure";
}

TEST_F(BaseManagerTest, UnreadableMainFileStaysClosed) {
  ASSERT_TRUE(base_.create_update_base());
  fs::remove(config_path("config.kest"));
  // A directory under the file's name exists but cannot be read as a settings file, so opening it
  // fails.
  fs::create_directory(config_path("config.kest"));

  testing::internal::CaptureStdout();
  base_.initialize_base();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Error : "));
  // With the main file unopened, the merge of defaults is skipped and even a setting that has a
  // default yields nothing. The other two files are opened regardless.
  EXPECT_FALSE(base_.get_main_configuration_file()->is_open());
  EXPECT_EQ(base_.get_main_configuration_file()->get_value("server-port"), std::nullopt);
  EXPECT_TRUE(base_.get_section_configuration_file()->is_open());
}

}  // namespace
}  // namespace kest
