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
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debian/dependency_item.h"
#include "debian/package.h"
#include "os/downloader.h"
#include "core/install_check.h"
#include "core/list_trust.h"
#include "core/releaser.h"
#include "core/project.h"
#include "debian/release_file.h"
#include "debian/source.h"
#include "core/trust_settings.h"
#include "util/signal.h"

namespace kest {

class BaseManager;
class DependencyFinder;
class DownloadManager;
class InstallationManager;
class Project;
class ProjectManager;
class RepositoryManager;
class RootScriptRunner;
class SourceManager;

class KestSystem {
 public:
  // The interface directory defaults to the data directory's "server".
  KestSystem(const std::string& base_directory, const std::string& projects_directory,
             const std::string& interface_directory = "");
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
  // Captures this computer into a new project, which becomes current. It
  // is made in a staging directory beside the projects (named with this
  // prefix, never listed) and renamed into place, so that an interrupted
  // creation leaves no half project under the name; stale staging
  // directories are removed by the next creation.
  // On failure `error` (when given) receives the reason, if one is known.
  static constexpr std::string_view kStagingPrefix = ".kest-creating-";
  bool create_project(const std::string& project_name, std::string* error = nullptr);
  // Why no project can be captured on this computer, and what to do
  // instead; absent where it can (a Debian-family Linux system). Elsewhere
  // (Windows) there is no apt, dpkg or package state to capture: projects
  // are made at home and copied into the projects directory.
  OptString capture_refusal() const;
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
  // `recommends`, when given, overrides the project's Recommends choice for
  // this answer only.
  std::optional<std::vector<PackagePtr>> get_dependencies(const PackagePtr& pkg, bool treat_downloaded_as_installed,
                                                          std::optional<bool> recommends = std::nullopt);
  // What a whole selection needs, worked out in one run of the finder (as
  // apt installs packages named together; installed ones add nothing):
  // the packages still to download and those downloaded already, each
  // once: each selected package's new ones, sorted by name, after those of
  // the packages before it. False when no project is open or no scan has
  // run.
  bool get_selection_dependencies(const std::vector<PackagePtr>& selection, std::vector<PackagePtr>& unsatisfied,
                                  std::vector<PackagePtr>& satisfied_downloaded,
                                  std::optional<bool> recommends = std::nullopt);
  // Splits what the package needs into packages still to download and
  // packages already downloaded, both sorted by name.
  bool get_package_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& unsatisfied_dependencies,
                                std::vector<PackagePtr>& satisfied_downloaded_dependencies,
                                std::optional<bool> recommends = std::nullopt);
  // Sets and saves the open project's Recommends choice and makes the
  // dependency finder follow it. False without a project or when the
  // choice could not be saved. The caller holds the package data's write
  // lock.
  bool set_install_recommends(bool recommends);
  // Whether the selection can be installed on the project's computer from
  // the project's downloaded packages alone (InstallCheck: apt decides
  // where it is installed, else the dependency finder). Not resolvable
  // without an open, scanned project. The caller holds the package data's
  // read lock.
  InstallCheckResult check_installation(const std::vector<PackagePtr>& selection);

  // Fetches and verifies the release of every distinct release of the
  // sources, and says for each list what becomes of it. The fetch tries
  // "InRelease", then "Release" with "Release.gpg", into the list temp
  // directory; the verdict (ReleaseVerifier::verify_release against the
  // source's own keys, keys_of_source) is kept as the release's last check.
  //  - Verified: the release files move into the list directory under
  //    apt's names, replacing the older ones; the lists are downloaded and
  //    checked against it.
  //  - A bad signature or dates out of range: every list of the release
  //    is refused ("Signature check failed for <release file address>:
  //    <why>"); the older release files stay.
  //  - No signature at all: refused ("<release address> is not signed;
  //    ...") unless the trust settings allow the release; then downloaded,
  //    checked against its Release file when there is one (kept, as a
  //    verified one would be), taken as they come otherwise.
  // Lists for architecture "all" are left out unless the release used has
  // lists of its own for it; sources without a link are left out. Quiet:
  // no item events, no progress. Empty when no project is open; a stop
  // ends it early, refusing what it did not reach with "Stopped".
  std::vector<ListDownload> fetch_release_files(const std::vector<SourcePtr>& sources);
  // Fetches the lists that are not refused one after another (".gz", else
  // ".xz"); each finished list is put in place only when its SHA-256 is the
  // one its release names (the compressed file against its own entry, or
  // the decompressed one against the plain list's), decompressed to a
  // temporary file first, so that nothing unchecked ever replaces a list.
  // Item events carry the index in `lists`: a refused list fails at the
  // start with its reason, a list that fails its check fails with "Hash
  // mismatch for <list address>".
  bool download_repositories(const std::vector<ListDownload>& lists);
  // Fetches the packages into the project's packages directory. The caller
  // marks them afterwards (`mark_downloaded_packages`) under its lock.
  bool download_packages(const std::vector<PackagePtr>& pkgs);
  void mark_downloaded_packages();
  // Asks the running download to stop; a stop that comes before the
  // download has made its manager is kept for it.
  void download_stop();
  // Forgets an earlier stop request: called when a new download is started.
  void prepare_download() { stop_requested_ = false; }
  // Each distinct release of the open project's sources, in source order,
  // with its last check and its permission. The caller holds the
  // repository lock (the source list is read). Empty without a project.
  std::vector<ReleaseTrust> release_trust() const;
  // Allows (or forbids) the open project's release `id` to download
  // unsigned. False for an id that is none of its releases, without a
  // project, or when the setting cannot be written.
  bool set_allow_unsigned(const std::string& id, bool allow);

