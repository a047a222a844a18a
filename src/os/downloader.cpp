#include "os/downloader.h"

#include <filesystem>
#include <system_error>

#include "os/file_safety.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {

bool is_not_found_failure(std::string_view message) {
  // 404 (no such file) and 410 (removed for good) both mean the server has
  // no such file, in each back end's words: axel's "ERROR 404: Not Found."
  // and "ERROR 410: Gone.", aria2c's "errorCode=3 Resource not found" and
  // "status=410", the built-in one's "HTTP error 404 Not Found" and
  // "HTTP error 410 Gone".
  for (std::string_view mark : {"ERROR 404", "ERROR 410", "errorCode=3 ", "status=410", "404 Not Found", "410 Gone"})
    if (message.find(mark) != std::string_view::npos) return true;
  return false;
}

namespace fs = std::filesystem;

std::string strip_terminal_escapes(std::string_view text) {
  constexpr char kEsc = '\x1b';
  constexpr char kBel = '\x07';
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != kEsc) {
      out += text[i++];
      continue;
    }
    ++i;
    if (i >= text.size()) break;
    const char kind = text[i++];
    if (kind == '[') {
      // Control sequence: parameter and intermediate bytes, then one final
      // byte in 0x40..0x7e.
      while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7e)) ++i;
      if (i < text.size()) ++i;
    } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
      // String sequence, ended by BEL or by ESC backslash.
      while (i < text.size()) {
        if (text[i] == kBel) {
          ++i;
          break;
        }
        if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else if (kind >= 0x20 && kind <= 0x2f) {
      // Character-set selection and the like: one more byte follows.
      if (i < text.size()) ++i;
    }
    // Any other escape is two bytes long and already skipped.
  }
  return out;
}

std::string partial_directory_name(std::string_view name) { return "." + std::string(name) + ".partial"; }

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

ExternalDownloader::ExternalDownloader(std::shared_ptr<DownloaderData> data, std::string program_name,
                                       std::string state_file_suffix)
    : data_(std::move(data)),
      program_name_(std::move(program_name)),
      state_file_suffix_(std::move(state_file_suffix)) {}

int ExternalDownloader::progress() const {
  std::lock_guard lock(mutex_);
  return percent_;
}

OptString ExternalDownloader::transfer_rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

OptString ExternalDownloader::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::optional<std::uint64_t> ExternalDownloader::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

std::optional<std::uint64_t> ExternalDownloader::kept_bytes_from_files(const std::string&, const std::string&) const {
  return std::nullopt;
}

OptString ExternalDownloader::output() const {
  std::lock_guard lock(mutex_);
  return line_;
}

OptString ExternalDownloader::error_message() const {
  std::lock_guard lock(mutex_);
  return error_message_;
}

void ExternalDownloader::fail_now(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    error_message_ = message;
    phase_ = Phase::kEnded;
  }
  failed.emit(message);
}

void ExternalDownloader::delete_stale_files() const {
  std::vector<std::string> paths;
  if (placement_) {
    paths = {placement_->partial, placement_->partial + state_file_suffix_, placement_->target,
             placement_->target + state_file_suffix_};
  } else if (const OptString target = data_->filepath()) {
    paths = {*target, *target + state_file_suffix_};
  }
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(fs_path(path), ec))) continue;
    if (!fs::remove(fs_path(path), ec) && ec) {
      console::out("Error : " + ec.message());
      return;
    }
  }
}

void ExternalDownloader::tidy_placement(bool completed) {
  if (!placement_) return;
  // Whatever the outcome, the item's path is where its file belongs.
  data_->set_filepath(placement_->target);
  std::error_code ec;
  // A list or a single file starts afresh every time: what a failed try
  // left is of no use. A package's partial file stays to be resumed.
  if (data_->replace() && !completed) {
    fs::remove(fs_path(placement_->partial), ec);
    fs::remove(fs_path(placement_->partial + state_file_suffix_), ec);
  }
  fs::remove(fs_path(placement_->private_directory), ec);  // only when empty
}

OptString prepare_download_placement(const std::string& directory, const std::string& name, bool replace,
                                     const std::string& state_suffix, DownloadPlacement& out) {
  const std::string target = build_path({directory, name});
  // A link planted under the package's or list's name, or anything but a
  // regular file of the user, is never written through nor replaced.
  if (auto why = file_safety::unsafe_download_target(target)) return "Refusing to download " + name + ": " + *why;
  const std::string private_directory = build_path({directory, partial_directory_name(name)});
  if (auto why = file_safety::make_private_directory(private_directory))
    return "Refusing to download " + name + ": " + *why;
  const std::string partial = build_path({private_directory, name});
  const std::string state = partial + state_suffix;
  auto is_there = [](const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(fs_path(path), ec));
  };
  auto regular = [&](const std::string& path) { return is_there(path) && !file_safety::unsafe_download_target(path); };
  if (!replace && !is_there(partial) && regular(target) && regular(target + state_suffix)) {
    // A file left half way beside its state file by an earlier version:
    // it goes on where it stopped, in the private directory.
    std::error_code ec;
    fs::rename(fs_path(target), fs_path(partial), ec);
    if (!ec) fs::rename(fs_path(target + state_suffix), fs_path(state), ec);
  }
  // A partial file resumes only as a regular file with its state file
  // beside it; anything else there is not a download to go on with (the
  // programs would write under another name beside it).
  if (!(regular(partial) && regular(state))) {
    for (const std::string& path : {partial, state}) {
      std::error_code ec;
      if (is_there(path) && !fs::remove(fs_path(path), ec))
        return "Refusing to download " + name + ": cannot remove " + path;
    }
  }
  out = DownloadPlacement{.directory = directory,
                          .private_directory = private_directory,
                          .partial = partial,
                          .target = target,
                          .name = name};
  return std::nullopt;
}

