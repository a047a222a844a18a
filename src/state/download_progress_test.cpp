/*
 * Checks the rate window, the download figures and the size texts with fixed inputs. Times are
 * offsets from one fixed point handed to the calls, so nothing sleeps and the rates come out
 * exact. The longest scenario is a table of steps run in order on a single progress object, where
 * each row builds on the state left by the rows before it. The other tests build their own object
 * and look at one rule each.
 */
#include "state/download_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressClock;

const Clock::time_point t0{};

TEST(RateWindow, MeasuresOverTheLastSecondsAndFallsWhenStalled) {
  RateWindow w(5s);
  EXPECT_EQ(w.rate(t0), 0);
  w.add(t0, 0);
  // 1 MB a second for ten seconds, then 10 MB a second.
  for (int s = 1; s <= 10; ++s) w.add(t0 + std::chrono::seconds(s), 1'000'000ull * s);
  // The anchor is the sample of 5 s: (10,000,000 - 5,000,000) / 5 s.
  EXPECT_DOUBLE_EQ(w.rate(t0 + 10s), 1e6);
  // Counts run from 20,000,000 at 11 s to 60,000,000 at 15 s. The anchor at 15 s is the 10,000,000
  // of 10 s, so the rate is 50,000,000 / 5 s.
  for (int s = 11; s <= 15; ++s) w.add(t0 + std::chrono::seconds(s), 10'000'000ull + 10'000'000ull * (s - 10));
  // The window holds only the fast seconds now: the old pace is forgotten.
  EXPECT_DOUBLE_EQ(w.rate(t0 + 15s), 1e7);
  // Nothing more comes: the rate falls as time passes.
  EXPECT_LT(w.rate(t0 + 18s), 1e7);
  // By now the newest sample is older than the window and is its own anchor, so the difference is
  // 0.
  EXPECT_DOUBLE_EQ(w.rate(t0 + 30s), 0);
}

TEST(RateWindow, ACountThatGoesBackIsTakenAsTheLastOne) {
  RateWindow w(5s);
  w.add(t0, 0);
  w.add(t0 + 1s, 500);
  w.add(t0 + 2s, 100);
  // The 100 is stored as 500, and the window reaches back past the first sample, so the rate is
  // 500 / 2 s.
  EXPECT_DOUBLE_EQ(w.rate(t0 + 2s), 250);
}

// Steps of a download and the figures after each, checked in order.
struct Step {
  const char* what;
  enum Kind { START, PROGRESS, FINISH, FAIL, STOP_FAIL, END_STOPPED, END } kind;
  // The two END kinds close the whole download and ignore this; the table gives them -1.
  int index;
  int seconds;
  DownloadProgress::Report report;
  std::uint64_t bytes_done;
  std::optional<int> percent;
  int files_done, files_failed, files_stopped;
};

void run(DownloadProgress& p, const Step& s) {
  const auto at = t0 + std::chrono::seconds(s.seconds);
  switch (s.kind) {
    case Step::START:
      p.started(s.index, at, s.report);
      break;
    case Step::PROGRESS:
      p.progressed(s.index, at, s.report);
      break;
    case Step::FINISH:
      p.finished(s.index, at, s.report);
      break;
    case Step::FAIL:
      p.failed(s.index, at, false);
      break;
    case Step::STOP_FAIL:
      p.failed(s.index, at, true);
      break;
    case Step::END_STOPPED:
      p.end(at, true);
      break;
    case Step::END:
      p.end(at, false);
      break;
  }
}

