#include "state/kest_server_system.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "os/base_manager.h"
#include "os/downloader.h"
#include "core/installation_manager.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "core/repository_manager.h"
#include "core/source_manager.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {

namespace {

std::vector<std::string>& marked_list(MarkPackageType type, std::vector<std::string>& install,
                                      std::vector<std::string>& download) {
  return type == MarkPackageType::TO_INSTALL ? install : download;
}

DownloadStatus package_record(const std::vector<PackagePtr>& packages) {
  DownloadStatus s;
  s.download_type = DownloadType::PACKAGE;
  s.index = 0;  // the first package counts as current before any report
  s.packages = packages;
  s.make_slots(packages.size());
  return s;
}

DownloadStatus repository_record(const std::vector<SourcePtr>& sources) {
  DownloadStatus s;
  s.download_type = DownloadType::REPOSITORY;
  s.index = -1;  // no current item until the first report
  s.sources = sources;
  s.make_slots(sources.size());
  return s;
}

}  // namespace

KestServerSystem::KestServerSystem() {
  for (const char* key :
       {"kest_initialized", "repository_scanning", "repository_scanned", "repository_downloading", "project_opened",
        "project_creating", "project_created", "project_deleting", "project_deleted", "project_updating",
        "system_updating", "package_downloading", "package_installing"})
    flag_status_map_[key] = false;
  for (const char* key : {"download_success", "download_message", "install_success", "install_message",
                          "update_project_success", "update_project_message", "update_system_success",
                          "update_system_message"})
    flag_result_map_[key] = "";
  system_status_changed.emit();
}

bool KestServerSystem::initialize_kest_system(const std::string& data_dir, const std::string& projs_dir,
                                              const std::string& interface_dir) {
  change_system_status("kest_initialized", false);
  auto kest = std::make_shared<KestSystem>(data_dir, projs_dir, interface_dir);
  // Reports come from whichever thread does the work.
  kest->process_progress_changed.connect([this](const std::string& message, int current, int total) {
    std::lock_guard lock(mutex_);
    progress_ = {message, current, total};
  });
  {
    auto lock = write_repository();
    std::lock_guard guard(mutex_);
    kest_ = kest;
  }
  if (!kest->create_and_initialize_system()) return false;
  change_system_status("kest_initialized", true);
  return true;
}

bool KestServerSystem::create_project(const std::string& project) {
  set_error_message("");
  change_system_status("project_creating", true);
  change_system_status("project_created", false);
  auto kest = this->kest();
  auto fail = [&](std::string message) {
    set_error_message(std::move(message));
    change_system_status("project_creating", false);
    return false;
  };
  if (!get_status("kest_initialized") || !kest) return fail("Failed to initialize kest");
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string place = build_path({kest->base_manager()->get_projects_directory(), project});
  if (fs::exists(fs::symlink_status(place, ec))) {
    if (fs::exists(build_path({place, "info.kest"}), ec))
      return fail("Unable to create project " + project + ". Project exists");
    // An empty folder takes the project; anything else there is not a
    // project and not ours to delete.
    if (!fs::is_directory(fs::symlink_status(place, ec)) || !fs::is_empty(place, ec))
      return fail("Unable to create project " + project + ". The folder " + place +
                  " holds no project: delete it to use the name again");
  }
  bool created;
  std::string why;
  {
    auto lock = write_repository();
    created = kest->create_project(project, &why);
  }
  if (!created) return fail("Failed to create project " + project + "." + (why.empty() ? "" : " " + why));
  change_system_status("project_creating", false);
  change_system_status("project_created", true);
  return true;
}

bool KestServerSystem::open_project(const std::string& project) {
  set_error_message("");
  change_system_status("project_opened", false);
  auto kest = this->kest();
  if (!kest) {
    set_error_message("Failed to open project " + project);
    return false;
  }
  auto lock = write_repository();
  auto found = kest->find_project(project);
  if (!found) {
    set_error_message("Failed to open project " + project);
    return false;
  }
  kest->open_project(found);
  // The lists read so far were the other project's: nothing is scanned
  // until this one is, and a scan of the other one that ends later does
  // not count for this one.
  ++project_generation_;
  change_system_status("repository_scanned", false);
  query_ = PackageQuery::package_map(std::make_shared<PackageMap>(), PackageQueryType::ALL);
  curr_query_.reset();
  change_system_status("project_opened", true);
  return true;
}

