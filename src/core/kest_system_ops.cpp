// Downloads and installation of the facade.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "os/base_manager.h"
#include "os/compressor.h"
#include "os/platform.h"
#include "core/download_manager.h"
#include "os/downloader.h"
#include "core/installation_manager.h"
#include "core/kest_system.h"
#include "core/list_trust.h"
#include "core/project.h"
#include "core/trust_settings.h"
#include "core/repository_manager.h"
#include "core/source_manager.h"
#include "debian/translation_list.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// Why a package file the program says it finished is not whole: missing,
// empty, or shorter than its list says (a full disk cuts files short while
// the program still reports success); absent otherwise. A file of the
// wrong content is the digest check's business.
// "No space left on device for <file>" when the file's directory has less
// room than the package needs; absent otherwise.
OptString no_space_for(const std::string& path, const Package& pkg) {
  const std::int64_t expected = pkg.size() ? parse_leading_int(*pkg.size()) : 0;
  std::error_code ec;
  const fs::space_info space = fs::space(fs_path(path).parent_path(), ec);
  if (ec || expected <= 0 || space.available >= static_cast<std::uintmax_t>(expected)) return std::nullopt;
  return "No space left on device for " + fs_path(path).filename().string();
}

OptString short_package_file(const OptString& path, const Package& pkg) {
  if (!path) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(fs_path(*path), ec);
  const std::int64_t expected = pkg.size() ? parse_leading_int(*pkg.size()) : 0;
  if (!ec && size > 0 && (expected <= 0 || size >= static_cast<std::uintmax_t>(expected))) return std::nullopt;
  const std::string name = fs_path(*path).filename().string();
  if (OptString full = no_space_for(*path, pkg)) return full;
  if (ec) return "The downloaded file " + name + " is missing";
  return "The downloaded file " + name + " is incomplete (" + std::to_string(size) + " of " + std::to_string(expected) +
         " bytes)";
}

ListDirectories list_directories(const Project& proj) {
  return {.list_directory = proj.list_directory(),
          .list_temp_directory = proj.list_temp_directory(),
          .keys_directory = proj.keys_directory()};
}

// At home the project is untrusted input: its releases are checked
// against the computer's own keys, never the copies the project carries.
ListDirectories home_list_directories(const Project& proj, const std::string& home_root) {
  ListDirectories dirs = list_directories(proj);
  dirs.keys_directory = home_root;
  return dirs;
}

}  // namespace

std::shared_ptr<DownloadManager> KestSystem::download_manager() const {
  std::lock_guard lock(members_mutex_);
  return dl_mgr_;
}

// The manager stays current after its download has ended, until the next one replaces it, so
// anything connected to its signals can outlive the call that made it.
void KestSystem::set_download_manager(std::shared_ptr<DownloadManager> manager) {
  std::lock_guard lock(members_mutex_);
  dl_mgr_ = std::move(manager);
}

void KestSystem::download_stop() {
  stop_requested_ = true;
  if (auto manager = download_manager()) manager->stop();
  std::vector<std::shared_ptr<DownloadManager>> fetchers;
  {
    std::lock_guard lock(members_mutex_);
    fetchers = release_fetchers_;
  }
  for (const auto& fetcher : fetchers) fetcher->stop();
}

std::vector<ListDownload> KestSystem::fetch_release_files(const std::vector<SourcePtr>& sources) {
  auto proj = project();
  if (!proj) return {};
  // Managers of their own with no items, one per release: the first is
  // made current and serves the first release; each is kept in
  // `release_fetchers_`, so that a stop reaches every fetch that runs; one
  // made after a stop is stopped at once.
  auto first = DownloadManager::from_sources({}, proj->list_temp_directory(), base_mgr_);
  set_download_manager(first);
  {
    std::lock_guard lock(members_mutex_);
    release_fetchers_.clear();
  }
  const std::string temp_directory = proj->list_temp_directory();
  std::atomic<bool> first_taken = false;
  auto make_fetcher = [this, temp_directory, first, &first_taken]() -> std::shared_ptr<DownloadManager> {
    auto fetcher = first_taken.exchange(true) ? DownloadManager::from_sources({}, temp_directory, base_mgr_) : first;
    {
      std::lock_guard lock(members_mutex_);
      release_fetchers_.push_back(fetcher);
    }
    if (stop_requested_) fetcher->stop();
    return fetcher;
  };
  TrustSettings trust(proj->sources_directory());
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<ListDownload> lists = ListTrust::decide_lists(sources, list_directories(*proj), make_fetcher,
                                                            first->parallel_downloads(), trust, stop_requested_, now);
  // Each component's long descriptions: its Translation lists for the
  // user's language and English, where the release names them.
  const std::vector<ListDownload> translations =
      ListTrust::translation_lists(lists, translation_languages(), [this](const std::string& extension) {
        return !Compressor::missing_program("Translation" + extension, *base_mgr_).has_value();
      });
  ListTrust::remove_other_translations(list_directories(*proj), lists, translations);
  lists.insert(lists.end(), translations.begin(), translations.end());
  std::lock_guard lock(members_mutex_);
  release_fetchers_.clear();
  return lists;
}

