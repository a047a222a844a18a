#include "state/kest_server_system.h"

#include "project/kest_system.h"

namespace kest {

KestServerSystem::KestServerSystem() {
  for (const char* key :
       {"kest_initialized", "repository_scanning", "repository_scanned", "repository_downloading", "project_opened",
        "project_creating", "project_created", "project_deleting", "project_deleted", "project_updating",
        "system_updating", "package_downloading", "package_installing"})
    flag_status_map_[key] = false;
  for (const char* key : {"download_success", "download_message", "install_success", "install_message",
                          "update_project_success", "update_project_message", "update_system_success",
                          "update_system_message"})
    flag_result_map_[key] = "";
  system_status_changed.emit();
}

bool KestServerSystem::initialize_kest_system(const std::string& data_dir, const std::string& projs_dir) {
  change_system_status("kest_initialized", false);
  auto kest = std::make_shared<KestSystem>(data_dir, projs_dir);
  {
    std::lock_guard lock(mutex_);
    kest_ = kest;
  }
  if (!kest->create_and_initialize_system()) return false;
  change_system_status("kest_initialized", true);
  return true;
}

std::shared_ptr<KestSystem> KestServerSystem::kest() const {
  std::lock_guard lock(mutex_);
  return kest_;
}

std::map<std::string, bool> KestServerSystem::flag_status_map() const {
  std::lock_guard lock(mutex_);
  return flag_status_map_;
}

std::map<std::string, std::string> KestServerSystem::flag_result_map() const {
  std::lock_guard lock(mutex_);
  return flag_result_map_;
}

bool KestServerSystem::get_status(const std::string& status_name) const {
  std::lock_guard lock(mutex_);
  auto it = flag_status_map_.find(status_name);
  return it != flag_status_map_.end() && it->second;
}

void KestServerSystem::change_system_status(const std::string& status_name, bool status) {
  std::lock_guard lock(mutex_);
  // Only the known flags exist; nothing else is ever added.
  if (auto it = flag_status_map_.find(status_name); it != flag_status_map_.end()) it->second = status;
}

bool KestServerSystem::test_and_set_status(const std::string& status_name) {
  std::lock_guard lock(mutex_);
  auto it = flag_status_map_.find(status_name);
  if (it == flag_status_map_.end() || it->second) return false;
  it->second = true;
  return true;
}

void KestServerSystem::set_result(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  if (auto it = flag_result_map_.find(key); it != flag_result_map_.end()) it->second = value;
}

int KestServerSystem::server_port() const {
  std::lock_guard lock(mutex_);
  return server_port_;
}

void KestServerSystem::set_server_port(int port) {
  std::lock_guard lock(mutex_);
  server_port_ = port;
}

std::string KestServerSystem::error_message() const {
  std::lock_guard lock(mutex_);
  return err_message_;
}

}  // namespace kest
