/*
 * Runs real shell commands through the process manager and checks the signals they raise, the
 * static helpers, killing from another thread, and what a child inherits or leaves behind. Tests
 * that expect a failed start capture standard output, because the manager prints the error there
 * as well. Several tests end by checking that no child process remains unreaped.
 */
#include "os/process_manager.h"
#include "util/text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace kest {
namespace {

// Records every event of one run, in order.
struct Recorder {
  std::vector<std::string> events;
  explicit Recorder(ProcessManager& pm) {
    pm.started.connect([this] { events.push_back("started"); });
    pm.output_changed.connect([this](const std::string& line) { events.push_back("output:" + line); });
    pm.finished.connect([this](int status) { events.push_back("finished:" + std::to_string(status)); });
    pm.error_occured.connect([this](const std::string&) { events.push_back("error"); });
  }
};

// waitpid gives 0 for a child that still runs and a process id for one that ended without being
// waited for. Only -1 with ECHILD means that there is none of either kind.
bool no_children_left() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The cases cover a last line without terminator, the error stream, a silent child and a child
// ended by a signal, whose status is 128 plus the signal number: 128 + 9 = 137.
TEST(ProcessManagerTest, EventsComeInOrderWithLineTerminatorsKept) {
  struct Case {
    const char* script;
    std::vector<std::string> expected;
  } cases[] = {
      {"printf 'one\\ntwo'", {"started", "output:one\n", "output:two", "finished:0"}},
      {"printf 'oops\\n' >&2; exit 3", {"started", "output:oops\n", "finished:3"}},
      {"true", {"started", "finished:0"}},
      {"kill -9 $$", {"started", "finished:137"}},
  };
  for (const auto& c : cases) {
    ProcessManager pm;
    Recorder rec(pm);
    pm.run({"sh", "-c", c.script}, "");
    EXPECT_EQ(rec.events, c.expected) << c.script;
  }
  EXPECT_TRUE(no_children_left());
}

TEST(ProcessManagerTest, LongOutputArrivesWholeAndInOrder) {
  ProcessManager pm;
  std::vector<std::string> lines;
  pm.output_changed.connect([&](const std::string& l) { lines.push_back(l); });
  // The numbers with their line ends make 108894 bytes, more than a default Linux pipe of 65536
  // holds, so the output must be read while the child runs and lines cut by a chunk's end must be
  // joined again.
  pm.run({"seq", "1", "20000"}, "");
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.front(), "1\n");
  EXPECT_EQ(lines.back(), "20000\n");
}

TEST(ProcessManagerTest, MissingProgramReportsAStartFailure) {
  ProcessManager pm;
  Recorder rec(pm);
  std::string first_output;
  pm.output_changed.connect([&](const std::string& l) { first_output = l; });
  testing::internal::CaptureStdout();
  pm.run({"kest-no-such-program"}, "");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("[ProcMgr] Error : ", 0), 0u) << printed;
  EXPECT_EQ(first_output.rfind("Error : ", 0), 0u);
  // The two events are the "Error : " output and then the error itself; "started" and "finished"
  // stay out.
  EXPECT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events.back(), "error");
  EXPECT_FALSE(ProcessManager::run_get_status({"kest-no-such-program"}, "").has_value());
  EXPECT_EQ(ProcessManager::run_get_output({"kest-no-such-program"}, "").value_or("").rfind("Error : ", 0), 0u);
}

TEST(ProcessManagerTest, HelpersCollectOutputAndStatus) {
  EXPECT_FALSE(ProcessManager::run_get_output({"true"}, "").has_value());
  // Trimming applies to the collected text as a whole, so the blank after "a" survives inside it
  // while the leading blank and the last line end go.
  EXPECT_EQ(ProcessManager::run_get_output({"sh", "-c", "echo ' a '; echo b >&2"}, ""), "a \nb");
  EXPECT_EQ(ProcessManager::run_get_output({"pwd"}, "/tmp"), "/tmp");
  EXPECT_EQ(ProcessManager::run_get_status({"sh", "-c", "exit 7"}, ""), 7);
  testing::internal::CaptureStdout();
  // A working directory that cannot be entered counts as a failed start, so there is no status
  // even though the program exists.
  EXPECT_FALSE(ProcessManager::run_get_status({"true"}, "/kest/no/such/dir").has_value());
  testing::internal::GetCapturedStdout();
}

