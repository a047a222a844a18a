// The two faces of a download back end. A DownloaderData describes one file
// to fetch (address, target directory and name, the program and its extra
// parameters); a Downloader fetches it by running an external program and
// reports what the program prints as events. The download manager builds
// one data item per queued file and one downloader per item; the axel and
// aria2c back ends implement both.
//
// ExternalDownloader holds what the back ends share: the run of the
// program through its own ProcessManager, the removal of stale files, the
// stop request, and the end and start-failure handling; a back end adds
// its command line and its line parser.
//
// Threads: a data item is filled by the manager and then used only by the
// thread that runs its download. A downloader's `start` runs once, on the
// queue's thread, and every event is raised on that thread before `start`
// returns. `stop` and the read accessors may be called from any thread at
// any moment, before, during or after `start`; the figures are guarded by
// one mutex, and no event is raised while it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process_manager.h"
#include "util/signal.h"
#include "util/text.h"

namespace kest {

// The status of one queue item in an "item-status-changed" event.
enum class DownloadStatusType {
  STARTED = 0,
  FINISHED = 1,
  FAILED = 2,
  PROGRESS_CHANGED = 3,
  STATUS_CHANGED = 4,
  OUTPUT_CHANGED = 5,  // exists for completeness; never sent
};

// One file to fetch.
class DownloaderData {
 public:
  virtual ~DownloaderData() = default;

  // Builds the back end's complete command line (program first) into
  // `arguments`, from the extra parameters it holds before the call; sets
  // `filepath` when a file name is set.
  virtual void initialize_arguments() = 0;

  virtual OptString filename() const = 0;
  virtual void set_filename(OptString value) = 0;
  virtual OptString filepath() const = 0;
  virtual void set_filepath(OptString value) = 0;
  virtual OptString downloader_path() const = 0;
  virtual void set_downloader_path(OptString value) = 0;
  virtual OptString download_path() const = 0;
  virtual void set_download_path(OptString value) = 0;
  virtual std::vector<std::string> arguments() const = 0;
  virtual void set_arguments(std::vector<std::string> value) = 0;
  virtual OptString link() const = 0;
  virtual void set_link(OptString value) = 0;
  // Remove an existing target and the program's partial-state file first.
  virtual bool replace() const = 0;
  virtual void set_replace(bool value) = 0;
};

// Fetches one DownloaderData.
class Downloader {
 public:
  virtual ~Downloader() = default;

  // Runs the download program for the item; returns when it has ended, or
  // at once when the item cannot be fetched (unsafe file name, stopped
  // before it ran, program missing). Exactly one "finished" or "failed"
  // comes before it returns. A downloader runs once; later calls do
  // nothing.
  virtual void start() = 0;
  // Ends the download; the item then fails with "Stopped" unless the
  // program had already completed. Safe from any thread at any time.
  virtual void stop() = 0;

  // Last percentage read; 0 at first.
  virtual int progress() const = 0;
  // Last transfer rate as the program printed it; absent at first.
  virtual OptString transfer_rate() const = 0;
  // File size as the program printed it; absent at first.
  virtual OptString size() const = 0;
  // Last non-blank output line, trimmed; absent at first.
  virtual OptString output() const = 0;
  // Why the item failed, or "Stopped"; absent until then.
  virtual OptString error_message() const = 0;
  // The address being fetched (a list item may fetch ".xz" in place of
  // ".gz"); absent where the back end does not tell.
  virtual OptString address() const { return std::nullopt; }
  // Bytes of the file that an earlier, stopped try left to be resumed, as
  // far as the program's state file or its own words tell; absent where
  // nothing was kept or the back end cannot tell. Known as soon as the
  // item has been set up, before the transfer goes on.
  virtual std::optional<std::uint64_t> kept_bytes() const { return std::nullopt; }

  Signal<> started;
  Signal<> finished;
  Signal<const std::string&> failed;
  Signal<int, const OptString&> progress_changed;  // percent, rate
  Signal<> status_changed;
  Signal<const std::string&> output_changed;
};

// Whether a downloader's failure message says that the server has no such
// file, answered 404 or 410 (axel: "ERROR 404: Not Found.", aria2c:
// "errorCode=3 Resource not found", the built-in back end: "HTTP error 404
// Not Found for ..."), as opposed to a failure of the transfer itself.
bool is_not_found_failure(std::string_view message);

// The fields every back end's data item has, as plain values.
class BasicDownloaderData : public DownloaderData {
 public:
  OptString filename() const override { return filename_; }
  void set_filename(OptString value) override { filename_ = std::move(value); }
  OptString filepath() const override { return filepath_; }
  void set_filepath(OptString value) override { filepath_ = std::move(value); }
  OptString downloader_path() const override { return downloader_path_; }
  void set_downloader_path(OptString value) override { downloader_path_ = std::move(value); }
  OptString download_path() const override { return download_path_; }
  void set_download_path(OptString value) override { download_path_ = std::move(value); }
  std::vector<std::string> arguments() const override { return arguments_; }
  void set_arguments(std::vector<std::string> value) override { arguments_ = std::move(value); }
  OptString link() const override { return link_; }
  void set_link(OptString value) override { link_ = std::move(value); }
  bool replace() const override { return replace_; }
  void set_replace(bool value) override { replace_ = value; }

