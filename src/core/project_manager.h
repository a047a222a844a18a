// The list of the projects found in the application's projects directory.
// The core facade owns one ProjectManager for the whole run and asks it to
// re-read the directory whenever the list may have changed; each re-read
// makes new Project objects, which the list shares with whoever takes them.
// The manager shares the BaseManager with every Project it makes. Threads:
// get_projects() and the list run on the main thread (the facade's and the
// project commands' thread); the list is not guarded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/project.h"

namespace kest {

class BaseManager;

class ProjectManager {
 public:
  // Stores the projects directory and the base manager; the list starts
  // empty. The root directory and the facts factory are handed to every
  // Project (a fixture tree and stand-in facts in tests).
  ProjectManager(std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr,
                 std::string root_directory = "/", Project::LinuxInformationFactory linux_info_factory = {});
  ProjectManager(const ProjectManager&) = delete;
  ProjectManager& operator=(const ProjectManager&) = delete;

  // Re-reads the projects directory: every entry whose information file
  // opens becomes a project, in the order the file system lists them. False
  // when the directory is missing (the list is then empty) or cannot be
  // listed to its end ("Error : " line; the projects read before stay).
  bool get_projects();
  // The list built by the last get_projects() (the list itself, not a copy).
  const std::vector<std::shared_ptr<Project>>& get_all_projects() const { return projects_; }

 private:
  std::string proj_main_dir_;
  std::shared_ptr<BaseManager> base_mgr_;
  std::string root_dir_;
  Project::LinuxInformationFactory linux_info_factory_;
  std::vector<std::shared_ptr<Project>> projects_;
};

}  // namespace kest
