// Installing downloaded packages on the computer the open project was
// captured from. The manager writes a bash script, "install.sh" in the
// application's temporary directory, that runs apt-get (the default) or
// dpkg over copies of the project's package files; runs it as the
// superuser through the root script runner (run name "install": in a
// terminal window or in the web terminal, where the wrapper can ask for a
// password, until the script itself has ended); and reads the small result
// file the script leaves behind to tell success, failure and an incomplete
// installation (an archive was missing) apart.
//
// Files of one installation besides the runner's, in the temporary
// directory:
//   "install-log.txt"      everything the package tool printed
//   "install-result.txt"   "Result: N", and for apt-get "Incomplete" and/or "Error";
//                          "Lists" when the lists could not be copied
// A failed installation's message ends with the package tool's own error
// lines from the log.
// Both are removed before each run, so an old outcome is never read for a
// new one.
//
// The facade makes one manager per opened project and shares the base
// manager, source manager, project and root script runner with it.
// `start_installation` runs on the installation thread and blocks it until
// the script has ended; all events are raised on that thread. One
// installation at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/list_trust.h"
#include "debian/package.h"
#include "util/signal.h"
#include "util/text.h"

namespace kest {

class BaseManager;
class Project;
class RootScriptRunner;
class SourceManager;

enum class InstallationResultType { SUCCESS = 0, FAILED = 1, NO_TERMINAL = 2, INCOMPLETE = 3, PROHIBITED = 4 };

class InstallationManager {
 public:
  InstallationManager(std::shared_ptr<BaseManager> base_manager, std::shared_ptr<SourceManager> source_manager,
                      std::shared_ptr<Project> project, std::shared_ptr<RootScriptRunner> root_runner);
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
  // every package counts as chosen). `lists` says which of the project's
  // lists passed the check at home: only those are copied into apt's
  // directories before apt-get runs.
  InstallationResultType start_installation(const std::vector<PackagePtr>& packages,
                                            const std::vector<std::string>& chosen = {},
                                            const HomeListCheck& lists = HomeListCheck{});

 private:
  struct Files;

  OptString setting(const std::string& key) const;
  enum class Installer { apt_get, dpkg };
  // The words the installer program is given: the configured parameters,
  // and "--no-install-recommends" for apt-get when the project installs no
  // Recommends.
  std::string options(Installer installer) const;
  std::string script(const Files& files, Installer installer, const std::string& copy_function) const;
  InstallationResultType run_script(const std::string& script, const Files& files);
  InstallationResultType read_result(const Files& files);
  InstallationResultType fail(InstallationResultType result, const std::string& message);

  std::vector<PackagePtr> packages_;
  std::vector<std::string> chosen_;
  std::shared_ptr<BaseManager> base_mgr_;
  std::shared_ptr<SourceManager> source_mgr_;
  std::shared_ptr<Project> proj_;
  std::shared_ptr<RootScriptRunner> root_runner_;
};

}  // namespace kest
