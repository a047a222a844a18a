// The configuration commands over a server state initialised in a
// temporary directory; the editor is a fake script on a fixture search path.
#include "commands/server_command_configuration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/setting_checks.h"
#include "os/test_support.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "http/kest_server.h"
#include "state/kest_server_system.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

constexpr char kSaved[] = " { \"success\" : \"true\", \"message\" : \"Configuration Saved\" } ";

class ServerCommandConfigurationTest : public testing::Test {
 protected:
  void SetUp() override {
    css_ = std::make_shared<KestServerSystem>();
    ASSERT_TRUE(css_->initialize_kest_system(dir_ / "data", dir_ / "projects"));
    config_ = css_->kest()->base_manager()->get_main_configuration_file();
  }

  // Leaves only these entries in the main configuration's map.
  void keep_only(const ConfigurationFile::Map& entries) { *config_->configuration_map() = entries; }

  std::string body(std::optional<ServerItemResponse> response) {
    EXPECT_TRUE(response.has_value());
    if (!response) return "<none>";
    EXPECT_EQ(response->get_response_type(), "text/plain");
    return response->get_data();
  }

  // The saved file's line for a key, or nothing.
  OptString saved_line(const std::string& key) {
    for (const auto& line : testing_support::read_lines_of(config_->file_path()))
      if (line.starts_with(key + " : ")) return line;
    return std::nullopt;
  }

  TempDir dir_;
  std::shared_ptr<KestServerSystem> css_;
  std::shared_ptr<ConfigurationFile> config_;
};

TEST_F(ServerCommandConfigurationTest, ListsEntriesWithUnderscoredKeysAndEscapedValues) {
  RequestData data;
  // Every default entry is listed.
  const std::string all = body(ServerCommandConfiguration::cmd_get_configuration_entries(*css_, data));
  EXPECT_TRUE(all.find(" \"server_port\" : \"8080\" ") != std::string::npos) << all;
  EXPECT_EQ(all.find("server-port"), std::string::npos);

  keep_only({});
  EXPECT_EQ(body(ServerCommandConfiguration::cmd_get_configuration_entries(*css_, data)), " {   } ");
  keep_only({{"shellinabox-port", "4200"}});
  EXPECT_EQ(body(ServerCommandConfiguration::cmd_get_configuration_entries(*css_, data)),
            " {   \"shellinabox_port\" : \"4200\"  } ");
  keep_only({{"a-b-c", "say \"hi\" \\ ok"}, {"x", ""}});
  const std::string two = body(ServerCommandConfiguration::cmd_get_configuration_entries(*css_, data));
  // The map has no defined order. A quote or backslash in a value is
  // escaped, so the answer stays valid JSON.
  EXPECT_TRUE(two == " {   \"a_b_c\" : \"say \\\"hi\\\" \\\\ ok\" , \"x\" : \"\"  } " ||
              two == " {   \"x\" : \"\" , \"a_b_c\" : \"say \\\"hi\\\" \\\\ ok\"  } ")
      << two;
}

TEST_F(ServerCommandConfigurationTest, SavesOnlyExistingEntries) {
  RequestData data{{"location", "/cmd/configuration/save-configuration-entries"},
                   {"server_port", "9090"},
                   {"shellinabox_port", "4300"},
                   {"colour", "red"}};
  EXPECT_EQ(body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, data)), kSaved);
  EXPECT_EQ(saved_line("server-port"), "server-port : 9090");
  EXPECT_EQ(saved_line("shellinabox-port"), "shellinabox-port : 4300");
  EXPECT_EQ(saved_line("colour"), std::nullopt);
  EXPECT_EQ(saved_line("location"), std::nullopt);
  // Re-opened: lookups and the listing see the saved values.
  EXPECT_EQ(config_->get_value("server-port"), "9090");
  RequestData none;
  EXPECT_NE(
      body(ServerCommandConfiguration::cmd_get_configuration_entries(*css_, none)).find(" \"server_port\" : \"9090\" "),
      std::string::npos);

  // The key written with "-" works the same.
  RequestData dashed{{"server-port", "7070"}};
  EXPECT_EQ(body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, dashed)), kSaved);
  EXPECT_EQ(saved_line("server-port"), "server-port : 7070");
}

