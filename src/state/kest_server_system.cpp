#include "state/kest_server_system.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "os/base_manager.h"
#include "os/compressor.h"
#include "os/downloader.h"
#include "debian/release_file.h"
#include "core/installation_manager.h"
#include "core/kest_system.h"
#include "core/list_trust.h"
#include "core/project.h"
#include "core/project_marks.h"
#include "core/repository_manager.h"
#include "core/source_manager.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {

namespace {

// In the order of the enums, one name each.
constexpr std::array kFlagNames = {
    "kest_initialized", "repository_scanning", "repository_scanned", "repository_downloading", "project_opened",
    "project_creating", "project_created",     "project_deleting",   "project_deleted",        "project_updating",
    "system_updating",  "package_downloading", "package_installing",
};
constexpr std::array kResultNames = {
    "download_success",       "download_message",       "install_success",       "install_message",
    "update_project_success", "update_project_message", "update_system_success", "update_system_message",
};
// Catches a missing or surplus name, but not two names in the wrong order: a new enum value needs
// its name at the same position.
static_assert(kFlagNames.size() == kStatusFlagCount && kResultNames.size() == kResultKeyCount);

// Any type other than TO_INSTALL selects the download list. The result refers to the caller's own
// list, so the caller keeps mutex_ locked for as long as it uses it.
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
  // Each package's size from its list.
  std::vector<std::optional<std::uint64_t>> sizes;
  for (const auto& p : packages) sizes.push_back(p && p->size() ? size_text_bytes(*p->size()) : std::nullopt);
  s.figures = DownloadProgress(sizes, s.started_at);
  return s;
}

// `sizes`: each list's size as its release names the file fetched first;
// unknown ones are known once their program tells them.
DownloadStatus repository_record(const std::vector<SourcePtr>& sources,
                                 std::vector<std::optional<std::uint64_t>> sizes = {}) {
  DownloadStatus s;
  s.download_type = DownloadType::REPOSITORY;
  s.index = -1;  // no current item until the first report
  s.sources = sources;
  s.make_slots(sources.size());
  sizes.resize(sources.size());
  s.figures = DownloadProgress(sizes, s.started_at);
  return s;
}

// The size the release names for the form of the list fetched first
// (".xz" where it is smaller and can be unpacked here, else the list's own
// address); nothing without a release or an entry for it.
std::optional<std::uint64_t> release_size(const ListDownload& list, bool can_unxz) {
  if (!list.source || !list.release || list.refused) return std::nullopt;
  const std::string& link = list.source->link();
  const std::string directory = ReleaseFile::directory_link(*list.source);
  if (!starts_with(link, directory)) return std::nullopt;
  std::string relative = link.substr(directory.size());
  if (ends_with(relative, ".gz") && ListTrust::fetch_xz_first(list, can_unxz))
    relative = relative.substr(0, relative.size() - 3) + ".xz";
  const auto entry = list.release->sha256_entry(relative);
  return entry ? std::optional<std::uint64_t>(entry->size) : std::nullopt;
}

}  // namespace

const char* flag_name(StatusFlag flag) { return kFlagNames[static_cast<std::size_t>(flag)]; }
const char* result_name(ResultKey key) { return kResultNames[static_cast<std::size_t>(key)]; }

KestServerSystem::KestServerSystem() {
  // Every flag false and every result empty (the members' initial values).
  system_status_changed.emit();
}

// The new system is stored in kest_ before it is initialized, and it stays there when that fails.
// A non-null kest() therefore does not prove a usable system; KEST_INITIALIZED does, and it is
// raised only at the end.
bool KestServerSystem::initialize_kest_system(const std::string& data_dir, const std::string& projs_dir,
                                              const std::string& interface_dir) {
  change_system_status(StatusFlag::KEST_INITIALIZED, false);
  auto kest = std::make_shared<KestSystem>(data_dir, projs_dir, interface_dir);
  // Reports come from whichever thread does the work.
  kest->process_progress_changed.connect([this](const std::string& message, int current, int total) {
    // Message and numbers change under one lock, so progress() cannot return the text of one
    // report with the counts of another.
    std::lock_guard lock(mutex_);
    progress_ = {message, current, total};
  });
  {
    // Waits for work that holds the repository lock, so the system is not exchanged in the middle
    // of a scan. Code that copied the old pointer through kest() keeps that system alive until it
    // lets go.
    auto lock = write_repository();
    std::lock_guard guard(mutex_);
    kest_ = kest;
  }
  if (!kest->create_and_initialize_system()) return false;
  change_system_status(StatusFlag::KEST_INITIALIZED, true);
  return true;
}

