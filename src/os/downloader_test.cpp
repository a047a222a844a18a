// What both back ends share, driven by small stand-in programs (shell
// scripts that print what the real programs print): how an item's outcome
// is decided, stopping at every moment, unsafe names, stale files.
#include "os/downloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <random>
#include <thread>

#include "os/test_support.h"
#include "os/aria2c_downloader.h"
#include "os/axel_downloader.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Each pair is the raw text and what must be left of it. An unfinished sequence at the end goes
// together with its escape character, while the blank before it stays, since nothing is trimmed
// here: "cut short \x1b[1;3" becomes "cut short " with its last blank.
TEST(DownloaderTest, StripTerminalEscapesRemovesColoursAndKeepsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"12/21 11:03:05 [\x1b[1;32mNOTICE\x1b[0m] Downloading 1 item(s)",
       "12/21 11:03:05 [NOTICE] Downloading 1 item(s)"},
      {"[\x1b[1;31mERROR\x1b[0m] x", "[ERROR] x"},
      {"\x1b[2K\x1b[1Gline", "line"},        // erase line, move to column 1
      {"\x1b]0;title\aafter", "after"},      // window title, ended by BEL
      {"\x1b]0;title\x1b\\after", "after"},  // ended by ESC backslash
      {"\x1b(Bplain\0337", "plain"},         // character set, save cursor
      {"no escapes [ 45%]", "no escapes [ 45%]"},
      {"cut short \x1b[1;3", "cut short "},
      {"lone \x1b", "lone "},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_terminal_escapes(in), out) << in;
}

