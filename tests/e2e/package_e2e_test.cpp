// The Debian package as a user gets it: installed with the real dpkg into a
// throwaway root, its files where they belong with their modes, and the
// program run by an unprivileged user from the installed files alone, in a
// mount namespace where the throwaway root's /usr/share shows over the
// machine's. The package is built beforehand by scripts/build-deb.sh.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server_harness.h"
#include "util/text.h"

namespace kest::e2e {
namespace {
namespace fs = std::filesystem;

constexpr const char* kShare = "/usr/share/kest-system";

std::string find_deb() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(KEST_DEB_DIR, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("melvora-kest_") && name.ends_with(".deb")) return entry.path().string();
  }
  return "";
}

int run(const std::string& command) { return std::system(command.c_str()); }

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

class PackageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    deb_ = find_deb();
    if (deb_.empty()) return;
    char tmpl[] = "/tmp/kest-pkg-root-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(root_ + "/var/lib/dpkg/info");
    fs::create_directories(root_ + "/var/lib/dpkg/updates");
    std::ofstream(root_ + "/var/lib/dpkg/status");
    install_status_ = run("dpkg --root='" + root_ + "' --log=/dev/null --force-depends -i '" + deb_ + "' >'" + root_ +
                          "/dpkg.log' 2>&1");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing into a throwaway root and a mount namespace need root";
    if (deb_.empty()) {
      if (std::getenv("KEST_REQUIRE_DEB")) FAIL() << "no melvora-kest .deb in " KEST_DEB_DIR;
      GTEST_SKIP() << "no melvora-kest .deb in " KEST_DEB_DIR " (bash scripts/build-deb.sh makes it)";
    }
    ASSERT_EQ(install_status_, 0) << read_file(root_ + "/dpkg.log");
  }

  inline static std::string deb_;
  inline static std::string root_;
  inline static int install_status_ = -1;
};

TEST_F(PackageTest, FilesAreWhereTheyBelongWithTheirModes) {
  EXPECT_NE(capture("dpkg --root='" + root_ + "' -s melvora-kest").find("Status: install ok installed"),
            std::string::npos);
  const std::string fields = capture("dpkg-deb -f '" + deb_ + "' Depends Recommends");
  for (const char* needed : {"gzip", "xz-utils", "lz4", "gpgv", "aria2 | axel", "lsb-release", "shellinabox", "sudo"})
    EXPECT_NE(fields.find(needed), std::string::npos) << needed << " in\n" << fields;

  struct Expected {
    std::string path;
    mode_t mode;
  } expected[] = {
      {"/usr/bin/kest-server", S_IFREG | 0755},
      {std::string(kShare) + "/data/server/html/main.html", S_IFREG | 0644},
      {std::string(kShare) + "/data/server/js/app.js", S_IFREG | 0644},
      {std::string(kShare) + "/data/server/css/kest.css", S_IFREG | 0644},
      {std::string(kShare) + "/data/server/images/favicon.ico", S_IFREG | 0644},
      {std::string(kShare) + "/data/server", S_IFDIR | 0755},
      {"/usr/share/applications/melvora-kest.desktop", S_IFREG | 0644},
      {"/usr/share/icons/hicolor/scalable/apps/melvora-kest.svg", S_IFREG | 0644},
      {"/usr/share/man/man1/kest-server.1.gz", S_IFREG | 0644},
      {"/usr/share/doc/melvora-kest/copyright", S_IFREG | 0644},
      {"/usr/share/doc/melvora-kest/changelog.gz", S_IFREG | 0644},
  };
  for (const auto& e : expected) {
    const struct stat st = stat_of(root_ + e.path);
    EXPECT_EQ(st.st_mode, e.mode) << e.path;
    EXPECT_EQ(st.st_uid, 0u) << e.path;
  }

  const std::string desktop = read_file(root_ + "/usr/share/applications/melvora-kest.desktop");
  for (const char* line : {"Name=Melvora Kest\n", "Exec=kest-server\n", "Icon=melvora-kest\n",
                           "Categories=System;PackageManager;\n", "Terminal=false\n"})
    EXPECT_NE(desktop.find(line), std::string::npos) << line;

  // Everything installed is root's, and no one else may change any of it;
  // the shipped tree holds the interface alone (no data tree, no wrapper).
  for (auto it = fs::recursive_directory_iterator(root_ + "/usr"); it != fs::recursive_directory_iterator(); ++it) {
    const struct stat st = stat_of(it->path());
    EXPECT_EQ(st.st_uid, 0u) << it->path();
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << it->path();
  }
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(root_ + kShare + "/data")) top.push_back(entry.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{"server"});
}