bool KestSystem::download_repositories(const std::vector<ListDownload>& lists) {
  auto proj = project();
  if (!proj) return false;
  const ListDirectories dirs = list_directories(*proj);
  // The manager's items are the lists neither refused nor unchanged;
  // `item_of` turns its indices back into indices of `lists`.
  std::vector<SourcePtr> wanted;
  std::vector<int> item_of;
  std::vector<bool> xz_first;
  std::vector<int> unchanged;
  // The xz program, or the program's own decoder where the platform has one
  // (Windows).
  const bool can_unxz = !Compressor::missing_program("Packages.xz", *base_mgr_).has_value();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].refused || !lists[i].source || lists[i].source->link().empty()) continue;
    if (ListTrust::list_unchanged(dirs, lists[i])) {
      unchanged.push_back(static_cast<int>(i));
      continue;
    }
    wanted.push_back(lists[i].source);
    item_of.push_back(static_cast<int>(i));
    xz_first.push_back(ListTrust::fetch_xz_first(lists[i], can_unxz));
  }
  auto manager = DownloadManager::from_sources(wanted, proj->list_temp_directory(), base_mgr_, xz_first);
  const int n = static_cast<int>(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].refused) continue;
    download_item_status_changed.emit(static_cast<int>(i), DownloadStatusType::FAILED,
                                      ListTrust::refused_downloader(nullptr, *lists[i].refused));
  }
  for (const int index : unchanged) {
    process_progress_changed.emit("Downloading Repositories...", index, n);
    download_item_status_changed.emit(index, DownloadStatusType::FINISHED,
                                      ListTrust::unchanged_downloader(lists[index]));
  }
  // A finished list is checked and decompressed on a helper thread of its
  // own, so that the next lists keep arriving meanwhile; `emit_mutex`
  // keeps the events one at a time, from the items' threads and the
  // helpers alike.
  std::mutex emit_mutex;
  std::mutex helpers_mutex;
  std::vector<std::thread> helpers;  // guarded by helpers_mutex
  auto finish = [this, &dirs, &lists, &emit_mutex](int index, DownloadStatusType status,
                                                   std::shared_ptr<Downloader> downloader, OptString fetched) {
    const OptString failure =
        fetched
            ? ListTrust::put_list_in_place(dirs, *base_mgr_, lists[index], *fetched)
            : OptString("Failed to download " +
                        (downloader && downloader->address() ? *downloader->address() : lists[index].source->link()));
    std::lock_guard lock(emit_mutex);
    if (failure) {
      download_item_status_changed.emit(index, DownloadStatusType::FAILED,
                                        ListTrust::refused_downloader(downloader, *failure));
    } else {
      download_item_status_changed.emit(index, status, downloader);
    }
  };
  // Reads `lists` and `item_of` by reference: it runs only within `start`
  // below, and is disconnected after it; the helpers are joined before
  // they go.
  auto on_item = [this, &item_of, &emit_mutex, &helpers_mutex, &helpers, &finish, manager_ptr = manager.get(), n](
                     int item, DownloadStatusType status, const std::shared_ptr<Downloader>& downloader) {
    if (item < 0 || static_cast<std::size_t>(item) >= item_of.size()) return;
    const int index = item_of[item];
    if (status != DownloadStatusType::FINISHED) {
      std::lock_guard lock(emit_mutex);
      process_progress_changed.emit("Downloading Repositories...", index, n);
      download_item_status_changed.emit(index, status, downloader);
      return;
    }
    {
      std::lock_guard lock(emit_mutex);
      process_progress_changed.emit("Downloading Repositories...", index, n);
    }
    // ".gz" or, when the repository had none, ".xz".
    OptString fetched = manager_ptr->fetched_file(item);
    std::lock_guard lock(helpers_mutex);
    helpers.emplace_back(finish, index, status, downloader, std::move(fetched));
  };
  const auto connection = manager->item_status_changed.connect(on_item);
  set_download_manager(manager);
  if (stop_requested_) manager->stop();
  manager->start();
  manager->item_status_changed.disconnect(connection);
  {
    std::lock_guard lock(helpers_mutex);
    for (std::thread& helper : helpers) helper.join();
  }
  process_progress_changed.emit("Downloading Repositories Complete...", n, n);
  return true;
}

std::vector<ReleaseTrust> KestSystem::release_trust() const {
  auto proj = project();
  auto source_mgr = source_manager();
  if (!proj || !source_mgr) return {};
  TrustSettings trust(proj->sources_directory());
  // In the order the source files give them: the source manager's own list
  // puts pinned and "-updates" sources first, for the scan.
  const std::vector<std::string>& architectures = source_mgr->get_architectures();
  SourceManager in_file_order(
      proj->sources_directory(), source_mgr->get_architecture(),
      std::vector<std::string>(architectures.size() > 1 ? architectures.begin() + 1 : architectures.end(),
                               architectures.end()));
  in_file_order.scan_repository_lists();
  return ListTrust::release_trust(in_file_order.get_sources(), trust);
}