TEST(DownloaderTest, SafeFileNamesStayInTheirDirectory) {
  // Only the exact names "." and ".." are refused, so "..deb" and "..." pass, and "%3a" counts as
  // plain characters. The last case gives its length of 3 because a string built from the bare
  // literal would end at the NUL and become the harmless "a".
  const std::pair<std::string, bool> cases[] = {
      {"hello_1.0_amd64.deb", true},
      {"foo_1%3a2.0-1_all.deb", true},
      {"..deb", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b.deb", false},
      {"../b.deb", false},
      {"/etc/passwd", false},
      {"a\\b.deb", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_file_name(name), safe) << name;
}

// Picks the back end under test. The shared rules must hold for both, so the tests loop over the
// two values or name one per case.
enum class Backend { kAxel, kAria2c };

const char* name_of(Backend b) { return b == Backend::kAxel ? "axel" : "aria2c"; }

// Every event of one downloader, as short texts, in order; waitable from
// another thread.
class Recorder {
 public:
  // The handlers capture `this`, so the recorder must outlive the last event; it does, because no
  // event comes after `start` has returned. "progress-changed" is not connected, so percentages
  // never appear in the exact event lists that tests compare.
  explicit Recorder(Downloader& d) {
    d.started.connect([this] { add("started"); });
    d.finished.connect([this] { add("finished"); });
    d.failed.connect([this](const std::string& m) { add("failed:" + m); });
    d.status_changed.connect([this] { add("status"); });
    d.output_changed.connect([this](const std::string& l) { add("output:" + l); });
  }
  // Returns a copy made under the lock, so a caller can walk the list while the downloader's
  // thread still adds to it.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The terminal events only.
  std::vector<std::string> outcome() const {
    std::vector<std::string> out;
    // Works on one snapshot of the events. `rfind` with position 0 can match only at the start, so
    // "output:failed:x" is not taken for an outcome.
    for (const auto& e : events())
      if (e == "finished" || e.rfind("failed:", 0) == 0) out.push_back(e);
    return out;
  }
  // Returns at once if the event was recorded before the call, because the condition is checked
  // before sleeping; no wake-up can be missed. The whole text must match, and there is no timeout,
  // so waiting for an event that never comes blocks the test.
  void wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }

 private:
  // Runs on the thread that raises the event. The inner block releases the mutex before the
  // notification, so a woken waiter does not run straight into a lock still held here.
  void add(std::string e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A stand-in program in a temporary directory, and items that run it.
class DownloaderFakeProgramTest : public testing::Test {
 protected:
  // Writes the script that the next downloader runs.
  void program(const std::string& body) {
    write_file(script_, "#!/bin/sh\n" + body + "\n");
    // The script is run as a program of its own, so it needs the execute permission as well as its
    // "#!" line.
    fs::permissions(script_, fs::perms::owner_all);
  }

  // Builds a filled data item and its downloader; a fresh one is needed for each run because a
  // downloader runs only once. The scripts ignore their arguments, so the loopback address in the
  // link is never contacted.
  std::shared_ptr<ExternalDownloader> make(Backend backend, OptString filename = "f.deb", bool replace = false) {
    std::shared_ptr<DownloaderData> data;
    if (backend == Backend::kAxel) {
      data = std::make_shared<AxelData>();
    } else {
      data = std::make_shared<Aria2cData>();
    }
    data->set_downloader_path(script_);
    data->set_download_path(dir_.path());
    data->set_filename(std::move(filename));
    data->set_link("http://127.0.0.1:9/f.deb");
    data->set_replace(replace);
    if (backend == Backend::kAxel) return std::make_shared<AxelDownloader>(data);
    return std::make_shared<Aria2cDownloader>(data);
  }

  // Tells only of scripts that contain `touch_marker_`. The marker stays until it is removed, so a
  // test that loops would also see one left by an earlier pass.
  bool program_ran() const { return fs::exists(marker_); }

  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // `touch_marker_` in turn from `marker_`.
  TempDir dir_;
  const std::string script_ = dir_ / "fake-downloader";
  const std::string marker_ = dir_ / "ran";
  // Ends in "; " so that further shell commands can be appended directly; the quotes keep a path
  // with blanks in one piece.
  const std::string touch_marker_ = "touch '" + marker_ + "'; ";
};

TEST_F(DownloaderFakeProgramTest, TheProgramsOwnCompletionLineDecidesTheOutcome) {
  // Outcome and message are checked apart because they can disagree: an aria2c error line followed
  // by the completion line gives "finished", yet `error_message` keeps the error. In the reverse
  // order the item fails. When there is no message at all, `error_message` stays absent and
  // "failed" carries an empty text, recorded as "failed:".
  struct Case {
    Backend backend;
    const char* script;
    std::vector<std::string> outcome;
    OptString error_message;
  } cases[] = {
      // The completion line counts even when the program then exits with an error.
      {Backend::kAxel, "printf 'Downloaded 1 byte(s) in 0 second(s). (1.00 KB/s)\\n'; exit 3", {"finished"}, {}},
      // Error lines go to the unbuffered standard error and arrive before the
      // buffered status lines; the error is still the message.
      {Backend::kAxel,
       "printf 'ERROR 404: Not Found.\\n' >&2; sleep 0.1; printf 'Initializing download: http://h/x\\n'; exit 1",
       {"failed:ERROR 404: Not Found."},
       "ERROR 404: Not Found."},
      {Backend::kAxel,
       "printf 'Unable to connect to server h:80: Name or service not known\\n' >&2; sleep 0.1;"
       " printf 'Initializing download: http://h/x\\n(null)\\n'; exit 1",
       {"failed:Unable to connect to server h:80: Name or service not known"},
       "Unable to connect to server h:80: Name or service not known"},
      // "Downloaded" inside an address or a name is not the completion line.
      {Backend::kAxel,
       "printf 'Initializing download: http://h/Downloaded/x.deb\\nOpening output file /d/Downloaded x.deb\\n'",
       {"failed:Opening output file /d/Downloaded x.deb"},
       "Opening output file /d/Downloaded x.deb"},
      // Without any message line the last line is the message.
      {Backend::kAxel,
       "printf '[ 45%%]  ..........  [  80.5KB/s]\\n'; exit 1",
       {"failed:[ 45%]  ..........  [  80.5KB/s]"},
       "[ 45%]  ..........  [  80.5KB/s]"},
      {Backend::kAxel, "exit 1", {"failed:"}, {}},
      {Backend::kAria2c,
       "printf '\\n12/21 11:03:05 [\\033[1;32mNOTICE\\033[0m] Download complete: /d/f.deb\\n'",
       {"finished"},
       {}},
      {Backend::kAria2c,
       "printf '12/21 [\\033[1;31mERROR\\033[0m] CUID#7 - oops\\n12/21 [NOTICE] Download complete: /d/f.deb\\n'",
       {"finished"},
       "12/21 [ERROR] CUID#7 - oops"},
      {Backend::kAria2c,
       "printf '12/21 [NOTICE] Download complete: /d/f.deb\\n12/21 [\\033[1;31mERROR\\033[0m] CUID#7 - late\\n'",
       {"failed:12/21 [ERROR] CUID#7 - late"},
       "12/21 [ERROR] CUID#7 - late"},
      {Backend::kAria2c,
       "printf '12/21 11:03:05 [\\033[1;31mERROR\\033[0m] CUID#7 - Download aborted. URI=http://h/x\\n'; exit 3",
       {"failed:12/21 11:03:05 [ERROR] CUID#7 - Download aborted. URI=http://h/x"},
       "12/21 11:03:05 [ERROR] CUID#7 - Download aborted. URI=http://h/x"},
      {Backend::kAria2c, "printf '12/21 [NOTICE] Downloading 1 item(s)\\n'", {"failed:"}, {}},
  };
  for (const auto& c : cases) {
    program(c.script);
    auto d = make(c.backend);
    Recorder rec(*d);
    d->start();
    EXPECT_EQ(rec.outcome(), c.outcome) << c.script;
    EXPECT_EQ(d->error_message(), c.error_message) << c.script;
  }
}

TEST_F(DownloaderFakeProgramTest, StopBeforeStartFailsWithoutRunningTheProgram) {
  // The script would report success if it ran, so a run would show both in the outcome and through
  // the marker.
  program(touch_marker_ + "printf 'Downloaded 1 byte(s)\\n'");
  for (Backend b : {Backend::kAxel, Backend::kAria2c}) {
    auto d = make(b);
    Recorder rec(*d);
    d->stop();
    d->start();
    // Compares the complete list, so neither "started" nor an output event may come before the
    // failure.
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"failed:Stopped"})) << name_of(b);
    EXPECT_EQ(d->error_message(), "Stopped");
    // The output text is set to "Stopped" too, but without an "output-changed" event, as the exact
    // list above shows.
    EXPECT_EQ(d->output(), "Stopped");
    EXPECT_FALSE(program_ran()) << name_of(b);
  }
}

