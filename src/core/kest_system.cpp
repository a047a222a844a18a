#include "core/kest_system.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <unordered_set>
#include <utility>

#include "os/base_manager.h"
#include "os/platform.h"
#include "os/system_information.h"
#include "core/dependency_finder.h"
#include "core/download_manager.h"
#include "core/installation_manager.h"
#include "core/list_trust.h"
#include "os/root_script_runner.h"
#include "core/project.h"
#include "core/project_manager.h"
#include "core/repository_manager.h"
#include "core/source_manager.h"
#include "core/trust_settings.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {

// root_runner_ is built from base_mgr_, which works because members are initialised in the order
// of their declaration; base_mgr_ must stay declared first in the class.
KestSystem::KestSystem(const std::string& base_directory, const std::string& projects_directory,
                       const std::string& interface_directory)
    : base_mgr_(std::make_shared<BaseManager>(base_directory, projects_directory, interface_directory)),
      root_runner_(std::make_shared<RootScriptRunner>(base_mgr_)) {}

KestSystem::~KestSystem() = default;

// This getter and those below copy the shared pointer under the lock, so a caller's object stays
// alive even if open_project replaces it meanwhile. The mutex is not recursive: calling a getter
// while holding members_mutex_ would deadlock.
std::shared_ptr<ProjectManager> KestSystem::project_manager() const {
  std::lock_guard lock(members_mutex_);
  return proj_mgr_;
}
std::shared_ptr<SourceManager> KestSystem::source_manager() const {
  std::lock_guard lock(members_mutex_);
  return source_mgr_;
}
std::shared_ptr<RepositoryManager> KestSystem::repository_manager() const {
  std::lock_guard lock(members_mutex_);
  return repo_mgr_;
}
std::shared_ptr<DependencyFinder> KestSystem::dependency_finder() const {
  std::lock_guard lock(members_mutex_);
  return dep_finder_;
}
std::shared_ptr<Project> KestSystem::project() const {
  std::lock_guard lock(members_mutex_);
  return proj_;
}
std::shared_ptr<InstallationManager> KestSystem::installation_manager() const {
  std::lock_guard lock(members_mutex_);
  return instl_mgr_;
}

// The connected function holds a plain pointer to this object, so a source must not emit once the
// facade is gone.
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
  // What the two create calls achieve is judged by checking again below, and that second check
  // alone decides between going on and returning false.
  if (!base_mgr_->check_directories()) base_mgr_->create_directories();
  if (!base_mgr_->check_configuration_files()) base_mgr_->create_configuration_files();
  if (!base_mgr_->check_directories() || !base_mgr_->check_configuration_files()) return false;
  // Connected before initialize_base, so that progress emitted during the initialisation already
  // reaches the facade's listeners.
  relay_progress(base_mgr_->process_progress_changed);
  base_mgr_->initialize_base();
  auto manager = std::make_shared<ProjectManager>(base_mgr_->get_projects_directory(), base_mgr_);
  // The list is read before the manager is published, so no other thread gets a manager whose list
  // was never read.
  manager->get_projects();
  std::lock_guard lock(members_mutex_);
  proj_mgr_ = manager;
  return true;
}

// Reads the directory again at each call, and returns an empty list until initialize_system has
// succeeded.
std::vector<std::shared_ptr<Project>> KestSystem::get_projects() {
  auto manager = project_manager();
  if (!manager) return {};
  manager->get_projects();
  return manager->get_all_projects();
}

OptString KestSystem::capture_refusal() const {
  if (SystemInformation::get_operating_system_type() == OperatingSystemType::LINUX) return std::nullopt;
  return "This computer is not a Debian-family Linux system: a project captures the computer it is made on. "
         "Create the project with Kest on its home computer, then copy the project's folder into " +
         (base_mgr_ ? base_mgr_->get_projects_directory() : std::string("the projects folder")) + " here and open it";
}

