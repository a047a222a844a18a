/*
 * Lays out an installed tree, forks the server with its output redirected to a log file, and talks
 * to it over loopback sockets. Waiting is done by polling: waitpid for the process, a trial
 * connect for the port, and re-reading the file for the log. A test first installs the tree and
 * writes its settings, then starts the server and waits for it to listen. Only then is there a
 * current token for with_token to read, which it does afresh for each request. The token file
 * override is state shared by the whole test process.
 */
#include "server_harness.h"

#include "util/shell_quote.h"
#include "util/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kest::e2e {
namespace fs = std::filesystem;

namespace {

bool running_as_root() { return ::geteuid() == 0; }

// The result points into storage owned by getpwnam, so a later account lookup may overwrite it.
// Without root a missing account yields null; callers check for root before they rely on it.
const passwd* test_account() {
  const passwd* pw = ::getpwnam(kTestUser);
  if (!pw && running_as_root()) {
    std::string cmd = std::string("useradd --create-home --shell /bin/sh ") + kTestUser + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot create the test user");
    pw = ::getpwnam(kTestUser);
  }
  return pw;
}

void chown_tree(const fs::path& path, uid_t uid, gid_t gid) {
  std::error_code ec;
  ::lchown(path.c_str(), uid, gid);
  // symlink_status does not follow links, so a link to a directory stops here with only the link
  // itself changed. Together with lchown this keeps ownership changes inside the tree.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    ::lchown(it->path().c_str(), uid, gid);
}

}  // namespace

std::string base_dir() { return KEST_BASE_DIR; }
std::string data_dir() { return base_dir() + "/data"; }

void give_to_test_user(const std::string& path) {
  if (!running_as_root()) return;
  const passwd* pw = test_account();
  chown_tree(path, pw->pw_uid, pw->pw_gid);
}

void install_fresh() {
  std::error_code ec;
  // Errors are dropped here, while the copy calls below throw, so a failed installation ends the
  // test.
  fs::remove_all(base_dir(), ec);
  fs::create_directories(base_dir() + "/bin");
  fs::create_directories(data_dir());
  fs::copy(KEST_SOURCE_DIR "/data/server", data_dir() + "/server", fs::copy_options::recursive);
  fs::copy_file(KEST_SERVER_BINARY, base_dir() + "/bin/kest-server", fs::copy_options::overwrite_existing);
  fs::permissions(base_dir() + "/bin/kest-server", fs::perms(0755));
  // The tree must be reachable by the test user from the file system root:
  // every directory on the way gets read and search rights added, and keeps
  // what it had (/tmp stays world-writable and sticky).
  for (fs::path p = base_dir(); p.has_relative_path(); p = p.parent_path()) {
    struct stat st {};
    // Masking with 07777 drops the file type bits that stat returns. A 0700 directory becomes
    // 0755, and 01777 stays 01777.
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0555);
  }
  ::chmod(base_dir().c_str(), 0755);
  give_to_test_user(base_dir());
}

std::string make_home() {
  // mkdtemp replaces the X's in place, so this must be a writable array. The returned pointer
  // refers to it, and the std::string result copies the name before the array goes.
  char tmpl[] = "/tmp/kest-e2e-home-XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  ::chmod(dir, 0755);
  give_to_test_user(dir);
  return dir;
}

void write_config(const std::string& name, const std::string& text) {
  fs::create_directories(data_dir() + "/config");
  // The temporary stream closes at the end of this statement, so the text is on file before
  // ownership changes or a server reads it. Earlier contents are replaced.
  std::ofstream(data_dir() + "/config/" + name) << text;
  give_to_test_user(data_dir() + "/config");
}

