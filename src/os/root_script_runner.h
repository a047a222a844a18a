// Runs a bash script as the superuser on the home computer, the one way
// both the installation and the system update do it: writes the script
// (mode 0700) into the application's temporary directory, checks that no
// other user could change it, the privilege wrapper or the settings, runs
// it through the wrapper where the person at the computer can answer it,
// waits until the script itself has ended, and reads its exit status.
//
// Where it runs (`plan`), in this order:
//   web     the web terminal, when "enable-shellinabox" is "true";
//   window  a terminal window (the first installed program of "terminals"),
//           when there is a display (DISPLAY or WAYLAND_DISPLAY);
//   direct  without any terminal, when no terminal window can be shown and
//           nothing needs typing: the wrapper's method is "root", "pkexec"
//           on a desktop (its agent asks there), or "sudo" and
//           `sudo -n true` succeeds;
//   web     the web terminal switched on for this run alone, when
//           shellinaboxd is installed;
//   none    refused before anything is written or run, with a message that
//           names what to install or set.
//
// Files of one run named NAME, all in the temporary directory:
//   "NAME.sh"        the script: the body given, after a start that writes
//                    the pid file and sets an exit trap that writes the
//                    done file with the body's exit status
//   "NAME-run.sh"    the launcher a terminal window runs as the user: it
//                    asks for root through the wrapper, and writes
//                    "Refused" to the done file when the script never ran
//   "NAME-pid.txt"   the script's process id, written as it starts
//   "NAME-done.txt"  "Status: N", written by the script as its last act
// The launcher, pid and done files of an earlier run are removed first, so
// an old outcome is never read for a new one. The body must not set an
// exit trap of its own.
//
// `run` blocks its caller (a background thread) until the script has
// ended; one run at a time. The web terminal's address is safe to read from
// any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/text.h"

namespace kest {

class BaseManager;

class RootScriptRunner {
 public:
  explicit RootScriptRunner(std::shared_ptr<BaseManager> base_manager);
  RootScriptRunner(const RootScriptRunner&) = delete;
  RootScriptRunner& operator=(const RootScriptRunner&) = delete;

  enum class Outcome {
    ran,              // the script ran to its end; `status` is its exit status when it said one
    not_run,          // written and started, but it never ended properly; `message` says how (the
                      // password refused, the step stopped, a terminal that ran nothing)
    refused,          // not started: another user could change what would run as root
    no_terminal,      // not started: no way to ask for root here (`plan` says why)
    no_web_terminal,  // not started: shellinaboxd is not installed
    failed,           // not started: a file could not be written or removed, or the wrapper is missing
  };
  struct Result {
    Outcome outcome = Outcome::failed;
    std::optional<int> status;  // the script's exit status, when it ran and told it
    std::string message;        // why it did not run or end; empty when it ran to its end
    bool succeeded() const { return outcome == Outcome::ran && status == 0; }
  };

  struct Files {
    std::string script, launcher, pid, done;
  };
  // The files of the run named `name`.
  Files files(const std::string& name) const;

  enum class Way { window, web, direct, none };
  struct Plan {
    Way way = Way::none;
    // How the wrapper asks for root in that way (see privilege_method).
    OptString method;
    // The web terminal is used although "enable-shellinabox" is not "true".
    bool web_for_this_run = false;
    // Why no terminal window is shown ("there is no display", ...); empty
    // for the window and the configured web terminal.
    std::string no_window_reason;
    // The terminal program for `window`, shellinaboxd for `web`.
    OptString program;
    // For `none`: what stops it and what to install or set.
    std::string problem;
  };
  // Where the next run would happen, decided as described above. Runs the
  // wrapper's "--method" and, for sudo without a window, `sudo -n true`.
  Plan plan() const;
  // One sentence for the person: where the root step runs and what it asks.
  static std::string describe(const Plan& plan);

  // Writes `body` (a bash script; its "#!" line, if any, becomes a comment)
  // as NAME.sh and runs it as root the way `plan` says; returns when it has
  // ended.
  Result run(const std::string& name, const std::string& body);

  // The full path of the first program of the "terminals" setting that is
  // found on the search path or in the bin directory; absent when none is
  // (or the setting is missing).
  OptString find_terminal() const;

  // How the privilege wrapper will ask for root, for the terminal in use:
  // "pkexec", "sudo", "su", or "root" (already root); absent when the
  // wrapper is one of the user's own, or cannot tell.
  OptString privilege_method() const;

  // Whether the web terminal is the configured way ("enable-shellinabox").
  bool uses_web_terminal() const;

  // How long, after the terminal command has returned, the script may take
  // to start before the terminal is taken to have failed. One minute unless
  // changed.
  void set_script_start_timeout(std::chrono::milliseconds timeout) { script_start_timeout_ = timeout; }

  // The web terminal's address while a script is served there (its path is
  // random for each run), else absent.
  OptString web_terminal_address() const;

 private:
  OptString setting(const std::string& key) const;
  // The wrapper's own answer to "--method", run with or without the
  // desktop's variables.
  OptString wrapper_method(bool without_display) const;
  Result run_in_web_terminal(const std::string& program, const Files& files);
  // Waits until the script has written its done file; false when it ended
  // without doing so, or had not started `start_timeout` after the call.
  bool wait_for_script(const Files& files, std::chrono::milliseconds start_timeout) const;
  static Result read_done(const Files& files);

  // Whether the process with this id is still running (a zombie is not).
  // Platform code.
  static bool process_is_running(long pid);

  std::shared_ptr<BaseManager> base_mgr_;
  std::chrono::milliseconds script_start_timeout_ = std::chrono::minutes(1);
  mutable std::mutex web_terminal_mutex_;
  OptString web_terminal_address_;
};

}  // namespace kest
