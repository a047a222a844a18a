#include "os/root_script_runner.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/file_manager.h"
#include "os/which.h"
#include "os/process_manager.h"
#include "os/shellinabox.h"
#include "util/console.h"
#include "util/path.h"
#include "util/shell_quote.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPollInterval(200);

// Comes before the body: the script says who it is, and however it ends
// (but killed) it leaves its exit status in the done file. It runs with
// root's usual umask, not the server's private one: what it installs is
// for every user of the computer, and the user's server reads the files it
// leaves in the (private) temp directory.
constexpr const char* kScriptStart =
    "#!/bin/bash\n"
    "umask 022\n"
    "readonly kest_done_file=\"%s\"\n"
    "echo $$ > \"%s\"\n"
    "trap 'echo \"Status: $?\" > \"$kest_done_file\"' EXIT\n"
    "\n";

// The terminal runs this launcher as the user; it asks for root through
// the privilege wrapper, in the terminal itself where the wrapper needs
// one (sudo, su). When the wrapper fails before the script has run (a
// refused password), the launcher says so through the done file.
constexpr const char* kLauncher =
    "#!/bin/bash\n"
    "\"%s\" /bin/bash \"%s\"\n"
    "status=$?\n"
    "if [[ ! -f \"%s\" ]] ; then\n"
    "\techo \"Nothing was run as root (status $status).\"\n"
    "\techo Refused > \"%s\"\n"
    "\t[[ -t 0 ]] && read -r -t 30 -p \"Press Enter to close.\" _\n"
    "fi\n";

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string quoted(const std::string& text) { return escape_for_double_quotes(text); }

}  // namespace

RootScriptRunner::RootScriptRunner(std::shared_ptr<BaseManager> base_manager) : base_mgr_(std::move(base_manager)) {}

RootScriptRunner::Files RootScriptRunner::files(const std::string& name) const {
  const std::string& temp = base_mgr_->get_temporary_directory();
  return Files{
      .script = build_path({temp, name + ".sh"}),
      .launcher = build_path({temp, name + "-run.sh"}),
      .pid = build_path({temp, name + "-pid.txt"}),
      .done = build_path({temp, name + "-done.txt"}),
  };
}

OptString RootScriptRunner::setting(const std::string& key) const {
  auto config = base_mgr_->get_main_configuration_file();
  if (!config) return std::nullopt;
  return config->get_value(key);
}

bool RootScriptRunner::uses_web_terminal() const { return setting("enable-shellinabox") == "true"; }

RootScriptRunner::Result RootScriptRunner::run(const std::string& name, const std::string& body) {
  const Files files = this->files(name);
  auto failure = [](Outcome outcome, std::string message) { return Result{outcome, std::nullopt, std::move(message)}; };

  // An outcome left by an earlier run must never be read for this one.
  for (const std::string* stale : {&files.pid, &files.done, &files.launcher}) {
    std::error_code ec;
    fs::remove(*stale, ec);
    if (ec) return failure(Outcome::failed, "Failed to delete file '" + *stale + "': " + ec.message());
  }
  const std::string script = format(kScriptStart, quoted(files.done).c_str(), quoted(files.pid).c_str()) + body;
  std::string error;
  if (!FileManager::replace_file(files.script, script, &error)) return failure(Outcome::failed, error);
  std::error_code ec;
  fs::permissions(files.script, fs::perms::owner_all, ec);
  // The script runs as root: refused, with the path at fault, while
  // another user could change it, the wrapper or the settings.
  if (auto refusal = base_mgr_->root_step_refusal({files.script})) {
    console::out("Error : " + *refusal + "\n");
    return failure(Outcome::refused, *refusal);
  }
  const std::string& wrapper = base_mgr_->get_root_command_file();

  if (!uses_web_terminal()) {
    const OptString terminal = find_terminal();
    if (!terminal) {
      console::out("Error: Unable to find terminal\n");
      return failure(Outcome::no_terminal, "Unable to find terminal");
    }
    if (!exists(wrapper)) return failure(Outcome::failed, "");
    const std::string launcher = format(kLauncher, quoted(wrapper).c_str(), quoted(files.script).c_str(),
                                        quoted(files.done).c_str(), quoted(files.done).c_str());
    if (!FileManager::replace_file(files.launcher, launcher, &error)) return failure(Outcome::failed, error);
    fs::permissions(files.launcher, fs::perms::owner_all, ec);
    // The terminal runs as the user and the launcher asks for root inside
    // it. Some terminals hand "-e" to a running server and return at once,
    // so success here only means the script is on its way.
    const std::optional<int> status =
        ProcessManager::run_get_status({*terminal, "-e", "\"" + quoted(files.launcher) + "\""}, "");
    // A terminal that ends with the launcher may pass on its status; what
    // the done file says counts more.
    if ((!status || *status != 0) && !exists(files.done) && !exists(files.pid)) return failure(Outcome::failed, "");
    if (!wait_for_script(files, script_start_timeout_)) return failure(Outcome::not_run, "");
  } else {
    const OptString program = Which::which("shellinaboxd", *base_mgr_);
    if (!program) {
      console::out("Error: Unable to find shellinaboxd\n");
      return failure(Outcome::no_web_terminal, "Unable to find shellinaboxd");
    }
    // The web terminal returns once the served command has ended; its
    // status says nothing about the script.
    ShellInABox web_terminal(*program, base_mgr_->get_temporary_directory(), setting("shellinabox-port"),
                             setting("shellinabox-parameters"));
    {
      std::lock_guard lock(web_terminal_mutex_);
      web_terminal_address_ = web_terminal.address();
    }
    // The person types the password in the web terminal: no desktop
    // prompt is asked for there.
    web_terminal.run("env -u DISPLAY -u WAYLAND_DISPLAY " + shell_quote(wrapper) + " /bin/bash " +
                     shell_quote(files.script));
    {
      // The terminal has ended with the script: its address opens nothing
      // any more.
      std::lock_guard lock(web_terminal_mutex_);
      web_terminal_address_.reset();
    }
    if (!wait_for_script(files, std::chrono::milliseconds(0))) return failure(Outcome::not_run, "");
  }
  return read_done(files);
}