bool KestServerSystem::create_project(const std::string& project) {
  set_error_message("");
  change_system_status(StatusFlag::PROJECT_CREATING, true);
  change_system_status(StatusFlag::PROJECT_CREATED, false);
  auto kest = this->kest();
  auto fail = [&](std::string message) {
    set_error_message(std::move(message));
    change_system_status(StatusFlag::PROJECT_CREATING, false);
    return false;
  };
  if (!get_status(StatusFlag::KEST_INITIALIZED) || !kest) return fail("Failed to initialize kest");
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string place = build_path({kest->base_manager()->get_projects_directory(), project});
  if (fs::exists(fs::symlink_status(fs_path(place), ec))) {
    if (fs::exists(fs_path(build_path({place, "info.kest"})), ec))
      return fail("Unable to create project " + project + ". Project exists");
    // An empty folder takes the project; anything else there is not a
    // project and not ours to delete.
    if (!fs::is_directory(fs::symlink_status(fs_path(place), ec)) || !fs::is_empty(fs_path(place), ec))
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
  change_system_status(StatusFlag::PROJECT_CREATING, false);
  change_system_status(StatusFlag::PROJECT_CREATED, true);
  return true;
}

bool KestServerSystem::project_folder_exists(const Project& project) {
  std::error_code ec;
  return std::filesystem::is_directory(fs_path(project.project_directory()), ec);
}

bool KestServerSystem::open_project(const std::string& project) {
  set_error_message("");
  change_system_status(StatusFlag::PROJECT_OPENED, false);
  auto kest = this->kest();
  if (!kest) {
    set_error_message("Failed to open project " + project);
    return false;
  }
  auto lock = write_repository();
  auto found = kest->find_project(project);
  // A project folder copied in since the last listing is found by reading
  // the projects folder again.
  if (!found) {
    kest->get_projects();
    found = kest->find_project(project);
  }
  if (!found) {
    set_error_message("Failed to open project " + project + ": the projects folder " +
                      kest->base_manager()->get_projects_directory() + " holds no project of that name");
    return false;
  }
  // A project listed earlier whose folder was deleted since: the list is
  // read again (it is gone from it) and nothing opens.
  if (!project_folder_exists(*found)) {
    kest->get_projects();
    set_error_message("This project's folder is gone: " + found->project_directory() + " no longer exists");
    // The project open before stays open, unless it is the one gone.
    if (auto current = kest->project(); current && current != found && project_folder_exists(*current))
      change_system_status(StatusFlag::PROJECT_OPENED, true);
    return false;
  }
  kest->open_project(found);
  {
    // The marks are the project's own, kept in its folder.
    ProjectMarks marks = ProjectMarks::load(found->project_directory());
    std::lock_guard marks_lock(marks_file_mutex_);
    std::lock_guard guard(mutex_);
    marks_directory_ = found->project_directory();
    marked_to_download_packages_ = std::move(marks.to_download);
    marked_to_install_packages_ = std::move(marks.to_install);
  }
  // The lists read so far were the other project's: nothing is scanned
  // until this one is, and a scan of the other one that ends later does
  // not count for this one.
  ++project_generation_;
  change_system_status(StatusFlag::REPOSITORY_SCANNED, false);
  query_ = PackageQuery::package_map(std::make_shared<PackageMap>(), PackageQueryType::ALL);
  curr_query_.reset();
  change_system_status(StatusFlag::PROJECT_OPENED, true);
  return true;
}

OptString KestServerSystem::project_not_ready_reason() const {
  auto kest = this->kest();
  if (!kest || !get_status(StatusFlag::KEST_INITIALIZED)) return "The program has not started its work yet";
  {
    auto lock = read_repository();
    if (!kest->project()) return "No project is open: open a project first";
  }
  if (get_status(StatusFlag::REPOSITORY_SCANNING))
    return "The project's package lists are being read: wait until that has ended";
  if (!get_status(StatusFlag::REPOSITORY_SCANNED))
    return "The project's package lists have not been read: read them (scan) first";
  return std::nullopt;
}

// Runs the body on a detached thread and counts it until it returns. The object must be owned by a
// shared_ptr, because the thread holds one to keep it alive. False means that the body never ran,
// and the caller must then take back its own guard.
bool KestServerSystem::run_thread(std::function<void()> body) {
  {
    std::lock_guard lock(idle_mutex_);
    // Counted before the thread exists; otherwise wait_until_idle() could see zero between the
    // request and the thread's first step.
    ++running_threads_;
  }
  try {
    std::thread([self = shared_from_this(), body = std::move(body)] {
      // An exception that leaves the body would end the whole process, as on any std::thread, so
      // the body has to handle its own.
      body();
      std::lock_guard lock(self->idle_mutex_);
      --self->running_threads_;
      self->idle_changed_.notify_all();
    }).detach();
    return true;
  } catch (const std::exception& e) {
    console::out(std::string("Error : ") + e.what() + "\n");
    // std::thread throws when the system cannot give it a thread. The count raised above is taken
    // back here, or wait_until_idle() would wait for good.
    std::lock_guard lock(idle_mutex_);
    --running_threads_;
    idle_changed_.notify_all();
    return false;
  }
}

// Returns at once when nothing runs. It must not be called from a body given to run_thread(): that
// thread is counted itself and would wait for its own end.
void KestServerSystem::wait_until_idle() const {
  std::unique_lock lock(idle_mutex_);
  idle_changed_.wait(lock, [this] { return running_threads_ == 0; });
}

void KestServerSystem::mark_download_ended() {
  std::lock_guard lock(mutex_);
  if (!dl_status_) return;
  dl_status_->ended_at = std::chrono::steady_clock::now();
  dl_status_->figures.end(*dl_status_->ended_at, dl_status_->stop_requested);
  // A stopped item may not have reported its end.
  std::fill(dl_status_->running.begin(), dl_status_->running.end(), false);
}

OptString KestServerSystem::stopped_message(const char* noun) const {
  std::lock_guard lock(mutex_);
  if (!dl_status_ || !dl_status_->stop_requested) return std::nullopt;
  const DownloadProgress::Figures f = dl_status_->figures.figures(std::chrono::steady_clock::now());
  if (f.files_stopped == 0) return std::nullopt;  // the stop came after the last file
  std::string text;
  if (dl_status_->download_type == DownloadType::PACKAGE) {
    // A package's partial file stays and resumes where it stopped.
    text = format("stopped;Stopped: %d of %d files, %s", f.files_done, f.files_total, apt_size(f.bytes_done).c_str());
    if (f.total_known) text += " of " + apt_size(f.bytes_total);
    text += " kept; the rest resumes at the next download.";
  } else {
    // A list comes whole or not at all.
    text = format("stopped;Stopped: %d of %d lists downloaded; the others come at the next download.", f.files_done,
                  f.files_total);
  }
  if (f.files_failed > 0) text += format(" %d %s failed.", f.files_failed, noun);
  return text;
}

// Counts whatever is not FINISHED: failed, stopped and never started items alike. With five items,
// two finished, one failed and two never begun, the result is 3. Without a record it is 0.
int KestServerSystem::unfinished_items() const {
  std::lock_guard lock(mutex_);
  if (!dl_status_) return 0;
  return static_cast<int>(std::count_if(dl_status_->status_type.begin(), dl_status_->status_type.end(),
                                        [](DownloadStatusType t) { return t != DownloadStatusType::FINISHED; }));
}

// Called after the work and before the operation's flag falls, which lets a test look at the state
// in between. The hook is copied and then run without mutex_, so it may call the getters, which
// lock it themselves.
void KestServerSystem::before_end() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = before_end_hook_;
  }
  if (hook) hook();
}

