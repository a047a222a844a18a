// Downloads and installation of the facade.
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "base/base_manager.h"
#include "base/compressor.h"
#include "process/download_manager.h"
#include "process/installation_manager.h"
#include "project/kest_system.h"
#include "project/project.h"
#include "repository/release_file.h"
#include "repository/repository_manager.h"
#include "repository/source_manager.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// Uses the error_code overload, so a failure does not throw: a missing file is no error, and any
// other failure is dropped.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// Hands out a copy of the shared pointer taken under the lock, so a manager that another thread
// replaces meanwhile stays alive for the caller.
std::shared_ptr<DownloadManager> KestSystem::download_manager() const {
  std::lock_guard lock(members_mutex_);
  return dl_mgr_;
}

void KestSystem::set_download_manager(std::shared_ptr<DownloadManager> manager) {
  std::lock_guard lock(members_mutex_);
  dl_mgr_ = std::move(manager);
}

// The flag is set before the current manager is looked up, while a download installs its manager
// before it reads the flag. Whichever comes first, the stop is seen: one that still finds the old
// manager has already set the flag for the new one.
void KestSystem::download_stop() {
  stop_requested_ = true;
  if (auto manager = download_manager()) manager->stop();
}

// Works in two passes: the first fetches each release once and records what it says, the second
// drops the "all" sources whose release does not announce lists for them. Without a project the
// result is empty.
std::vector<SourcePtr> KestSystem::fetch_release_files(const std::vector<SourcePtr>& sources) {
  auto proj = project();
  if (!proj) return {};
  // A manager of its own with no items, made current so that a stop
  // reaches the fetch that runs.
  auto fetcher = DownloadManager::from_sources({}, proj->list_temp_directory(), base_mgr_);
  set_download_manager(fetcher);

  // One fetch per release, however many components and architectures
  // share it; absent when neither file could be had.
  std::map<std::string, std::optional<ReleaseFile>> releases;
  for (const SourcePtr& source : sources) {
    if (!source || source->link().empty()) continue;
    const std::string directory = ReleaseFile::directory_link(*source);
    if (releases.contains(directory)) continue;
    // The entry is made before the fetch and stays empty on failure, so further sources of the
    // same release do not try again.
    std::optional<ReleaseFile>& release = releases[directory];
    const std::string prefix = ReleaseFile::local_name_prefix(*source);
    if (prefix.empty() || stop_requested_) continue;

    // Stays empty when neither name could be fetched and moved; the cleanup below then removes
    // both.
    std::string kept;
    for (std::string_view name : ReleaseFile::kNames) {
      const std::string filename = prefix + std::string(name);
      if (!fetcher->fetch(directory + std::string(name), filename)) continue;
      const std::string fetched = build_path({proj->list_temp_directory(), filename});
      const std::string path = build_path({proj->list_directory(), filename});
      std::error_code ec;
      // The fetch wrote to the temporary directory, so a failed one has not touched the list
      // directory. If the move fails, the next name is tried.
      fs::rename(fetched, path, ec);
      if (ec) {
        console::out("Error : Failed to move file '" + fetched + "': " + ec.message() + "\n");
        remove_quietly(fetched);
        continue;
      }
      release = ReleaseFile::read(path);
      kept = filename;
      break;
    }
    // After a stop, an empty name may only mean that the fetch was cut short, so the files already
    // in the list directory are left alone.
    if (stop_requested_) continue;
    // Only what was just fetched stays: an older file of the other name, or
    // of a release now out of reach, would describe other lists.
    for (std::string_view name : ReleaseFile::kNames) {
      const std::string filename = prefix + std::string(name);
      if (filename != kept) remove_quietly(build_path({proj->list_directory(), filename}));
    }
  }

  std::vector<SourcePtr> chosen;
  for (const SourcePtr& source : sources) {
    // Other architectures pass whatever became of their release. For example, with an "amd64" and
    // an "all" source of one release that could not be fetched, only the "amd64" source is
    // returned.
    if (source && source->architecture() == "all") {
      auto it = releases.find(ReleaseFile::directory_link(*source));
      if (it == releases.end() || !it->second || !it->second->has_architecture_all_lists()) continue;
    }
    chosen.push_back(source);
  }
  return chosen;
}

