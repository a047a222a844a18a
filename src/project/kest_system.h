// The core facade: the one object through which the server side reaches the
// package-management work. It owns the application's directories and
// settings (BaseManager) and the project list for the whole run, and for
// the open project its source and repository managers; a new dependency
// finder is made after every scan. It relays the managers' progress as its
// own "process-progress-changed" event. Operations run on the caller's
// thread; the server state decides which thread that is and keeps
// operations of one kind apart.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dependency/dependency_item.h"
#include "package/package.h"
#include "process/downloader.h"
#include "repository/source.h"
#include "util/signal.h"

namespace kest {

class BaseManager;
class DependencyFinder;
class DownloadManager;
class InstallationManager;
class Project;
class ProjectManager;
class RepositoryManager;
class SourceManager;

class KestSystem {
 public:
  KestSystem(const std::string& base_directory, const std::string& projects_directory);
  ~KestSystem();

  Signal<const std::string&, int, int> process_progress_changed;
  // One item of the running download changed: index, status, its downloader.
  Signal<int, DownloadStatusType, std::shared_ptr<Downloader>> download_item_status_changed;

  // Creates the directory tree, settings files and tools, then loads them.
  bool create_and_initialize_system();
  // Checks (and if need be creates) the tree and files, loads the settings
  // and reads the project list. False when the tree or files cannot be made.
  bool initialize_system();

  // Re-reads the projects directory and returns the list.
  std::vector<std::shared_ptr<Project>> get_projects();
  // Captures this computer into a new project, which becomes current.
  bool create_project(const std::string& project_name);
  // The first listed project of exactly that name, or nullptr.
  std::shared_ptr<Project> find_project(const std::string& project_name) const;
  // Makes the project current and builds its source and repository managers.
  void open_project(const std::shared_ptr<Project>& project);

  // Reads every package list (or only the status file) of the open project
  // and marks the packages. False when no project is open.
  bool scan_repositories();
  bool scan_status_repository();
  bool remark_packages();

  PackagePtr find_package(const std::string& package_name) const;
  // The package followed by everything it needs, in the order reached.
  // Nothing when no project is open or no scan has run.
  std::optional<std::vector<PackagePtr>> get_dependencies(const PackagePtr& pkg, bool treat_downloaded_as_installed,
                                                          std::vector<PackagePtr>* dependency_list = nullptr);
  // Splits what the package needs into packages still to download and
  // packages already downloaded, both sorted by name.
  bool get_package_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& unsatisfied_dependencies,
                                std::vector<PackagePtr>& satisfied_downloaded_dependencies,
                                std::vector<PackagePtr>* dependency_list = nullptr);

  // Fetches the release file of every distinct release of the sources
  // ("InRelease", else "Release") into the project's list directory under
  // apt's name for it, and returns the sources whose lists are to be
  // downloaded: all of them but those for architecture "all" whose release
  // has no lists of its own for it or could not be fetched. A release that
  // could not be fetched leaves no older release file of it behind. Quiet:
  // no item events, no progress. Empty when no project is open; a stop
  // ends it early, and the download that follows then starts nothing.
  std::vector<SourcePtr> fetch_release_files(const std::vector<SourcePtr>& sources);
  // Fetches the sources' package lists one after another (".gz", else
  // ".xz"), decompressing each finished list into the project's list
  // directory.
  bool download_repositories(const std::vector<SourcePtr>& sources);
  // The release files, then the lists of every source of the open project.
  bool download_all_repositories();
  // Fetches the packages into the project's packages directory. The caller
  // marks them afterwards (`mark_downloaded_packages`) under its lock.
  bool download_packages(const std::vector<PackagePtr>& pkgs);
  void mark_downloaded_packages();
  // Asks the running download to stop; a stop that comes before the
  // download has made its manager is kept for it.
  void download_stop();
  // Forgets an earlier stop request: called when a new download is started.
  void prepare_download() { stop_requested_ = false; }
  // Installs downloaded packages on the project's home computer.
  bool install_packages(const std::vector<PackagePtr>& pkgs);

  bool update_project();
  bool update_system();
  // Deletes the package files offered for clean-up. False when there are none.
  bool clean_project();

  // The managers; each getter hands out the current object, safe from any
  // thread. Their contents are guarded by the caller (the server state's
  // repository lock).
  std::shared_ptr<BaseManager> base_manager() const { return base_mgr_; }
  std::shared_ptr<ProjectManager> project_manager() const;
  std::shared_ptr<SourceManager> source_manager() const;
  std::shared_ptr<RepositoryManager> repository_manager() const;
  std::shared_ptr<DependencyFinder> dependency_finder() const;
  std::shared_ptr<Project> project() const;
  std::shared_ptr<InstallationManager> installation_manager() const;
  std::shared_ptr<DownloadManager> download_manager() const;
  void set_download_manager(std::shared_ptr<DownloadManager> manager);

 private:
  void relay_progress(Signal<const std::string&, int, int>& source);
  void make_dependency_finder();

  mutable std::mutex members_mutex_;
  std::shared_ptr<BaseManager> base_mgr_;
  std::shared_ptr<ProjectManager> proj_mgr_;
  std::shared_ptr<SourceManager> source_mgr_;
  std::shared_ptr<RepositoryManager> repo_mgr_;
  std::shared_ptr<DependencyFinder> dep_finder_;
  std::shared_ptr<Project> proj_;
  std::shared_ptr<InstallationManager> instl_mgr_;
  std::shared_ptr<DownloadManager> dl_mgr_;
  std::atomic<bool> stop_requested_ = false;
};

}  // namespace kest