// The installed program, started by the test user from the throwaway root.
class InstalledProgramTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = make_home();
    port_ = free_port();
    data_ = home_ + "/.local/share/kest-system/data";
    use_token_file(data_ + "/config/token");
    // Only the port is set beforehand; the program makes the rest.
    fs::create_directories(data_ + "/config");
    for (fs::path p = data_ + "/config"; p != fs::path(home_); p = p.parent_path()) ::chmod(p.c_str(), 0700);
    // The "terminal" runs what it is given, without a window.
    std::ofstream(data_ + "/config/config.kest") << "server-port : " << port_ << "\nterminals : kest-e2e-term\n";
    ::chmod((data_ + "/config/config.kest").c_str(), 0600);
    bin_ = home_ + "/fake-bin";
    fs::create_directories(bin_);
    std::ofstream(bin_ + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << home_ << "/opened'\n";
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
    std::ofstream(bin_ + "/kest-e2e-term") << "#!/bin/sh\n[ \"$1\" = -e ] || exit 2\neval \"exec $2\"\n";
    ::chmod((bin_ + "/kest-e2e-term").c_str(), 0755);
    lists_ = home_ + "/empty-lists";
    fs::create_directories(lists_);
    give_to_test_user(home_);
  }
  void TearDown() override {
    if (server_) http_get(port_, "/cmd/bye");
    server_.reset();
    use_token_file("");
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  ServerProcess::Options options() const {
    return {.home = home_,
            // The capture reads an empty list directory, not the machine's.
            .bind_mounts = {{lists_, "/var/lib/apt/lists"}},
            .overlays = {{root_ + "/usr/share", "/usr/share"}},
            .program = root_ + "/usr/bin/kest-server",
            .path_prefix = bin_,
            // The stand-in terminal is taken only where a window could be shown.
            .display = ":kest-e2e"};
  }
  void start() {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->start(options()));
    ASSERT_TRUE(server_->wait_listening(port_)) << server_->log();
  }
  std::string get(const std::string& path) { return body_of(http_get(port_, path)); }

  // Runs the system update and waits for its end; returns its result.
  std::string update_system() {
    EXPECT_NE(get("/cmd/update/update-system").find("\"success\" : \"true\""), std::string::npos);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (get("/cmd/system/get-status").find("\"system_updating\" : \"false\"") != std::string::npos)
        return get("/cmd/update/get-update-system-result");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the system update did not end";
    return "";
  }

  std::string home_, data_, bin_, lists_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(InstalledProgramTest, StartsWithAPerUserDataDirectoryAndServesTheShippedInterface) {
  start();
  const std::string page = http_get(port_, "/");
  EXPECT_EQ(page.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_NE(page.find("<title>Melvora Kest</title>"), std::string::npos) << page.substr(0, 400);
  EXPECT_NE(server_->log().find("Data directory : " + data_), std::string::npos) << server_->log();

  // The data tree is the user's, and what becomes a root command is for
  // the user's eyes only.
  const passwd* pw = ::getpwnam(kTestUser);
  ASSERT_NE(pw, nullptr);
  struct Expected {
    std::string path;
    mode_t mode;
  } expected[] = {
      {data_ + "/bin", S_IFDIR | 0700},
      {data_ + "/temp", S_IFDIR | 0700},
      {data_ + "/.hidden", S_IFDIR | 0700},
      {data_ + "/bin/root", S_IFREG | 0700},
      {data_ + "/config/sections.kest", S_IFREG | 0600},
      {data_ + "/config/app-share.kest", S_IFREG | 0600},
      {data_ + "/config/config.kest", S_IFREG | 0600},
  };
  for (const auto& e : expected) {
    const struct stat st = stat_of(e.path);
    EXPECT_EQ(st.st_mode, e.mode) << e.path;
    EXPECT_EQ(st.st_uid, pw->pw_uid) << e.path;
  }
  EXPECT_TRUE(fs::is_directory(home_ + "/kest-system/projects"));
  // The shipped tree gained nothing.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(root_ + kShare + "/data")) top.push_back(entry.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{"server"});
  // The browser is sent to a page only this user can read, which leads to
  // the address with the token.
  EXPECT_EQ(read_file(home_ + "/opened"), "file://" + data_ + "/config/open.html\n");
}

TEST_F(InstalledProgramTest, SecondStartOpensTheRunningServer) {
  start();
  ServerProcess second;
  ASSERT_TRUE(second.start(options()));
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_NE(second.log().find("already runs on port " + std::to_string(port_)), std::string::npos) << second.log();
  // The first start's page, then the second's, which leads to the running
  // server with its token.
  const std::string opener = data_ + "/config/open.html";
  EXPECT_EQ(read_file(home_ + "/opened"), "file://" + opener + "\nfile://" + opener + "\n");
  const std::string token = trim(read_file(data_ + "/config/token"));
  EXPECT_NE(read_file(opener).find("url=http://localhost:" + std::to_string(port_) + "/?token=" + token + "\""),
            std::string::npos);
  EXPECT_EQ(http_get(port_, "/cmd/system/get-status").substr(0, 17), "HTTP/1.0 200 OK\r\n");
}

TEST_F(InstalledProgramTest, RootStepIsRefusedWhileAnotherUserCouldChangeTheWrapper) {
  start();
  ASSERT_NE(get("/cmd/project/create-project?project=home").find("\"success\" : \"true\""), std::string::npos)
      << server_->log();
  ASSERT_NE(get("/cmd/project/open-project?project=home").find("\"success\" : \"true\""), std::string::npos);
  // A wrapper (called as "root /bin/bash SCRIPT") that runs the script
  // without its copies: the update passes the check, ends well and does no
  // harm to the machine.
  const std::string wrapper = data_ + "/bin/root";
  std::ofstream(wrapper, std::ios::trunc)
      << "#!/bin/sh\nsed -e '/^put /d' -e '/^rm -f \"/d' \"$2\" > \"$2.harmless\" && "
         "exec /bin/bash \"$2.harmless\"\n";
  EXPECT_NE(update_system().find("\"success\" : \"true\""), std::string::npos);

  const struct {
    std::string path;
    mode_t mode;
    mode_t restore;
  } cases[] = {
      {wrapper, 0770, 0700},
      {wrapper, 0702, 0700},
      {data_ + "/bin", 0730, 0700},
      {data_, 0777, 0700},
  };
  for (const auto& c : cases) {
    ::chmod(c.path.c_str(), c.mode);
    const std::string result = update_system();
    EXPECT_NE(result.find("\"success\" : \"false\""), std::string::npos) << c.path;
    EXPECT_NE(result.find("Refusing to run as root: " + c.path + " is writable by other users"), std::string::npos)
        << result;
    ::chmod(c.path.c_str(), c.restore);
  }
  EXPECT_NE(update_system().find("\"success\" : \"true\""), std::string::npos);
}

}  // namespace
}  // namespace kest::e2e
