// Where the Windows program finds its data: kest-server.exe, unpacked as
// the zip lays it out, is started under wine from another folder (as a
// shortcut's "Start in" or a command prompt elsewhere does), in folders
// whose names are plain or hold characters outside ASCII. It must serve its
// page and its projects from the folder beside the program, never make a
// tree in the folder it was started from.
//
// Needs wine64 and a Windows build (KEST_WINDOWS_SERVER); skipped
// otherwise, saying why.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "server_harness.h"
#include "util/shell_quote.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kWine = "/usr/lib/wine/wine64";

void write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A query value with every byte outside letters and digits as %XX.
std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct StartCase {
  const char* label;
  std::string folder;                 // the folder the zip was unpacked into
  std::vector<std::string> projects;  // project folders carried there
};
// Named by its label in the test's listing.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class WindowsStartTest : public testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    if (std::string(KEST_WINDOWS_SERVER).empty() || !fs::exists(KEST_WINDOWS_SERVER))
      GTEST_SKIP() << "no Windows build (configure with -DKEST_WINDOWS_SERVER=.../kest-server.exe)";
    if (!fs::exists(kWine)) GTEST_SKIP() << "wine64 is not installed";
    char tmpl[] = "/tmp/kest-windows-start-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    ::chmod(work_.c_str(), 0755);
    wine_.emplace(work_);
    home_ = make_home();
  }

  void TearDown() override {
    if (server_) {
      http_get(port_, "/cmd/bye");
      server_->wait_exit(60s);
      if (HasFailure()) std::cout << "[windows start] server log:\n" << server_->log() << std::endl;
      server_.reset();
    }
    use_token_file("");
    wine_.reset();
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  std::string work_, home_;
  std::optional<WinePrefix> wine_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_P(WindowsStartTest, ServesItsOwnTreeWhenStartedFromAnotherFolder) {
  const StartCase& c = GetParam();
  // The zip's layout: the program beside "kest-system" with the interface.
  const std::string unpacked = work_ + "/" + c.folder;
  const std::string data = unpacked + "/kest-system/data";
  fs::create_directories(data);
  fs::copy(KEST_SOURCE_DIR "/data/server", data + "/server", fs::copy_options::recursive);
  fs::copy_file(KEST_WINDOWS_SERVER, unpacked + "/kest-server.exe");
  port_ = free_port();
  write(data + "/config/config.kest", "server-port : " + std::to_string(port_) + "\n");
  for (const std::string& project : c.projects)
    write(unpacked + "/kest-system/projects/" + project + "/info.kest",
          "#Melvora Kest Project Information File\nProject Name : " + project +
              "\nProject Version : 2\nComputer Name : pc1\n");
  const std::string elsewhere = work_ + "/elsewhere";
  fs::create_directories(elsewhere);

  use_token_file(data + "/config/token");
  server_ = std::make_unique<ServerProcess>();
  ASSERT_TRUE(server_->start({.home = home_,
                              .as_root = true,
                              .command = {kWine, unpacked + "/kest-server.exe"},
                              .working_directory = elsewhere}));
  // The first start of a wine prefix makes it: that takes a while.
  ASSERT_TRUE(server_->wait_listening(port_, 180s)) << server_->log();

  // The settings and the token are written in the tree beside the program.
  EXPECT_TRUE(fs::exists(data + "/config/token"));
  EXPECT_FALSE(fs::exists(elsewhere + "/kest-system")) << "a tree was made in the start folder";

  const std::string main_page = read_file(data + "/server/html/main.html");
  ASSERT_FALSE(main_page.empty());
  EXPECT_EQ(body_of(http_get(port_, "/")), main_page);

  const json listed = json::parse(body_of(http_get(port_, "/cmd/project/get-projects")), nullptr, false);
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  std::set<std::string> names;
  for (const auto& project : listed) names.insert(project["name"].get<std::string>());
  EXPECT_EQ(names, std::set<std::string>(c.projects.begin(), c.projects.end())) << listed.dump();

  // A project is opened, and its files are read, under that name.
  const std::string first = c.projects.front();
  const json opened =
      json::parse(body_of(http_get(port_, "/cmd/project/open-project?project=" + url_encode(first))), nullptr, false);
  EXPECT_EQ(opened.value("success", ""), "true") << opened.dump() << "\n" << server_->log();
}

INSTANTIATE_TEST_SUITE_P(Folders, WindowsStartTest,
                         testing::Values(StartCase{"Plain", "kest-windows-x64", {"paquets"}},
                                         StartCase{
                                             "NonAscii",
                                             "Mes paquets \xc3\xa9 \xc3\xbc \xe6\xbc\xa2",
                                             {"paquets-\xc3\xa9", "Pakete-\xc3\xbc", "\xe9\xa0\x85\xe7\x9b\xae"}}),
                         [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kest::e2e
