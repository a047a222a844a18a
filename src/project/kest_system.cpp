/*
 * Ties the base, project, source and repository managers together behind one object. Control runs
 * in a fixed order: initialize_system() loads the settings and the project list, open_project()
 * builds the managers for one project, and a scan fills and marks the packages and makes the
 * dependency finder that the dependency queries need. Calls made too early mostly find a null
 * manager and return false, null or nothing. Progress from the managers is passed on through one
 * signal.
 */
#include "project/kest_system.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "base/base_manager.h"
#include "base/system_information.h"
#include "dependency/dependency_finder.h"
#include "project/project.h"
#include "project/project_manager.h"
#include "repository/repository_manager.h"
#include "repository/source_manager.h"
#include "util/console.h"

namespace kest {

KestSystem::KestSystem(const std::string& base_directory, const std::string& projects_directory)
    : base_mgr_(std::make_shared<BaseManager>(base_directory, projects_directory)) {}

KestSystem::~KestSystem() = default;

// The handler captures this and is not disconnected here, so the source must not emit once this
// object is gone.
void KestSystem::relay_progress(Signal<const std::string&, int, int>& source) {
  source.connect([this](const std::string& message, int current, int total) {
    process_progress_changed.emit(message, current, total);
  });
}

bool KestSystem::create_and_initialize_system() {
  base_mgr_->create_update_base();
  return initialize_system();
}

bool KestSystem::initialize_system() {
  if (!base_mgr_->check_directories()) base_mgr_->create_directories();
  if (!base_mgr_->check_configuration_files()) base_mgr_->create_configuration_files();
  // The create calls report nothing that is used here; this second check is what decides whether
  // they worked.
  if (!base_mgr_->check_directories() || !base_mgr_->check_configuration_files()) return false;
  // Connected before initialize_base(), so that progress emitted during the loading is already
  // passed on.
  relay_progress(base_mgr_->process_progress_changed);
  base_mgr_->initialize_base();
  proj_mgr_ = std::make_shared<ProjectManager>(base_mgr_->get_projects_directory(), base_mgr_);
  proj_mgr_->get_projects();
  return true;
}

std::vector<std::shared_ptr<Project>> KestSystem::get_projects() {
  if (!proj_mgr_) return {};
  proj_mgr_->get_projects();
  return proj_mgr_->get_all_projects();
}

bool KestSystem::create_project(const std::string& project_name) {
  auto project = std::make_shared<Project>(project_name, base_mgr_->get_projects_directory(), base_mgr_);
  // A failed capture returns before proj_ is touched, so the project that was current stays so.
  if (!project->create_project()) return false;
  if (proj_mgr_) proj_mgr_->get_projects();
  proj_ = project;
  return true;
}

std::shared_ptr<Project> KestSystem::find_project(const std::string& project_name) const {
  if (!proj_mgr_) return nullptr;
  for (const auto& p : proj_mgr_->get_all_projects())
    if (p->project_name() == project_name) return p;
  return nullptr;
}

// The project must not be null, as it is used without a check. The source manager is made first
// because the repository manager is built on it.
void KestSystem::open_project(const std::shared_ptr<Project>& project) {
  proj_ = project;
  source_mgr_ = std::make_shared<SourceManager>(proj_->sources_directory(), proj_->architecture().value_or(""));
  repo_mgr_ = std::make_shared<RepositoryManager>(base_mgr_, source_mgr_, proj_->list_directory());
  relay_progress(proj_->process_progress_changed);
  relay_progress(repo_mgr_->process_progress_changed);
  if (SystemInformation::get_operating_system_type() == OperatingSystemType::LINUX)
    proj_->update_project_status_file();
}

// The finder is built from the package collections as the repository manager holds them now, which
// is why both scans end with this call. Callers check repo_mgr_ first.
void KestSystem::make_dependency_finder() {
  dep_finder_ = std::make_shared<DependencyFinder>(repo_mgr_->available_packages(), repo_mgr_->installed_packages(),
                                                   repo_mgr_->provided_packages());
}

bool KestSystem::scan_repositories() {
  if (!repo_mgr_) return false;
  repo_mgr_->scan_repositories();
  remark_packages();
  make_dependency_finder();
  return true;
}

bool KestSystem::scan_status_repository() {
  if (!repo_mgr_) return false;
  repo_mgr_->scan_status_repository();
  remark_packages();
  make_dependency_finder();
  return true;
}

// Old marks are cleared before new ones are set, so a package whose state has changed does not
// keep its former mark. Downloaded packages are marked last and need a current project.
bool KestSystem::remark_packages() {
  if (!repo_mgr_) return false;
  repo_mgr_->reset_mark_packages();
  repo_mgr_->mark_packages();
  if (proj_) repo_mgr_->mark_downloaded_packages(*proj_);
  process_progress_changed.emit("Marking Packages...", 3, 3);
  return true;
}

PackagePtr KestSystem::find_package(const std::string& package_name) const {
  if (!repo_mgr_ || !repo_mgr_->available_packages()) return nullptr;
  auto& map = *repo_mgr_->available_packages();
  auto it = map.find(package_name);
  return it == map.end() ? nullptr : it->second;
}

// The search continues from the caller's list when one is given: its packages are carried over,
// the result includes them, and the extended list is written back. This lets several packages be
// resolved in turn into one list. The options are set on the shared finder before each search, so
// two searches must not overlap.
std::optional<std::vector<PackagePtr>> KestSystem::get_dependencies(const PackagePtr& pkg,
                                                                    bool treat_downloaded_as_installed,
                                                                    std::vector<PackagePtr>* dependency_list) {
  if (!repo_mgr_ || !dep_finder_ || !pkg) return std::nullopt;
  std::vector<PackagePtr> list = dependency_list ? *dependency_list : std::vector<PackagePtr>{};
  list.push_back(pkg);
  dep_finder_->set_treat_downloaded_as_installed(treat_downloaded_as_installed);
  dep_finder_->set_enable_reverse_dependency_check(true);
  std::unordered_map<std::string, DependencyItem> map_provides;
  dep_finder_->get_dependencies(pkg, list, map_provides);
  if (dependency_list) *dependency_list = list;
  return list;
}

bool KestSystem::get_package_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& unsatisfied_dependencies,
                                          std::vector<PackagePtr>& satisfied_downloaded_dependencies,
                                          std::vector<PackagePtr>* dependency_list) {
  if (!repo_mgr_ || !pkg) return false;
  // An installed package needs nothing more: success, with the caller's lists left as they are.
  if (pkg->status() == PackageStatusType::INSTALLED) return true;
  auto list = get_dependencies(pkg, false, dependency_list);
  if (!list) return false;
  // The number is only a bucket count; the set starts empty. It is then filled with the caller's
  // earlier entries, so repeated calls with the same vector do not add a downloaded package twice.
  // Packages are compared by address, not by name.
  std::unordered_set<const Package*> satisfied(satisfied_downloaded_dependencies.size());
  for (const auto& p : satisfied_downloaded_dependencies) satisfied.insert(p.get());
  // The list contains the requested package too, so it ends up in one of the two groups along with
  // its dependencies.
  for (const auto& p : *list) {
    if (p->status() == PackageStatusType::DOWNLOADED) {
      if (satisfied.insert(p.get()).second) satisfied_downloaded_dependencies.push_back(p);
    } else {
      unsatisfied_dependencies.push_back(p);
    }
  }
  auto by_name = [](const PackagePtr& a, const PackagePtr& b) { return Package::compare_function(*a, *b) < 0; };
  // The whole vectors are sorted, entries from earlier calls included; packages that compare equal
  // keep the order in which they were added.
  std::stable_sort(unsatisfied_dependencies.begin(), unsatisfied_dependencies.end(), by_name);
  std::stable_sort(satisfied_downloaded_dependencies.begin(), satisfied_downloaded_dependencies.end(), by_name);
  return true;
}

// Without a current project the result is false and nothing is called.
bool KestSystem::update_project() { return proj_ && proj_->update_project(); }

bool KestSystem::update_system() { return proj_ && proj_->update_system(); }

bool KestSystem::clean_project() {
  if (!repo_mgr_ || repo_mgr_->cleanup_packages_count() <= 0) return false;
  for (const auto& path : repo_mgr_->cleanup_package_paths()) {
    std::error_code ec;
    // remove() also returns false, without an error, for a file that is already gone, so only real
    // failures are printed. One failure does not keep the remaining files from being tried.
    if (!std::filesystem::remove(path, ec) && ec) console::out("Error: " + ec.message() + "\n");
  }
  // The offer is cleared even if some files could not be deleted, and the result is still true.
  repo_mgr_->reset_cleanup_packages();
  return true;
}

}  // namespace kest
