/*
 * Downloads a list of files with a single aria2c process and turns its console output into events
 * for each item. run() writes an input file in which every entry gets a gid made from its index,
 * and handle_line() finds the entry again by that gid, by the partial file's path or by the
 * address. An item goes through begin() and then complete() or fail(); its "ended" flag keeps
 * later lines from giving it a second outcome. Once the process is over, run() settles the items
 * still open and tidies up. The figures shown to callers are guarded by the item's mutex, the stop
 * request by the queue's.
 */
#include "os/aria2c_queue.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "os/aria2c_downloader.h"
#include "os/file_safety.h"
#include "util/console.h"
#include "util/path.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// Stands for "no such entry" wherever an index is expected, so test for it before indexing.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// aria2c wants 16 hexadecimal digits and shows the first six in its progress lines, so the number
// goes in front: index 0 gives "0000010000000000", index 25 "00001a0000000000". Counting from 1
// avoids the all-zero gid, which aria2c reserves.
std::string aria2c_queue_gid(std::size_t index) {
  return format("%06lx", static_cast<unsigned long>(index + 1)) + "0000000000";
}

void Aria2cQueueItem::stop() {
  {
    std::lock_guard lock(mutex_);
    // An item already at 100 percent keeps its last line.
    if (percent_ < 100) line_ = "Stopped";
  }
  // Called after the lock is released, so the callback may read this item's figures.
  stop_queue_();
}

int Aria2cQueueItem::progress() const {
  std::lock_guard lock(mutex_);
  return percent_;
}
OptString Aria2cQueueItem::transfer_rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}
OptString Aria2cQueueItem::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}
OptString Aria2cQueueItem::output() const {
  std::lock_guard lock(mutex_);
  return line_;
}
std::optional<std::uint64_t> Aria2cQueueItem::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_;
}
OptString Aria2cQueueItem::error_message() const {
  std::lock_guard lock(mutex_);
  return error_message_;
}

Aria2cQueue::Aria2cQueue(std::vector<std::string> command, std::string input_file)
    : command_(std::move(command)), input_file_(std::move(input_file)) {}

// In the input file a line break ends an entry's address or option, and a leading blank marks an
// option line. input_file_text() writes both texts as they stand, so they must pass this test
// first. Absent means fit.
OptString Aria2cQueue::unfit_for_input_file(const std::string& link, const std::string& name) {
  for (const std::string* text : {&link, &name})
    for (char c : *text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ')
        return "Refusing to download " + name + ": its address or name holds a blank or a control character";
  return std::nullopt;
}

// An address stands at the start of a line, and the indented lines below it are options for that
// download alone.
std::string Aria2cQueue::input_file_text(const std::vector<Entry>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    text += e.item->data()->link().value_or("") + "\n";
    text += "  dir=" + e.placement.private_directory + "\n";
    text += "  out=" + e.placement.name + "\n";
    text += "  gid=" + aria2c_queue_gid(i) + "\n";
  }
  return text;
}

void Aria2cQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set before the kill: run() reads the flag before launching and again once the process has
    // started, so a stop that finds no process yet still takes effect.
    stop_requested_ = true;
  }
  // False while the child is not running yet; the "started" handler of
  // `run` then ends it as soon as it is.
  process_.kill("aria2c");
}

bool Aria2cQueue::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_requested_;
}

// Turns "000003" into index 2. The table's heading "gid" fails on its length, and checking the
// digits first keeps std::stoul from throwing. 0 and numbers past the last entry give kNone.
std::size_t Aria2cQueue::by_short_gid(const std::string& gid) const {
  if (gid.size() != 6) return kNone;
  for (char c : gid)
    if (!is_hex(c)) return kNone;
  const std::size_t n = std::stoul(gid, nullptr, 16);
  return n >= 1 && n <= entries_.size() ? n - 1 : kNone;
}

void Aria2cQueue::begin(std::size_t i) {
  if (states_[i].started) return;
  states_[i].started = true;
  entries_[i].item->started.emit();
}