TEST_F(ServerCommandConfigurationTest, AValueThatDoesNotDecodeRefusesTheSave) {
  // The server gives an absent value for "%zz", "%00", a "%" cut short and
  // a key without "=": the request saves nothing, nor empties the setting.
  const std::string before = read_file(config_->file_path()).value_or("");
  for (const char* key : {"shellinabox_port", "apt_get_parameters", "terminals"}) {
    RequestData data{{"server_port", "7070"}, {key, std::nullopt}};
    testing::internal::CaptureStdout();
    const std::string answer = body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, data));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answer.starts_with(" { \"success\" : \"false\"")) << key << answer;
    EXPECT_NE(answer.find("not correctly encoded"), std::string::npos) << answer;
    EXPECT_EQ(read_file(config_->file_path()).value_or(""), before) << key;
  }
  // Through the server's own decoding of a request line.
  for (const char* escape : {"%zz", "%00", "%4", "%"}) {
    RequestData data = KestServer::get_data_map(std::string("GET /cmd/configuration/save-configuration-entries?") +
                                                "server_port=7070&apt_get_parameters=-y" + escape + " HTTP/1.1");
    testing::internal::CaptureStdout();
    const std::string answer = body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, data));
    testing::internal::GetCapturedStdout();
    EXPECT_NE(answer, kSaved) << escape;
    EXPECT_EQ(config_->get_value("apt-get-parameters"), "--assume-yes --no-download") << escape;
    EXPECT_EQ(config_->get_value("server-port"), "8080") << escape;
  }
}

TEST_F(ServerCommandConfigurationTest, ChoicesTakeOnlyTheNamesTheirListsHold) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> request;
    bool saved;
    const char* message_part;  // of a refusal
  } cases[] = {
      {{{"default_downloader", "axel"}}, true, ""},
      {{{"default_downloader", "aria2c"}}, true, ""},
      {{{"default_downloader", "/any/path"}}, false, "Download program"},
      {{{"default_downloader", "rm"}}, false, "\\\"rm\\\""},
      {{{"default_installer", "dpkg"}}, true, ""},
      {{{"default_installer", "apt-get"}}, true, ""},
      {{{"default_installer", "rm"}}, false, "Installer"},
      {{{"default_installer", "/usr/bin/apt-get"}}, false, "Installer"},
      // The lists themselves hold only known names.
      {{{"downloaders", "axel,/bin/sh"}}, false, "Download programs offered"},
      {{{"installers", "apt-get,sh"}}, false, "Installers offered"},
      // A choice must be offered by the list, as it is saved by the same request.
      {{{"downloaders", "axel"}, {"default_downloader", "aria2c"}}, false, "Download program"},
      {{{"downloaders", "axel"}, {"default_downloader", "axel"}}, true, ""},
      {{{"installers", "dpkg"}, {"default_installer", "apt-get"}}, false, "Installer"},
  };
  for (const Case& c : cases) {
    const std::string before = read_file(config_->file_path()).value_or("");
    RequestData data;
    for (const auto& [key, value] : c.request) data[key] = value;
    testing::internal::CaptureStdout();
    const std::string answer = body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, data));
    testing::internal::GetCapturedStdout();
    const std::string what = c.request.back().first + " = " + c.request.back().second;
    if (c.saved) {
      EXPECT_EQ(answer, kSaved) << what;
    } else {
      EXPECT_TRUE(answer.starts_with(" { \"success\" : \"false\"")) << what << answer;
      EXPECT_NE(answer.find(c.message_part), std::string::npos) << what << answer;
      EXPECT_EQ(read_file(config_->file_path()).value_or(""), before) << what;
    }
  }
}

TEST_F(ServerCommandConfigurationTest, RefusesValuesThatWouldBecomeCommandsOrNewKeys) {
  // A fixture search path with one terminal program on it.
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin);
#ifdef _WIN32
  // Windows finds a program by its extension, not an execute bit.
  write_file(bin + "/my-term.exe", "MZ");
#else
  write_file(bin + "/my-term", "#!/bin/sh\n");
  fs::permissions(bin + "/my-term", fs::perms::owner_all);