void KestServerSystem::set_before_end_for_tests(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_end_hook_ = std::move(hook);
}

// Thread starters. Each one takes its guard flag in one step before the
// thread exists, so that of two quick requests only one runs, and so that a
// status poll right after the request already sees the operation running
// rather than the end of the one before.

void KestServerSystem::thread_scan_repositories(bool status_file_only) {
  {
    std::lock_guard lock(mutex_);
    // A request during a running scan is dropped, its status_file_only included; the caller is not
    // told.
    if (flags_[static_cast<std::size_t>(StatusFlag::REPOSITORY_SCANNING)]) return;
    flags_[static_cast<std::size_t>(StatusFlag::REPOSITORY_SCANNING)] = true;
    flags_[static_cast<std::size_t>(StatusFlag::REPOSITORY_SCANNED)] = false;
  }
  // Without a thread nobody else would lower the flag, and each later scan request would be turned
  // away. REPOSITORY_SCANNED stays false, since nothing was read.
  if (!run_thread([this, status_file_only] { scan_repositories(status_file_only); }))
    change_system_status(StatusFlag::REPOSITORY_SCANNING, false);
}

bool KestServerSystem::thread_download_packages(std::vector<PackagePtr> packages) {
  // Both kinds of download share one progress record and one download
  // manager: only one download runs at a time.
  {
    // The flag and a fresh record appear in one step, so a status poll
    // never shows the previous download's item as current.
    std::lock_guard lock(mutex_);
    if (flags_[static_cast<std::size_t>(StatusFlag::REPOSITORY_DOWNLOADING)] ||
        flags_[static_cast<std::size_t>(StatusFlag::PACKAGE_DOWNLOADING)])
      return false;
    flags_[static_cast<std::size_t>(StatusFlag::PACKAGE_DOWNLOADING)] = true;
    dl_status_ = package_record(packages);
    if (kest_) kest_->prepare_download();
  }
  bool started = run_thread([this, packages = std::move(packages)] { download_packages(packages); });
  if (!started) change_system_status(StatusFlag::PACKAGE_DOWNLOADING, false);
  return started;
}

