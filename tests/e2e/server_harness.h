// Runs the built kest-server the way a user does, for end-to-end tests: from
// an installed copy under the build's base directory, as an unprivileged
// user (the tests may run as root; the server refuses root), with a home
// directory of its own, and talks HTTP to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kest::e2e {

// The unprivileged account the server runs as when the tests run as root.
inline constexpr const char* kTestUser = "kest-tester";

// The build's base directory and its data directory.
std::string base_dir();
std::string data_dir();

// Empties the base directory, installs the program and the interface files
// into it as an installation would, and hands it to the test user.
void install_fresh();

// A new empty home directory owned by the test user.
std::string make_home();

// Gives a path to the test user (when running as root).
void give_to_test_user(const std::string& path);

// Writes a settings file in the data directory's config directory.
void write_config(const std::string& name, const std::string& text);
std::string read_file(const std::string& path);

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();
bool port_in_use(std::uint16_t port);

class ServerProcess {
 public:
  struct Options {
    std::string home;
    bool as_root = false;  // run with the test's own rights even when root
    // Directories bound over system paths ({fixture, system path}) in a
    // mount namespace of the server's own, so that the server and every
    // program it starts see the fixture at the real path while the rest of
    // the machine sees nothing. Needs root.
    std::vector<std::pair<std::string, std::string>> bind_mounts;
    // Read-only overlays in the same namespace ({directory, system path}):
    // the system path shows the directory's files over its own, so that
    // files can appear where the machine has none. Needs root.
    std::vector<std::pair<std::string, std::string>> overlays;
    // The program to run instead of the build's installed copy.
    std::string program;
    // Put before the usual PATH, for fixture programs.
    std::string path_prefix;
    // The DISPLAY the server sees; none when empty (a computer without a
    // desktop). A stand-in terminal program is used only with a display.
    std::string display;
    // Another program line to run instead of the installed server (the
    // Windows server under wine), and the directory to start it in.
    std::vector<std::string> command;
    std::string working_directory;
  };
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the installed server; its output goes to a log file.
  bool start(const Options& options);
  // Waits until the port accepts connections and the server has written its
  // access token; false when the server ended.
  bool wait_listening(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The exit status, or nothing when it is still running after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything the server wrote to standard output and standard error.
  std::string log() const;
  // Waits until the log holds the text.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  bool reaped_ = false;
};

enum class Family { kIPv4, kIPv6 };

// The running server's access token, read from its token file; empty when
// there is none.
std::string access_token();
// Reads the token from `path` from now on (a server with a data directory
// of its own elsewhere); empty goes back to the build's data directory.
void use_token_file(const std::string& path);
// The request with the header "Authorization: token <t>" added after its
// request line (when a token file exists and the request has no such
// header yet).
std::string with_token(const std::string& request);

// Sends the request, with the access token added (see with_token), and
// returns everything the server answered before closing; "<no connection>"
// when the connection failed.
std::string http_exchange(std::uint16_t port, const std::string& request, Family family = Family::kIPv4,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15));
// Sends the request exactly as given, without the token.
std::string raw_exchange(std::uint16_t port, const std::string& request, Family family = Family::kIPv4,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));
// A plain request for the path, as curl sends it.
std::string http_get(std::uint16_t port, const std::string& path);
// The body of an answer (after the blank line).
std::string body_of(const std::string& answer);

// Connects without sending anything; the caller closes it.
int open_connection(std::uint16_t port);

// The wine prefix a test runs the Windows programs in: the test command's
// (WINEPREFIX) when it names one, else a new one under the given work
// directory, whose wineserver is ended with it.
class WinePrefix {
 public:
  explicit WinePrefix(const std::string& work);
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool own_ = false;
};

}  // namespace kest::e2e
