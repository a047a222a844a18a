// The download queue: turns a list of packages or of repository sources
// into one data item per file, picks the back end from the main
// configuration ("default-downloader": "axel", "aria2c"), fetches the items
// and reports every item's status changes as one "item-status-changed"
// stream. A queue of two or more items that all go to an installed aria2c
// runs through one aria2c process (Aria2cQueue), which keeps its
// connections and its host look-ups for the whole queue; an item that fails
// there in a way a second try may mend gets that try afterwards, on its
// own, as below. Otherwise up to "parallel-downloads" items (4 by default, at most
// kMaxParallelDownloads) run at once, started in queue order; the lists of
// one release run one after another. However many items run, one host gets
// at most that many connections in all: each item's connection count (axel's
// "-n", aria2c's "-x") is fitted to its share. With 1 the items run one
// after another with their configured parameters untouched. A list
// item that cannot be had as ".gz" is fetched once more as ".xz", under the
// same index. Any other failure (not "not found", not a stop) gets one more
// try with the other program when it is installed, under the same index,
// its messages saying so. Single files outside the queue (a repository's release file)
// are fetched with `fetch`, quietly.
//
// The core facade makes one manager per download and drops it at the next;
// the manager owns its data items and the downloaders of the running items,
// and shares the packages, sources and base manager it was given.
//
// Threads: `start` blocks the thread that calls it (the download's
// background thread); the items run on threads of their own, and every
// event is raised on one of them, one event at a time, before `start`
// returns. `stop` may be called from any other thread (or from an event)
// at any moment (before `start`, between items, while an item is being set
// up, runs or ends); once it has been called no further item starts. `fetch`
// blocks like `start` and is stopped the same way; call the two one after
// the other, never at once. The accessors for the inputs are safe
// anywhere; `downloader()`, `running_items()` and `fetched_file()` read
// under the manager's lock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "debian/package.h"
#include "os/downloader.h"
#include "debian/source.h"
#include "util/signal.h"

namespace kest {

class Aria2cQueue;
class BaseManager;

// The largest "parallel-downloads" setting taken.
inline constexpr int kMaxParallelDownloads = 16;

class DownloadManager {
  // Keeps construction to the two factories below.
  struct Token {
    explicit Token() = default;
  };

 public:
  // One item per package: the file name is the package's download file
  // name, the address its "Filename" field whole; existing files are left
  // for the program to resume. A package without a safe file name still
  // gets an item, which fails when its turn comes.
  static std::shared_ptr<DownloadManager> from_packages(const std::vector<PackagePtr>& packages,
                                                        std::string download_directory,
                                                        std::shared_ptr<BaseManager> base_mgr);
  // One item per source with a link (the "status" entry has none): the
  // source's file name followed by ".gz", its link, replacing old files.
  // When that download fails (not by a stop) and the link ends in ".gz",
  // the same link ending in ".xz" is fetched into the file name followed by
  // ".xz". The item reports the events of both tries but one outcome: the
  // first try's failure is held back, and only the second's is reported.
  // With `xz_first[i]` true, source i is fetched as ".xz" first and as
  // ".gz" after "not found" (the release says the ".xz" is smaller).
  static std::shared_ptr<DownloadManager> from_sources(const std::vector<SourcePtr>& sources,
                                                       std::string download_directory,
                                                       std::shared_ptr<BaseManager> base_mgr,
                                                       const std::vector<bool>& xz_first = {});

  DownloadManager(Token, std::string download_directory, std::shared_ptr<BaseManager> base_mgr);
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // (item index in the queue, status, the item's downloader).
  Signal<int, DownloadStatusType, std::shared_ptr<Downloader>> item_status_changed;
  // (item index): raised once the item's downloader is current and before
  // its program starts; a stop from here lands before the child runs.
  Signal<int> item_starting;

  // Fetches the items; returns when the queue is done or stopped.
  void start();
  // Ends the queue wherever it is: every running item fails with
  // "Stopped"; when none was running, the first item that has not started
  // fails with "Stopped" at once (a stop before `start`, between items, or
  // while an item is set up); no item that had not started reports
  // anything else. A queue whose items have all finished is left as it is.
  void stop();
  // Fetches one file outside the queue from `link` into the download
  // directory as `filename`, replacing an old one, with the configured back
  // end and a short network timeout: no item, no event, no pause. True when
  // the file arrived; false when the manager was stopped before, or when
  // the file did not arrive (nothing of that name is then left).
  // A failure other than "not found" is tried once more with the other
  // program where it is installed. `error` (when given) says why the file
  // did not arrive.
  bool fetch(const std::string& link, const std::string& filename, std::string* error = nullptr);