 protected:
  explicit BasicDownloaderData(std::string downloader_path) : downloader_path_(std::move(downloader_path)) {}

  OptString filename_;
  OptString filepath_;
  OptString downloader_path_;
  OptString download_path_;
  std::vector<std::string> arguments_;
  OptString link_;
  bool replace_ = false;
};

// Where a named item's program writes, and where the file goes once
// complete.
struct DownloadPlacement {
  std::string directory;          // the download directory
  std::string private_directory;  // the user's own, inside it
  std::string partial;            // the program's file in it
  std::string target;             // the file's place
  std::string name;
};

// Checks the target `name` in `directory` and readies the private
// directory and the partial file for it (with the program's state file
// ending in `state_suffix`; an old half-done file beside its state file is
// moved in to be resumed unless `replace`). Why the file may not be
// fetched, or nothing, with `out` set.
OptString prepare_download_placement(const std::string& directory, const std::string& name, bool replace,
                                     const std::string& state_suffix, DownloadPlacement& out);

// A downloader that runs one external program per item.
class ExternalDownloader : public Downloader {
 public:
  ~ExternalDownloader() override = default;

  void start() override;
  void stop() override;

  int progress() const override;
  OptString transfer_rate() const override;
  OptString size() const override;
  OptString output() const override;
  OptString error_message() const override;
  OptString address() const override { return data_ ? data_->link() : std::nullopt; }
  std::optional<std::uint64_t> kept_bytes() const override;

  // The item being fetched.
  const std::shared_ptr<DownloaderData>& data() const { return data_; }
  // Runs the program ("process-manager").
  const std::shared_ptr<ProcessManager>& process_manager() const { return proc_mgr_; }

  // One line as the program printed it (terminator and escape sequences
  // still there): the handler of the process manager's "output-changed".
  // Removes the escapes and trims; a blank line is ignored, any other is
  // stored as `output`, sent as "output-changed" and parsed. Public so that
  // captured output can be replayed; call it only where `start` would.
  void handle_output(const std::string& raw_line);

 protected:
  // `program_name` is the name `stop` kills by where the platform kills by
  // name; `state_file_suffix` names the program's partial-state file next
  // to the target (".st", ".aria2").
  ExternalDownloader(std::shared_ptr<DownloaderData> data, std::string program_name, std::string state_file_suffix);

  // One output line: escape sequences removed, trimmed, not blank, already
  // stored as `output` and sent as "output-changed". Runs on the thread
  // that runs the program, without the mutex held: lock it to change the
  // fields below, and raise events only after unlocking.
  virtual void handle_line(const std::string& line) = 0;
  // The message of an item whose program ended without completing and
  // without a stop. Called with the mutex held; the result becomes
  // `error_message`.
  virtual OptString failure_message_locked() const = 0;
  // Bytes that the partial file `partial` holds for resuming, read from the
  // program's state file `state` before the program runs; absent when the
  // back end cannot tell from the files. Without the mutex held.
  virtual std::optional<std::uint64_t> kept_bytes_from_files(const std::string& partial,
                                                             const std::string& state) const;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  int percent_ = 0;
  OptString rate_;
  OptString size_;
  OptString line_;
  OptString error_message_;
  bool downloaded_ = false;            // the program's own completion line was seen
  bool stop_requested_ = false;        // once set, the output no longer changes `output` or `error_message`
  std::optional<std::uint64_t> kept_;  // kept_bytes

 private:
  enum class Phase { kIdle, kRunning, kEnded };

  void on_program_started();
  void on_program_finished();
  void on_start_failed(const std::string& message);
  // Marks the item ended and raises "failed" with the message.
  void fail_now(const std::string& message);
  void delete_stale_files() const;
  // After the program ended: the item's path is its target again, a
  // replaced item's leftovers go, and the private directory goes when
  // nothing is left in it.
  void tidy_placement(bool completed);
  // Checks the target and readies the private directory and the partial
  // file for the item's file `name`; sets `placement_`. Why the item may
  // not be fetched, or nothing.
  OptString prepare_placement(const std::string& name);

  // Where a named item's program writes, and where the file goes once
  // complete. Set and read only on the thread that runs `start`.
  std::optional<DownloadPlacement> placement_;

  const std::shared_ptr<DownloaderData> data_;
  const std::shared_ptr<ProcessManager> proc_mgr_ = std::make_shared<ProcessManager>();
  const std::string program_name_;
  const std::string state_file_suffix_;
  Phase phase_ = Phase::kIdle;  // guarded by mutex_
};

// The directory inside a download directory where the program writes the
// file `name` (mode 0700), with its state file beside it, until the file is
// complete and renamed into place (".NAME.partial"). One per file, so that
// items running side by side never share one; it goes when it is empty.
std::string partial_directory_name(std::string_view name);

// The text with ANSI terminal escape sequences (colour codes and the like)
// removed. Programs print them even into a pipe.
std::string strip_terminal_escapes(std::string_view text);

// True when `name` is a plain file name that stays inside its directory:
// not empty, not "." or "..", and without "/", "\\" or NUL bytes.
bool is_safe_file_name(std::string_view name);

}  // namespace kest