bool KestServerSystem::thread_download_repositories(OptString ppa) {
  {
    std::lock_guard lock(mutex_);
    if (flags_[static_cast<std::size_t>(StatusFlag::PACKAGE_DOWNLOADING)] ||
        flags_[static_cast<std::size_t>(StatusFlag::REPOSITORY_DOWNLOADING)])
      return false;
    flags_[static_cast<std::size_t>(StatusFlag::REPOSITORY_DOWNLOADING)] = true;
    dl_status_ = repository_record({});
    if (kest_) kest_->prepare_download();
  }
  bool started = run_thread([this, ppa = std::move(ppa)] { download_repositories(ppa); });
  if (!started) change_system_status(StatusFlag::REPOSITORY_DOWNLOADING, false);
  return started;
}

bool KestServerSystem::thread_install_packages(std::vector<PackagePtr> packages, std::vector<std::string> chosen) {
  // The flag shows from the moment the request is answered, and the
  // results of an earlier installation are cleared in the same step, so
  // that a poll never reads them as this one's outcome. `installing_`
  // keeps a second request out until the whole thread has ended.
  if (installing_.exchange(true)) return false;
  {
    std::lock_guard lock(mutex_);
    bool& flag = flags_[static_cast<std::size_t>(StatusFlag::PACKAGE_INSTALLING)];
    if (flag) {
      installing_ = false;
      return false;
    }
    flag = true;
    results_[static_cast<std::size_t>(ResultKey::INSTALL_SUCCESS)].clear();
    results_[static_cast<std::size_t>(ResultKey::INSTALL_MESSAGE)].clear();
    flag_changed_.notify_all();
  }
  bool started = run_thread([this, packages = std::move(packages), chosen = std::move(chosen)] {
    install_packages(packages, chosen);
    installing_ = false;
  });
  if (!started) {
    set_results(
        {{ResultKey::INSTALL_SUCCESS, "false"}, {ResultKey::INSTALL_MESSAGE, "The installation could not start"}});
    change_system_status(StatusFlag::PACKAGE_INSTALLING, false);
    installing_ = false;
  }
  return started;
}

bool KestServerSystem::thread_update_project() {
  // The updates have no record to prepare, so taking the flag alone is enough here; the thread
  // lowers it at its end.
  if (!test_and_set_status(StatusFlag::PROJECT_UPDATING)) return false;
  bool started = run_thread([this] { update_project(); });
  if (!started) change_system_status(StatusFlag::PROJECT_UPDATING, false);
  return started;
}

bool KestServerSystem::thread_update_system() {
  if (!test_and_set_status(StatusFlag::SYSTEM_UPDATING)) return false;
  bool started = run_thread([this] { update_system(); });
  if (!started) change_system_status(StatusFlag::SYSTEM_UPDATING, false);
  return started;
}

// Background work.