// `exec` turns the shell itself into the sleep. Without it, killing the shell could leave a child
// sleep behind that keeps the output pipe open for up to 30 seconds.
TEST_F(DownloaderFakeProgramTest, StopWhileRunningFailsWithStopped) {
  // Output seen before the stop must not count once the item is stopped.
  program("printf 'Starting download\\n12/21 [ERROR] noise\\n'; exec sleep 30");
  for (Backend b : {Backend::kAxel, Backend::kAria2c}) {
    auto d = make(b);
    Recorder rec(*d);
    // `start` blocks this thread until the program ends, so the stop has to come from another one.
    // Waiting for the second printed line makes sure that the error text has arrived before the
    // stop.
    std::thread stopper([&] {
      rec.wait_for("output:12/21 [ERROR] noise");
      d->stop();
    });
    d->start();
    // The thread uses `d` and `rec` by reference, so it must be joined before they go out of
    // scope.
    stopper.join();
    EXPECT_EQ(rec.outcome(), (std::vector<std::string>{"failed:Stopped"})) << name_of(b);
    EXPECT_EQ(d->error_message(), "Stopped");
  }
}

TEST_F(DownloaderFakeProgramTest, StopAfterTheCompletionLineKeepsTheItemFinished) {
  // The sleep keeps the program alive after its completion line, so the stop meets a process that
  // is still running but whose item is already complete.
  const std::pair<Backend, const char*> cases[] = {
      {Backend::kAxel, "printf 'Downloaded 1 byte(s) in 0 second(s).\\n'; exec sleep 30"},
      {Backend::kAria2c, "printf '12/21 [NOTICE] Download complete: /d/f.deb\\n'; exec sleep 30"},
  };
  for (const auto& [b, script] : cases) {
    program(script);
    auto d = make(b);
    Recorder rec(*d);
    // Polls the progress instead of waiting for the output event: that event is raised before the
    // line is parsed, so a stop on it could come before the completion is noted. The scripts print
    // no percentage, so 100 can only come from the completion line.
    std::thread stopper([&] {
      while (d->progress() != 100) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      d->stop();
    });
    d->start();
    stopper.join();
    EXPECT_EQ(rec.outcome(), (std::vector<std::string>{"finished"})) << name_of(b);
    EXPECT_EQ(d->error_message(), std::nullopt);
  }
}