// The percentages are of 1,000,102,000 bytes, rounded down: 50,000 is 0% and 600,100,000 is 60%.
// The report of 55% would mean 550,000,000 for the big file, under its kept 600,000,000, so
// nothing moves. The last step finds the third file still waiting and counts it as stopped, which
// makes two.
TEST(DownloadProgress, CountsBytesFilesAndStopsAsTheyHappen) {
  // Three files of 100 kB, 1 GB and 2 kB from the lists.
  const std::vector<std::optional<std::uint64_t>> sizes = {100'000, 1'000'000'000, 2'000};
  const std::vector<Step> steps = {
      {"the small file at half", Step::PROGRESS, 0, 1, {.percent = 50}, 50'000, 0, 0, 0, 0},
      {"the small one done", Step::FINISH, 0, 2, {.percent = 100}, 100'000, 0, 1, 0, 0},
      // Bytes, not files: one file of three done is not 33%.
      {"the big one resumes with 600 MB kept", Step::START, 1, 3, {.kept = 600'000'000}, 600'100'000, 60, 1, 0, 0},
      {"its program reports 55%, under the kept part", Step::PROGRESS, 1, 4, {.percent = 55}, 600'100'000, 60, 1, 0, 0},
      {"then 70%", Step::PROGRESS, 1, 5, {.percent = 70}, 700'100'000, 70, 1, 0, 0},
      {"the user stops it", Step::STOP_FAIL, 1, 6, {}, 700'100'000, 70, 1, 0, 1},
      {"the last one never started", Step::END_STOPPED, -1, 6, {}, 700'100'000, 70, 1, 0, 2},
  };
  DownloadProgress p(sizes, t0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    run(p, s);
    const auto f = p.figures(t0 + std::chrono::seconds(s.seconds));
    EXPECT_EQ(f.bytes_done, s.bytes_done);
    EXPECT_EQ(f.percent(), s.percent);
    EXPECT_EQ(f.files_done, s.files_done);
    EXPECT_EQ(f.files_failed, s.files_failed);
    EXPECT_EQ(f.files_stopped, s.files_stopped);
    EXPECT_EQ(f.files_total, 3);
    EXPECT_TRUE(f.total_known);
    // The total holds at every step because stopped files keep their size in it.
    EXPECT_EQ(f.bytes_total, 1'000'102'000u);
  }
  EXPECT_EQ(p.figures(t0 + 7s).rate, 0) << "an ended download has no rate";
  EXPECT_FALSE(p.figures(t0 + 7s).seconds_left);
}

// The 10% would be 100,000 bytes, but the file stays at the 800,000 it reached, even after
// failing. Finishing the other one with an empty report fills it to its full 1,000,000, which
// gives 1,800,000.
TEST(DownloadProgress, BytesNeverGoBackAndFailuresAreFaults) {
  DownloadProgress p({1'000'000, 1'000'000}, t0);
  p.progressed(0, t0 + 1s, {.percent = 80});
  // A second try of the item (another program) starts again from 0%.
  p.progressed(0, t0 + 2s, {.percent = 10});
  EXPECT_EQ(p.figures(t0 + 2s).bytes_done, 800'000u);
  p.failed(0, t0 + 3s, false);
  p.finished(1, t0 + 4s, {});
  p.end(t0 + 4s, false);
  const auto f = p.figures(t0 + 4s);
  EXPECT_EQ(f.bytes_done, 1'800'000u);
  EXPECT_EQ(f.files_failed, 1);
  EXPECT_EQ(f.files_stopped, 0);
  EXPECT_EQ(f.files_done, 1);
}

// Each percent is 10 MB. At 10 s the window starts at 5 s, so 100 MB - 50 MB over 5 s gives the
// rate, and the kept 500 MB stays out of it. The time left does count the kept part as done:
// (1,000 MB - 600 MB) / 10 MB a second is 40 seconds.
TEST(DownloadProgress, RatesLeaveTheKeptPartOutAndGiveTheTimeLeft) {
  DownloadProgress p({1'000'000'000}, t0);
  p.started(0, t0, {.kept = 500'000'000});
  // 10 MB a second from there.
  for (int s = 1; s <= 10; ++s) p.progressed(0, t0 + std::chrono::seconds(s), {.percent = 50 + s});
  const auto now = t0 + 10s;
  const auto f = p.figures(now);
  EXPECT_DOUBLE_EQ(f.rate, 1e7);
  EXPECT_DOUBLE_EQ(p.item_rate(0, now), 1e7);
  ASSERT_TRUE(f.seconds_left);
  EXPECT_DOUBLE_EQ(*f.seconds_left, 40.0);
}

// One file without a size is enough to withhold both the percentage and the time left. When the
// second size arrives, 50% of 6,000 adds 3,000, and 7,000 of 10,000 is 70%.
TEST(DownloadProgress, AnUnknownSizeIsSaidNeverMadeUp) {
  // Lists: sizes unknown until their program tells.
  DownloadProgress p({std::nullopt, std::nullopt}, t0);
  p.finished(0, t0 + 1s, {.percent = 100, .size = 4'000});
  auto f = p.figures(t0 + 1s);
  EXPECT_FALSE(f.total_known);
  EXPECT_FALSE(f.percent()) << "no percentage while a size is unknown";
  EXPECT_EQ(f.bytes_done, 4'000u);
  EXPECT_FALSE(f.seconds_left);
  p.progressed(1, t0 + 2s, {.percent = 50, .size = 6'000});
  f = p.figures(t0 + 2s);
  EXPECT_TRUE(f.total_known);
  EXPECT_EQ(f.bytes_done, 7'000u);
  EXPECT_EQ(f.percent(), 70);
}

// The first two files end with no bytes and no size, so their totals become 0. Only the third then
// keeps the total unknown, until its report brings 8,000.
TEST(DownloadProgress, AFileThatEndsWithoutASizeLeavesTheTotalKnown) {
  // A list refused before it ran, one that was already here (no size
  // told), and one that comes with its size.
  DownloadProgress p({std::nullopt, std::nullopt, std::nullopt}, t0);
  p.failed(0, t0, false);
  p.finished(1, t0, {.kept = 0});
  EXPECT_FALSE(p.figures(t0).total_known);
  p.progressed(2, t0 + 1s, {.percent = 25, .size = 8'000});
  const auto f = p.figures(t0 + 1s);
  EXPECT_TRUE(f.total_known);
  EXPECT_EQ(f.bytes_total, 8'000u);
  EXPECT_EQ(f.percent(), 25);
}

TEST(DownloadProgress, AFileAlreadyHereIsNoTransfer) {
  // Told as kept when it finishes: counted done, never in the rate.
  DownloadProgress p({5'000'000, 1'000'000}, t0);
  p.finished(0, t0 + 1s, {.kept = 5'000'000});
  p.progressed(1, t0 + 2s, {.percent = 50});
  const auto f = p.figures(t0 + 2s);
  EXPECT_EQ(f.bytes_done, 5'500'000u);
  // Only the second file's 500,000 bytes count, measured over the 2 seconds since the start
  // sample.
  EXPECT_DOUBLE_EQ(f.rate, 250'000.0);
}

// 999,999 of 1,000,000 is cut to 99; only the finish brings the last byte and the 100.
TEST(DownloadProgress, NeverARoundedUpHundred) {
  DownloadProgress p({1'000'000}, t0);
  p.progressed(0, t0 + 1s, {.kept = 999'999});
  EXPECT_EQ(p.figures(t0 + 1s).percent(), 99);
  p.finished(0, t0 + 2s, {});
  EXPECT_EQ(p.figures(t0 + 2s).percent(), 100);
}

// With one file the valid index is 0, so both -1 and 3 are dropped without touching the figures.
TEST(DownloadProgress, ReportsOfUnknownItemsChangeNothing) {
  DownloadProgress p({10}, t0);
  p.progressed(-1, t0, {.percent = 50});
  p.finished(3, t0, {});
  EXPECT_EQ(p.figures(t0).bytes_done, 0u);
  EXPECT_EQ(p.figures(t0).files_done, 0);
}

// Fractions of a byte are rounded to the nearest: 8.8 * 1,048,576 is 9,227,468.8 and reads as
// 9,227,469. A unit without a number, an unknown unit and a negative number are all absent.
TEST(SizeTexts, ReadAsProgramsPrintThem) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"20000000", 20'000'000}, {"0B", 0},    {"512KiB", 524'288}, {"8.8MiB", 9'227'469}, {"1.2GiB", 1'288'490'189},
      {"1.2 MB", 1'200'000},    {" 42 ", 42}, {"", std::nullopt},  {"MiB", std::nullopt}, {"12 parsecs", std::nullopt},
      {"-3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text_bytes(c.text), c.bytes) << c.text;
}

// The expected texts have one decimal below ten of a unit above bytes and none from ten on.
// 999,600 shows that rounding can carry into the next unit: it reads "1.0 MB", not "1000 kB".
TEST(SizeTexts, WrittenAsAptWritesThem) {
  const struct {
    std::uint64_t bytes;
    const char* size;
  } cases[] = {
      {0, "0 B"},
      {950, "950 B"},
      {999, "999 B"},
      {1'000, "1.0 kB"},
      {1'500, "1.5 kB"},
      {114'000, "114 kB"},
      {999'600, "1.0 MB"},
      {4'000'000, "4.0 MB"},
      {310'000'000, "310 MB"},
      {1'200'000'000, "1.2 GB"},
      {1'380'000'000, "1.4 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(apt_size(c.bytes), c.size) << c.bytes;
  EXPECT_EQ(apt_rate(11'400'000), "11 MB/s");
  EXPECT_EQ(apt_rate(2'450'000), "2.5 MB/s");
  EXPECT_EQ(apt_rate(0), "0 B/s");
  // A negative rate is raised to 0 before it is written.
  EXPECT_EQ(apt_rate(-5), "0 B/s");
}

}  // namespace
}  // namespace kest