// Reached from the completion notice and from an "OK" row of the results table; whichever comes
// second finds the item ended and does nothing. begin() comes first so that "started" precedes
// "finished" even for a file that had no progress line.
void Aria2cQueue::complete(std::size_t i) {
  State& state = states_[i];
  if (state.ended) return;
  begin(i);
  state.ended = true;
  const Entry& e = entries_[i];
  Aria2cQueueItem& item = *e.item;
  OptString not_placed;
  std::error_code ec;
  // A program that reports success without a file leaves the judgement to
  // the checks of what arrived (a missing or short file fails there).
  if (fs::exists(fs::symlink_status(fs_path(e.placement.partial), ec))) {
    if (const auto why = file_safety::move_into_place(e.placement.partial, e.placement.target)) {
      not_placed = "Refusing to download " + e.placement.name + ": " + *why;
      console::out("Error : " + *not_placed + "\n");
    }
  }
  if (not_placed) {
    fail(i, *not_placed);
    return;
  }
  // Unlike "ended", this is set only on success; run() uses it to decide whether partial files are
  // removed.
  state.completed = true;
  e.item->data()->set_filepath(e.placement.target);
  OptString rate;
  {
    std::lock_guard lock(item.mutex_);
    item.percent_ = 100;
    // A file that came within a second was never sized by a progress line.
    if (!item.size_) {
      const std::uintmax_t bytes = fs::file_size(fs_path(e.placement.target), ec);
      if (!ec) item.size_ = std::to_string(bytes);
    }
    rate = item.rate_;
  }
  // Raised with the mutex released, because a handler may call the item's getters, which lock it.
  item.progress_changed.emit(100, rate);
  item.finished.emit();
}

// Does not check "ended" itself: callers do that, and complete() has already set it when a move is
// refused.
void Aria2cQueue::fail(std::size_t i, const std::string& message) {
  State& state = states_[i];
  state.ended = true;
  Aria2cQueueItem& item = *entries_[i].item;
  {
    std::lock_guard lock(item.mutex_);
    item.error_message_ = message;
    item.line_ = message;
  }
  item.failed.emit(message);
}

void Aria2cQueue::progress_line(const std::string& segment) {
  // "000001 1.0MiB/2.8MiB(34%) CN:1 DL:518KiB ETA:3s"
  const std::vector<std::string> tokens = split(replace_all(segment, "]", ""), " ");
  if (tokens.empty()) return;
  const std::size_t i = by_short_gid(tokens[0]);
  if (i == kNone || states_[i].ended) return;
  begin(i);
  Aria2cQueueItem& item = *entries_[i].item;
  int percent;
  OptString rate;
  {
    std::lock_guard lock(item.mutex_);
    for (std::size_t t = 1; t < tokens.size(); ++t) {
      const std::string& token = tokens[t];
      if (starts_with(token, "DL:")) {
        item.rate_ = token.substr(3);
      } else if (!token.empty() && token[0] >= '0' && token[0] <= '9') {
        const std::size_t slash = token.find('/');
        const std::size_t paren = token.find('(');
        // Both marks are needed, in this order, or the length in substr would wrap.
        // "1.0MiB/2.8MiB(34%)" gives size 2.8MiB and 34 percent; "1.0MiB" alone changes neither.
        if (slash != std::string::npos && paren != std::string::npos && paren > slash) {
          item.size_ = token.substr(slash + 1, paren - slash - 1);
          item.percent_ = static_cast<int>(parse_leading_int(token.substr(paren + 1)));
        }
      }
    }
    percent = item.percent_;
    rate = item.rate_;
  }
  item.progress_changed.emit(percent, rate);
}

