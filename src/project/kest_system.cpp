#include "project/kest_system.h"

#include "base/base_manager.h"

namespace kest {

KestSystem::KestSystem(const std::string& base_directory, const std::string& projects_directory)
    : base_mgr_(std::make_shared<BaseManager>(base_directory, projects_directory)) {}

bool KestSystem::create_and_initialize_system() {
  base_mgr_->create_update_base();
  return initialize_system();
}

bool KestSystem::initialize_system() {
  if (!base_mgr_->check_directories()) base_mgr_->create_directories();
  if (!base_mgr_->check_configuration_files()) base_mgr_->create_configuration_files();
  if (!base_mgr_->check_directories() || !base_mgr_->check_configuration_files()) return false;
  base_mgr_->process_progress_changed.connect(
      [this](const std::string& message, int current, int total) {
        process_progress_changed.emit(message, current, total);
      });
  base_mgr_->initialize_base();
  return true;
}

}  // namespace kest