TEST(ProcessManagerTest, ArglistSplitsOnMarker) {
  {
    ProcessManager pm;
    std::string out;
    pm.output_changed.connect([&](const std::string& l) { out += l; });
    pm.run_arglist({"printf", "%s|", "a<split>b"}, "");
    // The marker makes two arguments of one, and printf repeats its format for each.
    EXPECT_EQ(out, "a|b|");
  }
  ProcessManager pm;
  Recorder rec(pm);
  testing::internal::CaptureStdout();
  pm.run_arglist({}, "");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec.events.back(), "error");
}

TEST(ProcessManagerTest, RunSyncWaitsAndReportsStartFailure) {
  EXPECT_TRUE(ProcessManager::run_sync({"true"}));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ProcessManager::run_sync({"kest-no-such-program"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Error : ", 0), 0u);
  EXPECT_TRUE(no_children_left());
}

TEST(ProcessManagerTest, KillEndsTheRunningChildOnly) {
  ProcessManager pm;
  EXPECT_FALSE(pm.kill("sleep"));  // nothing started yet

  std::optional<int> status;
  pm.finished.connect([&](int s) { status = s; });
  // Set on the runner thread and polled on this one, hence atomic. Once it is true the manager has
  // stored the child, so the kill below cannot come too early.
  std::atomic<bool> running = false;
  pm.started.connect([&] { running = true; });
  std::thread runner([&] { pm.run({"sleep", "60"}, ""); });
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(pm.kill("sleep"));
  runner.join();
  // The join above makes the runner's write to status visible here; 9 is SIGKILL.
  EXPECT_EQ(status, 128 + 9);
  EXPECT_FALSE(pm.kill("sleep"));  // already ended

  testing::internal::CaptureStdout();
  pm.run({"kest-no-such-program"}, "");
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(pm.kill("kest-no-such-program"));  // failed start
  EXPECT_TRUE(no_children_left());
}

TEST(ProcessManagerTest, RunEndsWithTheChildEvenWhenAGrandchildKeepsThePipes) {
  // A daemon started by the child inherits its output pipes; the run must
  // still end when the child itself ends.
  ProcessManager pm;
  // Filled by the handler on this thread, since run raises its signals on the thread that called
  // it.
  std::vector<std::string> lines;
  // The daemon's pid, as the child prints it: it is ended by that pid alone.
  std::atomic<long> daemon = 0;
  pm.output_changed.connect([&](const std::string& l) {
    lines.push_back(l);
    // The offset 8 skips "started " with its blank, leaving the number that the shell printed for
    // $!.
    if (l.rfind("started ", 0) == 0) daemon = std::atol(l.c_str() + 8);
  });
  std::atomic<bool> done = false;
  auto end_daemon = [&] {
    if (daemon > 0) ::kill(static_cast<pid_t>(daemon.load()), SIGKILL);
  };
  // After at most 400 waits of 50 ms, 20 seconds, the watchdog kills the daemon. That closes the
  // daemon's ends of the pipes, so a run that waits for them does not hold up the test until the
  // sleep is over.
  std::thread watchdog([&] {
    for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) end_daemon();
  });
  pm.run({"sh", "-c", "sleep 4242 & echo started $!"}, "");
  bool ended_before_watchdog = !done.exchange(true);
  watchdog.join();
  // The daemon outlives the shell that started it, so it is ended here as well.
  end_daemon();
  EXPECT_TRUE(ended_before_watchdog);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("started ", 0), 0u) << lines[0];
  EXPECT_GT(daemon.load(), 0) << lines[0];
}

TEST(ProcessManagerTest, ChildInheritsNoDescriptorsButTheStandardOnes) {
  // Not close-on-exec, like a listening socket that the library opened.
  int fd = ::dup2(::open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(fd, 57);
  // $$ is the shell's own process id, so the path names descriptor 57 of the child and not of this
  // test.
  auto answer = ProcessManager::run_get_output({"sh", "-c", "test -e /proc/$$/fd/57 && echo leaked || echo clean"}, "");
  ::close(fd);
  EXPECT_EQ(answer, "clean");
}

}  // namespace
}  // namespace kest
