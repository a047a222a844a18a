/*
 * Starts child processes and turns their output into signals. `run` is the core: it spawns,
 * publishes the child under the mutex, blocks in the child's wait while lines are emitted, then
 * emits the status. The two static getters build a private manager, connect to its signals and
 * call `run`; the remaining static starters use ChildProcess directly and raise no signals.
 */
#include "os/process_manager.h"

#include <string_view>
#include <system_error>
#include <thread>

#include "os/system_information.h"
#include "util/console.h"
#include "util/text.h"

namespace kest {

void ProcessManager::run(const std::vector<std::string>& arguments, const std::string& working_directory) {
  std::string error;
  std::shared_ptr<ChildProcess> child =
      ChildProcess::spawn({.argv = arguments, .working_directory = working_directory}, &error);
  // A failed start emits neither `started` nor `finished`, so listeners must take `error_occured`
  // as the end of the run.
  if (!child) {
    console::out("[ProcMgr] Error : " + error + "\n");
    output_changed.emit("Error : " + error);
    error_occured.emit(error);
    return;
  }
  {
    // Published before `started` is raised, so a listener can already use `kill` or `child_pid`.
    // No signal is emitted with the lock held, since a listener calling either would deadlock.
    std::lock_guard lock(mutex_);
    child_ = child;
    child_pid_ = child->pid();
  }
  started.emit();

  // Split each stream into lines; a last line without terminator is
  // delivered when the child has ended.
  std::string pending[2];
  int status = child->wait([&](ChildProcess::Stream stream, std::string_view data) {
    // Each stream has its own buffer, so a half line of one is never joined to the other. "ab\ncd"
    // emits "ab\n" and keeps "cd"; a following "e\n" then emits "cde\n".
    std::string& buf = pending[static_cast<int>(stream)];
    buf.append(data);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      output_changed.emit(buf.substr(start, nl + 1 - start));
    buf.erase(0, start);
  });
  for (auto& rest : pending)
    if (!rest.empty()) output_changed.emit(rest);
  {
    std::lock_guard lock(mutex_);
    // Cleared only if still this run's child. `child_pid_` stays, so the id can be asked for after
    // the end.
    if (child_ == child) child_.reset();
  }
  finished.emit(status);
}

void ProcessManager::run_arglist(const std::vector<std::string>& arguments, const std::string& working_directory) {
  run(split(join(arguments, "<split>"), "<split>"), working_directory);
}

bool ProcessManager::kill(const std::string& name) {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the child object alive even if `run` drops its own meanwhile, and
    // the lock is free again before the kill.
    child = child_;
  }
  if (!child) return false;
  return child->kill();
}

std::optional<long> ProcessManager::child_pid() const {
  std::lock_guard lock(mutex_);
  return child_pid_;
}

std::optional<std::string> ProcessManager::run_get_output(const std::vector<std::string>& arguments,
                                                          const std::string& working_directory) {
  ProcessManager pm;
  std::optional<std::string> collected;
  pm.output_changed.connect([&](const std::string& line) {
    if (!collected) collected.emplace();
    collected->append(line);
  });
  pm.run(arguments, working_directory);
  // Trimmed once at the end, so line breaks inside the text survive. Output of blanks alone gives
  // a present, empty string.
  if (collected) *collected = trim(*collected);
  return collected;
}

std::optional<int> ProcessManager::run_get_status(const std::vector<std::string>& arguments,
                                                  const std::string& working_directory) {
  ProcessManager pm;
  std::optional<int> status;
  // `finished` is not raised when the start fails, which leaves the status absent.
  pm.finished.connect([&](int s) { status = s; });
  pm.run(arguments, working_directory);
  return status;
}

bool ProcessManager::run_sync(const std::vector<std::string>& arguments) {
  std::string error;
  auto child = ChildProcess::spawn({.argv = arguments, .output = ChildProcess::Output::kInherit}, &error);
  if (!child) {
    console::out("Error : " + error + "\n");
    return false;
  }
  child->wait({});
  return true;
}

bool ProcessManager::start_detached(const std::vector<std::string>& arguments) {
  std::string error;
  std::shared_ptr<ChildProcess> child = ChildProcess::spawn({.argv = arguments}, &error);
  if (!child) {
    console::out("Error : " + error + "\n");
    return false;
  }
  try {
    // The lambda's copy of the pointer keeps the child alive after this function returns. Reading
    // its output matters even though it is dropped: a child whose pipe is full would block.
    std::thread([child] { child->wait([](ChildProcess::Stream, std::string_view) {}); }).detach();
  } catch (const std::system_error& e) {
    // No thread: the child is ended and reaped now rather than left behind.
    console::out(std::string("Error : ") + e.what() + "\n");
    child->kill();
    child->wait([](ChildProcess::Stream, std::string_view) {});
    return false;
  }
  return true;
}

bool ProcessManager::run_default_application(const std::string& argument) {
  std::string opener;
  switch (SystemInformation::get_operating_system_type()) {
    case OperatingSystemType::LINUX:
      opener = "xdg-open";
      break;
    case OperatingSystemType::WINDOWS:
      opener = "explorer";
      break;
    case OperatingSystemType::UNKNOWN:
      break;
  }
  return start_detached({opener, argument});
}

}  // namespace kest
