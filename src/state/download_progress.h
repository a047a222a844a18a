// The figures of one download, worked out once on the server so that every
// counter the interface shows reads the same values: bytes done and bytes
// in all, files done, failed and stopped, the overall rate and each file's
// rate over a sliding window of a few seconds, and the time left.
//
// Bytes done never decrease during one download: each file counts the
// most it has reached (its kept part at once when it resumes, then its
// percentage of its size), and the sum is held at its highest value. The
// rates count only the bytes that came during this download, never a kept
// part.
//
// A plain value, copied with the download record; the caller guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

using ProgressClock = std::chrono::steady_clock;

// Bytes per second of a growing count, over the last `span` of its
// samples. Between samples the rate falls as time passes, so a stalled
// transfer reads as one.
class RateWindow {
 public:
  explicit RateWindow(ProgressClock::duration span = std::chrono::seconds(5)) : span_(span) {}

  // The count at `at`; counts and times never go back (a smaller count is
  // taken as the last one).
  void add(ProgressClock::time_point at, std::uint64_t count);
  // Bytes per second at `now`; 0 before two points in time are known.
  double rate(ProgressClock::time_point now) const;

 private:
  ProgressClock::duration span_;
  std::deque<std::pair<ProgressClock::time_point, std::uint64_t>> samples_;
};

// The state of one file of a download.
enum class ItemState { WAITING, RUNNING, FINISHED, FAILED, STOPPED };

class DownloadProgress {
 public:
  struct Item {
    std::optional<std::uint64_t> total;  // its size, when known
    std::uint64_t kept = 0;              // bytes it had when it started
    std::uint64_t done = 0;              // the most it has reached
    ItemState state = ItemState::WAITING;
    RateWindow window;
  };

  // What a report of one file tells; any part may be missing.
  struct Report {
    std::optional<int> percent;
    std::optional<std::uint64_t> size;  // the file's whole size
    std::optional<std::uint64_t> kept;  // resumed part
  };

  struct Figures {
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;  // of the files whose size is known
    bool total_known = true;        // every file's size is known
    int files_done = 0;
    int files_failed = 0;   // failed for a real reason
    int files_stopped = 0;  // ended by a stop, or never started after one
    int files_total = 0;
    double rate = 0;  // bytes per second, over the window
    std::optional<double> seconds_left;
    // Whole percent of the bytes, when the total is known and not zero.
    std::optional<int> percent() const;
  };

  DownloadProgress() = default;
  // One slot per file with its size from the lists, where known.
  DownloadProgress(const std::vector<std::optional<std::uint64_t>>& sizes, ProgressClock::time_point start);

  void started(int index, ProgressClock::time_point at, const Report& report);
  void progressed(int index, ProgressClock::time_point at, const Report& report);
  void finished(int index, ProgressClock::time_point at, const Report& report);
  // `stopped`: the failure is the user's stop, not a fault.
  void failed(int index, ProgressClock::time_point at, bool stopped);
  // The download is over: files that never started count as stopped when
  // the user stopped it, and the rates fall to 0.
  void end(ProgressClock::time_point at, bool stopped);

  Figures figures(ProgressClock::time_point now) const;
  // One file: its bytes reached, its size and its rate.
  const Item* item(int index) const;
  double item_rate(int index, ProgressClock::time_point now) const;
  bool ended() const { return ended_; }

 private:
  Item* slot(int index);
  void take(Item& item, ProgressClock::time_point at, const Report& report);
  // Sums the files and keeps the overall figures from going back.
  void settle(ProgressClock::time_point at);

  std::vector<Item> items_;
  RateWindow overall_;
  std::uint64_t bytes_done_ = 0;   // the highest sum so far
  std::uint64_t transferred_ = 0;  // bytes that came during this download
  bool ended_ = false;
};

// Bytes of a size as a download program prints it: a plain byte count
// ("20000000"), or a number with a unit ("8.8MiB", "512KiB", "0B",
// "1.2 MB"); absent for anything else.
std::optional<std::uint64_t> size_text_bytes(std::string_view text);

// A size in apt's units, as SizeConverter::bytes_text writes it.
std::string apt_size(std::uint64_t bytes);
// A rate the same way, per second ("11 MB/s", "0 B/s").
std::string apt_rate(double bytes_per_second);

}  // namespace kest