#endif
  ScopedEnv path("PATH", bin);
  const std::string before = read_file(config_->file_path()).value_or("");
  struct Case {
    std::string key, value;
    bool saved;
  } cases[] = {
      {"shellinabox_parameters", "$(id>/tmp/x)", false},
      {"shellinabox_parameters", "--no-beep `id`", false},
      {"apt_get_parameters", "--assume-yes; touch /tmp/x", false},
      {"apt_get_parameters", "-oDPkg::Pre-Invoke::=touch${IFS}/tmp/x", false},
      {"dpkg_parameters", "--force-all | sh", false},
      {"dpkg_parameters", "--admindir=/tmp/* ", false},
      {"axel_downloader_parameters", "-n 5 > /etc/x", false},
      {"aria2c_downloader_parameters", "'quoted'", false},
      {"apt_get_parameters", "--assume-yes\n--allow-unauthenticated", false},
      {"server_port", "8080\nterminals : evil", false},
      {"server_port", "80\r", false},
      {"server_port", std::string("80\0", 3), false},
      {"colour\nterminals", "x", false},
      {"terminals", "no-such-terminal", false},
      {"terminals", "my-term;no-such-terminal", false},
      {"parallel_downloads", "0", false},
      {"parallel_downloads", "17", false},
      {"parallel_downloads", "four", false},
      {"parallel_downloads", "-1", false},
      {"parallel_downloads", "", false},
      {"parallel_downloads", "2.5", false},
      {"apt_get_parameters", "--assume-yes -o Dpkg::Options::=--force-confdef", false},
      {"apt_get_parameters", "--assume-yes --no-download -oDPkg::Pre-Invoke::=/path/script", false},
      {"apt_get_parameters", "-c /tmp/apt.conf", false},
      {"dpkg_parameters", "--force-all -i", false},
      {"aria2c_downloader_parameters", "--on-download-complete=/tmp/x", false},
      {"terminals", "my-term", true},
      {"terminals", "my-term; my-term", true},
      {"apt_get_parameters", "--assume-yes --no-download --no-install-recommends", true},
      {"dpkg_parameters", "--install --force-depends", true},
      {"shellinabox_parameters", "--no-beep --css=/usr/share/x.css", true},
      {"server_port", "9090", true},
      {"parallel_downloads", "1", true},
      {"parallel_downloads", "16", true},
  };
  for (const auto& c : cases) {
    RequestData data{{c.key, c.value}};
    const std::string answer = body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, data));
    if (c.saved) {
      EXPECT_EQ(answer, kSaved) << c.key << " = " << c.value;
    } else {
      testing::internal::CaptureStdout();
      const std::string refused = body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, data));
      testing::internal::GetCapturedStdout();
      EXPECT_TRUE(refused.starts_with(" { \"success\" : \"false\", \"message\" : \"")) << c.key << " = " << c.value;
      EXPECT_NO_THROW(nlohmann::json::parse(refused)) << refused;
      // The refusal names the setting as the settings screen labels it,
      // never by its key in the file.
      const std::string key = replace_all(c.key, "_", "-");
      if (setting_checks::label_of(key) != key) {
        EXPECT_NE(refused.find(setting_checks::label_of(key)), std::string::npos) << refused;
        EXPECT_EQ(refused.find(key), std::string::npos) << refused;
        EXPECT_EQ(refused.find(c.key), std::string::npos) << refused;
      }
      EXPECT_EQ(read_file(config_->file_path()).value_or(""), before) << c.key << " = " << c.value;
    }
  }
  // A refused value keeps every other value of the same request unsaved.
  RequestData mixed{{"server_port", "7777"}, {"dpkg_parameters", "$(id)"}};
  testing::internal::CaptureStdout();
  EXPECT_NE(body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, mixed)), kSaved);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(config_->get_value("server-port"), "9090");
  // An unchanged terminals value is kept even when its programs are missing
  // here (the defaults name several terminals no computer has all of).
  config_->set_value("terminals", "mate-terminal;xterm");
  RequestData same{{"terminals", "mate-terminal;xterm"}, {"server_port", "9191"}};
  EXPECT_EQ(body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, same)), kSaved);
  // Once changed, the default list can be set again, although it names
  // programs this computer lacks.
  const std::string standard = BaseManager::generate_default_configuration_data_kest()->at("terminals");
  RequestData back{{"terminals", standard}};
  EXPECT_EQ(body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, back)), kSaved);
  EXPECT_EQ(config_->get_value("terminals"), standard);
}

