/*
 * Runs the asset and page handlers against a small file tree in a temporary directory. Before each
 * test the fixture starts a system on that directory and fills its server directory; get() then
 * picks a handler by location and reduces the response to a pair of content type and body. One
 * test compares both values, the other only expects an empty body.
 */
#include "http/server_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/base_manager.h"
#include "os/test_support.h"
#include "core/kest_system.h"
#include "http/server_pages.h"
#include "state/kest_server_system.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

class ServerAssetsTest : public testing::Test {
 protected:
  void SetUp() override {
    system_ = std::make_shared<KestServerSystem>();
    ASSERT_TRUE(system_->initialize_kest_system(dir_ / "data", dir_ / "projects"));
    const std::string s = dir_ / "data/server";
    for (const char* d : {"html/cmd", "js/lib", "css", "images", "fonts"}) fs::create_directories(s + "/" + d);
    write_file(s + "/html/main.html", "<main>");
    write_file(s + "/html/settings.html", "<settings>");
    write_file(s + "/html/cmd/unknown.html", "<cmd>");
    // The explicit length keeps what follows the zero byte: 6 characters, the zero and 7 more make
    // 14.
    write_file(s + "/js/lib/x.js", std::string("let a;\0ignored", 14));
    write_file(s + "/css/a.css", "body{}");
    write_file(s + "/images/logo.png", std::string("\x89PNG\0\x01", 6));
    write_file(s + "/fonts/f.woff", "font");
    write_file(dir_ / "data/secret.txt", "secret");
    // This name passes the textual checks in resolve_inside; only the comparison of resolved paths
    // can refuse it.
    fs::create_symlink(dir_ / "data/secret.txt", s + "/css/link.css");
  }

  // The prefixes have no closing slash, so "/assets/js" and "/assets/jsx/lib/x.js" both reach
  // assets_js. The asset handlers return a response even for a missing file, so r holds a value
  // there.
  std::pair<std::string, std::string> get(const std::string& location) {
    RequestData data{{"location", location}};
    std::optional<ServerItemResponse> r;
    if (location == "/") {
      r = ServerPages::page_main(server_dir(), data);
    } else if (location.starts_with("/assets/js")) {
      r = ServerAssets::assets_js(server_dir(), data);
    } else if (location.starts_with("/assets/css")) {
      r = ServerAssets::assets_css(server_dir(), data);
    } else if (location.starts_with("/assets/images")) {
      r = ServerAssets::assets_images(server_dir(), data);
    } else if (location.starts_with("/assets/html")) {
      r = ServerAssets::assets_html(server_dir(), data);
    } else if (location.starts_with("/assets/fonts")) {
      r = ServerAssets::assets_fonts(server_dir(), data);
    } else {
      r = ServerPages::page_any(server_dir(), data);
    }
    return {r->get_response_type(), r->get_data()};
  }

  std::string server_dir() const { return system_->kest()->base_manager()->get_interface_directory(); }

  // Declared before system_, so it is destroyed after the fixture has let go of the system.
  TempDir dir_;
  std::shared_ptr<KestServerSystem> system_;
};

TEST_F(ServerAssetsTest, EachKindComesFromItsDirectoryWithItsType) {
  struct Case {
    const char* location;
    const char* type;
    // A std::string, since the image body contains a zero byte that would end a C string.
    std::string body;
  } cases[] = {
      {"/", "text/html", "<main>"},
      {"/settings", "text/html", "<settings>"},
      {"/cmd/unknown", "text/html", "<cmd>"},
      {"/settings/", "text/html", ""},
      {"/assets/js/lib/x.js", "text/javascript", "let a;"},  // text stops at a zero byte
      {"/assets/jsx/lib/x.js", "text/javascript", "let a;"},
      {"/assets/js/", "text/javascript", ""},
      {"/assets/js", "text/javascript", ""},
      {"/assets/css/a.css", "text/css", "body{}"},
      {"/assets/css/missing.css", "text/css", ""},
      {"/assets/images/logo.png", "image", std::string("\x89PNG\0\x01", 6)},
      {"/assets/fonts/f.woff", "application/octet-stream", "font"},
      {"/assets/html/main.html", "text/html", "<main>"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.location), std::make_pair(std::string(c.type), c.body)) << c.location;
}

TEST_F(ServerAssetsTest, NamesThatLeaveTheServerDirectoryAreMissingFiles) {
  // From data/server/css, "../../secret.txt" is data/secret.txt, which SetUp creates, so an empty
  // body there means refusal and not just an absent file.
  const char* hostile[] = {
      "/assets/js/../../config/config.kest",
      "/assets/css/../../secret.txt",
      "/assets/css/..",
      "/assets/css//etc/passwd",
      "/assets/css/a\\..\\..\\secret.txt",
      "/assets/css/link.css",
      "/../../secret",
      "/..",
      "/assets/fonts/../../secret.txt",
  };
  for (const char* location : hostile) EXPECT_EQ(get(location).second, "") << location;
}

}  // namespace
}  // namespace kest