  const std::vector<PackagePtr>& get_packages() const { return packages_; }
  const std::vector<SourcePtr>& get_sources() const { return sources_; }
  // The queue, in order.
  const std::vector<std::shared_ptr<DownloaderData>>& data_list() const { return data_list_; }
  const std::string& download_directory() const { return download_directory_; }
  // The downloader of the item (or `fetch`) started last, or of the last
  // one run; null before the first.
  std::shared_ptr<Downloader> downloader() const;
  // The indices of the items running now, in queue order.
  std::vector<int> running_items() const;
  // Items run at once: the "parallel-downloads" setting, 1 to
  // kMaxParallelDownloads (4 when it is missing or not a number).
  int parallel_downloads() const;
  // The path of the file that arrived for item `index` (the ".xz" one when
  // the item was fetched that way); absent until the item has finished,
  // and for an item that failed. Set before its "finished" is reported.
  OptString fetched_file(int index) const;

  // "aria2c", "axel", or "" for an unknown choice: the configured back end,
  // except that https addresses go to aria2c when it is installed. Where
  // the platform has a built-in downloader ("winhttp" on Windows), that is
  // chosen when configured, and in place of a program that is not found.
  std::string backend_for(const OptString& link) const;
  // A new data item for the back end of `link`, with its program and its
  // extra parameters from the configuration.
  std::shared_ptr<DownloaderData> create_init_downloader_data(const OptString& link = std::nullopt) const;
  // A new downloader of the data item's back end over `data`.
  std::shared_ptr<Downloader> create_init_downloader(std::shared_ptr<DownloaderData> data) const;

 private:
  // The choice before a built-in downloader is considered.
  std::string configured_backend_for(const OptString& link) const;
  enum class Attempt { kFinished, kFailed, kFailureHeldBack };
  // What a try does with a failure that is not a stop: report it, or keep
  // it back because a second try will speak for the item.
  enum class OnFailure { kReport, kHoldBack };

  OptString setting(const std::string& key) const;
  // Runs one try of item `index` with `current` into `path`, forwarding its
  // events under that index.
  Attempt run_attempt(int index, const std::shared_ptr<Downloader>& current, const std::string& path,
                      OnFailure on_failure);
  bool stop_requested() const;
  // Runs item `index` with `current` over `data`; where its failure allows,
  // then the ".xz" form `xz` (after "not found") or the other program
  // (after any other failure), each once, each with `connections` (0:
  // as configured). Reports one outcome and returns it (kFinished or
  // kFailed).
  Attempt run_item(int index, std::shared_ptr<DownloaderData> data, std::shared_ptr<Downloader> current,
                   std::shared_ptr<DownloaderData> xz, int connections, bool tried_other = false);
  // A file of item `index` arrived at `path` through `current`: checks it
  // against its list and reports FINISHED, or FAILED with why it is not
  // the file the list names (and removes it).
  Attempt accept_arrival(int index, const std::string& path, const std::shared_ptr<Downloader>& current);
  // Runs the whole queue through one aria2c process where every item is
  // for aria2c and it is installed; items that fail in a way another try
  // may mend then get it one by one. False, having done nothing, where
  // that does not apply.
  bool run_aria2c_queue(int parallel);
  // One worker of `start`: takes the next item that may start, runs it,
  // and again, until none is left or the queue is stopped.
  void run_worker(int parallel);
  // Under `mutex_`: the first item that has not started and may start now
  // (its host has a connection free, no list of its release runs), or -1.
  int next_item_locked(int parallel) const;
  // Runs item `index` whose downloader is already current.
  void run_started_item(int index, const std::shared_ptr<Downloader>& current, int connections);
  bool fetch_with(const std::shared_ptr<DownloaderData>& data, const std::string& link, const std::string& filename,
                  std::string* error);
  // A new data item for the named back end.
  std::shared_ptr<DownloaderData> data_for_backend(const std::string& downloader) const;
  // The same item for the other program; null when it is not installed.
  std::shared_ptr<DownloaderData> other_backend_data(const DownloaderData& data) const;

  const std::string download_directory_;
  const std::shared_ptr<BaseManager> base_mgr_;
  std::vector<PackagePtr> packages_;
  std::vector<SourcePtr> sources_;
  std::vector<std::shared_ptr<DownloaderData>> data_list_;
  // The second try of each item, in queue order; null where there is none.
  std::vector<std::shared_ptr<DownloaderData>> fallback_list_;

  // Per item: the host it connects to ("scheme://host:port") and the group
  // whose items run one at a time ("" for none: packages).
  std::vector<std::string> host_of_;
  std::vector<std::string> group_of_;

  mutable std::mutex mutex_;
  std::condition_variable item_ended_;      // with mutex_: an item ended or a stop came
  std::shared_ptr<Downloader> downloader_;  // guarded by mutex_
  std::shared_ptr<Aria2cQueue> queue_;      // guarded by mutex_: the one aria2c running the queue
  bool stop_flag_ = false;                  // guarded by mutex_
  bool stop_reported_ = false;              // guarded by mutex_: an item failed with "Stopped"
  std::vector<OptString> fetched_files_;    // guarded by mutex_; one per item
  // Guarded by mutex_: per item, whether it has started, and the running
  // ones with their downloaders and connection counts.
  std::vector<bool> started_;
  std::vector<std::shared_ptr<Downloader>> running_;
  std::vector<int> connections_;
  // Raises one event at a time, whichever item's thread it comes from.
  std::mutex emit_mutex_;
};

}  // namespace kest