bool KestServerSystem::scan_repositories(bool status_file_only) {
  change_system_status(StatusFlag::REPOSITORY_SCANNING, true);
  change_system_status(StatusFlag::REPOSITORY_SCANNED, false);
  if (!get_status(StatusFlag::PROJECT_OPENED)) {
    set_error_message("No opened project");
    change_system_status(StatusFlag::REPOSITORY_SCANNING, false);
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
    // The last scan's queries hold every record of it: they go on the
    // releaser's thread, not at the end of this scan.
    releaser_->take(std::exchange(query_, PackageQuery::package_map(available, PackageQueryType::ALL)));
    if (had_current) releaser_->take(curr_query_);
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
  before_end();
  {
    auto lock = read_repository();
    if (generation == project_generation_) change_system_status(StatusFlag::REPOSITORY_SCANNED, true);
  }
  change_system_status(StatusFlag::REPOSITORY_SCANNING, false);
  return true;
}

// Tally of one download. It lives on the stack of the download method and the signal handler
// refers to it, so the handler must be disconnected before that method returns.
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
  s.running[index] = type != DownloadStatusType::FINISHED && type != DownloadStatusType::FAILED;
  if (downloader) {
    s.progress[index] = downloader->progress();
    s.transfer_rate[index] = downloader->transfer_rate();
    s.size[index] = downloader->size();
    if (OptString address = downloader->address()) s.address[index] = std::move(address);
  }
  const auto now = std::chrono::steady_clock::now();
  DownloadProgress::Report report;
  if (downloader) {
    report.percent = downloader->progress();
    if (const OptString size = downloader->size()) report.size = size_text_bytes(*size);
    report.kept = downloader->kept_bytes();
  }
  switch (type) {
    case DownloadStatusType::FINISHED:
      // A list the project holds as its release names it was not fetched:
      // it is there, but it came with no transfer of this download.
      if (downloader && downloader->error_message() == kListUnchanged) {
        if (const DownloadProgress::Item* item = s.figures.item(index)) report.kept = item->total;
      }
      s.figures.finished(index, now, report);
      break;
    case DownloadStatusType::FAILED: {
      // A failure is the user's stop only when a stop was asked and the
      // item says so; anything else is a fault.
      const OptString why = downloader ? downloader->error_message() : std::nullopt;
      s.figures.failed(index, now, s.stop_requested && why && starts_with(*why, "Stopped"));
      break;
    }
    default:
      s.figures.progressed(index, now, report);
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
  change_system_status(StatusFlag::PACKAGE_DOWNLOADING, true);
  {
    // The starter's fresh record stays, with a stop that came already.
    std::lock_guard lock(mutex_);
    if (!dl_status_ || dl_status_->ended_at || dl_status_->download_type != DownloadType::PACKAGE ||
        dl_status_->packages != packages)
      dl_status_ = package_record(packages);
  }
  auto kest = this->kest();
  if (!kest) {
    change_system_status(StatusFlag::PACKAGE_DOWNLOADING, false);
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
  mark_download_ended();
  // After a stop only the stopped item reports a failure; the items that
  // never started are missing all the same, and the message counts them.
  counter.failed = std::max(counter.failed, unfinished_items());
  if (OptString stopped = stopped_message("package(s)")) {
    set_results({{ResultKey::DOWNLOAD_SUCCESS, "false"}, {ResultKey::DOWNLOAD_MESSAGE, *stopped}});
  } else if (counter.failed > 0) {
    set_results({{ResultKey::DOWNLOAD_SUCCESS, "false"},
                 {ResultKey::DOWNLOAD_MESSAGE, format("failed;Failed to download %d package(s).", counter.failed)}});
  } else {
    set_results({{ResultKey::DOWNLOAD_SUCCESS, "true"}, {ResultKey::DOWNLOAD_MESSAGE, "Download Successful"}});
  }
  {
    auto lock = read_repository();
    refresh_marked_packages();
  }
  before_end();
  // Last: a poll that sees the download over also sees its marks.
  change_system_status(StatusFlag::PACKAGE_DOWNLOADING, false);
}

void KestServerSystem::download_repositories(const OptString& ppa) {
  change_system_status(StatusFlag::REPOSITORY_DOWNLOADING, true);
  auto kest = this->kest();
  if (!kest) {
    change_system_status(StatusFlag::REPOSITORY_DOWNLOADING, false);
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
  std::vector<std::optional<std::uint64_t>> sizes;
  const bool can_unxz = !Compressor::missing_program("Packages.xz", *kest->base_manager()).has_value();
  for (const ListDownload& list : lists) {
    sources.push_back(list.source);
    sizes.push_back(release_size(list, can_unxz));
  }
  {
    // A stop that came while the release files were fetched still counts.
    std::lock_guard lock(mutex_);
    const bool stop = dl_status_ && !dl_status_->ended_at && dl_status_->stop_requested;
    dl_status_ = repository_record(sources, std::move(sizes));
    dl_status_->stop_requested = stop;
  }
  ItemCounter counter{.total = static_cast<int>(sources.size())};
  auto connection = kest->download_item_status_changed.connect(
      [this, &counter](int index, DownloadStatusType type, const std::shared_ptr<Downloader>& d) {
        on_download_item(counter, index, type, d);
      });
  kest->download_repositories(lists);
  kest->download_item_status_changed.disconnect(connection);
  mark_download_ended();
  counter.failed = std::max(counter.failed, unfinished_items());
  if (OptString stopped = stopped_message("list(s)")) {
    set_results({{ResultKey::DOWNLOAD_SUCCESS, "false"}, {ResultKey::DOWNLOAD_MESSAGE, *stopped}});
  } else if (counter.failed > 0) {
    set_results({{ResultKey::DOWNLOAD_SUCCESS, "false"},
                 {ResultKey::DOWNLOAD_MESSAGE, format("Failed to download %d of %d repositories", counter.failed,
                                                      static_cast<int>(sources.size()))}});
  } else {
    set_results({{ResultKey::DOWNLOAD_SUCCESS, "true"}, {ResultKey::DOWNLOAD_MESSAGE, "Download Successful"}});
  }
  before_end();
  // The new lists are read at once, on this thread, after any scan that
  // is already running. The scan's flag goes up in the step that takes
  // the download's down, so a poll never sees the work over before the
  // lists are read.
  {
    std::unique_lock lock(mutex_);
    flag_changed_.wait(lock, [this] { return !flags_[static_cast<std::size_t>(StatusFlag::REPOSITORY_SCANNING)]; });
    flags_[static_cast<std::size_t>(StatusFlag::REPOSITORY_SCANNING)] = true;
    flags_[static_cast<std::size_t>(StatusFlag::REPOSITORY_DOWNLOADING)] = false;
    flag_changed_.notify_all();
  }
  scan_repositories(false);
}

bool KestServerSystem::download_stop() {
  {
    std::lock_guard lock(mutex_);
    if (!flags_[static_cast<std::size_t>(StatusFlag::REPOSITORY_DOWNLOADING)] &&
        !flags_[static_cast<std::size_t>(StatusFlag::PACKAGE_DOWNLOADING)])
      return false;
    if (dl_status_) dl_status_->stop_requested = true;
  }
  if (auto kest = this->kest()) kest->download_stop();
  return true;
}

bool KestServerSystem::install_packages(const std::vector<PackagePtr>& packages,
                                        const std::vector<std::string>& chosen) {
  change_system_status(StatusFlag::PACKAGE_INSTALLING, true);
  auto kest = this->kest();
  auto manager = kest ? kest->installation_manager() : nullptr;
  // Every way out leaves a result and the flag down.
  auto end_without_event = [this](bool ok, const std::string& message) {
    {
      std::lock_guard lock(mutex_);
      std::string& success = results_[static_cast<std::size_t>(ResultKey::INSTALL_SUCCESS)];
      if (success.empty()) {
        success = ok ? "true" : "false";
        results_[static_cast<std::size_t>(ResultKey::INSTALL_MESSAGE)] = message;
      }
    }
    change_system_status(StatusFlag::PACKAGE_INSTALLING, false);
  };
  if (!manager) {
    end_without_event(false, "No project is open: open a project first");
    return false;
  }
  auto started = manager->started.connect([this] { change_system_status(StatusFlag::PACKAGE_INSTALLING, true); });
  auto finished = manager->finished.connect([this] {
    set_results({{ResultKey::INSTALL_SUCCESS, "true"}, {ResultKey::INSTALL_MESSAGE, "Installation Successful"}});
    change_system_status(StatusFlag::PACKAGE_INSTALLING, false);
  });
  auto failed = manager->failed.connect([this](const std::string& message) {
    set_results({{ResultKey::INSTALL_SUCCESS, "false"}, {ResultKey::INSTALL_MESSAGE, message}});
    change_system_status(StatusFlag::PACKAGE_INSTALLING, false);
  });
  bool result = kest->install_packages(packages, chosen);
  manager->started.disconnect(started);
  manager->finished.disconnect(finished);
  manager->failed.disconnect(failed);
  before_end();
  if (get_status(StatusFlag::PACKAGE_INSTALLING)) {
    auto project = kest->project();
    const bool away = !result && project && !project->is_project_original_computer();
    end_without_event(result, result ? "Installation Successful"
                              : away ? "Installation refused: this is not the project's home computer"
                                     : "Installation Failed");
  }
  return result;
}

bool KestServerSystem::update_project() {
  change_system_status(StatusFlag::PROJECT_UPDATING, true);
  auto kest = this->kest();
  // A missing system counts as a failed update, so the results below are written in either case.
  bool result = kest && kest->update_project();
  before_end();
  // Written before the flag falls; the other way round, a poll could see the update over and still
  // read the result of the previous one.
  set_results({{ResultKey::UPDATE_PROJECT_SUCCESS, result ? "true" : "false"},
               {ResultKey::UPDATE_PROJECT_MESSAGE, result ? "Update project successful" : "Failed to update project"}});
  change_system_status(StatusFlag::PROJECT_UPDATING, false);
  return result;
}

bool KestServerSystem::update_system() {
  change_system_status(StatusFlag::SYSTEM_UPDATING, true);
  auto kest = this->kest();
  // The update runs as root: refused, with the path at fault, while
  // another user could change what it runs.
  const std::optional<std::string> refusal = kest ? kest->base_manager()->root_step_refusal() : std::nullopt;
  if (refusal) console::out("Error : " + *refusal + "\n");
  std::string outcome;
  bool result = kest && !refusal && kest->update_system(&outcome);
  before_end();
  // A failure says why (the password refused, a list that failed its
  // check, a file not copied), in the words of the step that failed.
  std::string failure = refusal ? *refusal : outcome;
  if (starts_with(failure, "Update Failed. ")) failure.erase(0, std::string_view("Update Failed. ").size());
  while (ends_with(failure, ".")) failure.pop_back();
  set_results({{ResultKey::UPDATE_SYSTEM_SUCCESS, result ? "true" : "false"},
               {ResultKey::UPDATE_SYSTEM_MESSAGE, result            ? "Update system successful"
                                                  : failure.empty() ? "Failed to update system"
                                                                    : "Failed to update system: " + failure}});
  change_system_status(StatusFlag::SYSTEM_UPDATING, false);
  return result;
}

// Marked packages. Callers hold a repository lock: marking looks names up
// in the available packages and reads their statuses.

void KestServerSystem::mark_package(MarkPackageType type, const std::string& name) { mark_packages(type, {name}); }

void KestServerSystem::mark_packages(MarkPackageType type, const std::vector<std::string>& names) {
  auto kest = this->kest();
  if (!kest) return;
  std::vector<std::string> known;
  for (const std::string& name : names)
    if (kest->find_package(name)) known.push_back(name);
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    auto& list = marked_list(type, marked_to_install_packages_, marked_to_download_packages_);
    for (const std::string& name : known) {
      if (std::find(list.begin(), list.end(), name) != list.end()) continue;
      list.push_back(name);
      changed = true;
    }
  }
  if (changed) save_marks();
}

void KestServerSystem::unmark_package(MarkPackageType type, const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    auto& list = marked_list(type, marked_to_install_packages_, marked_to_download_packages_);
    if (std::erase(list, name) == 0) return;
  }
  save_marks();
}

void KestServerSystem::clear_marked_packages(MarkPackageType type) {
  {
    std::lock_guard lock(mutex_);
    auto& list = marked_list(type, marked_to_install_packages_, marked_to_download_packages_);
    if (list.empty()) return;
    list.clear();
  }
  save_marks();
}

void KestServerSystem::save_marks() {
  std::lock_guard file_lock(marks_file_mutex_);
  ProjectMarks marks;
  std::string directory;
  {
    std::lock_guard lock(mutex_);
    directory = marks_directory_;
    marks.to_download = marked_to_download_packages_;
    marks.to_install = marked_to_install_packages_;
  }
  if (!directory.empty()) marks.save(directory);
}

void KestServerSystem::refresh_marked_packages() {
  auto kest = this->kest();
  if (!kest) return;
  std::vector<std::string> to_install, to_download;
  {
    std::lock_guard lock(mutex_);
    to_install = marked_to_install_packages_;
    to_download = marked_to_download_packages_;
  }
  // An installed package needs installing no more. A package to download
  // is done with only once it and everything it needs are here: after a
  // stopped or partly failed download it stays marked while a file it
  // needs is missing.
  std::vector<std::string> installed, complete;
  for (const std::string& name : to_install)
    if (auto pkg = kest->find_package(name); pkg && pkg->status() == PackageStatusType::INSTALLED)
      installed.push_back(name);
  for (const std::string& name : to_download) {
    auto pkg = kest->find_package(name);
    if (!pkg || pkg->status() != PackageStatusType::DOWNLOADED) continue;
    std::vector<PackagePtr> missing, here;
    if (kest->get_package_dependencies(pkg, missing, here) && missing.empty()) complete.push_back(name);
  }
  if (installed.empty() && complete.empty()) return;
  {
    std::lock_guard lock(mutex_);
    auto drop = [](std::vector<std::string>& list, const std::vector<std::string>& gone) {
      std::erase_if(list,
                    [&](const std::string& name) { return std::find(gone.begin(), gone.end(), name) != gone.end(); });
    };
    drop(marked_to_install_packages_, installed);
    drop(marked_to_download_packages_, complete);
  }
  save_marks();
}

// Plain state.

std::shared_ptr<KestSystem> KestServerSystem::kest() const {
  // The copied pointer keeps the system alive for the caller after the lock is gone, even if
  // initialize_kest_system() puts another in its place.
  std::lock_guard lock(mutex_);
  return kest_;
}

// All flags are copied under one lock, so they belong to the same moment; separate get_status()
// calls would not give that. The map is sorted by name, not in enum order.
std::map<std::string, bool> KestServerSystem::flag_status_map() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, bool> map;
  for (std::size_t i = 0; i < kStatusFlagCount; ++i) map[kFlagNames[i]] = flags_[i];
  return map;
}

