/*
 * Turns the entries of the projects directory into Project objects, and deletes or renames a
 * project by moving its folder within that directory. Both changes look the project up through a
 * fresh read and check that its folder is a real one directly inside before anything is moved.
 * Deletion ends in one rename into the trash; renaming takes several steps (marker, folder,
 * information file) and unwinds those done when a later one fails. After a success the list is
 * read again to match the disk.
 */
#include "core/project_manager.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/file_manager.h"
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
  // Emptied before any check, so either false return leaves an empty list. Projects handed out
  // earlier live on through their shared pointers.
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

namespace {

// Plain ranges do not depend on the locale. The bytes of a UTF-8 letter, such as C3 BC, lie
// outside them all, so it is refused.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// Whether `path` is a real folder (not a link to one) directly inside
// `parent`.
bool is_own_folder_in(const fs::path& path, const fs::path& parent) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder has the type symlink and is
  // refused, as is a missing path.
  if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return false;
  // Compared as normal forms, whatever separators or trailing one they have.
  auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    // A trailing separator leaves an empty file name, which parent_path() drops: "/p/one/" becomes
    // "/p/one", whose parent "/p" then equals the normal form of "/p/".
    return n.has_filename() ? n : n.parent_path();
  };
  return normal(path).parent_path() == normal(parent);
}

}  // namespace

std::optional<std::string> ProjectManager::name_problem(std::string_view name) {
  if (name.empty()) return "Type a name";
  if (name.size() > kMaxNameLength)
    return "A project name has at most " + std::to_string(kMaxNameLength) + " characters";
  for (char c : name) {
    if (c == ' ') return "No blanks: use \"-\" or \"_\" between words";
    if (!is_name_character(c)) return "Only letters a-z and A-Z, digits, dots, dashes and underscores";
  }
  if (name.front() == '-' || name.front() == '.') return "A project name does not start with a dash or a dot";
  // Projects travel to Windows, which drops a last dot and keeps device
  // names for itself ("con", "nul.txt", "COM1"...).
  if (name.back() == '.') return "A project name does not end with a dot: Windows would drop it";
  // The part before the first dot decides: "NUL.txt" gives "nul" and "lpt9.a.b" gives "lpt9", both
  // refused, while "console" has no dot, stays whole and passes.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The size test comes first so that stem[3] exists. Digits 1 to 9 count, so "com0" is allowed.
  const bool numbered =
      stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || numbered)
    return "\"" + std::string(name) + "\" names a device on Windows: choose another name";
  return std::nullopt;
}

std::string ProjectManager::trash_directory() const { return build_path({proj_main_dir_, kTrashName}); }

std::shared_ptr<Project> ProjectManager::find_project(const std::string& name) {
  // The result is not needed: a failed read leaves the list empty, and the search then gives
  // nullptr. Several folders may carry the same project name; the first listed wins.
  get_projects();
  for (const auto& project : projects_)
    if (project->project_name() == name) return project;
  return nullptr;
}

std::optional<std::string> ProjectManager::delete_project(const std::string& name, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const auto project = find_project(name);
  if (!project) return fail("No project named " + name + " is in the projects folder");
  const fs::path main = fs_path(proj_main_dir_);
  const fs::path folder = fs_path(project->project_directory());
  // Checked before the trash is made, so a refusal here leaves no new folder behind.
  if (!is_own_folder_in(folder, main))
    return fail("The project's folder " + project->project_directory() +
                " is a link or not a folder of the projects folder: Kest leaves it alone");
  const fs::path trash = fs_path(trash_directory());
  std::error_code ec;
  const fs::file_type trash_type = fs::symlink_status(trash, ec).type();
  if (trash_type == fs::file_type::not_found) {
    fs::create_directory(trash, ec);
    if (ec) return fail("The trash folder " + trash_directory() + " cannot be made: " + ec.message());
  } else if (trash_type != fs::file_type::directory) {
    // A link there could lead anywhere: nothing is moved through it.
    return fail("The trash folder " + trash_directory() + " is not a folder of its own: move it away first");
  }
  const std::string base = path_text(folder.filename());
  fs::path target = trash / folder.filename();
  // Anything at the target, even a dangling link, counts as taken. With "one" in the trash the
  // next tries are "one-2", "one-3" and so on up to "one-10000"; then it gives up.
  for (int n = 2; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++n) {
    if (n > 10000) return fail("The trash folder " + trash_directory() + " is full of projects named " + base);
    target = trash / fs_path(base + "-" + std::to_string(n));
  }
  // A rename within the projects directory: the folder moves as it is.
  fs::rename(folder, target, ec);
  if (ec) return fail("The project's folder could not be moved into the trash: " + ec.message());
  get_projects();
  return path_text(target);
}