TEST_F(ServerCommandConfigurationTest, SavingAClosedFileRewritesItUnchangedAndReopensIt) {
  ASSERT_TRUE(config_->save_configuration());  // leaves the file closed
  ASSERT_FALSE(config_->is_open());
  RequestData data{{"server_port", "9090"}};
  EXPECT_EQ(body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, data)), kSaved);
  EXPECT_EQ(saved_line("server-port"), "server-port : 8080");
  EXPECT_TRUE(config_->is_open());
  EXPECT_EQ(body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, data)), kSaved);
  EXPECT_EQ(saved_line("server-port"), "server-port : 9090");
}

TEST_F(ServerCommandConfigurationTest, ReportsAFailedSave) {
  // A non-empty directory where the file should be: the save cannot replace it.
  const std::string path = config_->file_path();
  fs::remove(path);
  fs::create_directories(path);
  write_file(path + "/keep", "x");
  RequestData data{{"server_port", "9090"}};
  testing::internal::CaptureStdout();
  const std::string answer = body(ServerCommandConfiguration::cmd_save_configuration_entries(*css_, data));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, " { \"success\" : \"false\", \"message\" : \"Failed to save configuraiton changes\" } ");
}

#ifndef _WIN32
// The editor stand-ins are shell scripts: these cases run on Linux.

// Waits until the file exists with content.
bool wait_for_file(const std::string& path) {
  return testing_support::eventually([&] { return read_file(path).value_or("") != ""; });
}

class ServerCommandConfigurationOpenTest : public ServerCommandConfigurationTest {
 protected:
  // A fake editor that writes its arguments, one a line, and an end mark.
  void SetUp() override {
    ServerCommandConfigurationTest::SetUp();
    fs::create_directories(bin_);
    write_file(bin_ + "/gedit", "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; echo END; } > '" + record_ +
                                    ".tmp'\nmv '" + record_ + ".tmp' '" + record_ + "'\n");
    fs::permissions(bin_ + "/gedit", fs::perms::owner_all);
  }

  // Runs the command with the fake editor first on the search path and
  // returns the answer; the editor's record is in record_ afterwards, and
  // the editor has ended and was reaped.
  std::string open_with_fake_editor(RequestData& data) {
    ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
    ScopedEnv display("DISPLAY", ":kest-test");
    std::string answer = body(ServerCommandConfiguration::cmd_open_sources_list_file(*css_, data));
    EXPECT_TRUE(wait_for_file(record_));
    EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_processes().empty(); }));
    return answer;
  }

  // Opens a project "alpha" with its own source list.
  void open_alpha() {
    const std::string p = dir_ / "projects/alpha";
    fs::create_directories(p + "/data/sources");
    write_file(p + "/info.kest", "#Melvora Kest Project Information File\nProject Name : alpha\n");
    css_->kest()->get_projects();
    ASSERT_TRUE(css_->open_project("alpha"));
  }

  std::string bin_ = dir_ / "bin";
  std::string record_ = dir_ / "editor-arguments.txt";
};

TEST_F(ServerCommandConfigurationOpenTest, EditsTheOpenProjectsOwnSourcesList) {
  open_alpha();
  // Nothing of the request reaches the editor.
  RequestData data{{"location", "/cmd/configuration/open-sources-list-file"}, {"file", "/etc/passwd"}};
  EXPECT_EQ(open_with_fake_editor(data), " { \"success\" : \"true\", \"message\" : \"Opened in gedit\" } ");
  EXPECT_EQ(read_file(record_), css_->kest()->project()->sources_list_file() + "\nEND\n");
  EXPECT_TRUE(css_->kest()->project()->sources_list_file().starts_with(dir_ / "projects/alpha"));
}