bool KestServerSystem::run_thread(std::function<void()> body) {
  {
    std::lock_guard lock(idle_mutex_);
    ++running_threads_;
  }
  try {
    std::thread([self = shared_from_this(), body = std::move(body)] {
      body();
      std::lock_guard lock(self->idle_mutex_);
      --self->running_threads_;
      self->idle_changed_.notify_all();
    }).detach();
    return true;
  } catch (const std::exception& e) {
    console::out(std::string("Error : ") + e.what() + "\n");
    std::lock_guard lock(idle_mutex_);
    --running_threads_;
    idle_changed_.notify_all();
    return false;
  }
}

void KestServerSystem::wait_until_idle() const {
  std::unique_lock lock(idle_mutex_);
  idle_changed_.wait(lock, [this] { return running_threads_ == 0; });
}

int KestServerSystem::unfinished_items() const {
  std::lock_guard lock(mutex_);
  if (!dl_status_) return 0;
  return static_cast<int>(std::count_if(dl_status_->status_type.begin(), dl_status_->status_type.end(),
                                        [](DownloadStatusType t) { return t != DownloadStatusType::FINISHED; }));
}

void KestServerSystem::pause() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = pause_hook_;
  }
  if (hook) {
    hook();
    return;
  }
  std::this_thread::sleep_for(pause_.load());
}

void KestServerSystem::set_pause_for_tests(std::function<void()> pause) {
  std::lock_guard lock(mutex_);
  pause_hook_ = std::move(pause);
}

// Thread starters. Each one takes its guard flag in one step before the
// thread exists, so that of two quick requests only one runs, and so that a
// status poll right after the request already sees the operation running
// rather than the end of the one before.

void KestServerSystem::thread_scan_repositories(bool status_file_only) {
  {
    std::lock_guard lock(mutex_);
    if (flag_status_map_["repository_scanning"]) return;
    flag_status_map_["repository_scanning"] = true;
    flag_status_map_["repository_scanned"] = false;
  }
  if (!run_thread([this, status_file_only] { scan_repositories(status_file_only); }))
    change_system_status("repository_scanning", false);
}

bool KestServerSystem::thread_download_packages(std::vector<PackagePtr> packages) {
  // Both kinds of download share one progress record and one download
  // manager: only one download runs at a time.
  {
    // The flag and a fresh record appear in one step, so a status poll
    // never shows the previous download's item as current.
    std::lock_guard lock(mutex_);
    if (flag_status_map_["repository_downloading"] || flag_status_map_["package_downloading"]) return false;
    flag_status_map_["package_downloading"] = true;
    dl_status_ = package_record(packages);
    if (kest_) kest_->prepare_download();
  }
  bool started = run_thread([this, packages = std::move(packages)] { download_packages(packages); });
  if (!started) change_system_status("package_downloading", false);
  return started;
}

bool KestServerSystem::thread_download_repositories(OptString ppa) {
  {
    std::lock_guard lock(mutex_);
    if (flag_status_map_["package_downloading"] || flag_status_map_["repository_downloading"]) return false;
    flag_status_map_["repository_downloading"] = true;
    dl_status_ = repository_record({});
    if (kest_) kest_->prepare_download();
  }
  bool started = run_thread([this, ppa = std::move(ppa)] { download_repositories(ppa); });
  if (!started) change_system_status("repository_downloading", false);
  return started;
}

bool KestServerSystem::thread_install_packages(std::vector<PackagePtr> packages, std::vector<std::string> chosen) {
  // The visible flag is set only by the installation's own "started"
  // event; this guard keeps a second request from running meanwhile. The
  // results of an earlier installation are cleared at once, so that a poll
  // never reads them as this one's outcome.
  if (get_status("package_installing") || installing_.exchange(true)) return false;
  set_results({{"install_success", ""}, {"install_message", ""}});
  bool started = run_thread([this, packages = std::move(packages), chosen = std::move(chosen)] {
    install_packages(packages, chosen);
    installing_ = false;
  });
  if (!started) installing_ = false;
  return started;
}

bool KestServerSystem::thread_update_project() {
  if (!test_and_set_status("project_updating")) return false;
  bool started = run_thread([this] { update_project(); });
  if (!started) change_system_status("project_updating", false);
  return started;
}

