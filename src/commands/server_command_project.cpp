#include "commands/server_command_project.h"

#include <string>
#include <string_view>

#include "os/base_manager.h"
#include "os/process_manager.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "core/project_manager.h"
#include "commands/json_answer.h"
#include "commands/request.h"
#include "state/kest_server_system.h"
#include "util/text.h"

namespace kest {
namespace {

// The name of an existing project to open, rename or delete: one plain
// path component on one line (not empty once trimmed, no blank, no path
// separator, not "." or "..", no control character). Projects named before
// the rule for new names (ProjectManager::name_problem) keep opening.
bool is_valid_project_name(std::string_view name) {
  const std::string trimmed = trim(name);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return false;
  for (unsigned char c : name) {
    if (c == ' ' || c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string project_object(const Project& p) {
  // Names and facts come from the project's information file, which the
  // user may edit: each is escaped so the answer stays valid JSON.
  auto q = [](const OptString& v) { return json::value(v); };
  return "{ \"name\" : \"" + json::escape_text(p.project_name()) + "\", \"version\" : \"" + q(p.project_version()) +
         "\", \"computer_name\" : \"" + q(p.computer_name()) + "\" , \"operating_system\" : \"" +
         q(p.operating_system()) + "\", \"distribution\" : \"" + q(p.distribution()) + "\", \"release\" : \"" +
         q(p.release()) + "\", \"codename\" : \"" + q(p.codename()) + "\", \"upstream_distribution\" : \"" +
         q(p.upstream_distribution()) + "\", \"upstream_release\" : \"" + q(p.upstream_release()) +
         "\", \"upstream_codename\" : \"" + q(p.upstream_codename()) + "\", \"architecture\" : \"" +
         q(p.architecture()) + "\", \"date_created\" : \"" + q(p.date_created()) + "\", \"install_recommends\" : \"" +
         (p.install_recommends() ? "true" : "false") + "\", \"home_install_recommends\" : \"" +
         (p.home_install_recommends() ? "true" : "false") + "\" }";
}

// Whether a long operation runs that reads or writes a project's folder.
OptString busy_reason(const KestServerSystem& css) {
  for (StatusFlag flag : {StatusFlag::PACKAGE_DOWNLOADING, StatusFlag::REPOSITORY_DOWNLOADING,
                          StatusFlag::REPOSITORY_SCANNING, StatusFlag::PACKAGE_INSTALLING, StatusFlag::PROJECT_UPDATING,
                          StatusFlag::SYSTEM_UPDATING, StatusFlag::PROJECT_CREATING})
    if (css.get_status(flag)) return std::string("Wait until the download, reading, installation or update has ended");
  return std::nullopt;
}

std::string open_envelope(bool success, std::string_view project, std::string_view message) {
  return std::string(" { \"success\" : \"") + (success ? "true" : "false") + "\" , \"project\" : \"" +
         json::escape_text(project) + "\", \"message\" : \"" + json::escape_text(message) + "\" } ";
}

}  // namespace

std::optional<ServerItemResponse> ServerCommandProject::cmd_get_projects(KestServerSystem& css, RequestData&) {
  auto kest = css.kest();
  std::vector<std::string> objects;
  if (kest) {
    auto lock = css.read_repository();
    for (const auto& project : kest->get_projects()) objects.push_back(project_object(*project));
  }
  return json::answer("[" + join(objects, ",") + "]");
}

std::optional<ServerItemResponse> ServerCommandProject::cmd_create_project(KestServerSystem& css,
                                                                           RequestData& get_data_map) {
  // Where this computer cannot be captured the answer says so at once,
  // whatever the name.
  if (auto kest = css.kest())
    if (const OptString refusal = kest->capture_refusal()) return json::answer(json::envelope(false, *refusal));
  const OptString name = command::request_value(get_data_map, "project");
  if (!name) return json::answer(json::envelope(false, "No project name received"));
  if (const auto problem = ProjectManager::name_problem(*name))
    return json::answer(json::envelope(false, "Invalid project name: " + *problem));
  // The server state takes its own locks.
  if (!css.create_project(*name)) return json::answer(json::envelope(false, css.error_message()));
  return json::answer(json::envelope(true, "Project " + *name + " created"));
}

std::optional<ServerItemResponse> ServerCommandProject::cmd_open_project(KestServerSystem& css,
                                                                         RequestData& get_data_map) {
  const OptString name = command::request_value(get_data_map, "project");
  if (!name) return json::answer(open_envelope(false, "null", "No project name provided"));
  if (!is_valid_project_name(*name)) return json::answer(open_envelope(false, "null", "Invalid project name"));
  // The server state takes its own locks.
  if (!css.open_project(*name)) return json::answer(open_envelope(false, *name, css.error_message()));
  return json::answer(open_envelope(true, *name, "Project Opened"));
}

std::optional<ServerItemResponse> ServerCommandProject::cmd_get_current_project(KestServerSystem& css, RequestData&) {
  auto kest = css.kest();
  if (!kest) return json::answer("");
  auto lock = css.read_repository();
  auto project = kest->project();
  // A project whose folder was deleted is no longer the page's project.
  if (!project || !KestServerSystem::project_folder_exists(*project)) return json::answer("");
  return json::answer(project_object(*project));
}

std::optional<ServerItemResponse> ServerCommandProject::cmd_open_projects_directory(KestServerSystem& css,
                                                                                    RequestData&) {
  auto kest = css.kest();
  const bool opened = kest && ProcessManager::run_default_application(kest->base_manager()->get_projects_directory());
  return json::answer(json::envelope(opened, ""));
}

std::optional<ServerItemResponse> ServerCommandProject::cmd_clean_project(KestServerSystem& css, RequestData&) {
  auto kest = css.kest();
  bool cleaned = false;
  if (kest) {
    // Cleaning deletes files and empties the clean-up list that scans rebuild.
    auto lock = css.write_repository();
    cleaned = kest->clean_project();
  }
  return json::answer(json::envelope(cleaned, ""));
}

std::optional<ServerItemResponse> ServerCommandProject::cmd_set_install_recommends(KestServerSystem& css,
                                                                                   RequestData& get_data_map) {
  const auto it = get_data_map.find("value");
  const OptString value = it == get_data_map.end() ? std::nullopt : it->second;
  if (value != "true" && value != "false") return json::answer(json::envelope(false, "The value is true or false"));
  auto kest = css.kest();
  if (!kest) return json::answer(json::envelope(false, "No opened project"));
  // The choice is written to the project's information file, which an
  // update rewrites and a running installation follows.
  if (css.get_status(StatusFlag::PACKAGE_INSTALLING) || css.get_status(StatusFlag::PROJECT_UPDATING) ||
      css.get_status(StatusFlag::SYSTEM_UPDATING))
    return json::answer(json::envelope(false, "Wait until the installation or update has ended"));
  // The dependency finder is made anew: no listing may read it meanwhile.
  auto lock = css.write_repository();
  if (!kest->project()) return json::answer(json::envelope(false, "No opened project"));
  const bool saved = kest->set_install_recommends(*value == "true");
  return json::answer(json::envelope(saved, saved ? "Saved" : "The project's information file could not be written"));
}

std::optional<ServerItemResponse> ServerCommandProject::cmd_delete_project(KestServerSystem& css,
                                                                           RequestData& get_data_map) {
  const OptString name = command::request_value(get_data_map, "project");
  if (!name) return json::answer(json::envelope(false, "No project name received"));
  if (!is_valid_project_name(*name)) return json::answer(json::envelope(false, "Invalid project name"));
  auto kest = css.kest();
  auto manager = kest ? kest->project_manager() : nullptr;
  if (!manager) return json::answer(json::envelope(false, "Failed to initialize kest"));
  std::string why;
  std::optional<std::string> moved_to;
  // The status flags say a deletion runs, then whether the last one moved
  // a project.
  css.change_system_status(StatusFlag::PROJECT_DELETED, false);
  css.change_system_status(StatusFlag::PROJECT_DELETING, true);
  struct EndDeleting {
    KestServerSystem& css;
    ~EndDeleting() { css.change_system_status(StatusFlag::PROJECT_DELETING, false); }
  } end_deleting{css};
  {
    auto lock = css.write_repository();
    const auto project = manager->find_project(*name);
    if (!project)
      return json::answer(json::envelope(false, "No project named " + *name + " is in the projects folder"));
    // The current project's folder is in use (its lists, marks and
    // downloads): another project is opened first.
    if (auto current = kest->project(); current && current->project_directory() == project->project_directory())
      return json::answer(
          json::envelope(false, "The project " + *name + " is open: open another project before deleting it"));
    moved_to = manager->delete_project(*name, &why);
  }
  if (!moved_to) return json::answer(json::envelope(false, why));
  css.change_system_status(StatusFlag::PROJECT_DELETED, true);
  return json::answer(json::envelope(true, "Project " + *name + " moved to the trash folder " + *moved_to));
}

std::optional<ServerItemResponse> ServerCommandProject::cmd_rename_project(KestServerSystem& css,
                                                                           RequestData& get_data_map) {
  const OptString name = command::request_value(get_data_map, "project");
  const OptString new_name = command::request_value(get_data_map, "new_name");
  if (!name) return json::answer(json::envelope(false, "No project name received"));
  if (!new_name) return json::answer(json::envelope(false, "No new name received"));
  if (!is_valid_project_name(*name)) return json::answer(json::envelope(false, "Invalid project name"));
  if (const auto problem = ProjectManager::name_problem(*new_name))
    return json::answer(json::envelope(false, "Invalid project name: " + *problem));
  auto kest = css.kest();
  auto manager = kest ? kest->project_manager() : nullptr;
  if (!manager) return json::answer(json::envelope(false, "Failed to initialize kest"));
  std::string why;
  bool renamed = false;
  bool was_current = false;
  {
    auto lock = css.write_repository();
    const auto project = manager->find_project(*name);
    if (!project)
      return json::answer(json::envelope(false, "No project named " + *name + " is in the projects folder"));
    auto current = kest->project();
    was_current = current && current->project_directory() == project->project_directory();
    // A running operation holds the current project's paths.
    if (was_current)
      if (const OptString busy = busy_reason(css)) return json::answer(json::envelope(false, *busy));
    renamed = manager->rename_project(*name, *new_name, &why);
  }
  if (!renamed) return json::answer(json::envelope(false, why));
  // The current project is opened again from its new folder: its marks
  // are read back from there; its lists are read at the next scan.
  if (was_current && !css.open_project(*new_name))
    return json::answer(json::envelope(
        false, "Project renamed to " + *new_name + ", but it did not open again: " + css.error_message()));
  return json::answer(json::envelope(true, "Project " + *name + " renamed to " + *new_name));
}

}  // namespace kest