// True means that the manager ran, not that each list arrived: the status of single items goes out
// only through download_item_status_changed.
bool KestSystem::download_repositories(const std::vector<SourcePtr>& sources) {
  auto proj = project();
  if (!proj) return false;
  auto manager = DownloadManager::from_sources(sources, proj->list_temp_directory(), base_mgr_);
  const int n = static_cast<int>(sources.size());
  // Connected before the start so that no status is missed. The handler is stored in the manager's
  // own signal, so it holds a raw pointer: a shared one would form a cycle and keep the manager
  // alive.
  manager->item_status_changed.connect(
      [this, proj, manager_ptr = manager.get(), n](int index, DownloadStatusType status,
                                                   const std::shared_ptr<Downloader>& downloader) {
        process_progress_changed.emit("Downloading Repositories...", index, n);
        download_item_status_changed.emit(index, status, downloader);
        if (status != DownloadStatusType::FINISHED) return;
        // ".gz" or, when the repository had none, ".xz".
        const OptString fetched = manager_ptr->fetched_file(index);
        if (!fetched) return;
        const std::string name = fs::path(Compressor::plain_name(*fetched)).filename().string();
        Compressor::decompress(*fetched, build_path({proj->list_directory(), name}), *base_mgr_);
      });
  set_download_manager(manager);
  if (stop_requested_) manager->stop();
  manager->start();
  process_progress_changed.emit("Downloading Repositories Complete...", n, n);
  return true;
}

// A stop during the release fetch stays in the flag and is passed on to the manager of the list
// download that follows.
bool KestSystem::download_all_repositories() {
  std::vector<SourcePtr> sources;
  if (auto source_mgr = source_manager())
    for (const auto& s : source_mgr->get_sources())
      if (s->filename() != "status") sources.push_back(s);
  return download_repositories(fetch_release_files(sources));
}

bool KestSystem::download_packages(const std::vector<PackagePtr>& pkgs) {
  auto proj = project();
  if (!proj) return false;
  auto manager = DownloadManager::from_packages(pkgs, proj->packages_directory(), base_mgr_);
  const int asked = static_cast<int>(pkgs.size());
  manager->item_status_changed.connect(
      [this, asked](int index, DownloadStatusType status, const std::shared_ptr<Downloader>& downloader) {
        process_progress_changed.emit("Downloading Packages...", index, asked);
        download_item_status_changed.emit(index, status, downloader);
      });
  set_download_manager(manager);
  if (stop_requested_) manager->stop();
  manager->start();
  // The closing count comes from the manager's own packages, which need not equal the number asked
  // for that the item events use as total.
  const int n = static_cast<int>(manager->get_packages().size());
  process_progress_changed.emit("Downloading Packages Finished...", n, n);
  return true;
}

void KestSystem::mark_downloaded_packages() {
  auto repo = repository_manager();
  auto proj = project();
  if (repo && proj) repo->mark_downloaded_packages(*proj);
}

bool KestSystem::install_packages(const std::vector<PackagePtr>& pkgs) {
  auto manager = installation_manager();
  auto proj = project();
  if (!manager || !proj) return false;
  process_progress_changed.emit("Installing Packages...", 0, 1);
  if (manager->start_installation(pkgs) == InstallationResultType::SUCCESS) {
    // Written only after a successful installation, and before the completion event, so that its
    // listeners find the status file updated.
    proj->update_project_status_file();
    process_progress_changed.emit("Installation Complete...", 1, 1);
    return true;
  }
  process_progress_changed.emit("Installation Failed...", 1, 1);
  return false;
}

}  // namespace kest
