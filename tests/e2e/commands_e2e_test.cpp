// The command interface through the real server: a fixture project in the
// server user's projects directory is opened, scanned and browsed over
// HTTP, and the answers are compared whole.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "os/test_support.h"
#include "server_harness.h"
#include "util/text.h"

namespace kest::e2e {
namespace {
namespace fs = std::filesystem;

using testing_support::md5_hex;

// Creates the missing parent directories first, since opening an output stream does not. The
// temporary stream closes at the end of its statement, so the text is flushed before the function
// returns.
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The size is the text the package list states and need not be the length of file_content: beta
// claims 999 bytes and holds one. The MD5 sum in the list is taken from file_content.
struct FixturePackage {
  std::string name, version, section, description, size, depends, file_content;
};

// A browse item as the listings write it; its two marks are the one
// "marked" means for the status (install for a downloaded package,
// download for any other not installed).
std::string browse_item(const FixturePackage& p, const std::string& status, const std::string& size,
                        const std::string& marked, const std::string& description,
                        const std::string& installed_version = "") {
  const std::string to_download = status != "Downloaded" && status != "Installed" ? marked : "false";
  const std::string to_install = status == "Downloaded" ? marked : "false";
  // The answers are compared as text, so each space here counts. The description must arrive
  // already escaped for JSON; the other fields are inserted as they are too.
  return " { \"name\" : \"" + p.name + "\", \"version\" : \"" + p.version + "\", \"description\" : \"" + description +
         "\", \"status\" : \"" + status + "\", \"section\" : \"" + p.section + "\", \"size\" : \"" + size +
         "\", \"installed_size\" : \"\", \"installed_version\" : \"" + installed_version + "\", \"marked\" : \"" +
         marked + "\", \"to_download\" : \"" + to_download + "\", \"to_install\" : \"" + to_install + "\" } ";
}

// No items give "[ ]", which differs from the single space that some commands answer.
std::string listing(const std::vector<std::string>& items) { return "[ " + join(items, ",") + "]"; }

// Gives each test its own home directory, port and server process, since googletest builds a new
// fixture object per test. No test therefore sees a project opened or a package marked by another.
class CommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    install_fresh();
    home_ = make_home();
    port_ = free_port();
    write_config("config.kest", "server-port : " + std::to_string(port_) + "\n");
    make_fixture_project();
    // Comes after the fixture project is written, so that the handover includes its files, and
    // before the server starts and needs them.
    give_to_test_user(home_);
    // A failed ASSERT here skips the test body, but TearDown still runs and removes the home
    // directory.
    ASSERT_TRUE(server_.start({.home = home_}));
    ASSERT_TRUE(server_.wait_listening(port_)) << server_.log();
  }
  void TearDown() override {
    // The server is told to quit and waited for before its home directory goes, so that it is not
    // still using the files. The error_code form keeps a failed removal from throwing.
    http_get(port_, "/cmd/bye");
    server_.wait_exit();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void make_fixture_project() {
    const std::string p = home_ + "/kest-system/projects/shop";
    write(p + "/info.kest",
          "#Melvora Kest Project Information File\nProject Name : shop\nProject Version : 2\nComputer Name : pc1\n"
          "Operating System : Debian GNU/Linux 12\nDistribution : Debian\nRelease : 12\nCode Name : bookworm\n"
          "Architecture : binary-amd64\nDate Created : 12/21/26 10:00:00\n");
    write(p + "/data/sources/sources.list", "deb http://127.0.0.1:9/debian bookworm main\n");
    std::string list;
    // Each entry ends with an empty line, which separates packages in this format, and Depends is
    // left out when there is none. The indented "more text" continues the description but is
    // absent from the expected answers, which show the first line only.
    for (const auto& f : packages_)
      list += "Package: " + f.name + "\nVersion: " + f.version + "\nSection: " + f.section +
              "\nDescription: " + f.description + "\n more text\nFilename: pool/" + f.name + "_" + f.version +
              "_amd64.deb\nSize: " + f.size + "\nMD5sum: " + md5_hex(f.file_content) + "\n" +
              (f.depends.empty() ? "" : "Depends: " + f.depends + "\n") + "\n";
    // The file name follows from the source line above: address, path, release, component and
    // architecture, with slashes turned into underscores. As the list is already in place, the
    // scan needs no download.
    write(p + "/data/list/127.0.0.1:9_debian_dists_bookworm_main_binary-amd64_Packages", list);
    // These versions decide the statuses: beta 1.0 against 2.0 in the list is Upgradable, gamma
    // 1.0 against 1.0 is Installed, and alpha and delta do not appear as installed.
    write(p + "/data/list/status",
          "Package: beta\nStatus: install ok installed\nVersion: 1.0\n\n"
          "Package: gamma\nStatus: install ok installed\nVersion: 1.0\n\n");
    // alpha is downloaded intact; gamma's file is not needed (installed).
    write(p + "/data/packages/alpha_1.0_amd64.deb", packages_[0].file_content);
    write(p + "/data/packages/gamma_1.0_amd64.deb", packages_[2].file_content);
  }

  std::string get(const std::string& path) { return body_of(http_get(port_, path)); }

  // Opens the project before scanning it. Returns void because ASSERT and FAIL can be used only in
  // such functions.
  void open_and_scan() {
    ASSERT_EQ(get("/cmd/project/open-project?project=shop"),
              " { \"success\" : \"true\" , \"project\" : \"shop\", \"message\" : \"Project Opened\" } ");
    ASSERT_EQ(get("/cmd/repository/scan-repositories"),
              " { \"success\" : \"true\" , \"message\" : \"Scan repository thread started\" } ");
    // The command answers as soon as the scan thread has started, so the end of the scan has to be
    // polled for. The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (get("/cmd/system/get-status").find("\"repository_scanned\" : \"true\"") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the scan did not end";
  }

  // The order matters, because the fixture files and the tests pick packages by index: 0 is alpha,
  // 2 is gamma, 3 is delta. The sizes cover several forms: 999 reads "999 B", 1000 "1.0 kB" and
  // 1234567 "1.2 MB". Alpha's content is exactly its stated 1000 bytes.
  std::vector<FixturePackage> packages_ = {
      {"alpha", "1.0", "utils", "Alpha \"quoted\" tool \\ here", "1000", "", std::string(1000, 'a')},
      {"beta", "2.0", "net", "Beta network tool", "999", "alpha", "b"},
      {"gamma", "1.0", "utils", "Gamma", "2600", "", "g"},
      {"delta", "3.0", "misc", "Delta", "1234567", "gamma", "d"},
  };
  std::string home_;
  std::uint16_t port_ = 0;
  ServerProcess server_;
};

TEST_F(CommandsTest, ProjectsAreListedAndOpened) {
  // The upstream fields are empty because the fixture's information file has no such lines.
  EXPECT_EQ(get("/cmd/project/get-projects"),
            "[{ \"name\" : \"shop\", \"version\" : \"2\", \"computer_name\" : \"pc1\" , \"operating_system\" : "
            "\"Debian GNU/Linux 12\", \"distribution\" : \"Debian\", \"release\" : \"12\", \"codename\" : "
            "\"bookworm\", \"upstream_distribution\" : \"\", \"upstream_release\" : \"\", \"upstream_codename\" : "
            "\"\", \"architecture\" : \"binary-amd64\", \"date_created\" : \"12/21/26 10:00:00\", "
            "\"install_recommends\" : \"true\", \"home_install_recommends\" : \"true\" }]");
  EXPECT_EQ(get("/cmd/project/get-current-project"), "");
  {
    // The answer names the projects folder that holds no such project.
    const std::string answer = get("/cmd/project/open-project?project=nothing");
    // Start and end are checked separately, because the folder path between them depends on the
    // test's home directory.
    EXPECT_TRUE(
        answer.starts_with(" { \"success\" : \"false\" , \"project\" : \"nothing\", \"message\" : \"Failed "
                           "to open project nothing: the projects folder /"))
        << answer;
    EXPECT_TRUE(answer.ends_with(" holds no project of that name\" } ")) << answer;
  }
  // The queries are percent-encoded: %2F is a slash, %5C a backslash, %20 a space and %C3%BC a
  // "ü". The last message carries the closing quote and brace, so that answer is compared whole.
  struct Case {
    const char* query;
    const char* message;
  } invalid[] = {{"project=..%2Fx", "Invalid project name"}, {"project=a%2Fb", "Invalid project name"},
                 {"project=a%5Cb", "Invalid project name"},  {"project=.", "Invalid project name"},
                 {"project=..", "Invalid project name"},     {"project=a%20b", "Invalid project name"},
                 {"project=%20%20", "Invalid project name"}, {"project=%C3%BCber", "Invalid project name"},
                 {"project=-x", "Invalid project name"},     {"project=.x", "Invalid project name"},
                 {"", "No project name received\" } "}};
  // An invalid name's message says which part of the rule it breaks after
  // "Invalid project name: ".
  for (const auto& c : invalid) {
    const std::string answer = get(std::string("/cmd/project/create-project?") + c.query);
    const std::string start = std::string(" { \"success\" : \"false\" , \"message\" : \"") + c.message;
    EXPECT_TRUE(answer.starts_with(start)) << c.query << ": " << answer;
    EXPECT_TRUE(answer.ends_with("\" } ")) << c.query << ": " << answer;
  }
  // Had the names been used as paths, "../x" would have left x beside the projects folder and
  // "a/b" a folder named a inside it.
  EXPECT_FALSE(fs::exists(home_ + "/kest-system/x"));
  EXPECT_FALSE(fs::exists(home_ + "/kest-system/projects/a"));
}

TEST_F(CommandsTest, ScannedListsAreBrowsedAndSearched) {
  open_and_scan();
  const auto& [alpha, beta, gamma, delta] = std::tie(packages_[0], packages_[1], packages_[2], packages_[3]);
  // This is the JSON form of alpha's description: each quote and backslash in the text has one
  // backslash in front.
  const std::string alpha_desc = "Alpha \\\"quoted\\\" tool \\\\ here";
  const std::string a = browse_item(alpha, "Downloaded", "1.0 kB", "false", alpha_desc);
  const std::string b = browse_item(beta, "Upgradable", "999 B", "false", beta.description, "1.0");
  const std::string g = browse_item(gamma, "Installed", "2.6 kB", "false", gamma.description, "1.0");
  const std::string d = browse_item(delta, "Available", "1.2 MB", "false", delta.description);

  auto main_item = [](const char* name, const char* description, int count) {
    return std::string("{ \"name\" : \"") + name + "\" , \"description\" : \"" + description + "\" , \"count\" : \"" +
           std::to_string(count) + "\" }";
  };
  // The counts overlap. Beta is counted as both installed and upgradable, and all four packages
  // are available. Gamma's file does not count as downloaded, because gamma is installed.
  EXPECT_EQ(
      get("/cmd/repository/get-main-lists"),
      listing({main_item("available", "Available Packages", 4), main_item("installed", "Installed Packages", 2),
               main_item("upgradable", "Upgradable Packages", 1), main_item("downloaded", "Downloaded Packages", 1),
               main_item("marked-to-download", "Marked to Download Packages", 0),
               main_item("marked-to-install", "Marked to Install Packages", 0)}));
  // Sorted by name, so delta comes before gamma, unlike in the fixture.
  EXPECT_EQ(get("/cmd/repository/get-available-packages"), listing({a, b, d, g}));
  // The paging commands go on from the listing requested just before, so the order of these calls
  // matters. That listing showed all four packages and nothing comes next; going back answers in
  // reverse, and count=1 yields two packages.
  EXPECT_EQ(get("/cmd/repository/get-next?type=current&count=20"), listing({}));
  EXPECT_EQ(get("/cmd/repository/get-previous?type=current&count=1"), listing({g, d}));
  EXPECT_EQ(get("/cmd/repository/get-upgradable-packages"), listing({b}));
  EXPECT_EQ(get("/cmd/repository/get-downloaded-packages"), listing({a}));
  EXPECT_EQ(get("/cmd/repository/get-section-packages?section=utils"), listing({a, g}));
  // An unknown section gives a single space and not an empty list.
  EXPECT_EQ(get("/cmd/repository/get-section-packages?section=nosuch"), " ");
  // The answer keeps the order of the request instead of sorting, and leaves out the unknown name.
  EXPECT_EQ(get("/cmd/repository/find-package?package=delta;alpha;nosuch"), listing({d, a}));
  EXPECT_EQ(get("/cmd/repository/get-next"), " ");
  EXPECT_EQ(get("/cmd/repository/get-available-packages"), listing({a, b, d, g}));
  EXPECT_EQ(get("/cmd/repository/find-package-starts-with?package=ga"), listing({g}));
  // Gamma is listed because its file is present although it is installed; alpha's file is still
  // needed. The 2.6 kB comes from the stated size of 2600, as the file itself holds one byte.
  // These items carry no marks.
  EXPECT_EQ(get("/cmd/repository/get-cleanup-packages"),
            " { \"cleanup\" : [" +
                std::string(" { \"name\" : \"gamma\", \"version\" : \"1.0\", \"description\" : "
                            "\"Gamma\", \"status\" : \"Installed\", \"section\" : \"utils\", "
                            "\"size\" : \"2.6 kB\", \"installed_size\" : \"\", "
                            "\"installed_version\" : \"1.0\" } ") +
                "], \"cleanup_size\" : \"2.6 kB\" } ");
}

TEST_F(CommandsTest, StatusAndResultsBeforeAnyOperation) {
  // The expected text is built in the order of the keys, which is alphabetical. Only
  // kest_initialized is true before a project is opened.
  std::string flags;
  for (const char* key :
       {"kest_initialized", "package_downloading", "package_installing", "project_created", "project_creating",
        "project_deleted", "project_deleting", "project_opened", "project_updating", "repository_downloading",
        "repository_scanned", "repository_scanning", "system_updating"}) {
    if (!flags.empty()) flags += ",";
    flags += std::string("\"") + key + "\" : \"" + (std::string(key) == "kest_initialized" ? "true" : "false") + "\" ";
  }
  EXPECT_EQ(get("/cmd/system/get-status"), "{ \"system\" : {" + flags + "}  }");
  std::string results;
  for (const char* key :
       {"download_message", "download_success", "install_message", "install_success", "update_project_message",
        "update_project_success", "update_system_message", "update_system_success"}) {
    if (!results.empty()) results += ",";
    results += std::string("\"") + key + "\" : \"\" ";
  }
  EXPECT_EQ(get("/cmd/system/get-result"), "{ " + results + " }");
  // An empty success means that there is no result yet, which a caller can tell from "false".
  EXPECT_EQ(get("/cmd/install/get-install-package-result"), " { \"success\" : \"\" , \"message\" : \"\" } ");
  EXPECT_EQ(get("/cmd/download/stop-download"), " { \"success\" : \"false\" , \"message\" : \"Download Stopped\" } ");
  EXPECT_EQ(get("/cmd/download/get-download-status"), "");
}

TEST_F(CommandsTest, MarkingAndDependencies) {
  open_and_scan();
  EXPECT_EQ(get("/cmd/repository/mark-package?type=to-download&package=delta"),
            " { \"success\" : \"true\", \"message\" : \"\", \"to_download\" : \"true\", \"to_install\" : \"false\" } ");
  // Delta is not downloaded yet, so its mark shows up as to_download and to_install stays false.
  const std::string d = browse_item(packages_[3], "Available", "1.2 MB", "true", "Delta");
  EXPECT_EQ(get("/cmd/repository/find-package?package=delta"), listing({d}));
  // delta needs gamma, which is installed: only delta is still to download.
  auto object = [](const FixturePackage& p, const std::string& status, const std::string& size) {
    return " { \"name\" : \"" + p.name + "\", \"version\" : \"" + p.version + "\", \"description\" : \"" +
           p.description + "\", \"status\" : \"" + status + "\", \"section\" : \"" + p.section + "\", \"size\" : \"" +
           size + "\", \"installed_size\" : \"\", \"installed_version\" : \"\" } ";
  };
  // Gamma is in neither list, and delta itself stands among the unsatisfied. Its 1234567 bytes
  // make up the whole 1.2 MB, counted as new and not as an upgrade because no version of it is
  // installed.
  EXPECT_EQ(get("/cmd/repository/get-package-dependencies?package=delta"),
            " { \"satisfied\" : [  ] , \"unsatisfied\" : [ " + object(packages_[3], "Available", "1.2 MB") +
                " ] , \"satisfied_size\" : \"0 B\", \"unsatisfied_size\" : \"1.2 MB\", \"overall_size\" : \"1.2 "
                "MB\", \"upgrade_count\" : \"0\", \"upgrade_size\" : \"0 B\", \"new_count\" : \"1\", "
                "\"new_size\" : \"1.2 MB\" }");
}

}  // namespace
}  // namespace kest::e2e