void Aria2cQueue::handle_line(const std::string& raw) {
  const std::string line = trim(strip_terminal_escapes(raw));
  if (line.empty()) return;
  if (starts_with(line, "[#")) {
    // One item's progress, or the readout of all running ones
    // "[DL:..][#000001 ...][#000002 ...]".
    for (const std::string& part : split(line, "[#"))
      if (!part.empty()) progress_line(part);
    return;
  }
  if (starts_with(line, "[DL:")) {
    for (const std::string& part : split(line, "[#"))
      if (!starts_with(part, "[DL:")) progress_line(part);
    return;
  }
  if (const std::size_t at = line.find("Download complete: "); at != std::string::npos) {
    const auto it = by_path_.find(line.substr(at + std::string("Download complete: ").size()));
    if (it != by_path_.end()) complete(it->second);
    return;
  }
  if (contains(line, "[ERROR]")) {
    // Forgets the previous item first, so that causes following an error that matches no entry are
    // not added to another item's message.
    error_entry_ = kNone;
    const std::size_t at = line.find("URI=");
    if (at == std::string::npos) return;
    const std::string uri = line.substr(at + 4);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (states_[i].ended || entries_[i].item->data()->link() != uri) continue;
      // Only noted here. The item fails later, on its "not complete" notice or "ERR" row, when the
      // cause has been added.
      states_[i].error_line = line;
      error_entry_ = i;
      begin(i);
      Aria2cQueueItem& item = *entries_[i].item;
      std::lock_guard lock(item.mutex_);
      item.error_message_ = line;
      break;
    }
    return;
  }
  if (const std::size_t code = line.find("errorCode="); code != std::string::npos) {
    // The cause, which the error line itself does not give; the innermost
    // (last) one is kept.
    if (error_entry_ == kNone || !states_[error_entry_].error_line) return;
    Aria2cQueueItem& item = *entries_[error_entry_].item;
    std::lock_guard lock(item.mutex_);
    item.error_message_ = *states_[error_entry_].error_line + "; " + trim(std::string_view(line).substr(code));
    return;
  }
  if (const std::size_t at = line.find("Download GID#"); at != std::string::npos && contains(line, " not complete")) {
    // "Download GID#" has 13 characters; of the full gid after it, the first six identify the
    // entry.
    const std::string gid = line.substr(at + 13, 6);
    const std::size_t i = by_short_gid(gid);
    // After a stop, unfinished items are left for run(), which reports them as "Stopped".
    if (i == kNone || states_[i].ended || stop_requested()) return;
    begin(i);
    fail(i, entries_[i].item->error_message().value_or(line));
    return;
  }
  // The results table: "000003|ERR |       0B/s|PATH".
  const std::vector<std::string> columns = split(line, "|");
  if (columns.size() >= 4) {
    const std::size_t i = by_short_gid(trim(columns[0]));
    if (i == kNone || states_[i].ended) return;
    const std::string status = trim(columns[1]);
    if (status == "OK") {
      const std::string speed = trim(columns[2]);
      {
        Aria2cQueueItem& item = *entries_[i].item;
        std::lock_guard lock(item.mutex_);
        if (!item.rate_) item.rate_ = speed;
      }
      complete(i);
    } else if (status == "ERR" && !stop_requested()) {
      begin(i);
      fail(i, entries_[i].item->error_message().value_or("aria2c could not download " + entries_[i].placement.name));
    }
  }
}

void Aria2cQueue::run(std::vector<Entry> entries) {
  entries_ = std::move(entries);
  states_.assign(entries_.size(), State{});
  for (std::size_t i = 0; i < entries_.size(); ++i) by_path_[entries_[i].placement.partial] = i;
  if (entries_.empty()) return;
  // What earlier tries left, told with each item's first event.
  for (const Entry& e : entries_) {
    // Entries to be replaced start afresh, so what an earlier try left is not reported as kept.
    if (e.replace) continue;
    const std::optional<std::uint64_t> kept = aria2c_control_file_bytes_at(e.placement.partial + ".aria2");
    std::lock_guard lock(e.item->mutex_);
    if (kept && *kept > 0) e.item->kept_ = kept;
  }

  OptString trouble;
  {
    // The inner scope closes the file before aria2c is started to read it.
    std::ofstream out(fs_path(input_file_), std::ios::binary | std::ios::trunc);
    out << input_file_text(entries_);
    if (!out.flush()) trouble = "Cannot write the download list " + input_file_;
  }
  if (!trouble && !stop_requested()) {
    std::vector<std::string> command = command_;
    // Goes right behind the program name, so command_ must hold at least that.
    command.insert(command.begin() + 1, {"-i", input_file_});
    const auto on_started = process_.started.connect([this] {
      if (stop_requested()) process_.kill("aria2c");
    });
    const auto on_line = process_.output_changed.connect([this](const std::string& line) { handle_line(line); });
    const auto on_error = process_.error_occured.connect([&trouble](const std::string& message) { trouble = message; });
    process_.run_arglist(command, "");
    // The handlers refer to this queue and to the local "trouble", so they must be gone before
    // run() returns.
    process_.started.disconnect(on_started);
    process_.output_changed.disconnect(on_line);
    process_.error_occured.disconnect(on_error);
  }
  std::error_code ec;
  fs::remove(fs_path(input_file_), ec);

  // Read once, so that a stop arriving during the loop cannot split the items between two rules.
  const bool stopped = stop_requested();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!states_[i].ended) {
      // After a stop only the items under way say so; the others were never
      // begun. Without one, every item left has its outcome.
      if (stopped) {
        if (states_[i].started) fail(i, "Stopped");
      } else {
        // A failure of the process itself outranks the item's own error; the general sentence is
        // used when neither is known.
        fail(i, trouble.value_or(
                    e.item->error_message().value_or("aria2c ended before " + e.placement.name + " arrived")));
      }
    }
    e.item->data()->set_filepath(e.placement.target);
    // A list starts afresh every time; a package's partial file stays to be
    // resumed.
    if (e.replace && !states_[i].completed) {
      fs::remove(fs_path(e.placement.partial), ec);
      fs::remove(fs_path(e.placement.partial + ".aria2"), ec);
    }
    fs::remove(fs_path(e.placement.private_directory), ec);  // only when empty
  }
}

}  // namespace kest