TEST_F(DownloaderFakeProgramTest, StopAfterTheEndChangesNothing) {
  for (Backend b : {Backend::kAxel, Backend::kAria2c}) {
    // Each back end accepts only its own program's wording, so the script has to match the back
    // end.
    program(b == Backend::kAxel ? "printf 'Downloaded 1 byte(s)\\n'"
                                : "printf '12/21 11:03:05 [NOTICE] Download complete: x\\n'");
    auto d = make(b);
    Recorder rec(*d);
    d->start();
    // Snapshot taken after the run; the late `stop` and the second `start` must add nothing to it,
    // not even a status event.
    const auto events = rec.events();
    d->stop();
    d->start();  // one item, one run
    EXPECT_EQ(rec.events(), events);
    EXPECT_EQ(rec.outcome(), (std::vector<std::string>{"finished"}));
    EXPECT_EQ(d->error_message(), std::nullopt);
    EXPECT_NE(d->output(), "Stopped");
  }
}

TEST_F(DownloaderFakeProgramTest, StopAtAnyMomentEndsTheItemAndStartReturns) {
  // The stop lands before the child exists, while it starts, or while it
  // runs; a child that starts after the stop must be killed at once, or
  // start would wait for the whole sleep.
  program("printf 'Starting download\\n'; exec sleep 30");
  // A fixed seed gives the same delays on each run of the test, although thread scheduling still
  // varies.
  std::mt19937 random(12345);
  for (int i = 0; i < 40; ++i) {
    const Backend b = i % 2 ? Backend::kAxel : Backend::kAria2c;
    auto d = make(b);
    Recorder rec(*d);
    // Between 0 and 3999 microseconds, so the stops are spread over the first 4 milliseconds,
    // around the creation of the child.
    const auto delay = std::chrono::microseconds(random() % 4000);
    std::thread stopper([&] {
      std::this_thread::sleep_for(delay);
      d->stop();
    });
    d->start();
    stopper.join();
    EXPECT_EQ(rec.outcome(), (std::vector<std::string>{"failed:Stopped"})) << i;
  }
}

TEST_F(DownloaderFakeProgramTest, UnsafeFileNameFailsWithoutRunningTheProgram) {
  program(touch_marker_);
  // The empty string here is a name that is set but unsafe, which differs from an absent name.
  const std::string names[] = {"", ".", "..", "a/b.deb", "../../etc/x", "a\\b.deb"};
  for (Backend b : {Backend::kAxel, Backend::kAria2c}) {
    for (const auto& name : names) {
      auto d = make(b, name);
      Recorder rec(*d);
      d->start();
      const std::string message = "Refusing to download to unsafe file name \"" + name + "\"";
      // The refusal comes before anything is launched, so the failure is the only event, without a
      // "started".
      EXPECT_EQ(rec.events(), (std::vector<std::string>{"failed:" + message})) << name;
      EXPECT_EQ(d->error_message(), message);
      EXPECT_FALSE(program_ran()) << name;
    }
  }
}

TEST_F(DownloaderFakeProgramTest, ReplaceDeletesTheStaleFileAndTheStateFileFirst) {
  // Exits without a completion line, so the item fails and nothing is moved into place; the files
  // found afterwards show what the preparation did.
  program("exit 0");
  const std::string target = dir_ / "f.deb";
  const std::string partial = dir_ / partial_directory_name("f.deb") + "/f.deb";
  for (Backend b : {Backend::kAxel, Backend::kAria2c}) {
    const std::string suffix = b == Backend::kAxel ? ".st" : ".aria2";
    for (bool replace : {false, true}) {
      // A file left half way beside its state file, where earlier versions
      // downloaded: without replacing it is resumed in the private directory.
      write_file(target, "partial");
      write_file(target + suffix, "state");
      auto d = make(b, "f.deb", replace);
      d->start();
      // The target is gone either way: moved into the private directory without `replace`, deleted
      // with it. The checks on the partial file below tell the two apart.
      EXPECT_FALSE(fs::exists(target)) << name_of(b);
      EXPECT_FALSE(fs::exists(target + suffix)) << name_of(b);
      EXPECT_EQ(fs::exists(partial), !replace) << name_of(b);
      EXPECT_EQ(fs::exists(partial + suffix), !replace) << name_of(b);
      // Clears the way for the next pass. Removing a path that does not exist is no error, which
      // covers the replacing case.
      fs::remove(partial);
      fs::remove(partial + suffix);
    }
  }
}

