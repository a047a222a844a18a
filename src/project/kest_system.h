// The core facade: the one object through which the server side reaches the
// package-management work. It owns the application's directories and
// settings (BaseManager) for the whole run and relays the managers'
// progress as its own "process-progress-changed" event. Operations run on
// the caller's thread.
#pragma once

#include <memory>
#include <string>

#include "util/signal.h"

namespace kest {

class BaseManager;

class KestSystem {
 public:
  KestSystem(const std::string& base_directory, const std::string& projects_directory);

  Signal<const std::string&, int, int> process_progress_changed;

  // Creates the directory tree, settings files and tools, then loads them.
  bool create_and_initialize_system();
  // Checks (and if need be creates) the tree and files, then loads the
  // settings. False when the tree or the files cannot be made.
  bool initialize_system();

  std::shared_ptr<BaseManager> base_manager() const { return base_mgr_; }

 private:
  std::shared_ptr<BaseManager> base_mgr_;
};

}  // namespace kest
