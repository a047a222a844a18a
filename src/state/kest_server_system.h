// The server state: everything that survives between requests. It owns the
// core facade and keeps the status flags of long operations, the results
// of the last ones, the progress record of the current or last download,
// the two paged listings, the marked packages (also kept in the open
// project's folder, read back when it is opened) and the last error
// message.
// Scans, downloads, installations and updates run here on background
// threads; the command that starts one answers at once.
//
// Locking. Request handlers run one at a time on the server's thread while
// background work runs on its own threads:
//  - `mutex_` guards the flags, results, download record, marked lists,
//    error message, last progress report and port; accessors lock it and
//    hand out copies, and a flag's test-and-set is one step. The progress
//    report is written by the facade's event on whichever thread works.
//  - `repository_mutex_` guards what a scan rebuilds: the facade's open
//    project and its managers, the package records' marks and the two paged
//    listings. Handlers that read them hold `read_repository()`; scans,
//    marking and opening a project hold `write_repository()`. Downloads and
//    installations read only fields that no scan changes (names, versions,
//    addresses), so they run without it and never hold up a handler.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <utility>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/releaser.h"
#include "debian/package.h"
#include "debian/package_query.h"
#include "os/downloader.h"
#include "debian/source.h"
#include "state/download_progress.h"
#include "util/signal.h"

namespace kest {

class KestSystem;
class Project;
class Downloader;

// The status flags of long operations; the status answer names them as
// `flag_name` gives, in the order of those names.
enum class StatusFlag {
  KEST_INITIALIZED,
  REPOSITORY_SCANNING,
  REPOSITORY_SCANNED,
  REPOSITORY_DOWNLOADING,
  PROJECT_OPENED,
  PROJECT_CREATING,
  PROJECT_CREATED,
  PROJECT_DELETING,
  PROJECT_DELETED,
  PROJECT_UPDATING,
  SYSTEM_UPDATING,
  PACKAGE_DOWNLOADING,
  PACKAGE_INSTALLING,
};
inline constexpr std::size_t kStatusFlagCount = 13;
// The results of the last operations, named by `result_name`.
enum class ResultKey {
  DOWNLOAD_SUCCESS,
  DOWNLOAD_MESSAGE,
  INSTALL_SUCCESS,
  INSTALL_MESSAGE,
  UPDATE_PROJECT_SUCCESS,
  UPDATE_PROJECT_MESSAGE,
  UPDATE_SYSTEM_SUCCESS,
  UPDATE_SYSTEM_MESSAGE,
};
inline constexpr std::size_t kResultKeyCount = 8;

// The one name table: the text each flag and result has in the answers.
const char* flag_name(StatusFlag flag);
const char* result_name(ResultKey key);

enum class DownloadType { PACKAGE = 0, REPOSITORY = 1 };
enum class MarkPackageType { TO_INSTALL = 0, TO_DOWNLOAD = 1 };

// Progress of the current or last download; the per-item arrays have one
// slot per item.
struct DownloadStatus {
  DownloadType download_type = DownloadType::PACKAGE;
  int index = 0;
  std::vector<PackagePtr> packages;
  std::vector<SourcePtr> sources;
  std::vector<int> progress;
  std::vector<DownloadStatusType> status_type;
  int overall_progress_success = 0;
  int overall_progress_failed = 0;
  std::vector<OptString> transfer_rate;
  std::vector<OptString> size;
  std::vector<OptString> error_message;
  // The address each item's downloader fetches (for a list, ".xz" or
  // ".gz"); absent until it reports.
  std::vector<OptString> address;
  // Per item: whether it is in progress (it has reported, and neither
  // finished nor failed yet).
  std::vector<bool> running;
  // When the download started and, once over, when it ended: the overall
  // rate is taken over that time.
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  // The figures every counter shows: bytes, files, rates, time left.
  DownloadProgress figures;
  // The user asked the download to stop.
  bool stop_requested = false;

  int item_count() const {
    return static_cast<int>(download_type == DownloadType::PACKAGE ? packages.size() : sources.size());
  }
  void make_slots(std::size_t n) {
    progress.assign(n, 0);
    status_type.assign(n, DownloadStatusType::STARTED);
    transfer_rate.assign(n, std::nullopt);
    size.assign(n, std::nullopt);
    error_message.assign(n, std::nullopt);
    address.assign(n, std::nullopt);
    running.assign(n, false);
  }
};

// The last "process-progress-changed" report of the facade.
struct ProgressReport {
  std::string message;
  int current = 0;
  int total = 0;
};

class KestServerSystem : public std::enable_shared_from_this<KestServerSystem> {
 public:
  KestServerSystem();

  Signal<> system_status_changed;

  // Builds the facade over the two directories and initialises it.
  bool initialize_kest_system(const std::string& data_dir, const std::string& projs_dir,
                              const std::string& interface_dir = "");
  bool create_project(const std::string& project);
  // Opens the project by the name of its folder, reading the projects
  // folder again when the name is not in the last listing (a project
  // copied in since); the project's saved marks replace the marked lists.
  // Whether the project's folder is still there (it may be deleted
  // while the program runs); a project without it is not opened, and is
  // not the current project for the page.
  static bool project_folder_exists(const Project& project);
  bool open_project(const std::string& project);
  // Why the open project's packages cannot be worked on yet (no project
  // open, or its lists not read); nothing when they can.
  OptString project_not_ready_reason() const;

  // Thread starters: each hands its work to a new thread and returns.
  void thread_scan_repositories(bool status_file_only);
  bool thread_download_packages(std::vector<PackagePtr> packages);
  bool thread_download_repositories(OptString ppa);
  // `chosen`: the names the user asked for (the rest come as their
  // dependencies); empty: all of them.
  bool thread_install_packages(std::vector<PackagePtr> packages, std::vector<std::string> chosen = {});
  bool thread_update_project();
  bool thread_update_system();

