#include "os/shellinabox.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "os/file_manager.h"
#include "os/platform.h"
#include "os/web_terminal_proxy.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLauncherName = "shellinabox.sh";

}  // namespace

ShellInABox::ShellInABox(std::string binary_path, std::string temporary_directory, const OptString& port,
                         const OptString& arguments)
    : binary_path_(std::move(binary_path)), temporary_directory_(std::move(temporary_directory)) {
  port_ = port && !trim(*port).empty() ? trim(*port) : "4200";
  // "exec" makes the started process the web terminal itself, so that it
  // can be ended by its own process id. The launcher's arguments are the
  // program, the socket, the command and the program's parameters. The
  // program serves "/" on a unix-domain socket only this user may open;
  // the random path is the proxy's, and no command line holds it.
  arguments_ =
      "exec \"$1\" -t -d --unixdomain-only=\"$2\":\"$(id -u)\":\"$(id -g)\":0600 "
      "--service=/:\"$(id -u)\":\"$(id -g)\":\"$HOME\":\"$3\" \"${@:4}\"\n";
  if (arguments) parameters_ = words_of(*arguments);
  unsigned char random[16];
  if (platform::random_bytes(random, sizeof random)) {
    static constexpr char kHex[] = "0123456789abcdef";
    service_path_ = "/";
    for (unsigned char b : random) {
      service_path_ += kHex[b >> 4];
      service_path_ += kHex[b & 15];
    }
  }
}

int ShellInABox::run(const std::string& arguments) {
  if (service_path_.empty()) {
    console::out("Error: No random source for the web terminal's address\n");
    return -1;
  }
  const std::string launcher = build_path({temporary_directory_, kLauncherName});
  std::string error;
  if (!FileManager::replace_file(launcher, "#!/bin/bash\n" + arguments_, &error)) {
    console::out("Error: " + error + "\n");
    return -1;
  }
  ProcessManager::run_get_status({"chmod", "+x", launcher}, "");

  // The socket's directory: new, of mode 0700, short enough for a socket
  // address.
  std::string directory;
  if (!WebTerminalProxy::make_socket_directory(&directory)) {
    console::out("Error: Failed to make a directory for the web terminal\n");
    return -1;
  }
  socket_path_ = build_path({directory, "socket"});
  WebTerminalProxy proxy(service_path_, socket_path_);
  const bool digits = !port_.empty() && port_.size() <= 5 && port_.find_first_not_of("0123456789") == std::string::npos;
  const std::int64_t port = digits ? parse_leading_int(port_) : 0;
  std::string proxy_error;
  if (port <= 0 || port > 65535 || !proxy.start(static_cast<std::uint16_t>(port), &proxy_error)) {
    console::out("Error: " + (proxy_error.empty() ? "Invalid web terminal port " + port_ : proxy_error) + "\n");
    std::error_code ec;
    fs::remove_all(fs_path(directory), ec);
    return -1;
  }

  ending_ = false;
  int status = 0;
  auto output = proc_mgr_.output_changed.connect([this](const std::string& line) { on_output(line); });
  auto end = proc_mgr_.finished.connect([&status](int s) { status = s; });
  std::vector<std::string> argv{launcher, binary_path_, socket_path_, arguments};
  argv.insert(argv.end(), parameters_.begin(), parameters_.end());
  proc_mgr_.run(argv, "");
  proc_mgr_.output_changed.disconnect(output);
  proc_mgr_.finished.disconnect(end);
  // The terminal has ended with its step: nothing reaches it any more.
  proxy.stop();
  std::error_code ec;
  fs::remove_all(fs_path(directory), ec);
  return status;
}

void ShellInABox::on_output(const std::string& line) {
  // The served command's end shows as its child's exit and as the
  // session's end; whichever comes first ends the terminal. The program's
  // processes share one log and write a message and its line feed
  // separately, so two messages can share a line ("[server] Session X
  // done.[server] Child N exited ..."): each is looked for anywhere in it.
  const std::size_t session = line.find("[server] Session ");
  const bool session_done = session != std::string::npos && line.find(" done.", session) != std::string::npos;
  const std::size_t child = line.find("[server] Child ");
  const bool child_exited = child != std::string::npos && line.find(" exited", child) != std::string::npos;
  if (ending_ || !(session_done || child_exited)) return;
  ending_ = true;
  finished.emit();
  // The served command has ended: stop the web terminal this object
  // started, and nothing else. It is still our unreaped child here, so its
  // id cannot have been reused. SIGTERM lets it shut down cleanly (it then
  // exits with 0); a forced kill is the fallback.
  const std::optional<long> pid = proc_mgr_.child_pid();
  if (!pid || !ProcessManager::run_sync({"kill", std::to_string(*pid)})) proc_mgr_.kill("shellinaboxd");
}

}  // namespace kest
