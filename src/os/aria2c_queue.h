// A whole download queue through one aria2c process. aria2c reads the
// items from an input file ("-i": each address followed by its own "dir=",
// "out=" and "gid=" lines) and fetches up to "-j" of them at once over
// connections it keeps open and a host name it resolves once, where one
// process per file would resolve and connect again for every file.
//
// The items are followed through aria2c's console lines, which name each
// item by its download id (the first six digits of the "gid=" given) or by
// its path or address:
//   "[#000001 1.0MiB/2.8MiB(34%) CN:1 DL:518KiB ETA:3s]"   progress
//   "... [NOTICE] Download complete: PATH"                  arrived
//   "... [ERROR] CUID#9 - Download aborted. URI=ADDRESS"    why it fails,
//   "  -> [...] errorCode=3 Resource not found"             and its cause
//   "... [NOTICE] Download GID#0000030000000000 not complete: PATH"
//   "000003|ERR |       0B/s|PATH"                          final results
// Each program writes into its item's private directory (DownloadPlacement);
// an arrived file is renamed into place before the item's "finished".
//
// Threads: `run` blocks; every event of every item is raised on its thread.
// `stop` is safe from any thread at any moment; the item accessors too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/downloader.h"
#include "os/process_manager.h"

namespace kest {

// One item of the queue as a Downloader: its figures and events. `start`
// does nothing (the queue runs it); `stop` stops the whole queue.
class Aria2cQueueItem final : public Downloader {
 public:
  Aria2cQueueItem(std::shared_ptr<DownloaderData> data, std::function<void()> stop_queue)
      : data_(std::move(data)), stop_queue_(std::move(stop_queue)) {}

  void start() override {}
  void stop() override;
  int progress() const override;
  OptString transfer_rate() const override;
  OptString size() const override;
  OptString output() const override;
  OptString error_message() const override;
  OptString address() const override { return data_->link(); }
  std::optional<std::uint64_t> kept_bytes() const override;

  const std::shared_ptr<DownloaderData>& data() const { return data_; }

 private:
  friend class Aria2cQueue;
  const std::shared_ptr<DownloaderData> data_;
  const std::function<void()> stop_queue_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  int percent_ = 0;
  OptString rate_;
  OptString size_;
  OptString line_;
  OptString error_message_;
  std::optional<std::uint64_t> kept_;
};

class Aria2cQueue {
 public:
  struct Entry {
    std::shared_ptr<Aria2cQueueItem> item;
    DownloadPlacement placement;
    bool replace = false;  // a failed try's partial file goes
  };

  // `command`: the program and its options for every item (without "-i");
  // `input_file`: where the item list is written (in a private directory).
  Aria2cQueue(std::vector<std::string> command, std::string input_file);

  // Why `link` or `name` cannot stand in an input file (a line break or a
  // tab would start another option or address), or nothing.
  static OptString unfit_for_input_file(const std::string& link, const std::string& name);

  // The input file's text for the entries.
  static std::string input_file_text(const std::vector<Entry>& entries);

  // Fetches the entries. Each one that the program took up (or every one,
  // when it ended without a stop) raises "started" once and then exactly
  // one "finished" or "failed"; after a stop, the ones it never took up
  // raise nothing. Runs once.
  void run(std::vector<Entry> entries);
  void stop();
  bool stop_requested() const;

 private:
  struct State {
    bool started = false;
    bool ended = false;
    bool completed = false;
    OptString error_line;
  };
  void handle_line(const std::string& raw);
  void progress_line(const std::string& segment);
  void begin(std::size_t i);
  void complete(std::size_t i);
  void fail(std::size_t i, const std::string& message);
  std::size_t by_short_gid(const std::string& gid) const;

  const std::vector<std::string> command_;
  const std::string input_file_;
  ProcessManager process_;
  mutable std::mutex mutex_;
  bool stop_requested_ = false;  // guarded by mutex_

  // Used only on the thread that runs `run`.
  std::vector<Entry> entries_;
  std::vector<State> states_;
  std::map<std::string, std::size_t> by_path_;
  std::size_t error_entry_ = static_cast<std::size_t>(-1);
};

// The download id aria2c is given for item `index` of a queue: sixteen hex
// digits whose first six (all that its console shows) are the index + 1.
std::string aria2c_queue_gid(std::size_t index);

}  // namespace kest