  // The work itself, run on the calling thread.
  bool scan_repositories(bool status_file_only);
  void download_packages(const std::vector<PackagePtr>& packages);
  void download_repositories(const OptString& ppa);
  bool download_stop();
  bool install_packages(const std::vector<PackagePtr>& packages, const std::vector<std::string>& chosen = {});
  bool update_project();
  bool update_system();

  // Marking keeps the marks in the open project's folder, so that they
  // survive a restart and travel with the project.
  void mark_package(MarkPackageType type, const std::string& name);
  void mark_packages(MarkPackageType type, const std::vector<std::string>& names);
  void unmark_package(MarkPackageType type, const std::string& name);
  void clear_marked_packages(MarkPackageType type);
  void refresh_marked_packages();

  std::shared_ptr<KestSystem> kest() const;

  // The flags and results by name, in name order: what the answers show.
  std::map<std::string, bool> flag_status_map() const;
  std::map<std::string, std::string> flag_result_map() const;
  bool get_status(StatusFlag flag) const;
  void change_system_status(StatusFlag flag, bool status);
  // Sets the flag and returns true when it was false: one step, so two
  // starters racing for the same flag cannot both win.
  bool test_and_set_status(StatusFlag flag);
  std::string get_result(ResultKey key) const;
  void set_result(ResultKey key, const std::string& value);
  // Sets several results in one step, so a poll never sees half of them.
  void set_results(std::initializer_list<std::pair<ResultKey, std::string>> results);

  // A copy of the download record, or nothing before the first download.
  std::optional<DownloadStatus> download_status() const;
  std::vector<std::string> marked_to_install_packages() const;
  std::vector<std::string> marked_to_download_packages() const;
  std::string error_message() const;
  // The facade's last progress report; empty texts and zeros before any.
  ProgressReport progress() const;
  int server_port() const;
  void set_server_port(int port);

  // The paged listings; read and page them while holding a repository lock.
  std::shared_ptr<PackageQuery> package_query() const { return query_; }
  std::shared_ptr<PackageQuery> current_query() const { return curr_query_; }
  void set_current_query(std::shared_ptr<PackageQuery> q) { curr_query_ = std::move(q); }

  std::shared_lock<std::shared_mutex> read_repository() const { return std::shared_lock(repository_mutex_); }
  std::unique_lock<std::shared_mutex> write_repository() const { return std::unique_lock(repository_mutex_); }

  // Called on the background thread when a scan, a download, an update or
  // an installation has done its work, just before it clears its flag
  // (an installation's own end event may have cleared it already): a test holds the operation there to look at it
  // running, and lets it end by returning. Empty (the default): nothing is called.
  void set_before_end_for_tests(std::function<void()> hook);
  // Runs `body` on a new thread that keeps this object alive.
  bool run_thread(std::function<void()> body);
  // Blocks until every thread started by `run_thread` so far has ended, so
  // that a caller (a test, say) can wait for background work to be over
  // rather than for some time. Safe from any thread but those threads.
  void wait_until_idle() const;

 private:
  void set_error_message(std::string message);
  // Writes the marked lists into the folder of the project they belong to.
  void save_marks();
  void before_end() const;
  // Items of the download record that did not finish.
  int unfinished_items() const;
  // The result message of a download the user stopped ("stopped;Stopped:
  // 12 of 40 files, 310 MB of 1.2 GB kept; ..."), or nothing when it was
  // not stopped or the stop found nothing left to do.
  OptString stopped_message(const char* noun) const;
  // Notes the end of the download in its record.
  void mark_download_ended();
  // The per-item progress handler of a download.
  struct ItemCounter;
  void on_download_item(ItemCounter& counter, int index, DownloadStatusType type,
                        const std::shared_ptr<Downloader>& downloader);

  mutable std::mutex mutex_;
  mutable std::shared_mutex repository_mutex_;
  std::shared_ptr<KestSystem> kest_;
  // Frees the queries of an earlier scan beside the work; made before
  // them, so that it goes after them.
  const std::shared_ptr<Releaser> releaser_ = std::make_shared<Releaser>();
  std::shared_ptr<PackageQuery> query_;
  std::shared_ptr<PackageQuery> curr_query_;
  // Counts opened projects; read and changed under the repository lock.
  std::uint64_t project_generation_ = 0;
  std::array<bool, kStatusFlagCount> flags_{};
  std::array<std::string, kResultKeyCount> results_{};
  std::vector<std::string> marked_to_install_packages_;
  std::vector<std::string> marked_to_download_packages_;
  // The folder of the project the marked lists belong to; empty before a
  // project is opened.
  std::string marks_directory_;
  // Keeps two writers of the marks file apart: a writer takes its copy of
  // the lists while holding it, so the last file written is the newest.
  std::mutex marks_file_mutex_;
  std::optional<DownloadStatus> dl_status_;
  std::string err_message_;
  ProgressReport progress_;
  int server_port_ = 8080;
  std::function<void()> before_end_hook_;  // guarded by mutex_
  // Signalled whenever a flag changes; guarded by mutex_.
  std::condition_variable flag_changed_;
  // Held from the start of an installation to the end of its thread, which
  // may outlast the visible flag by the status file's copy.
  std::atomic<bool> installing_ = false;
  mutable std::mutex idle_mutex_;
  mutable std::condition_variable idle_changed_;
  int running_threads_ = 0;  // guarded by idle_mutex_
};

}  // namespace kest
