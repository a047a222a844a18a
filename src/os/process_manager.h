// Runs external programs. `run` starts a child with pipes, raises one
// "output-changed" event per output line (terminator kept) from standard
// output and standard error, and "finished" with the exit status when the
// child ends; the caller blocks until then. Every event of a run is raised
// on the thread that called `run`. `kill` may be called from another thread
// while `run` blocks (a download being stopped, say).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/child_process.h"
#include "util/signal.h"

namespace kest {

class ProcessManager {
 public:
  ProcessManager() = default;
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  Signal<> started;
  Signal<const std::string&> output_changed;  // "output-changed"
  Signal<int> finished;
  Signal<const std::string&> error_occured;  // "error-occured"

  // Runs the program arguments[0] (searched in PATH) in working_directory
  // (empty: the current one) and returns when it has ended or failed to start.
  void run(const std::vector<std::string>& arguments, const std::string& working_directory);
  // The list joined on "<split>" and split again, then `run`.
  void run_arglist(const std::vector<std::string>& arguments, const std::string& working_directory);

  // Ends the running child. False when no child of this manager is running.
  // Only this manager's own child is ended, on every platform (by its
  // process id or handle, never by program name); `name` is not used.
  bool kill(const std::string& name);

  // The id of the child started by the last run, if any.
  std::optional<long> child_pid() const;

  // All output of both streams, trimmed; absent when the child printed nothing.
  static std::optional<std::string> run_get_output(const std::vector<std::string>& arguments,
                                                   const std::string& working_directory);
  // The exit status; absent when the child never started.
  static std::optional<int> run_get_status(const std::vector<std::string>& arguments,
                                           const std::string& working_directory);
  // Runs in the current directory with our own output streams and waits.
  // False (with an "Error : " line) when the program cannot start.
  static bool run_sync(const std::vector<std::string>& arguments);
  // Starts the program and returns at once, without waiting for it to end:
  // its output is read and dropped, and it is reaped (its handle closed)
  // on a thread of its own when it ends. False (with an "Error : " line)
  // when it cannot start.
  static bool start_detached(const std::vector<std::string>& arguments);
  // Opens a path or address with the desktop's default application
  // (xdg-open, explorer), started detached: a file manager or editor that
  // stays open never holds up the caller. True when the opener started.
  static bool run_default_application(const std::string& argument);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ChildProcess> child_;
  std::optional<long> child_pid_;
};

}  // namespace kest
