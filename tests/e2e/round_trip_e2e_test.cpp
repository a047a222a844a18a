// The user's whole journey with the real programs: a package repository
// built with dpkg-deb and served on loopback, a home computer whose apt
// configuration is a fixture bound over /etc/apt and /var/lib/apt/lists in
// a mount namespace of the server's own, capture, list download with axel,
// scan, marking, dependencies, package downloads with axel and aria2c,
// damaged files, a stopped download, the system update and a real
// installation with apt-get and dpkg.
//
// The namespace and the installation need root (CI runs as root): without
// it the test is skipped and says why. The installation goes into the real
// dpkg database; the test's packages are all named "kest-rt-*" and are
// purged before and after.
#include <gtest/gtest.h>
#include <signal.h>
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

#include "debian/source.h"
#include "os/test_http_server.h"
#include "server_harness.h"
#include "util/shell_quote.h"

namespace kest::e2e {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// std::endl flushes the line, so the log of a step that hangs still shows which step it was.
void log_step(const std::string& text) { std::cout << "[round trip] " << text << std::endl; }

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the mode is set. Setting the mode explicitly makes the result independent of the umask, and an
// existing file is truncated and takes the new mode too.
void write(const std::string& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// Runs a shell command line; its standard output, and its exit status.
struct CommandResult {
  // The exit status, or -1 if the pipe could not be opened or the shell was ended by a signal. A
  // caller that expects 0 therefore catches both.
  int status;
  std::string output;
};
// The redirection is appended to the text, so in a chain such as "a && b" it applies to b alone.
// The output is read to its end before pclose, which waits for the command and gives its status;
// closing earlier could break the command off in the middle of its writing.
CommandResult shell(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Filled by position in test_packages(), so the order of the members matters: a new one belongs at
// the end, with a default.
struct TestPackage {
  // control_extra holds whole control lines, each ending in a newline, because it is pasted
  // between the Priority and Description fields as it stands.
  std::string name, version, section, control_extra;
  std::size_t payload_bytes = 64;  // random bytes in the package's one file
  std::string component = "main";
  // When false, the .deb stays in the build directory, outside the pool that dpkg-scanpackages
  // reads, so no package list names it.
  bool in_repository = true;
};

// The packages of the journey. app needs lib (whose version has an
// epoch, as many of Debian's do), one of alt-a | alt-b (alt-a
// exists nowhere) and the virtual package that provider provides; tool is
// installed at 1.0 first and the repository has 2.0; extra lives in another
// component named by a file of sources.list.d; big is served slowly.
const std::vector<TestPackage>& test_packages() {
  // kest-rt-tool appears twice, so a loop that wants the repository's packages must test
  // in_repository as well as the name. The last size, 6 << 20, is 6 MiB (6291456 bytes).
  static const std::vector<TestPackage> packages = {
      {"kest-rt-lib", "1:1.0", "libs", ""},
      {"kest-rt-alt-b", "1.0", "utils", ""},
      {"kest-rt-provider", "1.0", "utils", "Provides: kest-rt-virtual\n"},
      {"kest-rt-app", "1.0", "utils",
       "Depends: kest-rt-lib (>= 1.0), kest-rt-alt-a | kest-rt-alt-b, kest-rt-virtual\n"},
      {"kest-rt-tool", "1.0", "utils", "", 64, "main", false},
      {"kest-rt-tool", "2.0", "utils", ""},
      {"kest-rt-extra", "1.0", "misc", "", 64, "contrib"},
      {"kest-rt-big", "1.0", "misc", "", 6 << 20},
  };
  return packages;
}

// A version without its epoch: pool file names carry none.
std::string file_version(const std::string& version) {
  // "1:1.0" has its colon at index 1 and gives "1.0"; "2.0" has none and comes back unchanged.
  const std::size_t colon = version.find(':');
  return colon == std::string::npos ? version : version.substr(colon + 1);
}

// For kest-rt-lib 1:1.0 this gives "kest-rt-lib_1.0_all.deb". The fixed "_all" matches the
// "Architecture: all" that each control file declares.
std::string deb_name(const TestPackage& p) { return p.name + "_" + file_version(p.version) + "_all.deb"; }

// One command names all the packages, so dpkg can remove app together with what it depends on. The
// status is ignored, since packages that are not installed are the usual case. A package added to
// test_packages() must be added here as well, or it stays in the machine's database.
void purge_test_packages() {
  shell("dpkg --purge kest-rt-lib kest-rt-alt-b kest-rt-provider kest-rt-app kest-rt-tool kest-rt-extra kest-rt-big");
}

class RoundTripTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure here leaves out the test body, but GoogleTest still calls
    // TearDown, which therefore has to cope with a fixture that is only partly built.
    if (::geteuid() != 0) GTEST_SKIP() << "the round trip needs root: it makes a mount namespace and installs packages";
    // For the superuser a missing program is a failure and not a skip, so a machine lacking one
    // cannot pass unnoticed.
    for (const char* program :
         {"dpkg-deb", "dpkg-scanpackages", "axel", "aria2c", "apt-get", "sudo", "nsenter", "socat", "openssl", "gpg"})
      ASSERT_EQ(shell(std::string("command -v ") + program).status, 0) << program << " is not installed";
    // A run that was interrupted may have left packages behind; an installed kest-rt-lib, for
    // example, would change the statuses and dependencies expected later.
    purge_test_packages();
    char tmpl[] = "/tmp/kest-round-trip-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp has replaced the X's in place, so the array now holds the real path. It creates the
    // directory with mode 0700, which is widened next so that the server's unprivileged user can
    // reach the fixtures inside.
    work_ = tmpl;
    ::chmod(work_.c_str(), 0755);
    // The output ends in a newline, which must go because the name becomes part of paths and file
    // names: "amd64\n" has to become "amd64" before "binary-amd64" is built from it.
    arch_ = shell("dpkg --print-architecture").output;
    while (!arch_.empty() && (arch_.back() == '\n' || arch_.back() == ' ')) arch_.pop_back();
    ASSERT_FALSE(arch_.empty());

    // The order matters: the repository step sets the two URLs and exports the key that the home
    // computer's configuration needs, and the home directory has to exist before the settings and
    // the wrapper are written into it.
    build_repository();
    make_home_computer();
    install_fresh();
    home_ = make_home();
    make_server_settings();
    // The server user may run commands as root without a password, as the
    // privilege wrapper needs; removed again in TearDown.
    write(kSudoers, std::string(kTestUser) + " ALL=(root) NOPASSWD: ALL\n", fs::perms(0440));
  }

  // Each step is guarded by the member that its part of SetUp fills, so this also works after a
  // skip or an early failure.
  void TearDown() override {
    if (server_) {
      // The server is asked to end and then waited for, so that its log is complete when printed
      // and nothing still uses the directories removed below.
      http_get(port_, "/cmd/bye");
      server_->wait_exit();
      if (HasFailure()) std::cout << "[round trip] server log:\n" << server_->log() << std::endl;
      server_.reset();
    }
    // gpg starts an agent for its home directory that outlives the command. It has to be stopped
    // while the directory still exists, since gpgconf finds the agent through it.
    if (!gnupg_home_.empty()) shell("gpgconf --homedir " + shell_quote(gnupg_home_) + " --kill gpg-agent");
    // The test for a positive number is essential: the member is -1 until the fork, and kill()
    // with -1 signals every process the caller may signal, which for root is nearly the whole
    // machine.
    if (tls_pid_ > 0) {
      ::kill(tls_pid_, SIGTERM);
      ::waitpid(tls_pid_, nullptr, 0);
    }
    // With an error code the removals do not throw, so one that fails, or a file that was never
    // made, does not keep the later steps from running.
    std::error_code ec;
    fs::remove(kSudoers, ec);
    if (::geteuid() == 0) purge_test_packages();
    if (!work_.empty()) fs::remove_all(work_, ec);
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  // Builds each package with dpkg-deb and writes the repository's
  // dists/ and pool/ trees with dpkg-scanpackages and gzip.
  void build_repository() {
    const std::string build = work_ + "/build";
    const std::string repo = work_ + "/repo/debian";
    for (const auto& p : test_packages()) {
      const std::string root = build + "/" + p.name + "-" + p.version;
      write(root + "/DEBIAN/control", "Package: " + p.name + "\nVersion: " + p.version +
                                          "\nArchitecture: all\nMaintainer: Round Trip <rt@example.invalid>\n"
                                          "Section: " +
                                          p.section + "\nPriority: optional\n" + p.control_extra +
                                          "Description: " + p.name + " for the round trip\n test package\n");
      const std::string doc = root + "/usr/share/doc/" + p.name;
      fs::create_directories(doc);
      ASSERT_EQ(
          shell("head -c " + std::to_string(p.payload_bytes) + " /dev/urandom > " + shell_quote(doc + "/data")).status,
          0);
      const std::string deb = p.in_repository ? repo + "/pool/" + p.component + "/k/" + p.name + "/" + deb_name(p)
                                              : build + "/" + deb_name(p);
      fs::create_directories(fs::path(deb).parent_path());
      const CommandResult built =
          shell("dpkg-deb -Zgzip -z1 --root-owner-group -b " + shell_quote(root) + " " + shell_quote(deb));
      ASSERT_EQ(built.status, 0) << built.output;
    }
    for (const char* component : {"main", "contrib"}) {
      const std::string dir = repo + "/dists/stable/" + component + "/binary-" + arch_;
      fs::create_directories(dir);
      const CommandResult scanned =
          shell("cd " + shell_quote(repo) + " && dpkg-scanpackages -m pool/" + component + " /dev/null 2>/dev/null > " +
                shell_quote(dir + "/Packages") + " && gzip -9nk " + shell_quote(dir + "/Packages"));
      ASSERT_EQ(scanned.status, 0) << scanned.output;
    }
    ASSERT_NO_FATAL_FAILURE(sign_repository(repo));
    // Served from memory; the big package slowly, so that its download can
    // be stopped half way.
    http_ = std::make_unique<testing_support::TestHttpServer>(std::chrono::seconds(600));
    for (const auto& entry : fs::recursive_directory_iterator(work_ + "/repo")) {
      if (!entry.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(entry.path(), work_ + "/repo").string();
      const bool slow = path.find("kest-rt-big") != std::string::npos;
      http_->add_file(path, read_file(entry.path()), slow ? 100 * 1024 : 0);
    }
    repo_url_ = "http://127.0.0.1:" + std::to_string(http_->port()) + "/debian";
    ASSERT_NO_FATAL_FAILURE(start_tls_front());
  }

  // The release file with the SHA-256 of every list, signed inline
  // (InRelease) and detached (Release.gpg) by a key made for the test; the
  // home computer trusts that key through /etc/apt/trusted.gpg.d.
  void sign_repository(const std::string& repo) {
    gnupg_home_ = work_ + "/gnupg";
    fs::create_directories(gnupg_home_);
    fs::permissions(gnupg_home_, fs::perms::owner_all);
    const std::string gpg =
        "gpg --batch --homedir " + shell_quote(gnupg_home_) + " --pinentry-mode loopback --passphrase ''";
    const std::string dists = repo + "/dists/stable";
    std::string hashes = "SHA256:\n";
    for (const char* component : {"main", "contrib"})
      for (const char* file : {"Packages", "Packages.gz"}) {
        const std::string relative = std::string(component) + "/binary-" + arch_ + "/" + file;
        const std::string sum = shell("sha256sum " + shell_quote(dists + "/" + relative) + " | cut -d' ' -f1").output;
        hashes += " " + sum.substr(0, 64) + " " + std::to_string(fs::file_size(dists + "/" + relative)) + " " +
                  relative + "\n";
      }
    const std::string date = shell("date -u -R").output;
    const std::string valid_until = shell("date -u -R -d '+7 days'").output;
    write(dists + "/Release",
          "Origin: Kest Round Trip\nLabel: Kest Round Trip\nSuite: stable\nCodename: stable\n"
          "Date: " +
              date.substr(0, date.size() - 1) + "\nValid-Until: " + valid_until.substr(0, valid_until.size() - 1) +
              "\nArchitectures: " + arch_ + "\nComponents: main contrib\nNo-Support-for-Architecture-all: Packages\n" +
              hashes);
    const CommandResult signed_release =
        shell(gpg + " --quick-gen-key 'Kest Round Trip <rt@example.invalid>' ed25519 sign 1d && " + gpg +
              " --clearsign --output " + shell_quote(dists + "/InRelease") + " " + shell_quote(dists + "/Release") +
              " && " + gpg + " --armor --detach-sign --output " + shell_quote(dists + "/Release.gpg") + " " +
              shell_quote(dists + "/Release") + " && " + gpg + " --export --output " +
              shell_quote(work_ + "/round-trip-key.gpg"));
    ASSERT_EQ(signed_release.status, 0) << signed_release.output;
  }

  // The same repository over https: socat holds a certificate signed by a
  // test authority and passes the requests on to the HTTP server. The
  // authority is trusted only inside the server's namespace, where the
  // system's certificate bundle is replaced by one that also holds it.
  void start_tls_front() {
    const std::string tls = work_ + "/tls";
    fs::create_directories(tls);
    const std::string q = shell_quote(tls);
    const CommandResult made =
        shell("cd " + q +
              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
              "-subj '/CN=Kest Round Trip CA' && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr "
              "-subj /CN=localhost && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
              "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
              "-extfile ext.cnf && cat leaf.key leaf.pem > server.pem && "
              "cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.crt");
    ASSERT_EQ(made.status, 0) << made.output;
    ca_bundle_ = tls + "/bundle.crt";
    tls_port_ = free_port();
    tls_pid_ = ::fork();
    ASSERT_GE(tls_pid_, 0);
    if (tls_pid_ == 0) {
      const std::string listen = "OPENSSL-LISTEN:" + std::to_string(tls_port_) +
                                 ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + tls + "/server.pem";
      const std::string target = "TCP:127.0.0.1:" + std::to_string(http_->port());
      ::execlp("socat", "socat", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_for([&] { return port_in_use(tls_port_); }, 10s)) << "socat did not start";
    tls_url_ = "https://127.0.0.1:" + std::to_string(tls_port_) + "/debian";
  }

  // The home computer's apt configuration and lists, bound over the real
  // ones for the server; its package cache gets its own directory too, so
  // that apt's cache of the fixture never replaces the machine's.
  void make_home_computer() {
    etc_apt_ = work_ + "/home-computer/etc-apt";
    lists_ = work_ + "/home-computer/lists";
    apt_cache_ = work_ + "/home-computer/apt-cache";
    write(etc_apt_ + "/sources.list",
          "# the round trip's repository\ndeb [arch=" + arch_ + "] " + repo_url_ + " stable main\n");
    // The second component over https, in the form today's systems use; a
    // source-code stanza and a disabled stanza give nothing.
    write(etc_apt_ + "/sources.list.d/extra.sources",
          "# the second component, over https\nTypes: deb\nURIs: " + tls_url_ +
              "\nSuites: stable\nComponents: contrib\n\n"
              "Types: deb-src\nURIs: " +
              tls_url_ +
              "\nSuites: stable\nComponents: main\n\n"
              "Enabled: no\nTypes: deb\nURIs: http://127.0.0.1:9/nowhere\nSuites: stable\nComponents: main\n");
    for (const char* dir : {"/preferences.d", "/apt.conf.d", "/trusted.gpg.d", "/auth.conf.d"})
      fs::create_directories(etc_apt_ + dir);
    fs::copy_file(work_ + "/round-trip-key.gpg", etc_apt_ + "/trusted.gpg.d/kest-round-trip.gpg");
    fs::permissions(etc_apt_ + "/trusted.gpg.d/kest-round-trip.gpg", fs::perms(0644));
    fs::create_directories(lists_ + "/partial");
    fs::create_directories(apt_cache_ + "/archives/partial");
  }

  void make_server_settings() {
    port_ = free_port();
    write_config("config.kest",
                 "downloaders : axel,aria2c\ndefault-downloader : axel\naxel-downloader-parameters : -n 5\n"
                 "aria2c-downloader-parameters : \ninstallers : apt-get,dpkg\ndefault-installer : apt-get\n"
                 "apt-get-parameters : --assume-yes --no-download\n"
                 "dpkg-parameters : --no-force-conflicts --no-force-depends --no-force-breaks "
                 "--no-force-architecture --skip-same-version -i\nenable-reverse-dependency : true\n"
                 "terminals : kest-rt-terminal\nserver-port : " +
                     std::to_string(port_) +
                     "\nenable-shellinabox : false\nshellinabox-port : 4200\nshellinabox-parameters : \n");
    // The privilege wrapper asks sudo, never a password; the "terminal"
    // runs what it is given to run, without a window.
    write(data_dir() + "/bin/root", "#!/bin/bash\nexec sudo -n -- \"$@\"\n", fs::perms(0755));
    give_to_test_user(data_dir() + "/bin");
    fixture_bin_ = work_ + "/bin";
    // With the stand-in display the server would open a browser: nothing opens.
    write(fixture_bin_ + "/xdg-open", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    write(fixture_bin_ + "/kest-rt-terminal", "#!/bin/bash\n[ \"$1\" = \"-e\" ] && shift\neval \"exec $*\"\n",
          fs::perms(0755));
  }

  void start_server() {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->start({.home = home_,
                                .bind_mounts = {{etc_apt_, "/etc/apt"},
                                                {lists_, "/var/lib/apt/lists"},
                                                {apt_cache_, "/var/cache/apt"},
                                                {ca_bundle_, "/etc/ssl/certs/ca-certificates.crt"}},
                                .path_prefix = fixture_bin_,
                                // The stand-in terminal is taken only where a window could be shown.
                                .display = ":kest-round-trip"}));
    ASSERT_TRUE(server_->wait_listening(port_)) << server_->log();
  }

  // Runs a command as root inside the server's mount namespace: what the
  // home computer's apt sees.
  CommandResult in_home_computer(const std::string& command) {
    // Works only while the server runs, since the namespace is found through its process. The
    // outer shell parses the command first, so in a pipeline only the first part would run inside
    // the namespace.
    return shell("nsenter --mount=/proc/" + std::to_string(server_->pid()) + "/ns/mnt " + command);
  }

  std::string get(const std::string& path) { return body_of(http_get(port_, path)); }
  json get_json(const std::string& path) {
    const std::string body = get(path);
    json value = json::parse(body, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << path << " answered " << body;
    return value;
  }
  std::string flag(const std::string& key) {
    const json status = get_json("/cmd/system/get-status");
    return status.is_object() && status["system"].contains(key) ? status["system"][key].get<std::string>() : "";
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Waits until the flag has been set and cleared again (or was cleared
  // before the first look).
  void wait_flag_cleared(const std::string& key, std::chrono::seconds timeout = 120s) {
    ASSERT_TRUE(wait_for([&] { return flag(key) == "false"; }, timeout)) << key << " stays set";
  }
  void scan(const std::string& query = "") {
    ASSERT_EQ(get_json("/cmd/repository/scan-repositories" + query)["success"], "true");
    // The scan clears "repository_scanned" first and sets it at its end.
    ASSERT_TRUE(
        wait_for([&] { return flag("repository_scanning") == "false" && flag("repository_scanned") == "true"; }));
  }

  // Name → status of the packages a listing shows.
  std::map<std::string, std::string> statuses(const std::string& path) {
    // An answer that is not a list gives an empty map, so the caller's comparison fails instead of
    // the loop. If a name is listed twice, the last status stays.
    std::map<std::string, std::string> out;
    const json items = get_json(path);
    if (!items.is_array()) return out;
    for (const auto& item : items) out[item["name"]] = item["status"];
    return out;
  }
  std::map<std::string, std::string> find(const std::string& names) {
    return statuses("/cmd/repository/find-package?package=" + names);
  }
  // The named list must be present in the result. Collecting into a set makes the comparison
  // independent of the order in which the server lists the packages.
  std::set<std::string> result_names(const json& result, const char* list) {
    std::set<std::string> names;
    for (const auto& item : result[list]) names.insert(item["name"].get<std::string>());
    return names;
  }
  std::string project_dir() const { return home_ + "/kest-system/projects/roundtrip"; }
  // Built with the same naming as deb_name(), so kest-rt-lib 1:1.0 is looked for as
  // "kest-rt-lib_1.0_all.deb".
  std::string package_file(const std::string& name, const std::string& version) const {
    return project_dir() + "/data/packages/" + name + "_" + file_version(version) + "_all.deb";
  }

  // Downloads the packages named (";"-separated) with their missing
  // dependencies and returns the result lists.
  json download_packages(const std::string& names) {
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    const json started = get_json("/cmd/download/download-package?package=" + names);
    EXPECT_EQ(started["success"], "true") << started.dump();
    wait_flag_cleared("package_downloading");
    return get_json("/cmd/download/get-download-package-result");
  }

  // The size and modification time of each regular file in a directory.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const std::string& dir) {
    // The modification time shows a rewrite even when the content and size stay the same.
    // Subdirectories are not entered.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) out[entry.path().filename()] = {entry.file_size(), entry.last_write_time()};
    return out;
  }

  // This lies in the machine's real /etc. sudo skips files in this directory whose names contain a
  // dot, so the name has none.
  static constexpr const char* kSudoers = "/etc/sudoers.d/kest-round-trip-test";
  // Empty until SetUp fills them; TearDown takes an empty work_, home_ or gnupg_home_ as not made.
  std::string work_, arch_, repo_url_, tls_url_, ca_bundle_, etc_apt_, lists_, apt_cache_, fixture_bin_, home_;
  std::string gnupg_home_;
  std::uint16_t tls_port_ = 0;
  pid_t tls_pid_ = -1;
  std::uint16_t port_ = 0;
  // Declared before server_, so it is destroyed after it and the repository outlasts the program
  // that downloads from it.
  std::unique_ptr<testing_support::TestHttpServer> http_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(RoundTripTest, CaptureFetchResolveDownloadUpdateAndInstall) {
  // apt's names; the project holds them with ":" escaped (stored_list_name).
  const std::string list_main =
      "127.0.0.1:" + std::to_string(http_->port()) + "_debian_dists_stable_main_binary-" + arch_ + "_Packages";
  const std::string list_contrib =
      "127.0.0.1:" + std::to_string(tls_port_) + "_debian_dists_stable_contrib_binary-" + arch_ + "_Packages";

  log_step("the home computer has kest-rt-tool 1.0 installed");
  {
    const CommandResult installed = shell("dpkg -i " + shell_quote(work_ + "/build/kest-rt-tool_1.0_all.deb"));
    ASSERT_EQ(installed.status, 0) << installed.output;
  }
  ASSERT_NO_FATAL_FAILURE(start_server());
  {
    const CommandResult policy = in_home_computer("apt-cache policy kest-rt-tool");
    EXPECT_NE(policy.output.find("Candidate: 1.0"), std::string::npos) << policy.output;
  }

  log_step("capture: create the project on the home computer");
  {
    const json created = get_json("/cmd/project/create-project?project=roundtrip");
    ASSERT_EQ(created["success"], "true") << created.dump();
    ASSERT_TRUE(wait_for([&] { return flag("project_creating") == "false" && flag("project_created") == "true"; }))
        << server_->log();
    EXPECT_EQ(read_file(project_dir() + "/data/sources/sources.list"), read_file(etc_apt_ + "/sources.list"));
    EXPECT_EQ(read_file(project_dir() + "/data/sources/extra.sources"),
              read_file(etc_apt_ + "/sources.list.d/extra.sources"));
    EXPECT_EQ(read_file(project_dir() + "/data/list/status"), read_file("/var/lib/dpkg/status"));
    const json projects = get_json("/cmd/project/get-projects");
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["architecture"], "binary-" + arch_);
    const json opened = get_json("/cmd/project/open-project?project=roundtrip");
    ASSERT_EQ(opened["success"], "true") << opened.dump();
  }

  log_step("fetch the package lists with axel");
  {
    ASSERT_EQ(get_json("/cmd/download/download-repository")["success"], "true");
    ASSERT_NO_FATAL_FAILURE(wait_flag_cleared("repository_downloading"));
    const json result = get_json("/cmd/download/get-download-repository-result");
    EXPECT_EQ(result["failed"].size(), 0u) << result.dump();
    EXPECT_EQ(result["success"].size(), 2u) << result.dump();
    EXPECT_EQ(read_file(project_dir() + "/data/list/" + stored_list_name(list_main)),
              read_file(work_ + "/repo/debian/dists/stable/main/binary-" + arch_ + "/Packages"));
    EXPECT_TRUE(fs::exists(project_dir() + "/data/list/" + stored_list_name(list_contrib)));
    // Both releases (http and https) verified against the key the home
    // computer trusts, which capture copied into the project.
    const json trust = get_json("/cmd/source/get-release-trust");
    ASSERT_TRUE(trust.is_array()) << trust.dump();
    EXPECT_EQ(trust.size(), 2u) << trust.dump();
    for (const auto& release : trust) EXPECT_EQ(release["verified"], "true") << release.dump();
    EXPECT_TRUE(fs::exists(project_dir() + "/data/sources/keys/etc/apt/trusted.gpg.d/kest-round-trip.gpg"));
    // The download ends with a scan of the new lists.
    ASSERT_TRUE(
        wait_for([&] { return flag("repository_scanning") == "false" && flag("repository_scanned") == "true"; }));
  }

  log_step("the statuses after the scan");
  {
    const auto found = find("kest-rt-app;kest-rt-tool;kest-rt-extra;kest-rt-lib");
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"kest-rt-app", "Available"},
                                                         {"kest-rt-extra", "Available"},
                                                         {"kest-rt-lib", "Available"},
                                                         {"kest-rt-tool", "Upgradable"}}));
    EXPECT_EQ(statuses("/cmd/repository/get-upgradable-packages").count("kest-rt-tool"), 1u);
    // Every package the real dpkg database has installed counts.
    const CommandResult installed = shell("dpkg-query -W -f='${db:Status-Status}\\n' | grep -c '^installed$'");
    std::size_t installed_count = 0;
    for (const auto& item : get_json("/cmd/repository/get-main-lists"))
      if (item["name"] == "installed") installed_count = std::stoul(item["count"].get<std::string>());
    EXPECT_EQ(std::to_string(installed_count) + "\n", installed.output);
  }

  log_step("mark, and see what the selection needs");
  {
    EXPECT_EQ(get_json("/cmd/repository/mark-package?type=to-download&package=kest-rt-app")["success"], "true");
    EXPECT_EQ(get_json("/cmd/repository/mark-package?type=all-upgradable")["success"], "true");
    const json marked = get_json("/cmd/repository/get-marked-packages?type=to-download");
    std::set<std::string> marked_names;
    for (const auto& item : marked) marked_names.insert(item["name"].get<std::string>());
    EXPECT_TRUE(marked_names.count("kest-rt-app") && marked_names.count("kest-rt-tool")) << marked.dump();
    const json needs = get_json("/cmd/repository/get-package-dependencies?type=all-marked-to-download");
    EXPECT_EQ(needs["satisfied"].size(), 0u) << needs.dump();
    EXPECT_EQ(result_names(needs, "unsatisfied"), (std::set<std::string>{"kest-rt-app", "kest-rt-lib", "kest-rt-alt-b",
                                                                         "kest-rt-provider", "kest-rt-tool"}))
        << needs.dump();
  }

  const std::set<std::string> selection = {"kest-rt-app", "kest-rt-lib", "kest-rt-alt-b", "kest-rt-provider",
                                           "kest-rt-tool"};
  auto check_downloaded = [&](const char* downloader) {
    SCOPED_TRACE(downloader);
    const json result = download_packages("kest-rt-app;kest-rt-tool");
    EXPECT_EQ(result["failed"].size(), 0u) << result.dump();
    EXPECT_EQ(result_names(result, "success"), selection) << result.dump();
    for (const auto& p : test_packages()) {
      if (!selection.count(p.name) || !p.in_repository) continue;
      EXPECT_EQ(read_file(package_file(p.name, p.version)),
                read_file(work_ + "/repo/debian/pool/main/k/" + p.name + "/" + deb_name(p)))
          << p.name;
    }
    const auto downloaded = statuses("/cmd/repository/get-downloaded-packages");
    for (const auto& name : selection) EXPECT_EQ(downloaded.count(name), 1u) << name;
    EXPECT_EQ(get_json("/cmd/download/get-download-status")["overall_progress_success"], "100");
  };

  log_step("download the selection with axel");
  check_downloaded("axel");

  log_step("download it again with aria2c");
  {
    const json saved = get_json("/cmd/configuration/save-configuration-entries?default-downloader=aria2c");
    EXPECT_EQ(saved["success"], "true") << saved.dump();
    for (const auto& p : test_packages())
      if (selection.count(p.name) && p.in_repository) fs::remove(package_file(p.name, p.version));
    scan();
    EXPECT_EQ(find("kest-rt-lib")["kest-rt-lib"], "Available");
    check_downloaded("aria2c");
  }

  log_step("a damaged package file is offered for clean-up");
  {
    const std::string file = package_file("kest-rt-lib", "1:1.0");
    const std::uintmax_t size = fs::file_size(file);
    write(file, std::string(size, 'x'));
    scan();
    EXPECT_EQ(find("kest-rt-lib")["kest-rt-lib"], "Available");
    const json cleanup = get_json("/cmd/repository/get-cleanup-packages");
    EXPECT_EQ(result_names(cleanup, "cleanup"), std::set<std::string>{"kest-rt-lib"}) << cleanup.dump();
    EXPECT_EQ(get_json("/cmd/project/clean-project")["success"], "true");
    EXPECT_FALSE(fs::exists(file));
    const json needs = get_json("/cmd/repository/get-package-dependencies?package=kest-rt-app");
    EXPECT_EQ(result_names(needs, "unsatisfied"), std::set<std::string>{"kest-rt-lib"}) << needs.dump();
    EXPECT_EQ(result_names(needs, "satisfied"),
              (std::set<std::string>{"kest-rt-app", "kest-rt-alt-b", "kest-rt-provider"}))
        << needs.dump();
    const json result = download_packages("kest-rt-app");
    EXPECT_EQ(result_names(result, "success"), std::set<std::string>{"kest-rt-lib"}) << result.dump();
  }

  log_step("stop a slow download half way");
  {
    EXPECT_EQ(get_json("/cmd/download/download-package?package=kest-rt-big")["success"], "true");
    ASSERT_TRUE(wait_for([&] {
      const json status = get_json("/cmd/download/get-download-status");
      return status.is_object() && status.contains("current_progress") &&
             std::stoi(status["current_progress"].get<std::string>()) > 0;
    })) << server_->log();
    EXPECT_EQ(get_json("/cmd/download/stop-download")["success"], "true");
    ASSERT_NO_FATAL_FAILURE(wait_flag_cleared("package_downloading", 30s));
    const json result = get_json("/cmd/download/get-download-package-result");
    ASSERT_EQ(result["failed"].size(), 1u) << result.dump();
    EXPECT_EQ(result["failed"][0]["name"], "kest-rt-big");
    EXPECT_EQ(result["failed"][0]["error_message"], "Stopped");
    EXPECT_LT(http_->bytes_sent("/debian/pool/main/k/kest-rt-big/kest-rt-big_1.0_all.deb"), std::size_t{6 << 20});
    EXPECT_EQ(get_json("/cmd/system/get-result")["download_success"], "false");
    EXPECT_EQ(statuses("/cmd/repository/get-downloaded-packages").count("kest-rt-big"), 0u);
    scan();
    EXPECT_EQ(find("kest-rt-big")["kest-rt-big"], "Available");
  }

  log_step("bring the home computer's apt lists up to date");
  {
    EXPECT_FALSE(fs::exists(lists_ + "/" + list_main));
    ASSERT_EQ(get_json("/cmd/update/update-system")["success"], "true");
    ASSERT_NO_FATAL_FAILURE(wait_flag_cleared("system_updating"));
    const json result = get_json("/cmd/update/get-update-system-result");
    ASSERT_EQ(result["success"], "true") << result.dump() << server_->log();
    EXPECT_EQ(read_file(lists_ + "/" + list_main),
              read_file(project_dir() + "/data/list/" + stored_list_name(list_main)));
    EXPECT_EQ(read_file(lists_ + "/" + list_contrib),
              read_file(project_dir() + "/data/list/" + stored_list_name(list_contrib)));
    // With the release files the lists were checked against, apt on the
    // home computer authenticates the packages itself: the installation
    // below runs without "--allow-unauthenticated".
    for (const std::uint16_t port : {http_->port(), tls_port_}) {
      const std::string release = "127.0.0.1:" + std::to_string(port) + "_debian_dists_stable_InRelease";
      EXPECT_EQ(read_file(lists_ + "/" + release), read_file(project_dir() + "/data/list/" + stored_list_name(release)))
          << release;
      EXPECT_TRUE(fs::exists(lists_ + "/" + release)) << release;
    }
    EXPECT_EQ(read_file(etc_apt_ + "/sources.list"), read_file(project_dir() + "/data/sources/sources.list"));
    EXPECT_EQ(read_file(etc_apt_ + "/sources.list.d/extra.sources"),
              read_file(project_dir() + "/data/sources/extra.sources"));
    const CommandResult policy = in_home_computer("apt-cache policy kest-rt-tool");
    EXPECT_NE(policy.output.find("Candidate: 2.0"), std::string::npos) << policy.output;

    log_step("a second system update copies nothing");
    const auto lists_before = snapshot(lists_);
    const auto sources_before = snapshot(etc_apt_);
    ASSERT_EQ(get_json("/cmd/update/update-system")["success"], "true");
    ASSERT_NO_FATAL_FAILURE(wait_flag_cleared("system_updating"));
    EXPECT_EQ(get_json("/cmd/update/get-update-system-result")["success"], "true");
    EXPECT_EQ(snapshot(lists_), lists_before);
    EXPECT_EQ(snapshot(etc_apt_), sources_before);
  }

  log_step("install the selection with apt-get");
  {
    EXPECT_EQ(get_json("/cmd/repository/mark-package?type=all-downloaded")["success"], "true");
    const json started = get_json("/cmd/install/install-package?package=kest-rt-app;kest-rt-tool");
    ASSERT_EQ(started["success"], "true") << started.dump();
    ASSERT_TRUE(wait_for([&] { return get_json("/cmd/install/get-install-package-result")["success"] != ""; }, 180s));
    const json result = get_json("/cmd/install/get-install-package-result");
    EXPECT_EQ(result["success"], "true") << result.dump() << "\n"
                                         << read_file(data_dir() + "/temp/install-log.txt") << server_->log();
    for (const auto& p : test_packages()) {
      if (!selection.count(p.name) || !p.in_repository) continue;
      const CommandResult status = shell("dpkg-query -W -f='${Status} ${Version}' " + p.name);
      EXPECT_EQ(status.output, "install ok installed " + p.version) << p.name;
    }
    // What came only as a dependency is automatic, as when apt installs it
    // itself; what the user asked for is not.
    const CommandResult automatic = in_home_computer("apt-mark showauto");
    for (const char* name : {"kest-rt-lib", "kest-rt-alt-b", "kest-rt-provider"})
      EXPECT_NE(automatic.output.find(std::string(name) + "\n"), std::string::npos) << name << automatic.output;
    for (const char* name : {"kest-rt-app", "kest-rt-tool"})
      EXPECT_EQ(automatic.output.find(std::string(name) + "\n"), std::string::npos) << name << automatic.output;
    EXPECT_EQ(read_file(project_dir() + "/data/list/status"), read_file("/var/lib/dpkg/status"));
    scan("?mode=status-file-only");
    const auto found = find("kest-rt-app;kest-rt-tool;kest-rt-lib");
    for (const auto& [name, status] : found) EXPECT_EQ(status, "Installed") << name;
    EXPECT_EQ(found.size(), 3u);
  }

  log_step("install one package with dpkg");
  {
    const json saved = get_json("/cmd/configuration/save-configuration-entries?default-installer=dpkg");
    EXPECT_EQ(saved["success"], "true") << saved.dump();
    const json result = download_packages("kest-rt-extra");
    EXPECT_EQ(result_names(result, "success"), std::set<std::string>{"kest-rt-extra"}) << result.dump();
    // The start clears the last installation's result: the next one seen
    // is this installation's own.
    const json started = get_json("/cmd/install/install-package?package=kest-rt-extra");
    ASSERT_EQ(started["success"], "true") << started.dump();
    ASSERT_TRUE(wait_for([&] { return get_json("/cmd/install/get-install-package-result")["success"] != ""; }, 180s));
    EXPECT_EQ(get_json("/cmd/install/get-install-package-result")["success"], "true")
        << read_file(data_dir() + "/temp/install-log.txt") << server_->log();
    EXPECT_EQ(shell("dpkg-query -W -f='${Status} ${Version}' kest-rt-extra").output, "install ok installed 1.0");
  }
}

}  // namespace
}  // namespace kest::e2e