bool KestServerSystem::thread_update_system() {
  if (!test_and_set_status("system_updating")) return false;
  bool started = run_thread([this] { update_system(); });
  if (!started) change_system_status("system_updating", false);
  return started;
}

// Background work.

bool KestServerSystem::scan_repositories(bool status_file_only) {
  change_system_status("repository_scanning", true);
  change_system_status("repository_scanned", false);
  if (!get_status("project_opened")) {
    set_error_message("No opened project");
    change_system_status("repository_scanning", false);
    return false;
  }
  std::uint64_t generation = 0;
  {
    auto lock = write_repository();
    generation = project_generation_;
    auto kest = this->kest();
    // Keep the browsing position and, for a subset, the names being browsed.
    std::optional<int> position;
    std::optional<std::vector<std::string>> names;
    bool had_current = curr_query_ != nullptr;
    if (curr_query_) {
      position = curr_query_->get_index();
      if (curr_query_->get_query_type() == PackageQueryType::SOME) {
        names.emplace();
        for (const auto& p : curr_query_->get_current_package_list()) names->push_back(p->name().value_or(""));
      }
    }
    if (status_file_only) {
      kest->scan_status_repository();
    } else {
      kest->scan_repositories();
    }
    auto repo = kest->repository_manager();
    std::shared_ptr<const PackageMap> available =
        repo ? std::shared_ptr<const PackageMap>(repo->available_packages()) : std::make_shared<PackageMap>();
    query_ = PackageQuery::package_map(available, PackageQueryType::ALL);
    if (had_current) {
      if (names) {
        std::vector<PackagePtr> list;
        for (const auto& name : *names)
          if (auto it = available->find(name); it != available->end()) list.push_back(it->second);
        curr_query_ = PackageQuery::package_list(list, PackageQueryType::SOME);
      } else {
        curr_query_ = query_;
      }
      curr_query_->set_index(position);
    }
    refresh_marked_packages();
  }
  pause();
  {
    auto lock = read_repository();
    if (generation == project_generation_) change_system_status("repository_scanned", true);
  }
  change_system_status("repository_scanning", false);
  return true;
}

struct KestServerSystem::ItemCounter {
  int success = 0;
  int failed = 0;
  int total = 0;
};

void KestServerSystem::on_download_item(ItemCounter& counter, int index, DownloadStatusType type,
                                        const std::shared_ptr<Downloader>& downloader) {
  std::lock_guard lock(mutex_);
  if (!dl_status_) return;
  DownloadStatus& s = *dl_status_;
  if (index < 0 || static_cast<std::size_t>(index) >= s.progress.size()) return;
  s.index = index;
  s.status_type[index] = type;
  if (downloader) {
    s.progress[index] = downloader->progress();
    s.transfer_rate[index] = downloader->transfer_rate();
    s.size[index] = downloader->size();
  }
  if (type == DownloadStatusType::FINISHED) {
    ++counter.success;
    // Empty, unless the item came only with the second program.
    if (downloader) s.error_message[index] = downloader->error_message();
    s.overall_progress_success = static_cast<int>(static_cast<double>(counter.success) / counter.total * 100);
  } else if (type == DownloadStatusType::FAILED) {
    ++counter.failed;
    if (downloader) s.error_message[index] = downloader->error_message();
    s.overall_progress_failed = static_cast<int>(static_cast<double>(counter.failed) / counter.total * 100);
  }
}

void KestServerSystem::download_packages(const std::vector<PackagePtr>& packages) {
  change_system_status("package_downloading", true);
  {
    std::lock_guard lock(mutex_);
    dl_status_ = package_record(packages);
  }
  auto kest = this->kest();
  if (!kest) {
    change_system_status("package_downloading", false);
    return;
  }
  ItemCounter counter{.total = static_cast<int>(packages.size())};
  auto connection = kest->download_item_status_changed.connect(
      [this, &counter](int index, DownloadStatusType type, const std::shared_ptr<Downloader>& d) {
        on_download_item(counter, index, type, d);
      });
  kest->download_packages(packages);
  kest->download_item_status_changed.disconnect(connection);
  {
    // The new files count as downloaded once verified.
    auto lock = write_repository();
    kest->mark_downloaded_packages();
  }
  // After a stop only the stopped item reports a failure; the items that
  // never started are missing all the same, and the message counts them.
  counter.failed = std::max(counter.failed, unfinished_items());
  if (counter.failed > 0) {
    set_results({{"download_success", "false"},
                 {"download_message", format("failed;Failed to download %d package(s).", counter.failed)}});
  } else {
    set_results({{"download_success", "true"}, {"download_message", "Download Successful"}});
  }
  {
    auto lock = read_repository();
    refresh_marked_packages();
  }
  // Last: a poll that sees the download over also sees its marks.
  change_system_status("package_downloading", false);
}