RootScriptRunner::Result RootScriptRunner::read_done(const Files& files) {
  std::ifstream in(files.done, std::ios::binary);
  std::string line;
  std::getline(in, line);
  // "Refused" from the launcher: the wrapper never ran the script.
  if (!starts_with(line, "Status:")) {
    if (line == "Refused") return Result{Outcome::not_run, std::nullopt, ""};
    return Result{Outcome::ran, std::nullopt, ""};
  }
  const std::string number = trim(line.substr(std::string("Status:").size()));
  if (number.empty()) return Result{Outcome::ran, std::nullopt, ""};
  return Result{Outcome::ran, static_cast<int>(parse_leading_int(number)), ""};
}

bool RootScriptRunner::wait_for_script(const Files& files, std::chrono::milliseconds start_timeout) const {
  const auto start_deadline = std::chrono::steady_clock::now() + start_timeout;
  while (true) {
    if (exists(files.done)) return true;
    if (exists(files.pid)) {
      // Once the script has said who it is, wait as long as it runs. A pid
      // file that cannot be read (yet) gives no answer: keep waiting.
      std::ifstream in(files.pid);
      std::string text;
      if (in && std::getline(in, text)) {
        const std::int64_t pid = parse_leading_int(text);
        if (pid > 0 && !process_is_running(static_cast<long>(pid))) return exists(files.done);
      }
    } else if (std::chrono::steady_clock::now() >= start_deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

OptString RootScriptRunner::web_terminal_address() const {
  std::lock_guard lock(web_terminal_mutex_);
  return web_terminal_address_;
}

OptString RootScriptRunner::privilege_method() const {
  const std::string& wrapper = base_mgr_->get_root_command_file();
  // Only the wrapper this program writes knows "--method"; a wrapper of
  // the user's own could take it for a command.
  if (FileManager::read_file(wrapper).value_or("") != BaseManager::root_command_text()) return std::nullopt;
  std::vector<std::string> command;
  if (uses_web_terminal()) command = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
  command.insert(command.end(), {"/bin/bash", wrapper, "--method"});
  const OptString method = ProcessManager::run_get_output(command, "");
  for (const char* known : {"pkexec", "sudo", "su", "root"})
    if (method == known) return method;
  return std::nullopt;
}

OptString RootScriptRunner::find_terminal() const {
  const OptString terminals = setting("terminals");
  if (!terminals) return std::nullopt;
  if (contains(*terminals, ";")) {
    for (const std::string& entry : split(*terminals, ";")) {
      if (OptString path = Which::which(trim(entry), *base_mgr_)) return path;
    }
  }
  return Which::which(trim(*terminals), *base_mgr_);
}

}  // namespace kest
