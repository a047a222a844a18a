// Downloads and installation of the facade.
#include "base/base_manager.h"
#include "base/compressor.h"
#include "process/download_manager.h"
#include "process/installation_manager.h"
#include "project/kest_system.h"
#include "project/project.h"
#include "repository/repository_manager.h"
#include "repository/source_manager.h"
#include "util/path.h"

namespace kest {

std::shared_ptr<DownloadManager> KestSystem::download_manager() const {
  std::lock_guard lock(members_mutex_);
  return dl_mgr_;
}

void KestSystem::set_download_manager(std::shared_ptr<DownloadManager> manager) {
  std::lock_guard lock(members_mutex_);
  dl_mgr_ = std::move(manager);
}

void KestSystem::download_stop() {
  stop_requested_ = true;
  if (auto manager = download_manager()) manager->stop();
}

bool KestSystem::download_repositories(const std::vector<SourcePtr>& sources) {
  auto proj = project();
  if (!proj) return false;
  auto manager = DownloadManager::from_sources(sources, proj->list_temp_directory(), base_mgr_);
  const int n = static_cast<int>(sources.size());
  manager->item_status_changed.connect(
      [this, proj, manager_ptr = manager.get(), n](int index, DownloadStatusType status,
                                                   const std::shared_ptr<Downloader>& downloader) {
        process_progress_changed.emit("Downloading Repositories...", index, n);
        download_item_status_changed.emit(index, status, downloader);
        if (status != DownloadStatusType::FINISHED) return;
        const auto& items = manager_ptr->get_sources();
        if (index < 0 || static_cast<std::size_t>(index) >= items.size()) return;
        const std::string& name = items[index]->filename();
        Compressor::decompress(build_path({proj->list_temp_directory(), name + ".gz"}),
                               build_path({proj->list_directory(), name}), *base_mgr_);
      });
  set_download_manager(manager);
  if (stop_requested_) manager->stop();
  manager->start();
  process_progress_changed.emit("Downloading Repositories Complete...", n, n);
  return true;
}

bool KestSystem::download_all_repositories() {
  std::vector<SourcePtr> sources;
  if (auto source_mgr = source_manager())
    for (const auto& s : source_mgr->get_sources())
      if (s->filename() != "status") sources.push_back(s);
  return download_repositories(sources);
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
    proj->update_project_status_file();
    process_progress_changed.emit("Installation Complete...", 1, 1);
    return true;
  }
  process_progress_changed.emit("Installation Failed...", 1, 1);
  return false;
}

}  // namespace kest