// Where no editor can open, nothing starts and the answer says why and
// names the file, so that the user can edit it another way.
TEST_F(ServerCommandConfigurationOpenTest, SaysWhyNoEditorOpened) {
  const std::string empty_bin = dir_ / "empty-bin";
  fs::create_directories(empty_bin);
  struct Case {
    const char* what;
    bool project;
    const char* display;  // null: unset
    std::string path;
    std::string message;  // the start of the answer's message
  } cases[] = {
      {"no project open", false, ":kest-test", bin_, "No project is open"},
      {"no display", true, nullptr, bin_, "No editor can open here: the computer that runs Kest shows no desktop"},
      {"no editor installed", true, ":kest-test", empty_bin,
       "No editor was found: install one of gedit, gnome-text-editor, mousepad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.project && !css_->kest()->project()) open_alpha();
    RequestData data{{"file", "/etc/passwd"}};
    ScopedEnv path("PATH", c.path);
    std::optional<ScopedEnv> display;
    std::optional<ScopedEnv> wayland;
    display.emplace("DISPLAY", c.display ? c.display : "");
    if (!c.display) wayland.emplace("WAYLAND_DISPLAY", "");
    const auto answer =
        nlohmann::json::parse(body(ServerCommandConfiguration::cmd_open_sources_list_file(*css_, data)));
    EXPECT_EQ(answer.at("success"), "false");
    const std::string message = answer.at("message");
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    if (c.project) {
      EXPECT_TRUE(message.ends_with("The file is " + css_->kest()->project()->sources_list_file())) << message;
    }
    EXPECT_FALSE(fs::exists(record_)) << "an editor was started";
  }
}

// The editor stays open as long as the user keeps it: the route answers
// while the stand-in editor still waits for the test's release.
TEST_F(ServerCommandConfigurationOpenTest, AnswersWhileTheEditorRuns) {
  const std::string release = dir_ / "release";
  write_file(bin_ + "/gedit",
             "#!/bin/sh\necho started > '" + record_ + "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.05; done\n");
  RequestData data;
  std::future<std::string> answer;
  open_alpha();
  {
    ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
    ScopedEnv display("DISPLAY", ":kest-test");
    answer = std::async(std::launch::async,
                        [&] { return body(ServerCommandConfiguration::cmd_open_sources_list_file(*css_, data)); });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the route waited for the editor to end";
    EXPECT_TRUE(wait_for_file(record_));
  }
  write_file(release, "");
  EXPECT_EQ(answer.get(), " { \"success\" : \"true\", \"message\" : \"Opened in gedit\" } ");
  EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_processes().empty(); }))
      << "the editor was never reaped";
}

#endif

TEST(ChooseEditorTest, TakesTheFirstInstalledEditorOfTheSetting) {
  const auto only = [](std::set<std::string> installed) {
    return [installed](const std::string& name) -> OptString {
      if (!installed.count(name)) return std::nullopt;
      return "/usr/bin/" + name;
    };
  };
  struct Case {
    const char* what;
    std::string editors;
    OperatingSystemType os;
    bool display;
    std::set<std::string> installed;
    OptString program;
    std::string problem;
  } cases[] = {
      {"the first one installed",
       "gedit; mousepad ;kate",
       OperatingSystemType::LINUX,
       true,
       {"kate", "mousepad"},
       "/usr/bin/mousepad",
       ""},
      {"none installed",
       "gedit;kate",
       OperatingSystemType::LINUX,
       true,
       {},
       std::nullopt,
       "No editor was found: install one of gedit, kate, or name yours in Settings (Text editors)."},
      {"none named",
       " ; ",
       OperatingSystemType::LINUX,
       true,
       {"gedit"},
       std::nullopt,
       "No editor was found: name one in Settings (Text editors)."},
      {"no desktop",
       "gedit",
       OperatingSystemType::LINUX,
       false,
       {"gedit"},
       std::nullopt,
       "No editor can open here: the computer that runs Kest shows no desktop (no display)."},
      {"Windows needs no display variable",
       "notepad",
       OperatingSystemType::WINDOWS,
       false,
       {"notepad"},
       "/usr/bin/notepad",
       ""},
  };
  for (const Case& c : cases) {
    const EditorChoice choice = choose_editor(c.editors, c.os, c.display, only(c.installed));
    EXPECT_EQ(choice.program, c.program) << c.what;
    EXPECT_EQ(choice.problem, c.problem) << c.what;
  }
}

}  // namespace
}  // namespace kest
