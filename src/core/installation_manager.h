// Installing downloaded packages on the computer the open project was
// captured from. The manager writes a bash script, "install.sh" in the
// application's temporary directory, that runs apt-get (the default) or
// dpkg over copies of the project's package files; runs it as the
// superuser through the privilege wrapper, in a terminal window or in the
// web terminal (where the wrapper can ask for a password);
// waits until the script itself has ended; and reads the small result file
// the script leaves behind to tell success, failure and an incomplete
// installation (an archive was missing) apart.
//
// Files of one installation, all in the temporary directory:
//   "install.sh"           the script (written here), run as root
//   "install-run.sh"       the launcher a terminal window runs as the user:
//                          it asks for root through the privilege wrapper
//   "install-log.txt"      everything the package tool printed
//   "install-result.txt"   "Result: N", and for apt-get "Incomplete" and/or "Error"
//   "install-pid.txt"      the script's process id, written as it starts
//   "install-done.txt"     written by the script as its very last act
// The result, log, pid and done files of an earlier run are removed before
// each run, so an old outcome is never read for a new one.
//
// The facade makes one manager per opened project and shares the base
// manager, source manager and project with it. `start_installation` runs on
// the installation thread and blocks it until the script has ended; all
// events are raised on that thread. One installation at a time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "debian/package.h"
#include "util/signal.h"
#include "util/text.h"

namespace kest {

class BaseManager;
class Project;
class SourceManager;

enum class InstallationResultType { SUCCESS = 0, FAILED = 1, NO_TERMINAL = 2, INCOMPLETE = 3, PROHIBITED = 4 };

class InstallationManager {
 public:
  InstallationManager(std::shared_ptr<BaseManager> base_manager, std::shared_ptr<SourceManager> source_manager,
                      std::shared_ptr<Project> project);
  InstallationManager(const InstallationManager&) = delete;
  InstallationManager& operator=(const InstallationManager&) = delete;

  // Each installation raises "started" once, then exactly one of
  // "finished" or "failed" (with the message); a PROHIBITED one raises
  // nothing.
  Signal<> started;
  Signal<> finished;
  Signal<const std::string&> failed;

  // Installs the packages with the configured installer and returns when
  // the installation has ended. PROHIBITED (and nothing written) when this
  // is not the project's home computer.
  // `chosen` names the packages the user asked for; the others are
  // dependencies and end up marked automatic (when `chosen` is empty,
  // every package counts as chosen).
  InstallationResultType start_installation(const std::vector<PackagePtr>& packages,
                                            const std::vector<std::string>& chosen = {});

  // The full path of the first program of the "terminals" setting that is
  // found on the search path or in the bin directory; absent when none is
  // (or the setting is missing).
  OptString find_terminal();

  // How the privilege wrapper will ask for root, for the terminal in use:
  // "pkexec", "sudo", "su", or "root" (already root); absent when the
  // wrapper is one of the user's own, or cannot tell.
  OptString privilege_method() const;

  // How long, after the terminal command has returned, the script may take
  // to start before the terminal is taken to have failed. One minute unless
  // changed.
  void set_script_start_timeout(std::chrono::milliseconds timeout) { script_start_timeout_ = timeout; }

  // The web terminal's address while an installation is served there
  // (its path is random for each installation), else absent. Safe from any
  // thread.
  OptString web_terminal_address() const;

 private:
  struct Files;

  OptString setting(const std::string& key) const;
  enum class Installer { apt_get, dpkg };
  std::string script(const Files& files, Installer installer) const;
  InstallationResultType run_script(const std::string& script, const Files& files);
  // Waits until the script has written its done file; false when it ended
  // without doing so, or had not started `start_timeout` after the call.
  bool wait_for_script(const Files& files, std::chrono::milliseconds start_timeout) const;
  InstallationResultType read_result(const Files& files);
  InstallationResultType fail(InstallationResultType result, const std::string& message);

  // Whether the process with this id is still running (a zombie is not).
  // Platform code.
  static bool process_is_running(long pid);

  std::vector<PackagePtr> packages_;
  std::vector<std::string> chosen_;
  std::shared_ptr<BaseManager> base_mgr_;
  std::shared_ptr<SourceManager> source_mgr_;
  std::shared_ptr<Project> proj_;
  std::chrono::milliseconds script_start_timeout_ = std::chrono::minutes(1);
  mutable std::mutex web_terminal_mutex_;
  OptString web_terminal_address_;
};

}  // namespace kest
