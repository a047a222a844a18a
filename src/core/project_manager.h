// The list of the projects found in the application's projects directory.
// The core facade owns one ProjectManager for the whole run and asks it to
// re-read the directory whenever the list may have changed; each re-read
// makes new Project objects, which the list shares with whoever takes them.
// The manager shares the BaseManager with every Project it makes. Threads:
// get_projects() and the list run on the main thread (the facade's and the
// project commands' thread); the list is not guarded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

  // The longest name a new project may have.
  static constexpr std::size_t kMaxNameLength = 100;
  // Why `name` cannot be given to a project (created or renamed), or
  // nothing when it can: only ASCII letters, digits, ".", "-" and "_", not
  // starting with "." or "-" (no hidden folder, nothing a command line
  // takes for an option), at most kMaxNameLength characters. The name
  // becomes a folder on Linux and Windows and a line of the information
  // file, so neither a last "." nor a Windows device name ("con", "nul.x",
  // "COM1") is taken either. Projects named before this rule keep opening under their names.
  static std::optional<std::string> name_problem(std::string_view name);

  // The trash folder inside the projects directory: deleted projects are
  // moved there, never removed, and never anywhere outside the projects
  // directory. Its name starts with a dot, so no project name is it.
  static constexpr std::string_view kTrashName = ".trash";
  std::string trash_directory() const;

  // The first listed project of that name (after re-reading the
  // directory), or nullptr.
  std::shared_ptr<Project> find_project(const std::string& name);

  // Moves the project listed as `name` (its folder, as it is: links inside
  // are moved as links, never followed) into the trash folder, under its
  // folder name or, when that is taken there, the name with "-2", "-3"...
  // The path in the trash, or nothing with the reason in *error: no such
  // project, its folder is a link or not directly in the projects
  // directory, or the trash folder is not a real folder of its own.
  std::optional<std::string> delete_project(const std::string& name, std::string* error);

  // Gives the project listed as `name` the name `new_name` (which must
  // pass name_problem and be no other project's or folder's): its folder
  // is renamed, its information file names it anew, and the marker that
  // makes this computer its home follows. On any failure every step done
  // is undone and *error says why.
  bool rename_project(const std::string& name, const std::string& new_name, std::string* error);

 private:
  std::string proj_main_dir_;
  std::shared_ptr<BaseManager> base_mgr_;
  std::string root_dir_;
  Project::LinuxInformationFactory linux_info_factory_;
  std::vector<std::shared_ptr<Project>> projects_;
};

}  // namespace kest
