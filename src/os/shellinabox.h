// The web terminal: runs `shellinaboxd` so that a browser on this computer
// can open one terminal page whose shell runs a single command,
// watches the program's debug log for the end of that command (its
// child's exit or the session's end, whichever is logged first), and then
// ends the program it started (by its process id, never by name), so that
// the caller can go on.
//
// The program listens on a unix-domain socket of mode 0600 in a new
// directory of mode 0700, which no other user can open. The browser reaches
// it through a proxy of this object on 127.0.0.1 at the configured port,
// under a path that is random for each object ("/" and 32 hex digits): only
// whoever is told it (the user's browser, through the server's
// token-protected interface) can open the terminal, and since the path
// lives in this process's memory alone, no process list or file shows it.
//
// The program is started through a small launcher script, "shellinabox.sh"
// in the temporary directory, which `exec`s it: the process this object
// starts is the web terminal itself. Every value (the socket, the command,
// each extra parameter) reaches it as an argument of its own; the
// launcher's text is fixed and no value passes through a shell. The proxy
// and the socket end with the served command.
//
// One object serves one command; `run` blocks its caller (a background
// thread) for as long as the web terminal is up, and "finished" is raised
// on that thread.
#pragma once

#include <string>
#include <vector>

#include "os/process_manager.h"
#include "util/signal.h"
#include "util/text.h"

namespace kest {

class ShellInABox {
 public:
  // `port` is "4200" when absent or blank; `arguments` are extra program
  // parameters, split at blanks into one argument each.
  ShellInABox(std::string binary_path, std::string temporary_directory, const OptString& port,
              const OptString& arguments);
  ShellInABox(const ShellInABox&) = delete;
  ShellInABox& operator=(const ShellInABox&) = delete;

  // Raised when the served command has ended, just before the program is
  // ended.
  Signal<> finished;

  // Serves `arguments` (the command line the terminal runs, in the
  // program's shell-like syntax) and returns when the program has exited:
  // its exit status, 0 when it reported none. -1, with an "Error: " line,
  // when the launcher cannot be written, no random path could be made, or
  // the proxy cannot listen on the port.
  int run(const std::string& arguments);

  // The launcher's command line after "#!/bin/bash\n".
  const std::string& arguments() const { return arguments_; }
  // The program's arguments after the service: the extra parameters.
  const std::vector<std::string>& parameters() const { return parameters_; }
  // The unix-domain socket of the running program; empty before `run`.
  const std::string& socket_path() const { return socket_path_; }
  // The page's path ("/" and 32 hex digits); empty when the system had no
  // random source.
  const std::string& service_path() const { return service_path_; }
  // The page's address on this computer: the proxy's, on 127.0.0.1 alone
  // (a "localhost" that the browser resolves to ::1 could reach a listener
  // of another user there).
  std::string address() const { return "http://127.0.0.1:" + port_ + service_path_ + "/"; }

 private:
  void on_output(const std::string& line);

  ProcessManager proc_mgr_;
  std::string binary_path_ = "shellinaboxd";
  std::string arguments_;
  std::vector<std::string> parameters_;
  std::string port_;
  std::string service_path_;
  std::string socket_path_;
  std::string temporary_directory_;
  bool ending_ = false;
};

}  // namespace kest