  // Checks, where that can be done, the signatures of the open project's
  // releases whose lists were fetched on a computer that could not check
  // them (Windows): the kept InRelease (or Release with Release.gpg)
  // against the source's own keys, with the dates as they were when the
  // files were fetched. A release that passes is recorded as verified; one
  // that fails stays to be checked, with its reason. Absent when nothing
  // fails; else "Signature check failed for <release file address>:
  // <why>" for the first failure.
  OptString check_signatures_at_home();
  // (Also run at the end of every full scan on the home computer.)
  // Whether check_signatures_at_home has a release to check (none where
  // this platform cannot check signatures).
  bool releases_await_check_at_home() const;

  // The home computer's verdict on the open project's lists (see
  // ListTrust::check_lists_at_home): what the scan at home reads, what the
  // check at home may rely on, and what the system update and the
  // installation's refresh of apt's lists copy. Empty without a project.
  // Call it only on the project's home computer.
  HomeListCheck check_lists_at_home() const;
  // What the system update would copy and leave out, as the lists'
  // verdict and the sources rule choose (Project::system_update_files).
  // False without a project or when a directory cannot be listed.
  bool system_update_files(std::vector<Project::SystemFile>* files, std::vector<Project::SkippedFile>* skipped) const;
  // Where the home computer's key files and sources are read: "/" unless
  // a test gives a fixture tree.
  void set_home_root(std::string root);
  std::string home_root() const;

  // Installs downloaded packages on the project's home computer; those not
  // named in `chosen` (when it names any) end up marked automatic. Refused
  // (the installation manager's "failed" with the reason) while a release
  // signature fails check_signatures_at_home.
  bool install_packages(const std::vector<PackagePtr>& pkgs, const std::vector<std::string>& chosen = {});

  bool update_project();
  // Copies the project's lists into apt; refused while a release signature
  // fails check_signatures_at_home (the reason goes to the progress).
  // `outcome` (when given) receives the sentence that says how it ended.
  bool update_system(std::string* outcome = nullptr);
  // Deletes the package files offered for clean-up. False when there are none.
  bool clean_project();

  // The managers; each getter hands out the current object, safe from any
  // thread. Their contents are guarded by the caller (the server state's
  // repository lock).
  std::shared_ptr<BaseManager> base_manager() const { return base_mgr_; }
  // Runs the installation's and the system update's scripts as root; one
  // for the life of this object.
  std::shared_ptr<RootScriptRunner> root_script_runner() const { return root_runner_; }
  std::shared_ptr<ProjectManager> project_manager() const;
  std::shared_ptr<SourceManager> source_manager() const;
  std::shared_ptr<RepositoryManager> repository_manager() const;
  std::shared_ptr<DependencyFinder> dependency_finder() const;
  std::shared_ptr<Project> project() const;
  std::shared_ptr<InstallationManager> installation_manager() const;
  std::shared_ptr<DownloadManager> download_manager() const;
  void set_download_manager(std::shared_ptr<DownloadManager> manager);

 private:
  // The finder to use: the current one, or a copy that follows Recommends
  // as `recommends` says when that differs.
  std::shared_ptr<DependencyFinder> finder_for(std::optional<bool> recommends) const;
  void relay_progress(Signal<const std::string&, int, int>& source);
  void make_dependency_finder();

  // Frees a replaced dependency finder's tables beside the work; made
  // first, so that it goes last.
  const std::shared_ptr<Releaser> releaser_ = std::make_shared<Releaser>();
  mutable std::mutex members_mutex_;
  std::shared_ptr<BaseManager> base_mgr_;
  const std::shared_ptr<RootScriptRunner> root_runner_;
  std::shared_ptr<ProjectManager> proj_mgr_;
  std::shared_ptr<SourceManager> source_mgr_;
  std::shared_ptr<RepositoryManager> repo_mgr_;
  std::shared_ptr<DependencyFinder> dep_finder_;
  std::shared_ptr<Project> proj_;
  std::shared_ptr<InstallationManager> instl_mgr_;
  std::shared_ptr<DownloadManager> dl_mgr_;
  // The release fetchers of the running list download, side by side;
  // guarded by members_mutex_, so that a stop reaches each of them.
  std::vector<std::shared_ptr<DownloadManager>> release_fetchers_;
  std::atomic<bool> stop_requested_ = false;
  std::string home_root_ = "/";  // guarded by members_mutex_
};

}  // namespace kest
