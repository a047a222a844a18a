#include "core/project_manager.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "os/platform.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {

namespace fs = std::filesystem;

ProjectManager::ProjectManager(std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr,
                               std::string root_directory, Project::LinuxInformationFactory linux_info_factory)
    : proj_main_dir_(std::move(project_main_directory)),
      base_mgr_(std::move(base_mgr)),
      root_dir_(std::move(root_directory)),
      linux_info_factory_(std::move(linux_info_factory)) {}

bool ProjectManager::get_projects() {
  projects_.clear();
  std::error_code ec;
  if (!fs::exists(fs_path(proj_main_dir_), ec)) return false;

  // Every entry is tried, whatever its kind: one without a readable
  // information file simply does not open.
  const auto names = platform::directory_entries(proj_main_dir_);
  if (!names) {
    console::out("Error : cannot read the projects directory " + proj_main_dir_ + "\n");
    return false;
  }
  for (const std::string& name : *names) {
    auto project = std::make_shared<Project>(name, proj_main_dir_, base_mgr_, root_dir_, linux_info_factory_);
    if (project->open_project()) projects_.push_back(std::move(project));
  }
  return true;
}

}  // namespace kest