TEST_F(DownloaderFakeProgramTest, APartialFileResumesOnlyWithItsStateFile) {
  program(touch_marker_);
  const std::string partial = dir_ / partial_directory_name("f.deb") + "/f.deb";
  // A pair is kept only when complete. A partial file without its state cannot be resumed, and a
  // state file alone describes nothing, so each is deleted when the other is missing.
  struct Case {
    bool partial, state;
    bool kept;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (Backend b : {Backend::kAxel, Backend::kAria2c}) {
    const std::string state = partial + (b == Backend::kAxel ? ".st" : ".aria2");
    for (const Case& c : cases) {
      // Needed on each pass, because the private directory is removed after a run that leaves it
      // empty.
      fs::create_directories(dir_ / partial_directory_name("f.deb"));
      if (c.partial) write_file(partial, "half");
      if (c.state) write_file(state, "state");
      auto d = make(b, "f.deb", false);
      d->start();
      // The programs would write beside a file they cannot resume.
      EXPECT_EQ(fs::exists(partial), c.kept && c.partial) << name_of(b);
      EXPECT_EQ(fs::exists(state), c.kept && c.state) << name_of(b);
      fs::remove(partial);
      fs::remove(state);
    }
  }
  // A link planted in the private directory is removed, never followed.
  const std::string victim = dir_ / "victim";
  write_file(victim, "mine");
  fs::create_directories(fs::path(partial).parent_path());
  fs::create_symlink(victim, partial);
  fs::create_symlink(victim, partial + ".st");
  auto d = make(Backend::kAxel, "f.deb", false);
  d->start();
  // `symlink_status` looks at the link itself. A plain `exists` would follow it to the victim and
  // report that the link is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
  EXPECT_EQ(testing_support::read_file(victim), "mine");
}

TEST_F(DownloaderFakeProgramTest, ALinkOrNonRegularFileAtTheTargetIsRefused) {
  const std::string target = dir_ / "f.deb";
  const std::string victim = dir_ / "elsewhere/victim";
  // A program that would write the file and report success.
  const std::string private_directory = dir_ / partial_directory_name("f.deb");
  // If the refusal did not work, this script would leave traces: the marker, a file in the private
  // directory and a line that axel's parser takes for completion.
  program("mkdir -p '" + private_directory + "'; echo bytes > '" + private_directory +
          "/f.deb'; echo Downloaded 6 bytes; " + touch_marker_);
  enum class Kind { kDanglingLink, kLinkToFile, kDirectory, kFifo };
  for (Backend b : {Backend::kAxel, Backend::kAria2c}) {
    for (bool replace : {false, true}) {
      for (Kind kind : {Kind::kDanglingLink, Kind::kLinkToFile, Kind::kDirectory, Kind::kFifo}) {
        fs::remove_all(dir_ / "elsewhere");
        fs::create_directories(dir_ / "elsewhere");
        // For the dangling link the victim is left out on purpose: a write through the link would
        // create it, which the check on its content below would notice.
        if (kind == Kind::kLinkToFile) write_file(victim, "victim");
        if (kind == Kind::kDanglingLink || kind == Kind::kLinkToFile) fs::create_symlink(victim, target);
        if (kind == Kind::kDirectory) fs::create_directories(target + "/inside");
        if (kind == Kind::kFifo) {
          // An assertion rather than an expectation, because without the pipe in place the rest of
          // the pass would test nothing.
          ASSERT_EQ(ProcessManager::run_get_status({"mkfifo", target}, ""), 0);
        }
        fs::remove(marker_);
        auto d = make(b, "f.deb", replace);
        Recorder rec(*d);
        // The refusal is also printed to standard output, with "Error : " in front, so it is
        // captured and checked along with the event.
        testing::internal::CaptureStdout();
        d->start();
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string what = std::string(name_of(b)) + " replace=" + std::to_string(replace) +
                                 " kind=" + std::to_string(static_cast<int>(kind));
        ASSERT_EQ(rec.outcome().size(), 1u) << what;
        EXPECT_TRUE(rec.outcome()[0].starts_with("failed:Refusing to download f.deb: " + target)) << rec.outcome()[0];
        EXPECT_EQ(printed.rfind("Error : Refusing to download f.deb", 0), 0u) << printed;
        EXPECT_FALSE(program_ran()) << what;
        // The victim is neither created nor changed, and the link stays.
        EXPECT_EQ(testing_support::read_file(victim), kind == Kind::kLinkToFile ? OptString("victim") : OptString())
            << what;
        // Asks about the link itself; following a dangling link would report a missing file even
        // though the link is still in place.
        EXPECT_TRUE(fs::exists(fs::symlink_status(target))) << what;
        // Removes a link without touching what it points to, and a directory with its contents, so
        // one call cleans up after each kind.
        fs::remove_all(target);
      }
    }
  }
}

TEST_F(DownloaderFakeProgramTest, AFinishedFileIsMovedIntoPlaceWithTheUsersModeOnly) {
  const std::string target = dir_ / "f.deb";
  for (Backend b : {Backend::kAxel, Backend::kAria2c}) {
    const std::string private_directory = dir_ / partial_directory_name("f.deb");
    // The program writes with a looser mask than the server's, and notes
    // the mode of the directory it writes in.
    program("umask 022; echo bytes > '" + private_directory + "/f.deb'; stat -c %a '" + private_directory + "' > '" +
            dir_ / "mode" + "'; " +
            (b == Backend::kAxel ? "echo Downloaded 6 bytes" : "echo '12/21 [NOTICE] Download complete: x'"));
    // A regular file without a state file beside it is not a half-done download: it stays until
    // the finished file takes its place, even without `replace`.
    write_file(target, "old content");
    auto d = make(b, "f.deb", false);
    Recorder rec(*d);
    d->start();
    EXPECT_EQ(rec.outcome(), (std::vector<std::string>{"finished"})) << name_of(b);
    EXPECT_EQ(testing_support::read_file(target), "bytes\n") << name_of(b);
    // With the script's mask of 022 the file starts out as 0644; 0600 at the target shows that
    // group and others have lost their read permission.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(testing_support::read_file(dir_ / "mode"), "700\n");
    EXPECT_FALSE(fs::exists(private_directory)) << "an empty private directory goes";
    // While the program runs it writes to the private directory; afterwards the item must name the
    // final place again, for whoever reads the path next.
    EXPECT_EQ(d->data()->filepath(), target);
    EXPECT_EQ(d->data()->filename(), "f.deb");
    fs::remove(target);
  }
}

TEST_F(DownloaderFakeProgramTest, MissingProgramFailsThroughTheStartFailure) {
  for (Backend b : {Backend::kAxel, Backend::kAria2c}) {
    auto d = make(b);
    // Set after the downloader was built, which works because both share the data item and the
    // path is read only when `start` runs.
    d->data()->set_downloader_path(dir_ / "no-such-program");
    Recorder rec(*d);
    testing::internal::CaptureStdout();
    d->start();
    testing::internal::GetCapturedStdout();
    const auto outcome = rec.outcome();
    // Stops the test here if there is no single outcome, since the lines below index the first
    // element.
    ASSERT_EQ(outcome.size(), 1u);
    ASSERT_EQ(outcome[0].rfind("failed:", 0), 0u);
    // "failed:" has 7 characters, so a longer text means that the message is not empty;
    // `substr(7)` below cuts the message out for the comparison.
    EXPECT_GT(outcome[0].size(), 7u);
    EXPECT_EQ(d->error_message(), outcome[0].substr(7));
  }
}

}  // namespace
}  // namespace kest