// A file that cannot be opened gives an empty string; access_token relies on this when no token
// exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool port_in_use(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Any bind failure counts as in use. With SO_REUSEADDR, old connections in TIME_WAIT do not make
  // the port look taken, but a listener still does.
  bool in_use = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return in_use;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel to choose one; getsockname then reads the choice
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServerProcess::~ServerProcess() {
  // The check on pid_ matters: kill with -1 would signal every process the test may signal. After
  // reaping, the number may belong to another process.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

bool ServerProcess::start(const Options& options) {
  static int counter = 0;
  log_path_ = "/tmp/kest-e2e-log-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".txt";
  // O_CLOEXEC closes this descriptor at exec, while the dup2 copies on 1 and 2 stay open for the
  // server.
  int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return false;
  const passwd* pw = running_as_root() && !options.as_root ? test_account() : nullptr;
  const std::string program = options.program.empty() ? base_dir() + "/bin/kest-server" : options.program;
  // The colon is added only with a prefix, because an empty PATH entry means the current
  // directory.
  const std::string path =
      (options.path_prefix.empty() ? "" : options.path_prefix + ":") + "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  // A true result means only that the fork worked. Later failures show as the child's exit status:
  // 124 for the working directory, 125 for mounts, 126 for changing user and 127 for exec.
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    if (!options.bind_mounts.empty() || !options.overlays.empty()) {
      // A private copy of the mount table: the binds below never reach the
      // rest of the machine and end with the server's last process.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(125);
      for (const auto& [from, to] : options.bind_mounts)
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(125);
      for (const auto& [upper, to] : options.overlays) {
        // Overlayfs puts the leftmost layer on top: "/a" over "/usr/bin" gives
        // "lowerdir=/a:/usr/bin", so files in /a hide those of the same name.
        const std::string layers = "lowerdir=" + upper + ":" + to;
        if (::mount("overlay", to.c_str(), "overlay", MS_RDONLY, layers.c_str()) != 0) ::_exit(125);
      }
    }
    // This follows the mounts, which need root. Groups are changed before the user, since an
    // unprivileged user could no longer change them.
    if (pw) {
      ::setgroups(0, nullptr);
      if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
    }
    ::setenv("HOME", options.home.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (!options.display.empty()) ::setenv("DISPLAY", options.display.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) ::_exit(124);
    // execv does not search PATH, so the first element must be a path to the program. A relative
    // one is resolved from the working directory set above.
    if (!options.command.empty()) {
      std::vector<char*> argv;
      for (const std::string& a : options.command) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(log_fd);
  return true;
}

bool ServerProcess::wait_listening(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The exit status is consumed here, so wait_exit cannot report it afterwards. The flag also
      // keeps the destructor from signalling a finished process.
      reaped_ = true;
      return false;
    }
    // The token file is written after the port is bound and before the
    // server says it has started.
    int fd = open_connection(port);
    if (fd >= 0) {
      ::close(fd);
      // (A Windows program ends its lines with "\r\n".)
      if (log().find("[Server] Started") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137, while a
      // normal exit with 3 gives 3.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string ServerProcess::log() const { return read_file(log_path_); }

bool ServerProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only the log is watched, so if the server ends without writing the text, the full timeout
  // passes.
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int open_connection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {
std::string& token_file_override() {
  static std::string path;
  return path;
}
}  // namespace

void use_token_file(const std::string& path) { token_file_override() = path; }

std::string access_token() {
  const std::string& path = token_file_override();
  // The file ends in a newline, which would break the header line if it were not trimmed.
  return trim(read_file(path.empty() ? data_dir() + "/config/token" : path));
}

std::string with_token(const std::string& request) {
  const std::string token = access_token();
  if (token.empty()) return request;
  const std::size_t line_end = request.find('\n');
  // Each step moves to the newline before the next line and compares that line's first 14
  // characters, the length of "authorization:", in lower case. The request line itself is skipped.
  for (std::size_t pos = line_end; pos != std::string::npos && pos + 1 < request.size();
       pos = request.find('\n', pos + 1)) {
    std::string line = to_lower(request.substr(pos + 1, 14));
    if (line == "authorization:") return request;
  }
  const std::string header = "Authorization: token " + token + "\r\n";
  if (line_end == std::string::npos) return request + "\r\n" + header;
  // In "GET / HTTP/1.0\r\n\r\n" the first newline is at 15, so the header goes in at 16 and the
  // blank line still ends the head.
  return request.substr(0, line_end + 1) + header + request.substr(line_end + 1);
}

std::string http_exchange(std::uint16_t port, const std::string& request, Family family,
                          std::chrono::milliseconds timeout) {
  return raw_exchange(port, with_token(request), family, timeout);
}

std::string raw_exchange(std::uint16_t port, const std::string& request, Family family,
                         std::chrono::milliseconds timeout) {
  int fd;
  if (family == Family::kIPv4) {
    fd = open_connection(port);
  } else {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return "<no connection>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    // The deadline covers the whole answer, so a server that trickles bytes cannot extend it. What
    // arrived before it is kept, with the marker appended.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      answer += "<timeout>";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted returns to the deadline check, which decides whether
    // to stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // The server closing the connection marks the end of the answer; Content-Length is not
    // examined. A read error also ends it, keeping the bytes received so far.
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string http_get(std::uint16_t port, const std::string& path) {
  return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                 "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n");
}

std::string body_of(const std::string& answer) {
  auto pos = answer.find("\r\n\r\n");
  // An answer without a blank line and one with an empty body both give an empty string.
  return pos == std::string::npos ? "" : answer.substr(pos + 4);
}

WinePrefix::WinePrefix(const std::string& work) {
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) {
    path_ = prefix;
  } else {
    path_ = work + "/wine";
    // Marks the prefix as this object's to shut down. The variables set here are inherited by
    // programs started later, including those from ServerProcess::start.
    own_ = true;
    ::setenv("WINEPREFIX", path_.c_str(), 1);
  }
  ::setenv("WINEDEBUG", "-all", 1);
}

WinePrefix::~WinePrefix() {
  // A prefix named by the environment is left running, and its variable stays set.
  if (!own_) return;
  const std::string kill = "WINEPREFIX=" + shell_quote(path_) + " /usr/lib/wine/wineserver -k";
  if (std::system(kill.c_str()) != 0) {
    // Nothing runs in the prefix any more: wineserver had already ended.
  }
  ::unsetenv("WINEPREFIX");
}

}  // namespace kest::e2e
