// Child processes on Windows: arguments quoted so that the child's own
// parser (CommandLineToArgvW) gives them back unchanged, both output
// streams as lines, the exit code, the working directory, start failures,
// and a kill that ends only the child this manager started.
#include "os/process_manager.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// kest-test-child.exe, built beside the test program.
std::string child_program() {
  // A null module handle asks for the path of the running test program. The returned length
  // excludes the terminator and so gives the exact extent of the string.
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return (fs::path(std::wstring(path, n)).parent_path() / "kest-test-child.exe").string();
}

struct Outcome {
  std::vector<std::string> lines;
  std::optional<int> status;
  std::vector<std::string> errors;
};

// Runs one command to its end and gathers what its signals delivered. The handlers refer to r,
// which is declared before the manager and so outlives it. When the program cannot start, status
// stays absent.
Outcome run(const std::vector<std::string>& arguments, const std::string& directory = "") {
  Outcome r;
  ProcessManager pm;
  pm.output_changed.connect([&](const std::string& line) { r.lines.push_back(line); });
  pm.finished.connect([&](int status) { r.status = status; });
  pm.error_occured.connect([&](const std::string& message) { r.errors.push_back(message); });
  pm.run(arguments, directory);
  return r;
}

TEST(ProcessManagerWin32Test, ArgumentsArriveUnchanged) {
  // The arguments are ones that careless quoting changes. The path with a blank needs quotes, and
  // its final backslash would then escape the closing quote unless doubled; the empty one vanishes
  // without quotes.
  const std::vector<std::string> arguments = {
      "plain", "", "two words", "C:\\Program Files\\kest\\", "say \"hi\"", "a\\\\\"b", "trailing\\", "%PATH%", "a&b|c"};
  std::vector<std::string> command = {child_program(), "args"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const Outcome r = run(command);
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> expected;
  // The child prints each argument in brackets on a line of its own, so lost blanks or a missing
  // empty argument show up. The carriage return is kept in the line along with the line feed.
  for (const std::string& a : arguments) expected.push_back("[" + a + "]\r\n");
  EXPECT_EQ(r.lines, expected);
}

TEST(ProcessManagerWin32Test, ProgramInADirectoryWithBlanks) {
  TempDir dir;
  // The blanks are in both the directory and the file name, so an unquoted command line would be
  // cut inside the program's path.
  const std::string copy = dir / "with blank\\child copy.exe";
  fs::create_directories(dir / "with blank");
  fs::copy_file(child_program(), copy);
  const Outcome r = run({copy, "args", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, std::vector<std::string>{"[x]\r\n"});
}

TEST(ProcessManagerWin32Test, StreamsExitCodesAndDirectory) {
  EXPECT_EQ(run({child_program(), "err", "on the error stream"}).lines,
            std::vector<std::string>{"on the error stream\r\n"});
  for (int code : {0, 1, 3, 255}) EXPECT_EQ(run({child_program(), "exit", std::to_string(code)}).status, code);
  TempDir dir;
  const Outcome r = run({child_program(), "cwd"}, dir.path());
  ASSERT_EQ(r.lines.size(), 1u);
  // The child may spell the directory differently, so the two paths are compared as file system
  // objects, after the line end is cut off at the carriage return.
  EXPECT_EQ(fs::equivalent(r.lines[0].substr(0, r.lines[0].find('\r')), dir.path()), true) << r.lines[0];
}

// Covers an unknown program, an empty argument list and a directory that does not exist. Each must
// raise exactly one error and one output line with the same message, and no exit status.
TEST(ProcessManagerWin32Test, StartFailures) {
  const struct {
    std::vector<std::string> arguments;
    std::string directory;
    std::string message_start;
  } cases[] = {
      {{"kest-no-such-program"}, "", "Failed to execute child process \xE2\x80\x9Ckest-no-such-program\xE2\x80\x9D"},
      {{}, "", "Failed to execute child process"},
      {{child_program(), "args"}, "C:\\kest-no-such-directory", "Failed to change to directory"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.arguments, c.directory);
    EXPECT_EQ(r.status, std::nullopt);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind(c.message_start, 0), 0u) << r.errors[0];
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "Error : " + r.errors[0]);
  }
}

// Two managers run the same program, so a kill that went by program name would end both children.
// Each run blocks its caller and therefore needs a thread of its own.
TEST(ProcessManagerWin32Test, KillEndsOnlyItsOwnChild) {
  ProcessManager mine, other;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  for (ProcessManager* pm : {&mine, &other})
    pm->output_changed.connect([&](const std::string& line) {
      // Counts a child only once it has printed its "waiting" line. The handlers run on two
      // threads, so the mutex guards the count.
      if (line.rfind("waiting", 0) != 0) return;
      std::lock_guard lock(mutex);
      ++waiting;
      changed.notify_all();
    });
  EXPECT_FALSE(mine.kill("kest-test-child")) << "nothing runs yet";
  std::optional<int> mine_status, other_status;
  mine.finished.connect([&](int s) { mine_status = s; });
  other.finished.connect([&](int s) { other_status = s; });
  std::thread a([&] { mine.run({child_program(), "wait"}, ""); });
  std::thread b([&] { other.run({child_program(), "wait"}, ""); });
  {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping too, so children that reported before this point are
    // not missed.
    changed.wait(lock, [&] { return waiting == 2; });
  }
  EXPECT_TRUE(mine.kill("kest-test-child"));
  a.join();
  // A killed child reports 137 here, the same 128 + 9 that the POSIX test expects. The status is
  // read after the join, when the runner no longer writes it.
  EXPECT_EQ(mine_status, 137);
  // The other child of the same program still runs: it ends when told.
  ASSERT_TRUE(other.child_pid());
  HANDLE still = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*other.child_pid()));
  ASSERT_NE(still, nullptr);
  // A process handle becomes signalled when the process ends. A wait of zero milliseconds that
  // times out therefore shows that the other child still runs.
  EXPECT_EQ(WaitForSingleObject(still, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(still);
  // The second child has to be ended as well, or the join below would go on waiting for its run.
  EXPECT_TRUE(other.kill("kest-test-child"));
  b.join();
  EXPECT_EQ(other_status, 137);
  EXPECT_FALSE(mine.kill("kest-test-child")) << "already ended";
}

}  // namespace
}  // namespace kest