void KestServerSystem::download_repositories(const OptString& ppa) {
  change_system_status("repository_downloading", true);
  auto kest = this->kest();
  if (!kest) {
    change_system_status("repository_downloading", false);
    return;
  }
  std::vector<SourcePtr> sources;
  {
    auto lock = read_repository();
    if (auto src_mgr = kest->source_manager()) {
      if (ppa) {
        sources = src_mgr->get_sources_from_ppa(*ppa);
      } else {
        for (const auto& s : src_mgr->get_sources())
          if (s->filename() != "status") sources.push_back(s);
      }
    }
  }
  // The release files come first: they are verified, tell which lists
  // exist and which may be downloaded, and are no items of the record. A
  // list refused by its release's check is an item that fails.
  const std::vector<ListDownload> lists = kest->fetch_release_files(sources);
  sources.clear();
  for (const ListDownload& list : lists) sources.push_back(list.source);
  {
    std::lock_guard lock(mutex_);
    dl_status_ = repository_record(sources);
  }
  ItemCounter counter{.total = static_cast<int>(sources.size())};
  auto connection = kest->download_item_status_changed.connect(
      [this, &counter](int index, DownloadStatusType type, const std::shared_ptr<Downloader>& d) {
        on_download_item(counter, index, type, d);
      });
  kest->download_repositories(lists);
  kest->download_item_status_changed.disconnect(connection);
  counter.failed = std::max(counter.failed, unfinished_items());
  if (counter.failed > 0) {
    set_results({{"download_success", "false"},
                 {"download_message", format("Failed to download %d of %d repositories", counter.failed,
                                          static_cast<int>(sources.size()))}});
  } else {
    set_results({{"download_success", "true"}, {"download_message", "Download Successful"}});
  }
  pause();
  change_system_status("repository_downloading", false);
  // The new lists are read at once, on this thread, after any scan that
  // is already running.
  for (int waited = 0; !test_and_set_status("repository_scanning") && waited < 600; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  scan_repositories(false);
}

bool KestServerSystem::download_stop() {
  if (!get_status("repository_downloading") && !get_status("package_downloading")) return false;
  if (auto kest = this->kest()) kest->download_stop();
  return true;
}

bool KestServerSystem::install_packages(const std::vector<PackagePtr>& packages,
                                        const std::vector<std::string>& chosen) {
  auto kest = this->kest();
  auto manager = kest ? kest->installation_manager() : nullptr;
  if (!manager) return false;
  auto started = manager->started.connect([this] { change_system_status("package_installing", true); });
  auto finished = manager->finished.connect([this] {
    set_results({{"install_success", "true"}, {"install_message", "Installation Successful"}});
    change_system_status("package_installing", false);
  });
  auto failed = manager->failed.connect([this](const std::string& message) {
    set_results({{"install_success", "false"}, {"install_message", message}});
    change_system_status("package_installing", false);
  });
  bool result = kest->install_packages(packages, chosen);
  manager->started.disconnect(started);
  manager->finished.disconnect(finished);
  manager->failed.disconnect(failed);
  return result;
}

bool KestServerSystem::update_project() {
  change_system_status("project_updating", true);
  auto kest = this->kest();
  bool result = kest && kest->update_project();
  set_results({{"update_project_success", result ? "true" : "false"},
               {"update_project_message", result ? "Update project successful" : "Failed to update project"}});
  change_system_status("project_updating", false);
  pause();
  return result;
}

bool KestServerSystem::update_system() {
  change_system_status("system_updating", true);
  auto kest = this->kest();
  // The update runs as root: refused, with the path at fault, while
  // another user could change what it runs.
  const std::optional<std::string> refusal = kest ? kest->base_manager()->root_step_refusal() : std::nullopt;
  if (refusal) console::out("Error : " + *refusal + "\n");
  bool result = kest && !refusal && kest->update_system();
  set_results({{"update_system_success", result ? "true" : "false"},
               {"update_system_message", result ? "Update system successful"
                                         : refusal ? *refusal
                                                   : "Failed to update system"}});
  change_system_status("system_updating", false);
  pause();
  return result;
}

// Marked packages. Callers hold a repository lock: marking looks names up
// in the available packages and reads their statuses.

void KestServerSystem::mark_package(MarkPackageType type, const std::string& name) {
  auto kest = this->kest();
  if (!kest || !kest->find_package(name)) return;
  std::lock_guard lock(mutex_);
  auto& list = marked_list(type, marked_to_install_packages_, marked_to_download_packages_);
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

void KestServerSystem::unmark_package(MarkPackageType type, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& list = marked_list(type, marked_to_install_packages_, marked_to_download_packages_);
  std::erase(list, name);
}

void KestServerSystem::clear_marked_packages(MarkPackageType type) {
  std::lock_guard lock(mutex_);
  marked_list(type, marked_to_install_packages_, marked_to_download_packages_).clear();
}

void KestServerSystem::refresh_marked_packages() {
  auto kest = this->kest();
  if (!kest) return;
  auto drop = [&](std::vector<std::string>& list, PackageStatusType status) {
    std::erase_if(list, [&](const std::string& name) {
      auto pkg = kest->find_package(name);
      return pkg && pkg->status() == status;
    });
  };
  std::lock_guard lock(mutex_);
  drop(marked_to_install_packages_, PackageStatusType::INSTALLED);
  drop(marked_to_download_packages_, PackageStatusType::DOWNLOADED);
}

// Plain state.

std::shared_ptr<KestSystem> KestServerSystem::kest() const {
  std::lock_guard lock(mutex_);
  return kest_;
}

std::map<std::string, bool> KestServerSystem::flag_status_map() const {
  std::lock_guard lock(mutex_);
  return flag_status_map_;
}

std::map<std::string, std::string> KestServerSystem::flag_result_map() const {
  std::lock_guard lock(mutex_);
  return flag_result_map_;
}

bool KestServerSystem::get_status(const std::string& status_name) const {
  std::lock_guard lock(mutex_);
  auto it = flag_status_map_.find(status_name);
  return it != flag_status_map_.end() && it->second;
}

void KestServerSystem::change_system_status(const std::string& status_name, bool status) {
  std::lock_guard lock(mutex_);
  // Only the known flags exist; nothing else is ever added.
  if (auto it = flag_status_map_.find(status_name); it != flag_status_map_.end()) it->second = status;
}

bool KestServerSystem::test_and_set_status(const std::string& status_name) {
  std::lock_guard lock(mutex_);
  auto it = flag_status_map_.find(status_name);
  if (it == flag_status_map_.end() || it->second) return false;
  it->second = true;
  return true;
}

std::string KestServerSystem::get_result(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = flag_result_map_.find(key);
  return it == flag_result_map_.end() ? "" : it->second;
}

void KestServerSystem::set_results(std::initializer_list<std::pair<std::string, std::string>> results) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : results)
    if (auto it = flag_result_map_.find(key); it != flag_result_map_.end()) it->second = value;
}

void KestServerSystem::set_result(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  if (auto it = flag_result_map_.find(key); it != flag_result_map_.end()) it->second = value;
}

std::optional<DownloadStatus> KestServerSystem::download_status() const {
  std::lock_guard lock(mutex_);
  return dl_status_;
}

std::vector<std::string> KestServerSystem::marked_to_install_packages() const {
  std::lock_guard lock(mutex_);
  return marked_to_install_packages_;
}

std::vector<std::string> KestServerSystem::marked_to_download_packages() const {
  std::lock_guard lock(mutex_);
  return marked_to_download_packages_;
}

std::string KestServerSystem::error_message() const {
  std::lock_guard lock(mutex_);
  return err_message_;
}

void KestServerSystem::set_error_message(std::string message) {
  std::lock_guard lock(mutex_);
  err_message_ = std::move(message);
}

ProgressReport KestServerSystem::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

int KestServerSystem::server_port() const {
  std::lock_guard lock(mutex_);
  return server_port_;
}

void KestServerSystem::set_server_port(int port) {
  std::lock_guard lock(mutex_);
  server_port_ = port;
}

}  // namespace kest