bool KestSystem::create_project(const std::string& project_name, std::string* error) {
  namespace fs = std::filesystem;
  if (const OptString refusal = capture_refusal()) {
    if (error) *error = *refusal;
    return false;
  }
  const std::string projects = base_mgr_->get_projects_directory();
  std::error_code ec;
  // Staging directories left by a creation that was cut short (the
  // program killed, the machine off) are ours by name and hold no project.
  for (fs::directory_iterator it(fs_path(projects), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code remove_ec;
    if (it->path().filename().string().starts_with(kStagingPrefix)) fs::remove_all(it->path(), remove_ec);
  }
  // The project is made in a staging directory and renamed into place in
  // one step: whatever happens meanwhile, the projects directory never
  // holds half a project under its name.
  unsigned char random[8];
  std::string suffix;
  if (platform::random_bytes(random, sizeof random)) {
    for (unsigned char b : random) suffix += format("%02x", b);
  } else {
    suffix = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  const std::string staging = build_path({projects, std::string(kStagingPrefix) + suffix});
  fs::create_directories(fs_path(staging), ec);
  auto staged = std::make_shared<Project>(project_name, staging, base_mgr_);
  auto project = std::make_shared<Project>(project_name, projects, base_mgr_);
  bool created = staged->create_project();
  if (created) {
    fs::rename(fs_path(staged->project_directory()), fs_path(project->project_directory()), ec);
    if (ec) {
      console::out("Error : Failed to move '" + staged->project_directory() + "' to '" + project->project_directory() +
                   "': " + ec.message() + "\n");
      if (error) *error = ec.message();
      created = false;
    }
  }
  if (!created && error && error->empty()) *error = staged->error_message();
  if (!created) {
    // The marker names this computer as the project's home; without the
    // project it must not stay.
    if (staged->system_information_file() != base_mgr_->get_hidden_directory())
      fs::remove(fs_path(staged->system_information_file()), ec);
    fs::remove_all(fs_path(staging), ec);
    return false;
  }
  fs::remove_all(fs_path(staging), ec);
  if (!project->open_project()) return false;
  if (auto manager = project_manager()) manager->get_projects();
  std::lock_guard lock(members_mutex_);
  proj_ = project;
  return true;
}

// Searches the list the project manager already holds, without reading the directory again; the
// comparison is exact and case-sensitive.
std::shared_ptr<Project> KestSystem::find_project(const std::string& project_name) const {
  auto manager = project_manager();
  if (!manager) return nullptr;
  for (const auto& p : manager->get_all_projects())
    if (p->project_name() == project_name) return p;
  return nullptr;
}

void KestSystem::open_project(const std::shared_ptr<Project>& project) {
  // Lists an older version stored under apt's names take their new ones
  // before anything reads the directory.
  Project::store_list_names(project->list_directory());
  auto source_mgr = std::make_shared<SourceManager>(project->sources_directory(), project->architecture().value_or(""),
                                                    project->foreign_architectures());
  auto repo_mgr = std::make_shared<RepositoryManager>(base_mgr_, source_mgr, project->list_directory());
  auto instl_mgr = std::make_shared<InstallationManager>(base_mgr_, source_mgr, project, root_runner_);
  relay_progress(project->process_progress_changed);
  relay_progress(repo_mgr->process_progress_changed);
  {
    std::lock_guard lock(members_mutex_);
    proj_ = project;
    source_mgr_ = source_mgr;
    repo_mgr_ = repo_mgr;
    instl_mgr_ = instl_mgr;
  }
  if (SystemInformation::get_operating_system_type() == OperatingSystemType::LINUX)
    project->update_project_status_file();
}

void KestSystem::make_dependency_finder() {
  auto repo = repository_manager();
  // A finder reads the records on a thread of its own while it makes its
  // tables: the last one is done with them before the next is made, and the
  // current one before the records are marked again (remark_packages).
  if (auto last = dependency_finder()) last->wait_until_made();
  auto finder = std::make_shared<DependencyFinder>(repo->available_packages(), repo->installed_packages(),
                                                   repo->provided_packages(), repo->native_architecture());
  if (auto proj = project()) finder->set_install_recommends(proj->install_recommends());
  // Settings are made before the finder is shared: request threads only
  // read them (a run with other settings takes a copy).
  finder->set_enable_reverse_dependency_check(true);
  std::shared_ptr<DependencyFinder> last;
  {
    std::lock_guard lock(members_mutex_);
    last = std::exchange(dep_finder_, std::move(finder));
  }
  // The last finder's parsed fields are tens of megabytes: freeing them
  // here would hold up the end of the scan.
  if (last) releaser_->take(std::move(last));
}

// With a shared finder that follows Recommends, a request for true or for no particular choice
// gets that finder, and a request for false gets a copy. The shared one is not altered, as other
// threads may be reading it. Returns null before the first scan.
std::shared_ptr<DependencyFinder> KestSystem::finder_for(std::optional<bool> recommends) const {
  auto finder = dependency_finder();
  if (!finder || !recommends || *recommends == finder->install_recommends()) return finder;
  // A copy reads the same maps and shares their indexes.
  auto copy = std::make_shared<DependencyFinder>(*finder);
  copy->set_install_recommends(*recommends);
  return copy;
}

bool KestSystem::set_install_recommends(bool recommends) {
  auto proj = project();
  if (!proj) return false;
  // Must come before the finder is made, because make_dependency_finder reads the choice back from
  // the project. The finder is rebuilt even if saving failed; the return value tells only about
  // the saving.
  const bool saved = proj->set_recommends_choice(recommends);
  if (repository_manager()) make_dependency_finder();
  return saved;
}

bool KestSystem::scan_repositories() {
  auto repo = repository_manager();
  if (!repo) return false;
  // At home a list counts only when its release proves it. The check
  // (signatures and every list's SHA-256) runs beside the scan, which
  // reads the lists the last check refused; in the rare case the verdict
  // differs, the lists are read again with the new one.
  std::future<HomeListCheck> home_check;
  if (auto proj = project(); proj && proj->is_project_original_computer())
    home_check = std::async(std::launch::async, [this] { return check_lists_at_home(); });
  else
    repo->set_refused_lists({});
  repo->scan_repositories();
  if (home_check.valid()) {
    std::set<std::string> refused;
    for (const auto& [name, why] : home_check.get().refused) {
      console::out("Error : Package list refused: " + name + ": " + why + "\n");
      refused.insert(name);
    }
    if (refused != repo->refused_lists()) {
      repo->set_refused_lists(std::move(refused));
      repo->scan_repositories();
    }
  }
  remark_packages();
  make_dependency_finder();
  // Back home, lists fetched where signatures could not be checked get
  // their check now, so the trust answer tells before any installation.
  // Telling the project's own computer runs several programs (dpkg,
  // lsb_release): only when some release waits for that check.
  if (auto proj = project(); proj && releases_await_check_at_home() && proj->is_project_original_computer())
    check_signatures_at_home();
  return true;
}

bool KestSystem::scan_status_repository() {
  auto repo = repository_manager();
  if (!repo) return false;
  // The current finder may still be reading the records that the status scan is about to change.
  if (auto finder = dependency_finder()) finder->wait_until_made();
  repo->scan_status_repository();
  remark_packages();
  make_dependency_finder();
  return true;
}

bool KestSystem::remark_packages() {
  auto repo = repository_manager();
  if (!repo) return false;
  if (auto finder = dependency_finder()) finder->wait_until_made();
  repo->reset_mark_packages();
  repo->mark_packages();
  if (auto proj = project()) repo->mark_downloaded_packages(proj->packages_directory(), proj->package_digests_file());
  process_progress_changed.emit("Marking Packages...", 3, 3);
  return true;
}

PackagePtr KestSystem::find_package(const std::string& package_name) const {
  auto repo = repository_manager();
  if (!repo || !repo->available_packages()) return nullptr;
  auto& map = *repo->available_packages();
  auto it = map.find(package_name);
  // A name that is not in the map gives nullptr, the same answer as before any scan.
  return it == map.end() ? nullptr : it->second;
}

std::optional<std::vector<PackagePtr>> KestSystem::get_dependencies(const PackagePtr& pkg,
                                                                    bool treat_downloaded_as_installed,
                                                                    std::optional<bool> recommends) {
  auto finder = finder_for(recommends);
  if (!repository_manager() || !finder || !pkg) return std::nullopt;
  // The list starts with the package itself, so an answer is never empty; absence is kept for a
  // missing finder, manager or package.
  std::vector<PackagePtr> list{pkg};
  // The option is changed on a copy because request threads share the current finder.
  if (finder->treat_downloaded_as_installed() != treat_downloaded_as_installed) {
    finder = std::make_shared<DependencyFinder>(*finder);
    finder->set_treat_downloaded_as_installed(treat_downloaded_as_installed);
  }
  std::unordered_map<std::string, DependencyItem> map_provides;
  finder->get_dependencies(pkg, list, map_provides);
  return list;
}

bool KestSystem::get_package_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& unsatisfied_dependencies,
                                          std::vector<PackagePtr>& satisfied_downloaded_dependencies,
                                          std::optional<bool> recommends) {
  if (!repository_manager() || !pkg) return false;
  if (pkg->status() == PackageStatusType::INSTALLED) return true;
  auto list = get_dependencies(pkg, false, recommends);
  if (!list) return false;
  std::unordered_set<const Package*> satisfied(satisfied_downloaded_dependencies.size());
  for (const auto& p : satisfied_downloaded_dependencies) satisfied.insert(p.get());
  for (const auto& p : *list) {
    if (p->status() == PackageStatusType::DOWNLOADED) {
      if (satisfied.insert(p.get()).second) satisfied_downloaded_dependencies.push_back(p);
    } else {
      unsatisfied_dependencies.push_back(p);
    }
  }
  std::stable_sort(unsatisfied_dependencies.begin(), unsatisfied_dependencies.end(), Package::name_less);
  std::stable_sort(satisfied_downloaded_dependencies.begin(), satisfied_downloaded_dependencies.end(),
                   Package::name_less);
  return true;
}

bool KestSystem::get_selection_dependencies(const std::vector<PackagePtr>& selection,
                                            std::vector<PackagePtr>& unsatisfied,
                                            std::vector<PackagePtr>& satisfied_downloaded,
                                            std::optional<bool> recommends) {
  auto finder = finder_for(recommends);
  if (!repository_manager() || !finder) return false;
  if (finder->treat_downloaded_as_installed()) {
    finder = std::make_shared<DependencyFinder>(*finder);
    finder->set_treat_downloaded_as_installed(false);
  }
  std::vector<PackagePtr> wanted;
  for (const PackagePtr& pkg : selection) {
    if (pkg && pkg->status() != PackageStatusType::INSTALLED) wanted.push_back(pkg);
  }
  // One list for the whole selection: what earlier packages reached counts
  // for later ones, and every package is reached once.
  std::vector<PackagePtr> list;
  std::vector<std::size_t> ends;
  std::unordered_map<std::string, DependencyItem> map_provides;
  finder->get_dependencies(wanted, list, map_provides, &ends);
  // Each selected package's new packages, sorted by name, after those of
  // the packages before it.
  std::unordered_set<const Package*> seen(list.size());
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    const std::size_t u = unsatisfied.size(), s = satisfied_downloaded.size();
    for (std::size_t i = begin; i < end; ++i) {
      const PackagePtr& p = list[i];
      if (!seen.insert(p.get()).second) continue;
      (p->status() == PackageStatusType::DOWNLOADED ? satisfied_downloaded : unsatisfied).push_back(p);
    }
    std::stable_sort(unsatisfied.begin() + static_cast<std::ptrdiff_t>(u), unsatisfied.end(), Package::name_less);
    std::stable_sort(satisfied_downloaded.begin() + static_cast<std::ptrdiff_t>(s), satisfied_downloaded.end(),
                     Package::name_less);
    begin = end;
  }
  return true;
}

