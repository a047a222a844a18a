#include "os/shellinabox.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "os/test_support.h"
#include "os/which.h"
#include "os/child_process.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::ElementsAre;
using testing::StartsWith;
using testing_support::read_file;
using testing_support::read_lines_of;
using testing_support::TempDir;
using testing_support::write_file;

void write_program(const std::string& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// A stand-in for shellinaboxd. Started with "idle" it only waits; otherwise
// it records its arguments and process id, logs a few lines the way the
// real program does, `end_lines` last (by default the end of the session),
// and then waits to be stopped; like the real program it exits with 0 on
// SIGTERM.
std::string fake_server(const std::string& dir,
                        const std::string& end_lines = "  echo '  [server] Session 123 done.  ' >&2\n") {
  const std::string path = dir + "/shellinaboxd";
  write_program(path,
                "#!/bin/bash\n"
                "trap 'kill $! 2>/dev/null; exit 0' TERM\n"
                "if [[ $1 != idle ]] ; then\n"
                "  echo $$ > '" +
                    dir +
                    "/pid'\n"
                    "  printf '%s\\n' \"$@\" > '" +
                    dir +
                    "/args'\n"
                    "  echo '[server] Version 2.20' >&2\n"
                    "  echo '[server] Session 123 closing' >&2\n" +
                    end_lines +
                    "fi\n"
                    "sleep 600 &\n"
                    "wait\n");
  return path;
}

// The scheduler state of a process ('Z' for an unreaped dead child), or 0
// when there is no such process.
char process_state(long pid) {
  const OptString stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const std::size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? 0 : (*stat)[close + 2];
}

// A loopback port nobody listens on at the moment.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// The proxy of a test listens on a port of its own.
std::string free_port() { return std::to_string(free_loopback_port()); }

TEST(ShellInABoxTest, LauncherIsFixedAndEveryValueIsAnArgumentOfItsOwn) {
  // The program serves "/" on its socket; the random path is the proxy's
  // and appears nowhere in it.
  const std::string launcher =
      "exec \"$1\" -t -d --unixdomain-only=\"$2\":\"$(id -u)\":\"$(id -g)\":0600 "
      "--service=/:\"$(id -u)\":\"$(id -g)\":\"$HOME\":\"$3\" \"${@:4}\"\n";
  using V = std::vector<std::string>;
  struct Case {
    OptString port, parameters;
    V expected;
    std::string address_port;
  } cases[] = {
      {std::nullopt, std::nullopt, V{}, "4200"},
      {"", "", V{}, "4200"},
      {" \t ", std::nullopt, V{}, "4200"},
      {" 4300 ", std::nullopt, V{}, "4300"},
      {"4300", "--no-beep  -n", V{"--no-beep", "-n"}, "4300"},
      {"4300", "$(id>/tmp/x) ;rm", V{"$(id>/tmp/x)", ";rm"}, "4300"},
  };
  for (const Case& c : cases) {
    ShellInABox web_terminal("/usr/bin/shellinaboxd", "/tmp", c.port, c.parameters);
    EXPECT_EQ(web_terminal.arguments(), launcher);
    EXPECT_EQ(web_terminal.parameters(), c.expected);
    EXPECT_EQ(web_terminal.address(), "http://127.0.0.1:" + c.address_port + web_terminal.service_path() + "/");
  }
}

TEST(ShellInABoxTest, EachTerminalHasARandomPathOfItsOwn) {
  ShellInABox a("/usr/bin/shellinaboxd", "/tmp", "4321", std::nullopt);
  ShellInABox b("/usr/bin/shellinaboxd", "/tmp", "4321", std::nullopt);
  EXPECT_EQ(a.service_path().size(), 33u);
  EXPECT_EQ(a.service_path()[0], '/');
  EXPECT_EQ(a.service_path().find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_NE(a.service_path(), b.service_path());
  EXPECT_NE(a.service_path(), "/shell");
  EXPECT_EQ(a.address(), "http://127.0.0.1:4321" + a.service_path() + "/");
}

TEST(ShellInABoxTest, ParametersNeverPassThroughAShell) {
  TempDir dir;
  const std::string server = fake_server(dir.path());
  const std::string planted = dir / "planted";
  ShellInABox web_terminal(server, dir.path(), free_port(), "$(touch${IFS}" + planted + ") `touch " + planted + "`");
  EXPECT_EQ(web_terminal.run("true"), 0);
  EXPECT_FALSE(fs::exists(planted));
  const std::vector<std::string> args = read_lines_of(dir / "args");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(args.begin() + 4, args.end()),
              ElementsAre("$(touch${IFS}" + planted + ")", "`touch", planted + "`"));
}

TEST(ShellInABoxTest, EndsOnlyTheServerItStartedWhenTheSessionIsDone) {
  TempDir dir;
  const std::string server = fake_server(dir.path());
  // An unrelated web terminal of the same user, which must survive.
  std::string error;
  auto other = ChildProcess::spawn({.argv = {server, "idle"}}, &error);
  ASSERT_TRUE(other) << error;

  ShellInABox web_terminal(server, dir.path(), free_port(), "--no-beep");
  int finished = 0;
  web_terminal.finished.connect([&] { ++finished; });
  EXPECT_EQ(web_terminal.run("sudo bash '/a b/install.sh'"), 0);
  EXPECT_EQ(finished, 1);

  EXPECT_EQ(read_file(dir / "shellinabox.sh"), "#!/bin/bash\n" + web_terminal.arguments());
  EXPECT_NE(fs::status(dir / "shellinabox.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  const std::string ids = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
  const std::string service = "--service=/:" + ids + ":" + std::getenv("HOME") + ":sudo bash '/a b/install.sh'";
  const std::string socket = "--unixdomain-only=" + web_terminal.socket_path() + ":" + ids + ":0600";
  EXPECT_THAT(read_lines_of(dir / "args"), ElementsAre("-t", "-d", socket, service, "--no-beep"));
  EXPECT_FALSE(fs::exists(fs::path(web_terminal.socket_path()).parent_path())) << "the socket's directory is gone";

  // The launcher exec'd the server, so the process that was ended is the
  // server itself; the other one still runs.
  const long server_pid = parse_leading_int(read_file(dir / "pid").value_or(""));
  ASSERT_GT(server_pid, 0);
  const char state = process_state(server_pid);
  EXPECT_TRUE(state == 0 || state == 'Z') << state;
  const char other_state = process_state(other->pid());
  EXPECT_TRUE(other_state != 0 && other_state != 'Z') << other_state;
  ::kill(static_cast<pid_t>(other->pid()), SIGTERM);  // its trap ends its own sleep
  other->wait({});
}

// The program logs the command's end as its child's exit, then as the
// session's end; either message alone ends the terminal, once, wherever
// it stands in its line.
TEST(ShellInABoxTest, EndsAtTheChildsExitOrTheSessionsEndWhicheverComesFirst) {
  const struct {
    const char* what;
    std::string lines;
  } cases[] = {
      {"both, the child first",
       "  echo '[server] Child 4242 exited with exit code 0.' >&2\n"
       "  echo '[server] Session 123 done.' >&2\n"},
      {"only the child's exit", "  echo '[server] Child 4242 exited with exit code 1.' >&2\n"},
      {"only the session's end", "  echo '[server] Session 123 done.' >&2\n"},
      // Two processes' messages on one line, the line feed of the first
      // written after the second, as the real program's log shows them.
      {"both on one line",
       "  printf '[server] Session 123 done.' >&2\n"
       "  printf '[server] Child 4242 exited with exit code 0.\\n\\n' >&2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string server = fake_server(dir.path(), "  echo '[server] Child 4242 launched' >&2\n" + c.lines);
    ShellInABox web_terminal(server, dir.path(), free_port(), std::nullopt);
    int finished = 0;
    web_terminal.finished.connect([&] { ++finished; });
    EXPECT_EQ(web_terminal.run("true"), 0);
    EXPECT_EQ(finished, 1);
  }
}

TEST(ShellInABoxTest, ServerThatEndsOnItsOwnGivesItsStatus) {
  TempDir dir;
  const std::string server = dir / "server";
  write_program(server, "#!/bin/bash\necho '[server] Failed to find any available port!' >&2\nexit 3\n");
  ShellInABox web_terminal(server, dir.path(), free_port(), std::nullopt);
  int finished = 0;
  web_terminal.finished.connect([&] { ++finished; });
  EXPECT_EQ(web_terminal.run("true"), 3);
  EXPECT_EQ(finished, 0);
}

TEST(ShellInABoxTest, UnwritableLauncherRunsNothing) {
  TempDir dir;
  const std::string server = fake_server(dir.path());
  ShellInABox web_terminal(server, dir / "missing", std::nullopt, std::nullopt);
  testing::internal::CaptureStdout();
  EXPECT_EQ(web_terminal.run("true"), -1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), StartsWith("Error: "));
  EXPECT_FALSE(fs::exists(dir / "args"));
}

// The local addresses (kernel hex form) that listen on the TCP port.
std::vector<std::string> listening_addresses(int port) {
  std::vector<std::string> found;
  const std::string port_hex = format(":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const std::string& line : read_lines_of(table)) {
      const std::vector<std::string> fields = split(trim(line), " ");
      std::vector<std::string> words;
      for (const std::string& f : fields)
        if (!f.empty()) words.push_back(f);
      if (words.size() > 3 && ends_with(words[1], port_hex) && words[3] == "0A")
        found.push_back(words[1].substr(0, words[1].size() - port_hex.size()));
    }
  }
  return found;
}

// Opens a terminal session the way the terminal page does; the served
// command starts with it.
bool open_session(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  // A server that keeps the connection open must not hold the test for ever.
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string body =
      format("width=80&height=24&rooturl=http%%3A%%2F%%2F127.0.0.1%%3A%d%%2F%s%%2F", port, path.substr(1).c_str());
  const std::string request =
      format(
          "POST %s/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: %zu\r\nConnection: close\r\n\r\n",
          path.c_str(), port, body.size()) +
      body;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string response;
  char buffer[4096];
  for (ssize_t got; ok && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, got);
  ::close(fd);
  return ok && contains(response, "\"session\"");
}

TEST(ShellInABoxTest, RealServerIsReachedOnlyThroughItsRandomPathAndStopsAfterTheSession) {
  const OptString program = Which::find_in_path("shellinaboxd", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!program) GTEST_SKIP() << "shellinaboxd is not installed";
  TempDir dir;
  // The session runs as this user in the home directory.
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  const int port = free_loopback_port();
  ASSERT_GT(port, 0);

  const std::string pid_file = dir / "server.pid";
  ShellInABox web_terminal(*program, dir.path(), std::to_string(port), "--pidfile=" + pid_file);
  int finished = 0;
  web_terminal.finished.connect([&] { ++finished; });
  int status = -100;
  std::thread server([&] { status = web_terminal.run("touch '" + dir.path() + "/it ran'"); });

  // The program's socket, as its command line names it; the proxy listens
  // on the port.
  long server_pid = 0;
  std::string socket;
  std::vector<std::string> addresses;
  testing_support::eventually([&] {
    server_pid = parse_leading_int(read_file(pid_file).value_or(""));
    if (server_pid <= 0) return false;
    std::string args = read_file("/proc/" + std::to_string(server_pid) + "/cmdline").value_or("");
    const std::string option = std::string("--unixdomain-only=");
    const std::size_t at = args.find(option);
    if (at == std::string::npos) return false;
    socket = args.substr(at + option.size(), args.find(':', at) - at - option.size());
    std::error_code ec;
    addresses = listening_addresses(port);
    return fs::is_socket(socket, ec) && !addresses.empty();
  });
  EXPECT_THAT(addresses, ElementsAre("0100007F"));
  EXPECT_GT(server_pid, 0);
  // No argument of any process holds the random path; the socket is this
  // user's alone, in a directory no one else may enter.
  const std::string secret = web_terminal.service_path().substr(1);
  ASSERT_EQ(secret.size(), 32u);
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string args = read_file(it->path().string() + "/cmdline").value_or("");
    EXPECT_FALSE(contains(args, secret)) << it->path() << ": " << replace_all(args, std::string(1, '\0'), " ");
  }
  EXPECT_EQ(fs::symlink_status(socket, ec).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::symlink_status(fs::path(socket).parent_path(), ec).permissions(), fs::perms::owner_all);
  // The old fixed path and a wrong one open nothing; only the random one does.
  EXPECT_FALSE(!addresses.empty() && open_session(port, "/shell"));
  EXPECT_FALSE(!addresses.empty() && open_session(port, "/" + std::string(32, '0')));
  const bool opened = !addresses.empty() && open_session(port, web_terminal.service_path());
  EXPECT_TRUE(opened);
  // Without a session nothing ends the server: stop it so that the test
  // can finish.
  if (!opened && server_pid > 0) ::kill(static_cast<pid_t>(server_pid), SIGTERM);
  // The session's command ends at once, and the server with it; one that
  // stays is ended so that the test reports it instead of hanging.
  std::atomic<bool> ended = false;
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended && server_pid > 0) ::kill(static_cast<pid_t>(server_pid), SIGKILL);
  });
  server.join();
  ended = true;
  watchdog.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(fs::exists(dir / "it ran"));
  EXPECT_THAT(listening_addresses(port), testing::IsEmpty());
  EXPECT_FALSE(fs::exists(fs::path(socket).parent_path(), ec)) << "the socket's directory is gone";
  const char state = process_state(server_pid);
  EXPECT_TRUE(state == 0 || state == 'Z') << state;
}

}  // namespace
}  // namespace kest