bool ProjectManager::rename_project(const std::string& name, const std::string& new_name, std::string* error) {
  // Failures read the list again too, so that callers see what is on disk after any undo steps.
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    get_projects();
    return false;
  };
  // This comes first because new_name becomes a path part below: with separators refused, the
  // target stays directly inside the projects directory.
  if (auto problem = name_problem(new_name)) return fail(*problem);
  const auto project = find_project(name);
  if (!project) return fail("No project named " + name + " is in the projects folder");
  if (new_name == name) return fail("The project is named " + name + " already");
  // Names come from information files and can differ from folder names, so this check and the one
  // on the target folder are both needed.
  for (const auto& other : projects_)
    if (other->project_name() == new_name) return fail("A project named " + new_name + " exists already");
  const fs::path main = fs_path(proj_main_dir_);
  const fs::path folder = fs_path(project->project_directory());
  if (!is_own_folder_in(folder, main))
    return fail("The project's folder " + project->project_directory() +
                " is a link or not a folder of the projects folder: Kest leaves it alone");
  const fs::path target = main / fs_path(new_name);
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
    return fail("The projects folder holds a " + new_name + " already: choose another name");

  // The home marker is named after the project: it moves first and comes
  // back if a later step fails.
  const std::string old_marker = project->system_information_file();
  const std::string new_marker =
      build_path({base_mgr_->get_hidden_directory(),
                  Project::make_system_information_filename(new_name, project->computer_name(),
                                                            project->operating_system(), project->date_created())});
  const bool move_marker = old_marker != base_mgr_->get_hidden_directory() &&
                           fs::symlink_status(fs_path(old_marker), ec).type() == fs::file_type::regular;
  if (move_marker) {
    fs::rename(fs_path(old_marker), fs_path(new_marker), ec);
    if (ec) return fail("The project's home marker could not be renamed: " + ec.message());
    // The marker holds its own path.
    FileManager::write_file(new_marker, new_marker);
  }
  // Errors here are dropped, since the caller already reports the failure that led to it. The text
  // is written again because it must match the restored path.
  auto undo_marker = [&] {
    std::error_code undo_ec;
    if (move_marker) {
      fs::rename(fs_path(new_marker), fs_path(old_marker), undo_ec);
      FileManager::write_file(old_marker, old_marker);
    }
  };

  fs::rename(folder, target, ec);
  if (ec) {
    undo_marker();
    return fail("The project's folder could not be renamed: " + ec.message());
  }
  // A new object is needed because the old one was built for the previous folder name. It opens
  // the moved file, which holds the old project name until the save.
  Project moved(new_name, proj_main_dir_, base_mgr_, root_dir_, linux_info_factory_);
  bool written = moved.open_project();
  if (written) {
    moved.config()->set_value("Project Name", new_name);
    written = moved.config()->save_configuration();
  }
  if (!written) {
    std::error_code undo_ec;
    fs::rename(target, folder, undo_ec);
    undo_marker();
    return fail("The project's information file could not be written");
  }
  get_projects();
  return true;
}

}  // namespace kest