InstallCheckResult KestSystem::check_installation(const std::vector<PackagePtr>& selection) {
  auto proj = project();
  auto repo = repository_manager();
  if (!proj || !repo || !dependency_finder() || !repo->available_packages()) {
    InstallCheckResult none;
    none.resolvable = false;
    none.message = "No project is open and read";
    return none;
  }
  // At home the check reads the project's lists: only when all of them
  // are proved by their releases.
  if (proj->is_project_original_computer()) {
    if (const OptString problem = check_lists_at_home().problem()) {
      InstallCheckResult refused;
      refused.resolvable = false;
      refused.message = *problem;
      return refused;
    }
  }
  std::vector<PackagePtr> missing, downloaded;
  get_selection_dependencies(selection, missing, downloaded);
  std::stable_sort(missing.begin(), missing.end(), Package::name_less);
  return InstallCheck::check(*base_mgr_, *proj, *repo, selection, missing);
}

bool KestSystem::update_project() {
  auto proj = project();
  return proj && proj->update_project();
}

bool KestSystem::update_system(std::string* outcome) {
  auto proj = project();
  if (!proj) {
    if (outcome) *outcome = "No project is open";
    return false;
  }
  OptString problem = check_signatures_at_home();
  if (!problem && !proj->is_project_original_computer()) {
    if (outcome) *outcome = "This computer is not the project's home: the lists are copied only there";
    return false;
  }
  const HomeListCheck lists = problem ? HomeListCheck{} : check_lists_at_home();
  if (!problem) problem = lists.problem();
  if (problem) {
    console::out("Error : " + *problem + "\n");
    process_progress_changed.emit(*problem, 1, 1);
    if (outcome) *outcome = *problem;
    return false;
  }
  return proj->update_system(*root_runner_, lists, outcome);
}

bool KestSystem::clean_project() {
  auto repo = repository_manager();
  if (!repo || repo->cleanup_packages_count() <= 0) return false;
  for (const auto& path : repo->cleanup_package_paths()) {
    std::error_code ec;
    if (!std::filesystem::remove(fs_path(path), ec) && ec) console::out("Error: " + ec.message() + "\n");
  }
  repo->reset_cleanup_packages();
  return true;
}

}  // namespace kest