// The cheap question asked before the costly one: scan_repositories uses it to avoid finding out
// whether this is the project's own computer when nothing waits.
bool KestSystem::releases_await_check_at_home() const {
  if (!platform::checks_release_signatures()) return false;
  auto proj = project();
  auto source_mgr = source_manager();
  if (!proj || !source_mgr) return false;
  return ListTrust::awaits_check_at_home(source_mgr->get_sources(), TrustSettings(proj->sources_directory()));
}

OptString KestSystem::check_signatures_at_home() {
  if (!platform::checks_release_signatures()) return std::nullopt;
  auto proj = project();
  auto source_mgr = source_manager();
  if (!proj || !source_mgr) return std::nullopt;
  TrustSettings trust(proj->sources_directory());
  return ListTrust::check_signatures_at_home(source_mgr->get_sources(), home_list_directories(*proj, home_root()),
                                             trust);
}

HomeListCheck KestSystem::check_lists_at_home() const {
  auto proj = project();
  auto source_mgr = source_manager();
  if (!proj || !source_mgr) return {};
  std::error_code ec;
  fs::create_directories(fs_path(proj->list_temp_directory()), ec);
  return ListTrust::check_lists_at_home(source_mgr->get_sources(), proj->list_directory(), home_root(),
                                        proj->list_temp_directory());
}

bool KestSystem::system_update_files(std::vector<Project::SystemFile>* files,
                                     std::vector<Project::SkippedFile>* skipped) const {
  files->clear();
  if (skipped) skipped->clear();
  auto proj = project();
  if (!proj) return false;
  return proj->system_update_files(check_lists_at_home(), files, skipped);
}

void KestSystem::set_home_root(std::string root) {
  std::lock_guard lock(members_mutex_);
  home_root_ = std::move(root);
}

std::string KestSystem::home_root() const {
  std::lock_guard lock(members_mutex_);
  return home_root_;
}

bool KestSystem::set_allow_unsigned(const std::string& id, bool allow) {
  auto proj = project();
  if (!proj) return false;
  const std::vector<ReleaseTrust> releases = release_trust();
  // Only ids of the open project's own releases reach the settings; an unknown id is turned down
  // before anything is written.
  if (std::none_of(releases.begin(), releases.end(), [&](const ReleaseTrust& r) { return r.id == id; })) return false;
  return TrustSettings(proj->sources_directory()).set_allow_unsigned(id, allow);
}

bool KestSystem::download_packages(const std::vector<PackagePtr>& pkgs) {
  auto proj = project();
  if (!proj) return false;
  auto manager = DownloadManager::from_packages(pkgs, proj->packages_directory(), base_mgr_);
  const int asked = static_cast<int>(pkgs.size());
  manager->item_status_changed.connect(
      [this, asked, manager_ptr = manager.get()](int index, DownloadStatusType status,
                                                 const std::shared_ptr<Downloader>& downloader) {
        process_progress_changed.emit("Downloading Packages...", index, asked);
        const auto& data = manager_ptr->data_list();
        const auto& packages = manager_ptr->get_packages();
        const auto i = static_cast<std::size_t>(index);
        if (index >= 0 && i < data.size() && i < packages.size() && data[i] && packages[i] && data[i]->filepath()) {
          // A program that reports success for a cut-short file, or fails
          // with its own words, is told apart from a full disk.
          OptString problem;
          if (status == DownloadStatusType::FINISHED) problem = short_package_file(data[i]->filepath(), *packages[i]);
          if (status == DownloadStatusType::FAILED) problem = no_space_for(*data[i]->filepath(), *packages[i]);
          if (problem) {
            console::out("Error : " + *problem + "\n");
            download_item_status_changed.emit(index, DownloadStatusType::FAILED,
                                              ListTrust::refused_downloader(downloader, *problem));
            return;
          }
        }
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
  if (repo && proj) repo->mark_downloaded_packages(proj->packages_directory(), proj->package_digests_file());
}

bool KestSystem::install_packages(const std::vector<PackagePtr>& pkgs, const std::vector<std::string>& chosen) {
  auto manager = installation_manager();
  auto proj = project();
  if (!manager || !proj) return false;
  OptString problem = check_signatures_at_home();
  // The lists that passed the check at home are the ones the installation
  // copies into apt's directories first.
  HomeListCheck lists;
  if (!problem && proj->is_project_original_computer()) {
    lists = check_lists_at_home();
    problem = lists.problem();
  }
  if (problem) {
    console::out("Error : " + *problem + "\n");
    process_progress_changed.emit("Installation Failed...", 1, 1);
    manager->failed.emit(*problem);
    return false;
  }
  process_progress_changed.emit("Installing Packages...", 0, 1);
  if (manager->start_installation(pkgs, chosen, lists) == InstallationResultType::SUCCESS) {
    proj->update_project_status_file();
    process_progress_changed.emit("Installation Complete...", 1, 1);
    return true;
  }
  process_progress_changed.emit("Installation Failed...", 1, 1);
  return false;
}

}  // namespace kest
