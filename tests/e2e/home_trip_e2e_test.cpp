// The trip on a home computer that is not the build machine, with every
// setting at its default: a throwaway home computer made at test time in a
// mount namespace of the server's own (its own /etc/apt, apt lists and
// cache, dpkg database, documentation tree and sudoers.d over the real
// ones), whose apt lists are OLDER than the repository's (the repository has
// a newer version of an installed package and packages the lists do not
// know), no display, no terminal program, and a user who may use sudo
// without a password. The server runs as that user; the project is
// captured, the lists fetched from a signed loopback repository, the
// selection downloaded, the repository stopped, and the installation run
// through the product's own route. It must succeed the first time with the
// real apt-get, dpkg and sudo, install every selected package, leave
// `apt-get check` clean and the selection manual.
//
// Needs root (for the namespace and sudo); skipped, saying why, without
// it or without a program it needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "os/test_http_server.h"
#include "server_harness.h"
#include "util/shell_quote.h"

namespace kest::e2e {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

void log_step(const std::string& text) { std::cout << "[home trip] " << text << std::endl; }

void write(const std::string& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

struct CommandResult {
  int status;
  std::string output;
};
CommandResult shell(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct TestPackage {
  std::string name, version, control_extra;
  bool in_old_lists;  // known to the home computer's own (stale) lists
  bool in_repository;
};

// tool 1.0 is installed at home and its lists know only it; the repository
// has tool 2.0, app (which needs lib) and new.
const std::vector<TestPackage>& test_packages() {
  static const std::vector<TestPackage> packages = {
      {"kest-home-tool", "1.0", "", true, false},
      {"kest-home-tool", "2.0", "", false, true},
      {"kest-home-lib", "1.0", "", false, true},
      {"kest-home-app", "1.0", "Depends: kest-home-lib (>= 1.0)\n", false, true},
      {"kest-home-new", "1.0", "", false, true},
  };
  return packages;
}

std::string deb_name(const TestPackage& p) { return p.name + "_" + p.version + "_all.deb"; }
std::string pool_path(const TestPackage& p) { return "pool/main/k/" + p.name + "/" + deb_name(p); }

class HomeTripTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the home trip needs root: it makes a mount namespace and uses sudo";
    for (const char* program :
         {"dpkg-deb", "dpkg-scanpackages", "apt-get", "apt-mark", "sudo", "nsenter", "unshare", "gpg", "gzip", "xz"}) {
      if (shell(std::string("command -v ") + program).status != 0) GTEST_SKIP() << program << " is not installed";
    }
    char tmpl[] = "/tmp/kest-home-trip-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    ::chmod(work_.c_str(), 0755);
    arch_ = trimmed(shell("dpkg --print-architecture").output);
    ASSERT_FALSE(arch_.empty());

    ASSERT_NO_FATAL_FAILURE(build_packages());
    http_ = std::make_unique<testing_support::TestHttpServer>(std::chrono::seconds(900));
    repo_url_ = "http://127.0.0.1:" + std::to_string(http_->port()) + "/debian";
    ASSERT_NO_FATAL_FAILURE(make_key());
    // What the repository serves now, and what it served when the home
    // computer last updated its lists.
    ASSERT_NO_FATAL_FAILURE(make_repository(work_ + "/repo/debian", false, "+0 days"));
    ASSERT_NO_FATAL_FAILURE(make_repository(work_ + "/old-repo/debian", true, "-3 days"));
    for (const auto& entry : fs::recursive_directory_iterator(work_ + "/repo")) {
      if (!entry.is_regular_file()) continue;
      http_->add_file("/" + fs::relative(entry.path(), work_ + "/repo").string(), read_file(entry.path()));
    }
    ASSERT_NO_FATAL_FAILURE(make_home_computer());

    install_fresh();
    home_ = make_home();
    port_ = free_port();
    // Every setting at its default: only the port is chosen.
    write_config("config.kest", "server-port : " + std::to_string(port_) + "\n");
  }

  void TearDown() override {
    if (server_) {
      http_get(port_, "/cmd/bye");
      server_->wait_exit();
      if (HasFailure()) std::cout << "[home trip] server log:\n" << server_->log() << std::endl;
      server_.reset();
    }
    if (!gnupg_home_.empty()) shell("gpgconf --homedir " + shell_quote(gnupg_home_) + " --kill gpg-agent");
    http_.reset();
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  void build_packages() {
    fs::create_directories(work_ + "/debs");
    for (const auto& p : test_packages()) {
      const std::string root = work_ + "/build/" + p.name + "-" + p.version;
      write(root + "/DEBIAN/control", "Package: " + p.name + "\nVersion: " + p.version +
                                          "\nArchitecture: all\nMaintainer: Home Trip <home@example.invalid>\n"
                                          "Section: utils\nPriority: optional\n" +
                                          p.control_extra + "Description: " + p.name +
                                          " for the home trip\n test package\n");
      write(root + "/usr/share/doc/" + p.name + "/version", p.version + "\n");
      const CommandResult built = shell("dpkg-deb -Zgzip -z1 --root-owner-group -b " + shell_quote(root) + " " +
                                        shell_quote(work_ + "/debs/" + deb_name(p)));
      ASSERT_EQ(built.status, 0) << built.output;
    }
  }

  void make_key() {
    gnupg_home_ = work_ + "/gnupg";
    fs::create_directories(gnupg_home_);
    fs::permissions(gnupg_home_, fs::perms::owner_all);
    gpg_ = "gpg --batch --homedir " + shell_quote(gnupg_home_) + " --pinentry-mode loopback --passphrase ''";
    const CommandResult made =
        shell(gpg_ + " --quick-gen-key 'Kest Home Trip <home@example.invalid>' ed25519 sign 1d && " + gpg_ +
              " --export --output " + shell_quote(work_ + "/home-trip-key.gpg"));
    ASSERT_EQ(made.status, 0) << made.output;
  }

  // A signed repository (pool, Packages, InRelease) with the packages of
  // the old lists or of the repository, dated `age` from now.
  void make_repository(const std::string& repo, bool old, const std::string& age) {
    for (const auto& p : test_packages()) {
      if ((old ? p.in_old_lists : p.in_repository) == false) continue;
      fs::create_directories(fs::path(repo + "/" + pool_path(p)).parent_path());
      fs::copy_file(work_ + "/debs/" + deb_name(p), repo + "/" + pool_path(p));
    }
    const std::string relative = "main/binary-" + arch_ + "/Packages";
    const std::string dists = repo + "/dists/stable";
    fs::create_directories(dists + "/main/binary-" + arch_);
    const CommandResult scanned =
        shell("cd " + shell_quote(repo) + " && dpkg-scanpackages -m pool /dev/null 2>/dev/null > " +
              shell_quote(dists + "/" + relative) + " && gzip -9nk " + shell_quote(dists + "/" + relative) +
              " && xz -k " + shell_quote(dists + "/" + relative));
    ASSERT_EQ(scanned.status, 0) << scanned.output;
    std::string hashes;
    for (const std::string& file : {relative, relative + ".gz", relative + ".xz"}) {
      const std::string sum = shell("sha256sum " + shell_quote(dists + "/" + file) + " | cut -d' ' -f1").output;
      hashes += " " + sum.substr(0, 64) + " " + std::to_string(fs::file_size(dists + "/" + file)) + " " + file + "\n";
    }
    const std::string date = trimmed(shell("date -u -R -d '" + age + "'").output);
    write(dists + "/Release", "Origin: Kest Home Trip\nLabel: Kest Home Trip\nSuite: stable\nCodename: stable\nDate: " +
                                  date + "\nArchitectures: " + arch_ +
                                  "\nComponents: main\n"
                                  "No-Support-for-Architecture-all: Packages\nSHA256:\n" +
                                  hashes);
    const CommandResult signed_release = shell(gpg_ + " --clearsign --output " + shell_quote(dists + "/InRelease") +
                                               " " + shell_quote(dists + "/Release"));
    ASSERT_EQ(signed_release.status, 0) << signed_release.output;
  }

  // The home computer's own trees, bound over the real ones for the server
  // and everything it starts (sudo, apt-get, dpkg included).
  void make_home_computer() {
    const std::string computer = work_ + "/home-computer";
    const std::string etc_apt = computer + "/etc-apt";
    write(etc_apt + "/sources.list", "deb [arch=" + arch_ + "] " + repo_url_ + " stable main\n");
    for (const char* dir : {"/sources.list.d", "/preferences.d", "/apt.conf.d", "/trusted.gpg.d", "/auth.conf.d"})
      fs::create_directories(etc_apt + dir);
    fs::copy_file(work_ + "/home-trip-key.gpg", etc_apt + "/trusted.gpg.d/kest-home-trip.gpg");
    fs::permissions(etc_apt + "/trusted.gpg.d/kest-home-trip.gpg", fs::perms(0644));
    // The lists of the home computer's last update: older than the
    // repository's, under apt's own names.
    const std::string lists = computer + "/var-lib-apt/lists";
    fs::create_directories(lists + "/partial");
    const std::string prefix = "127.0.0.1:" + std::to_string(http_->port()) + "_debian_dists_stable_";
    lists_main_ = prefix + "main_binary-" + arch_ + "_Packages";
    fs::copy_file(work_ + "/old-repo/debian/dists/stable/main/binary-" + arch_ + "/Packages",
                  lists + "/" + lists_main_);
    fs::copy_file(work_ + "/old-repo/debian/dists/stable/InRelease", lists + "/" + prefix + "InRelease");
    // An old modification time, as lists of an earlier update have.
    for (const auto& entry : fs::directory_iterator(lists))
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - 72h);
    fs::create_directories(computer + "/var-cache-apt/archives/partial");
    // dpkg's database of its own, empty, and a documentation tree for the
    // packages' files.
    const std::string dpkg = computer + "/var-lib-dpkg";
    for (const char* dir : {"/info", "/updates", "/triggers", "/alternatives"}) fs::create_directories(dpkg + dir);
    write(dpkg + "/status", "");
    write(dpkg + "/available", "");
    fs::create_directories(computer + "/usr-share-doc");
    fs::create_directories(computer + "/var-log-apt");
    // The user may use sudo without a password.
    const std::string sudoers = computer + "/sudoers.d";
    fs::create_directories(sudoers);
    fs::permissions(sudoers, fs::perms(0755));
    write(sudoers + "/kest-home-trip", std::string(kTestUser) + " ALL=(root) NOPASSWD: ALL\n", fs::perms(0440));
    binds_ = {{etc_apt, "/etc/apt"},
              {computer + "/var-lib-apt", "/var/lib/apt"},
              {computer + "/var-cache-apt", "/var/cache/apt"},
              {dpkg, "/var/lib/dpkg"},
              {computer + "/usr-share-doc", "/usr/share/doc"},
              {sudoers, "/etc/sudoers.d"}};
    if (fs::is_directory("/var/log/apt")) binds_.push_back({computer + "/var-log-apt", "/var/log/apt"});

    // tool 1.0 is installed at home, with the home computer's own dpkg.
    std::string mounts;
    for (const auto& [from, to] : binds_)
      mounts += "mount --bind " + shell_quote(from) + " " + shell_quote(to) + " && ";
    const CommandResult installed =
        shell("unshare -m --propagation private sh -c " +
              shell_quote(mounts + "dpkg -i " + shell_quote(work_ + "/debs/kest-home-tool_1.0_all.deb")));
    ASSERT_EQ(installed.status, 0) << installed.output;
  }

  // A command run as root in the server's mount namespace: what the home
  // computer sees.
  CommandResult at_home(const std::string& command) {
    return shell("nsenter --mount=/proc/" + std::to_string(server_->pid()) + "/ns/mnt " + command);
  }

  json get_json(const std::string& path) {
    const std::string body = body_of(http_get(port_, path));
    json value = json::parse(body, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << path << " answered " << body;
    return value;
  }
  std::string flag(const std::string& key) {
    const json status = get_json("/cmd/system/get-status");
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
  std::map<std::string, std::string> find(const std::string& names) {
    std::map<std::string, std::string> out;
    const json items = get_json("/cmd/repository/find-package?package=" + names);
    if (items.is_array())
      for (const auto& item : items) out[item["name"]] = item["status"];
    return out;
  }

  std::string work_, arch_, repo_url_, home_, gnupg_home_, gpg_, lists_main_;
  std::vector<std::pair<std::string, std::string>> binds_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing_support::TestHttpServer> http_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(HomeTripTest, InstallsTheFirstTimeWithTheDefaultsOnAHeadlessComputerWithOlderLists) {
  server_ = std::make_unique<ServerProcess>();
  // No display, no terminal program of the default list, the usual PATH.
  ASSERT_TRUE(server_->start({.home = home_, .bind_mounts = binds_}));
  ASSERT_TRUE(server_->wait_listening(port_)) << server_->log();
  {
    const CommandResult policy = at_home("apt-cache policy kest-home-app kest-home-tool");
    EXPECT_EQ(policy.output.find("kest-home-app:\n  Installed"), std::string::npos) << policy.output;
    EXPECT_NE(policy.output.find("Candidate: 1.0"), std::string::npos)
        << "the home lists are the old ones\n"
        << policy.output << at_home("cat /var/lib/apt/lists/" + lists_main_).output;
  }

  log_step("capture the home computer");
  ASSERT_EQ(get_json("/cmd/project/create-project?project=home")["success"], "true");
  ASSERT_TRUE(wait_for([&] { return flag("project_creating") == "false" && flag("project_created") == "true"; }))
      << server_->log();
  ASSERT_EQ(get_json("/cmd/project/open-project?project=home")["success"], "true");

  log_step("fetch the lists from the repository");
  ASSERT_EQ(get_json("/cmd/download/download-repository")["success"], "true");
  ASSERT_TRUE(wait_for([&] { return flag("repository_downloading") == "false"; }));
  {
    const json result = get_json("/cmd/download/get-download-repository-result");
    ASSERT_EQ(result["failed"].size(), 0u) << result.dump();
  }
  ASSERT_TRUE(wait_for([&] { return flag("repository_scanning") == "false" && flag("repository_scanned") == "true"; }));
  EXPECT_EQ(find("kest-home-app;kest-home-tool;kest-home-new;kest-home-lib"),
            (std::map<std::string, std::string>{{"kest-home-app", "Available"},
                                                {"kest-home-lib", "Available"},
                                                {"kest-home-new", "Available"},
                                                {"kest-home-tool", "Upgradable"}}));

  const std::string selection = "kest-home-app;kest-home-tool;kest-home-new";
  log_step("mark and download the selection");
  for (const char* name : {"kest-home-app", "kest-home-tool", "kest-home-new"})
    EXPECT_EQ(get_json(std::string("/cmd/repository/mark-package?type=to-download&package=") + name)["success"],
              "true");
  ASSERT_EQ(get_json("/cmd/download/download-package?package=" + selection)["success"], "true");
  ASSERT_TRUE(wait_for([&] { return flag("package_downloading") == "false"; }));
  {
    const json result = get_json("/cmd/download/get-download-package-result");
    EXPECT_EQ(result["failed"].size(), 0u) << result.dump();
    EXPECT_EQ(result["success"].size(), 4u) << result.dump();
  }
  {
    const json check = get_json("/cmd/install/check-installation?package=" + selection);
    EXPECT_EQ(check["ready"], "true") << check.dump();
  }

  log_step("at home, offline: how root is asked");
  http_.reset();  // the repository is gone; only the server answers on loopback
  {
    const json privilege = get_json("/cmd/install/get-privilege");
    EXPECT_EQ(privilege["method"], "sudo") << privilege.dump();
    EXPECT_EQ(privilege["terminal"], "direct") << privilege.dump();
    EXPECT_EQ(privilege["text"].get<std::string>().find("terminal window"), std::string::npos) << privilege.dump();
  }

  log_step("install through the product's own route");
  {
    const json started = get_json("/cmd/install/install-package?package=" + selection);
    ASSERT_EQ(started["success"], "true") << started.dump();
    ASSERT_TRUE(wait_for([&] { return get_json("/cmd/install/get-install-package-result")["success"] != ""; }, 300s));
    const json result = get_json("/cmd/install/get-install-package-result");
    ASSERT_EQ(result["success"], "true") << result.dump() << "\n"
                                         << read_file(data_dir() + "/temp/install-log.txt") << server_->log();
  }
  const std::map<std::string, std::string> expected = {
      {"kest-home-app", "1.0"}, {"kest-home-lib", "1.0"}, {"kest-home-tool", "2.0"}, {"kest-home-new", "1.0"}};
  for (const auto& [name, version] : expected) {
    EXPECT_EQ(at_home("dpkg-query -W -f='${Status} ${Version}' " + name).output, "install ok installed " + version)
        << name;
  }
  {
    const CommandResult check = at_home("apt-get check");
    EXPECT_EQ(check.status, 0) << check.output;
  }
  {
    const std::string manual = at_home("apt-mark showmanual").output;
    for (const char* name : {"kest-home-app", "kest-home-tool", "kest-home-new"})
      EXPECT_NE(manual.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << manual;
    const std::string automatic = at_home("apt-mark showauto").output;
    EXPECT_NE(automatic.find("kest-home-lib\n"), std::string::npos) << automatic;
  }
  // The home computer's apt now reads the project's lists.
  EXPECT_EQ(at_home("cat " + shell_quote("/var/lib/apt/lists/" + lists_main_)).output,
            read_file(work_ + "/repo/debian/dists/stable/main/binary-" + arch_ + "/Packages"));
  // Nothing of the trip reached the machine's own dpkg database.
  EXPECT_EQ(shell("dpkg-query -W kest-home-app").status, 1);
}

}  // namespace
}  // namespace kest::e2e