OptString ExternalDownloader::prepare_placement(const std::string& name) {
  DownloadPlacement placement;
  if (OptString why = prepare_download_placement(data_->download_path().value_or(""), name, data_->replace(),
                                                 state_file_suffix_, placement))
    return why;
  placement_ = std::move(placement);
  return std::nullopt;
}

void ExternalDownloader::start() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::kIdle) return;
    phase_ = Phase::kRunning;
  }
  {
    std::lock_guard lock(mutex_);
    downloaded_ = false;
  }

  // The file name comes from package lists and source lists; a name that
  // could lead out of the download directory is never handed to a program.
  const OptString name = data_->filename();
  if (name && !is_safe_file_name(*name)) {
    data_->initialize_arguments();
    fail_now(format("Refusing to download to unsafe file name \"%s\"", name->c_str()));
    return;
  }
  bool stopped;
  {
    std::lock_guard lock(mutex_);
    stopped = stop_requested_;
  }
  if (stopped) {
    data_->initialize_arguments();
    fail_now("Stopped");
    return;
  }

  // The program writes into a directory of the user's alone, under the
  // target's name; the finished file is then renamed into place.
  if (name) {
    if (const OptString why = prepare_placement(*name)) {
      data_->initialize_arguments();
      console::out("Error : " + *why + "\n");
      fail_now(*why);
      return;
    }
    data_->set_download_path(placement_->private_directory);
    // What an earlier try left counts at once, before the program reports.
    if (!data_->replace()) {
      const std::optional<std::uint64_t> kept =
          kept_bytes_from_files(placement_->partial, placement_->partial + state_file_suffix_);
      if (kept && *kept > 0) {
        {
          std::lock_guard lock(mutex_);
          kept_ = kept;
        }
        status_changed.emit();
      }
    }
  }
  data_->initialize_arguments();
  if (placement_) data_->set_download_path(placement_->directory);

  if (data_->replace()) delete_stale_files();

  ProcessManager& pm = *proc_mgr_;
  const auto on_started = pm.started.connect([this] { on_program_started(); });
  const auto on_line = pm.output_changed.connect([this](const std::string& line) { handle_output(line); });
  const auto on_end = pm.finished.connect([this](int) { on_program_finished(); });
  const auto on_error = pm.error_occured.connect([this](const std::string& message) { on_start_failed(message); });
  pm.run_arglist(data_->arguments(), "");
  pm.started.disconnect(on_started);
  pm.output_changed.disconnect(on_line);
  pm.finished.disconnect(on_end);
  pm.error_occured.disconnect(on_error);
}

void ExternalDownloader::stop() {
  {
    std::lock_guard lock(mutex_);
    // An item that has ended keeps its outcome.
    if (phase_ == Phase::kEnded) return;
    stop_requested_ = true;
    if (!downloaded_) {
      line_ = "Stopped";
      error_message_ = "Stopped";
    }
  }
  // False while the child is not running yet; `on_program_started` then
  // kills it as soon as it is.
  proc_mgr_->kill(program_name_);
}

void ExternalDownloader::on_program_started() {
  bool stopped;
  {
    std::lock_guard lock(mutex_);
    stopped = stop_requested_;
  }
  if (stopped) proc_mgr_->kill(program_name_);
}

void ExternalDownloader::handle_output(const std::string& raw_line) {
  const std::string line = trim(strip_terminal_escapes(raw_line));
  if (line.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (!stop_requested_) line_ = line;
  }
  output_changed.emit(line);
  handle_line(line);
}

void ExternalDownloader::on_program_finished() {
  // The exit status is not consulted: the program's own completion line
  // decides. Output that arrives after a stop may still show that the
  // program had completed before it was killed.
  bool completed;
  {
    std::lock_guard lock(mutex_);
    completed = downloaded_;
  }
  OptString not_placed;
  if (placement_) {
    // The program may have rewritten the name from what it printed.
    data_->set_filename(placement_->name);
    std::error_code ec;
    // A program that reports success without a file leaves the judgement
    // to the checks of what arrived (a missing or short file fails there).
    if (completed && fs::exists(fs::symlink_status(fs_path(placement_->partial), ec))) {
      if (const auto why = file_safety::move_into_place(placement_->partial, placement_->target)) {
        not_placed = "Refusing to download " + placement_->name + ": " + *why;
        console::out("Error : " + *not_placed + "\n");
      }
    }
  }
  std::string message;
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kEnded;
    if (not_placed) {
      downloaded_ = false;
      error_message_ = not_placed;
      message = *not_placed;
    }
    completed = downloaded_;
    if (!completed && !not_placed) {
      error_message_ = stop_requested_ ? OptString("Stopped") : failure_message_locked();
      message = error_message_.value_or("");
    }
  }
  tidy_placement(completed);
  if (completed) {
    finished.emit();
  } else {
    failed.emit(message);
  }
}

void ExternalDownloader::on_start_failed(const std::string& message) {
  tidy_placement(false);
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kEnded;
    error_message_ = message;
  }
  failed.emit(message);
}

}  // namespace kest
