// The internet side on Windows: a project captured on this Linux computer
// is carried to kest-server.exe, run under wine in a start directory of its
// own, which fetches the lists and the packages from a loopback repository;
// back home the Linux server checks the release signature the Windows side
// could not check and lists the packages as downloaded.
//
// The downloads go through the built-in WinHTTP downloader, which the
// Windows program uses when no aria2c.exe or axel.exe is in its bin
// directory. An external downloader cannot be proven here: wine starts a
// Unix program (a script standing in for aria2c.exe) through CreateProcess,
// but detached from the pipes it is given, so its output never arrives and
// its exit status reads 0.
//
// Needs root (the home computer's /etc/apt is a fixture bound over the real
// one in a mount namespace, as in the round trip), wine64 and a Windows
// build (KEST_WINDOWS_SERVER); skipped otherwise, saying why.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "os/md5sum.h"
#include "os/test_http_server.h"
#include "core/test_signing_key.h"
#include "server_harness.h"
#include "util/shell_quote.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kWine = "/usr/lib/wine/wine64";
// Used both as a directory name and, unescaped, in query strings, so it must keep to characters
// that are plain in both.
constexpr const char* kProject = "winjourney";

// The status is the exit status, or -1 when the command could not be started or did not exit
// normally.
struct Result {
  int status;
  std::string output;
};

Result shell(const std::string& command) {
  std::string output;
  // The redirection is added to the end of the text, so in a chain of commands it covers only the
  // last one.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void write(const std::string& path, const std::string& content, fs::perms perms = fs::perms(0644)) {
  // The parent directories are made as needed, and the mode is set explicitly so that the result
  // does not depend on the umask of whoever runs the tests.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, perms);
}

// control_extra is pasted between two fields of the control file, so it must be empty or consist
// of whole lines with their newlines.
struct TestPackage {
  std::string name;
  std::string control_extra;
};

class WindowsJourneyTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the journey needs root: the home computer is a mount namespace";
    if (std::string(KEST_WINDOWS_SERVER).empty() || !fs::exists(KEST_WINDOWS_SERVER))
      GTEST_SKIP() << "no Windows build (configure with -DKEST_WINDOWS_SERVER=.../kest-server.exe)";
    if (!fs::exists(kWine)) GTEST_SKIP() << "wine64 is not installed";
    for (const char* program : {"dpkg-deb", "dpkg-scanpackages", "gpg"})
      ASSERT_EQ(shell(std::string("command -v ") + program).status, 0) << program << " is not installed";
    char tmpl[] = "/tmp/kest-windows-journey-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    ::chmod(work_.c_str(), 0755);
    wine_.emplace(work_);
    arch_ = shell("dpkg --print-architecture").output;
    while (!arch_.empty() && (arch_.back() == '\n' || arch_.back() == ' ')) arch_.pop_back();

    ASSERT_NO_FATAL_FAILURE(build_repository());
    ASSERT_NO_FATAL_FAILURE(make_home_computer());
    install_fresh();
    home_ = make_home();
  }

  void TearDown() override {
    stop(linux_server_, linux_port_);
    stop(windows_server_, windows_port_);
    use_token_file("");
    wine_.reset();
    key_.reset();
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  void stop(std::unique_ptr<ServerProcess>& server, std::uint16_t port) {
    // Makes a second call harmless: the pointer is reset at the end, so TearDown can call this for
    // servers the test has already stopped.
    if (!server) return;
    http_get(port, "/cmd/bye");
    server->wait_exit(60s);
    // The log is printed before the reset, while the object that knows where it is still exists.
    if (HasFailure()) std::cout << "[windows journey] server log:\n" << server->log() << std::endl;
    server.reset();
  }

  // Two packages, one needing the other, in a repository signed inline: the
  // needing one in "stable", whose release names ".gz" and ".xz" lists, the
  // needed one in "stable-updates", which publishes only ".xz" (as Debian's
  // updates and security releases do: their releases name the plain list,
  // which the home computer checks, and ".xz", never ".gz").
  struct Release {
    std::string suite;
    std::string pool;  // the directory of its package
    std::vector<std::string> named;
    std::vector<std::string> served;
  };
  void build_repository() {
    const std::string repo = work_ + "/repo/debian";
    const std::vector<TestPackage> packages = {{"kest-win-app", "Depends: kest-win-lib (>= 1.0)\n"},
                                               {"kest-win-lib", ""}};
    for (const auto& p : packages) {
      const std::string root = work_ + "/build/" + p.name;
      write(root + "/DEBIAN/control", "Package: " + p.name +
                                          "\nVersion: 1.0\nArchitecture: all\nMaintainer: Kest <k@example.invalid>\n"
                                          "Section: utils\nPriority: optional\n" +
                                          p.control_extra + "Description: " + p.name +
                                          " for the Windows journey\n test package\n");
      ASSERT_EQ(shell("mkdir -p " + shell_quote(root + "/usr/share/doc/" + p.name) +
                      " && head -c 200000 /dev/urandom > " + shell_quote(root + "/usr/share/doc/" + p.name + "/data"))
                    .status,
                0);
      const std::string deb =
          repo + (p.name == "kest-win-app" ? "/pool/main/" : "/pool/updates/") + p.name + "_1.0_all.deb";
      fs::create_directories(fs::path(deb).parent_path());
      const Result built =
          shell("dpkg-deb -Zgzip -z1 --root-owner-group -b " + shell_quote(root) + " " + shell_quote(deb));
      ASSERT_EQ(built.status, 0) << built.output;
      deb_sha256_[p.name] = MD5Sum::get_sha256(deb).value_or("");
    }
    key_ = std::make_unique<testing_support::TestSigningKey>("windows-journey", work_);
    const std::string lists = "main/binary-" + arch_;
    const std::vector<std::string> all = {"Packages", "Packages.gz", "Packages.xz"};
    for (const Release& release :
         {Release{"stable", "pool/main", all, all},
          Release{"stable-updates", "pool/updates", {"Packages", "Packages.xz"}, {"Packages.xz"}}}) {
      const std::string dists = repo + "/dists/" + release.suite;
      const std::string plain = dists + "/" + lists + "/Packages";
      fs::create_directories(dists + "/" + lists);
      const Result scanned =
          shell("cd " + shell_quote(repo) + " && dpkg-scanpackages -m " + release.pool + " /dev/null 2>/dev/null > " +
                shell_quote(plain) + " && gzip -9nk " + shell_quote(plain) + " && xz -9k " + shell_quote(plain));
      ASSERT_EQ(scanned.status, 0) << scanned.output;
      std::string hashes = "SHA256:\n";
      for (const std::string& file : release.named) {
        const std::string path = dists + "/" + lists + "/" + file;
        hashes += " " + MD5Sum::get_sha256(path).value_or("") + " " + std::to_string(fs::file_size(path)) + " " +
                  lists + "/" + file + "\n";
      }
      auto served = [&](const std::string& file) {
        return std::find(release.served.begin(), release.served.end(), file) != release.served.end();
      };
      for (const std::string& file : all)
        if (!served(file)) fs::remove(dists + "/" + lists + "/" + file);
      write(dists + "/InRelease",
            key_->clearsign("Origin: Kest\nSuite: " + release.suite + "\nCodename: " + release.suite +
                            "\nArchitectures: " + arch_ +
                            "\nComponents: main\nNo-Support-for-Architecture-all: Packages\n" + hashes));
    }
    key_ = std::make_unique<testing_support::TestSigningKey>("windows-journey", work_);
    http_ = std::make_unique<testing_support::TestHttpServer>(std::chrono::seconds(900));
    for (const auto& entry : fs::recursive_directory_iterator(work_ + "/repo")) {
      if (!entry.is_regular_file()) continue;
      http_->add_file("/" + fs::relative(entry.path(), work_ + "/repo").string(), read_file(entry.path()));
    }
  }

  // The home computer's apt configuration, bound over the real one.
  void make_home_computer() {
    etc_apt_ = work_ + "/home-computer/etc-apt";
    lists_ = work_ + "/home-computer/lists";
    const std::string repository =
        "deb [arch=" + arch_ + "] http://127.0.0.1:" + std::to_string(http_->port()) + "/debian ";
    write(etc_apt_ + "/sources.list", repository + "stable main\n" + repository + "stable-updates main\n");
    for (const char* dir : {"/preferences.d", "/apt.conf.d", "/trusted.gpg.d", "/sources.list.d"})
      fs::create_directories(etc_apt_ + dir);
    fs::copy_file(key_->keyring(), etc_apt_ + "/trusted.gpg.d/kest-windows-journey.gpg");
    fs::permissions(etc_apt_ + "/trusted.gpg.d/kest-windows-journey.gpg", fs::perms(0644));
    fs::create_directories(lists_ + "/partial");
  }

  void start_linux_server() {
    linux_port_ = free_port();
    write_config("config.kest", "server-port : " + std::to_string(linux_port_) + "\n");
    // Requests carry the Linux server's token, from the build's data tree.
    use_token_file("");
    linux_server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(
        linux_server_->start({.home = home_, .bind_mounts = {{etc_apt_, "/etc/apt"}, {lists_, "/var/lib/apt/lists"}}}));
    ASSERT_TRUE(linux_server_->wait_listening(linux_port_)) << linux_server_->log();
  }

  // The start directory of the Windows program, as the zip unpacks: the
  // program beside "kest-system" with the interface, the settings, and the
  // project carried over from Linux.
  void start_windows_server() {
    // Needs the captured project in the Linux home, so the Linux server must have run first.
    start_ = work_ + "/windows";
    const std::string data = start_ + "/kest-system/data";
    fs::create_directories(data);
    fs::copy(KEST_SOURCE_DIR "/data/server", data + "/server", fs::copy_options::recursive);
    fs::copy_file(KEST_WINDOWS_SERVER, start_ + "/kest-server.exe");
    windows_port_ = free_port();
    std::string config = "server-port : " + std::to_string(windows_port_) + "\n";
    write(data + "/config/config.kest", config);
    fs::create_directories(start_ + "/kest-system/projects");
    fs::copy(linux_project(), start_ + "/kest-system/projects/" + kProject, fs::copy_options::recursive);
    // Requests carry the Windows server's own token.
    use_token_file(data + "/config/token");
    windows_server_ = std::make_unique<ServerProcess>();
    // Runs with the test's own rights: the start directory was made by root and is not handed to
    // the test user, yet the program has to write its token and the project's files into it.
    ASSERT_TRUE(windows_server_->start({.home = home_,
                                        .as_root = true,
                                        .command = {kWine, start_ + "/kest-server.exe"},
                                        .working_directory = start_}));
    // The first start of a wine prefix makes it: that takes a while.
    ASSERT_TRUE(windows_server_->wait_listening(windows_port_, 180s)) << windows_server_->log();
  }

  std::string linux_project() const { return home_ + "/kest-system/projects/" + kProject; }
  std::string windows_project() const { return start_ + "/kest-system/projects/" + kProject; }

  json get_json(std::uint16_t port, const std::string& path) {
    const std::string body = body_of(http_get(port, path));
    json value = json::parse(body, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << path << " answered " << body;
    return value;
  }
  std::string flag(std::uint16_t port, const std::string& key) {
    const json status = get_json(port, "/cmd/system/get-status");
    return status.is_object() && status["system"].contains(key) ? status["system"][key].get<std::string>() : "";
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void scan(std::uint16_t port) {
    ASSERT_EQ(get_json(port, "/cmd/repository/scan-repositories")["success"], "true");
    ASSERT_TRUE(wait_for(
        [&] { return flag(port, "repository_scanning") == "false" && flag(port, "repository_scanned") == "true"; }));
  }
  std::map<std::string, std::string> statuses(std::uint16_t port, const std::string& path) {
    std::map<std::string, std::string> out;
    const json items = get_json(port, path);
    if (!items.is_array()) return out;
    for (const auto& item : items) out[item["name"]] = item["status"];
    return out;
  }
  // The trust rows of both releases.
  json release_trust(std::uint16_t port) {
    const json trust = get_json(port, "/cmd/source/get-release-trust");
    EXPECT_TRUE(trust.is_array() && trust.size() == 2) << trust.dump();
    return trust.is_array() ? trust : json::array();
  }

  std::string work_, home_, start_, arch_, etc_apt_, lists_;
  std::optional<WinePrefix> wine_;
  std::unique_ptr<testing_support::TestSigningKey> key_;
  std::unique_ptr<testing_support::TestHttpServer> http_;
  // Package name to the SHA-256 of the built file, filled by build_repository.
  std::map<std::string, std::string> deb_sha256_;
  // Null while the server is not running, which is what stop() goes by.
  std::unique_ptr<ServerProcess> linux_server_, windows_server_;
  std::uint16_t linux_port_ = 0, windows_port_ = 0;
};

TEST_F(WindowsJourneyTest, FetchedOnWindowsRecognisedAtHome) {
  // 1. Captured on the Linux home computer, then carried away.
  ASSERT_NO_FATAL_FAILURE(start_linux_server());
  ASSERT_EQ(get_json(linux_port_, std::string("/cmd/project/create-project?project=") + kProject)["success"], "true");
  stop(linux_server_, linux_port_);
  ASSERT_TRUE(fs::exists(linux_project() + "/info.kest"));

  // 2. On "Windows": lists, marking, dependencies, packages.
  ASSERT_NO_FATAL_FAILURE(start_windows_server());
  const std::uint16_t w = windows_port_;
  EXPECT_EQ(get_json(w, "/cmd/system/get-environment-data")["operating_system"], "WINDOWS");
  // The console shows the address with its token, whatever the output is:
  // explorer never tells whether a browser took the page.
  EXPECT_TRUE(windows_server_->wait_for_log("Its address, for this user only: http://localhost:" + std::to_string(w) +
                                            "/?token=" + access_token()))
      << windows_server_->log();
  // Nothing of the home computer's own is offered: no capture, no bash
  // wrapper for root steps.
  const json created = get_json(w, "/cmd/project/create-project?project=winpc");
  EXPECT_EQ(created["success"], "false");
  EXPECT_NE(created["message"].get<std::string>().find("not a Debian-family Linux system"), std::string::npos)
      << created.dump();
  EXPECT_FALSE(fs::exists(start_ + "/kest-system/projects/winpc"));
  EXPECT_FALSE(fs::exists(start_ + "/kest-system/data/bin/root"));
  ASSERT_EQ(get_json(w, std::string("/cmd/project/open-project?project=") + kProject)["success"], "true");
  ASSERT_EQ(get_json(w, "/cmd/download/download-repository")["success"], "true");
  ASSERT_TRUE(wait_for([&] {
    return flag(w, "repository_downloading") == "false" && flag(w, "repository_scanning") == "false" &&
           flag(w, "repository_scanned") == "true";
  })) << windows_server_->log();
  // Both lists, the ".xz"-only one too, decoded by the program itself.
  const json lists = get_json(w, "/cmd/download/get-download-repository-result");
  EXPECT_TRUE(lists["failed"].empty() && lists["success"].size() == 2) << lists.dump() << windows_server_->log();
  for (const json& row : release_trust(w)) {
    EXPECT_EQ(row["verified"], "home") << row.dump();
    EXPECT_EQ(row["message"], "signature checked at home") << row.dump();
  }
  // The ".xz"-only list was asked for as ".xz" and never as ".gz".
  const std::string updates = "/debian/dists/stable-updates/main/binary-" + arch_ + "/Packages";
  std::map<std::string, int> asked;
  for (const auto& request : http_->requests()) ++asked[request.path];
  EXPECT_EQ(asked[updates + ".gz"], 0);
  EXPECT_GE(asked[updates + ".xz"], 1);
  // Stored under names NTFS and FAT take: the port's ":" is "%3a".
  const std::string apt_prefix = "127.0.0.1:" + std::to_string(http_->port()) + "_debian_dists_stable_";
  const std::string stored_prefix = "127.0.0.1%3a" + std::to_string(http_->port()) + "_debian_dists_stable_";
  const std::string list = "main_binary-" + arch_ + "_Packages";
  EXPECT_TRUE(fs::exists(windows_project() + "/data/list/" + stored_prefix + list));
  EXPECT_TRUE(fs::exists(windows_project() + "/data/list/" + stored_prefix + "InRelease"));
  for (const auto& entry : fs::directory_iterator(windows_project() + "/data/list"))
    EXPECT_EQ(entry.path().filename().string().find(':'), std::string::npos) << entry.path();

  // A second list download with nothing changed asks for each release file
  // with the validators the first one kept, is answered "not modified", and
  // fetches no list.
  http_->clear_requests();
  ASSERT_EQ(get_json(w, "/cmd/download/download-repository")["success"], "true");
  ASSERT_TRUE(wait_for([&] {
    return flag(w, "repository_downloading") == "false" && flag(w, "repository_scanning") == "false" &&
           flag(w, "repository_scanned") == "true";
  })) << windows_server_->log();
  EXPECT_EQ(get_json(w, "/cmd/download/get-download-repository-result")["success"].size(), 2u);
  std::map<std::string, bool> not_modified;
  for (const auto& request : http_->requests()) {
    EXPECT_EQ(request.path.find("/Packages"), std::string::npos) << request.path;
    if (!request.path.ends_with("/InRelease")) continue;
    EXPECT_TRUE(request.if_none_match || request.if_modified_since) << request.path;
    not_modified[request.path] = request.not_modified;
  }
  EXPECT_EQ(not_modified, (std::map<std::string, bool>{{"/debian/dists/stable/InRelease", true},
                                                       {"/debian/dists/stable-updates/InRelease", true}}));

  EXPECT_EQ(statuses(w, "/cmd/repository/find-package?package=kest-win-app").count("kest-win-app"), 1u);
  EXPECT_EQ(get_json(w, "/cmd/repository/mark-package?type=to-download&package=kest-win-app")["success"], "true");
  const json needs = get_json(w, "/cmd/repository/get-package-dependencies?package=kest-win-app");
  EXPECT_NE(needs.dump().find("kest-win-lib"), std::string::npos) << needs.dump();
  ASSERT_EQ(get_json(w, "/cmd/download/download-package?package=kest-win-app")["success"], "true");
  ASSERT_TRUE(wait_for([&] { return flag(w, "package_downloading") == "false"; })) << windows_server_->log();
  const json packages = get_json(w, "/cmd/download/get-download-package-result");
  EXPECT_TRUE(packages["failed"].empty() && packages["success"].size() == 2) << packages.dump();
  for (const auto& [name, sha256] : deb_sha256_)
    EXPECT_EQ(MD5Sum::get_sha256(windows_project() + "/data/packages/" + name + "_1.0_all.deb"), sha256) << name;
  const auto downloaded_there = statuses(w, "/cmd/repository/get-downloaded-packages");
  EXPECT_EQ(downloaded_there.count("kest-win-app") + downloaded_there.count("kest-win-lib"), 2u);
  // No program of a Debian system (dpkg, lsb_release, cat) was asked for
  // the home computer's facts: Windows is never a project's home.
  EXPECT_EQ(windows_server_->log().find("Failed to execute child process"), std::string::npos)
      << windows_server_->log();
  stop(windows_server_, windows_port_);

  // 3. Back home: the signature is checked here, the packages are there.
  std::error_code ec;
  fs::remove_all(linux_project(), ec);
  fs::copy(windows_project(), linux_project(), fs::copy_options::recursive);
  give_to_test_user(linux_project());
  ASSERT_NO_FATAL_FAILURE(start_linux_server());
  const std::uint16_t l = linux_port_;
  ASSERT_EQ(get_json(l, std::string("/cmd/project/open-project?project=") + kProject)["success"], "true");
  ASSERT_NO_FATAL_FAILURE(scan(l));
  for (const json& row : release_trust(l)) {
    EXPECT_EQ(row["verified"], "true") << row.dump();
    EXPECT_EQ(row["message"], "signature checked at home") << row.dump();
  }
  const auto downloaded_home = statuses(l, "/cmd/repository/get-downloaded-packages");
  EXPECT_EQ(downloaded_home.count("kest-win-app") + downloaded_home.count("kest-win-lib"), 2u) << linux_server_->log();
  // The system update would put the list and its release under apt's own
  // names (only listed here: nothing runs as root).
  const std::string copies = get_json(l, "/cmd/update/get-update-system-files").dump();
  for (const std::string& name : {list, std::string("InRelease")})
    EXPECT_NE(copies.find("\"/var/lib/apt/lists/" + apt_prefix + name + "\""), std::string::npos) << copies;
}

}  // namespace
}  // namespace kest::e2e
