/*
 * Turns reports about the files of a download into steady figures: bytes done, outcomes, rates and
 * time left. A report is merged into its item, then the items are summed again into overall
 * figures held at their highest value. Bytes reached and bytes transferred are tracked apart, so a
 * resumed part counts as done but not as speed. Times come from the caller; the clock is not read
 * here. Once the download has ended, further reports are ignored. The functions at the end convert
 * between byte counts and size texts.
 */
#include "state/download_progress.h"
#include "util/size_converter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kest {

// Raising both values to at least the last sample's keeps the samples in order, so the unsigned
// subtraction in rate() cannot wrap.
void RateWindow::add(ProgressClock::time_point at, std::uint64_t count) {
  if (!samples_.empty()) {
    at = std::max(at, samples_.back().first);
    count = std::max(count, samples_.back().second);
  }
  samples_.emplace_back(at, count);
  // One sample at or before the window's start stays as its anchor.
  while (samples_.size() > 2 && samples_[1].first <= at - span_) samples_.pop_front();
}

double RateWindow::rate(ProgressClock::time_point now) const {
  if (samples_.empty()) return 0;
  // The newest sample at or before the window's start, else the oldest.
  auto anchor = samples_.begin();
  // With a sample each second up to 15 s and a span of 5 s, the anchor at 15 s is the sample of 10
  // s. At 30 s it is the newest sample itself, so the rate is 0.
  for (auto it = samples_.begin(); it != samples_.end() && it->first <= now - span_; ++it) anchor = it;
  const double seconds = std::chrono::duration<double>(now - anchor->first).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(samples_.back().second - anchor->second) / seconds;
}

std::optional<int> DownloadProgress::Figures::percent() const {
  if (!total_known || bytes_total == 0) return std::nullopt;
  if (bytes_done >= bytes_total) return 100;
  // Never a rounded-up 100 while bytes are missing.
  return static_cast<int>(bytes_done * 100 / bytes_total);
}

DownloadProgress::DownloadProgress(const std::vector<std::optional<std::uint64_t>>& sizes,
                                   ProgressClock::time_point start) {
  items_.resize(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) items_[i].total = sizes[i];
  // This zero sample gives the overall rate a point to measure from; without it the first report
  // would have nothing before it and read as 0.
  overall_.add(start, 0);
}

DownloadProgress::Item* DownloadProgress::slot(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return nullptr;
  return &items_[static_cast<std::size_t>(index)];
}

const DownloadProgress::Item* DownloadProgress::item(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return nullptr;
  return &items_[static_cast<std::size_t>(index)];
}

// The kept part is merged before the percentage so that done never lies under kept; the unsigned
// done - kept here and in settle() relies on that.
void DownloadProgress::take(Item& item, ProgressClock::time_point at, const Report& report) {
  // The lists' size stands; the program's tells a size the lists do not.
  if (!item.total && report.size && *report.size > 0) item.total = report.size;
  if (report.kept && *report.kept > item.kept) {
    // A kept part told after bytes of this try came counts from there.
    item.kept = *report.kept;
    item.done = std::max(item.done, item.kept);
  }
  if (report.percent && item.total) {
    const auto percent = static_cast<std::uint64_t>(std::clamp(*report.percent, 0, 100));
    // Dividing first avoids overflow for huge sizes, and the second term brings the remainder
    // back: 33% of 250 is 2 * 33 + 50 * 33 / 100 = 82.
    item.done = std::max(item.done, *item.total / 100 * percent + *item.total % 100 * percent / 100);
  }
  // A kept part larger than the size stands, since cutting done below kept would wrap the next
  // subtraction.
  if (item.total) item.done = std::min(item.done, std::max(*item.total, item.kept));
  item.window.add(at, item.done - item.kept);
}

void DownloadProgress::settle(ProgressClock::time_point at) {
  std::uint64_t sum = 0, transferred = 0;
  for (const Item& item : items_) {
    sum += item.done;
    transferred += item.done - item.kept;
  }
  bytes_done_ = std::max(bytes_done_, sum);
  // A kept part told late lowers this sum: 400 bytes done, of which 300 are then told as kept,
  // give 100, and the earlier 400 is held.
  transferred_ = std::max(transferred_, transferred);
  overall_.add(at, transferred_);
}

void DownloadProgress::started(int index, ProgressClock::time_point at, const Report& report) {
  Item* item = slot(index);
  if (!item || ended_) return;
  // Only a waiting file changes state, so a late report on a failed one can add bytes but leaves
  // it failed.
  if (item->state == ItemState::WAITING) item->state = ItemState::RUNNING;
  take(*item, at, report);
  settle(at);
}