std::map<std::string, std::string> KestServerSystem::flag_result_map() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> map;
  for (std::size_t i = 0; i < kResultKeyCount; ++i) map[kResultNames[i]] = results_[i];
  return map;
}

bool KestServerSystem::get_status(StatusFlag flag) const {
  std::lock_guard lock(mutex_);
  return flags_[static_cast<std::size_t>(flag)];
}

void KestServerSystem::change_system_status(StatusFlag flag, bool status) {
  std::lock_guard lock(mutex_);
  flags_[static_cast<std::size_t>(flag)] = status;
  // download_repositories() sleeps on this until a scan ends; without the call it would not notice
  // the flag falling.
  flag_changed_.notify_all();
}

// Test and change happen under one lock, so two callers cannot both get true. No wake-up is
// needed, because the one waiter here waits for a flag to fall and this only raises one.
bool KestServerSystem::test_and_set_status(StatusFlag flag) {
  std::lock_guard lock(mutex_);
  bool& value = flags_[static_cast<std::size_t>(flag)];
  if (value) return false;
  value = true;
  return true;
}

std::string KestServerSystem::get_result(ResultKey key) const {
  std::lock_guard lock(mutex_);
  return results_[static_cast<std::size_t>(key)];
}

// Stores the pairs under one lock, so flag_result_map() cannot pair the new success value with the
// old message.
void KestServerSystem::set_results(std::initializer_list<std::pair<ResultKey, std::string>> results) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : results) results_[static_cast<std::size_t>(key)] = value;
}

void KestServerSystem::set_result(ResultKey key, const std::string& value) {
  std::lock_guard lock(mutex_);
  results_[static_cast<std::size_t>(key)] = value;
}

// A copy that the caller can read while the download goes on. It is empty until the first
// download, and the last record stays after its download has ended.
std::optional<DownloadStatus> KestServerSystem::download_status() const {
  std::lock_guard lock(mutex_);
  return dl_status_;
}

// Returned as a copy, since a scan or another request may change the list as soon as the lock is
// released.
std::vector<std::string> KestServerSystem::marked_to_install_packages() const {
  std::lock_guard lock(mutex_);
  return marked_to_install_packages_;
}

std::vector<std::string> KestServerSystem::marked_to_download_packages() const {
  std::lock_guard lock(mutex_);
  return marked_to_download_packages_;
}

// Creating or opening a project clears this first, so after such a call an old error is not
// mistaken for a new one.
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