void DownloadProgress::progressed(int index, ProgressClock::time_point at, const Report& report) {
  started(index, at, report);
}

void DownloadProgress::finished(int index, ProgressClock::time_point at, const Report& report) {
  Item* item = slot(index);
  if (!item || ended_) return;
  take(*item, at, report);
  // take() skips a size of 0, so an empty file gets its total here.
  if (!item->total && report.size) item->total = report.size;
  if (item->total) item->done = std::max(item->done, *item->total);
  // A file that is here without a size told is as big as what came.
  if (!item->total) item->total = item->done;
  // take() sampled the count before done was raised to the full size, so the window needs this
  // second sample.
  item->window.add(at, item->done - item->kept);
  item->state = ItemState::FINISHED;
  settle(at);
}

void DownloadProgress::failed(int index, ProgressClock::time_point at, bool stopped) {
  Item* item = slot(index);
  if (!item || ended_) return;
  // What came stays counted: a package's partial file is kept for resuming.
  item->state = stopped ? ItemState::STOPPED : ItemState::FAILED;
  // Nothing more of it comes in this download: a size never told leaves
  // the total of the rest known.
  if (!item->total) item->total = item->done;
  settle(at);
}

void DownloadProgress::end(ProgressClock::time_point at, bool stopped) {
  if (ended_) return;
  for (Item& item : items_) {
    // Files that already have an outcome keep it; waiting ones are closed the same way as running
    // ones.
    if (item.state == ItemState::WAITING || item.state == ItemState::RUNNING)
      item.state = stopped ? ItemState::STOPPED : ItemState::FAILED;
    if (item.state != ItemState::FINISHED && !item.total) item.total = item.done;
  }
  settle(at);
  ended_ = true;
}

DownloadProgress::Figures DownloadProgress::figures(ProgressClock::time_point now) const {
  Figures f;
  f.files_total = static_cast<int>(items_.size());
  for (const Item& item : items_) {
    if (item.total) {
      f.bytes_total += std::max(*item.total, item.done);
    } else {
      f.total_known = false;
    }
    f.files_done += item.state == ItemState::FINISHED;
    f.files_failed += item.state == ItemState::FAILED;
    f.files_stopped += item.state == ItemState::STOPPED;
  }
  f.bytes_done = bytes_done_;
  // A total of at least bytes_done keeps the subtraction for the time left from wrapping.
  if (f.total_known) f.bytes_total = std::max(f.bytes_total, f.bytes_done);
  if (!ended_) {
    f.rate = overall_.rate(now);
    if (f.total_known && f.rate > 0) f.seconds_left = static_cast<double>(f.bytes_total - f.bytes_done) / f.rate;
  }
  return f;
}

double DownloadProgress::item_rate(int index, ProgressClock::time_point now) const {
  const Item* it = item(index);
  if (!it || ended_ || it->state != ItemState::RUNNING) return 0;
  return it->window.rate(now);
}

}  // namespace kest

namespace kest {

std::optional<std::uint64_t> size_text_bytes(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  // Parsing stops at the first character that is not part of the number, and the rest is taken as
  // the unit.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value < 0) return std::nullopt;
  std::string_view unit = text.substr(static_cast<std::size_t>(end - text.data()));
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  struct Unit {
    std::string_view name;
    double factor;
  };
  static constexpr Unit kUnits[] = {
      {"", 1},
      {"B", 1},
      {"bytes", 1},
      {"KiB", 1024.0},
      {"MiB", 1048576.0},
      {"GiB", 1073741824.0},
      {"TiB", 1099511627776.0},
      {"kB", 1e3},
      {"KB", 1e3},
      {"MB", 1e6},
      {"GB", 1e9},
      {"TB", 1e12},
  };
  // The match is exact and case counts; a unit not in the table makes the whole text absent.
  for (const Unit& u : kUnits)
    if (unit == u.name) {
      const double bytes = value * u.factor;
      if (bytes >= 1.8e19) return std::nullopt;
      return static_cast<std::uint64_t>(std::llround(bytes));
    }
  return std::nullopt;
}

std::string apt_size(std::uint64_t bytes) { return SizeConverter::bytes_text(static_cast<double>(bytes)); }

std::string apt_rate(double bytes_per_second) {
  return SizeConverter::bytes_text(std::max(0.0, bytes_per_second)) + "/s";
}

}  // namespace kest
