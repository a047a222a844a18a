#include "os/root_script_runner.h"

#include <cstdlib>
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
// the system's usual creation mask: what apt, dpkg and package scripts
// make must be as readable as they make it, and the files it leaves in
// the user's temporary directory (0700) must be readable by the user, not
// only by root, as they would be under the server's own mask 077.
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
// refused password), the launcher says so through the done file; a script
// that started (its pid file is there) and was killed is not a refusal.
constexpr const char* kLauncher =
    "#!/bin/bash\n"
    "\"%s\" /bin/bash \"%s\"\n"
    "status=$?\n"
    "if [[ ! -f \"%s\" && ! -f \"%s\" ]] ; then\n"
    "\techo \"Nothing was run as root (status $status).\"\n"
    "\techo Refused > \"%s\"\n"
    "\t[[ -t 0 ]] && read -r -t 30 -p \"Press Enter to close.\" _\n"
    "fi\n";

// Why a step that was started did not run to its end.
constexpr const char* kPasswordRefused = "The password was refused: nothing was run as root";
constexpr const char* kWebTerminalRefused =
    "The password was refused, or the web terminal was closed before it was given: nothing was run as root";
constexpr const char* kNeverStarted = "The root step never started: the terminal ran nothing";
constexpr const char* kStopped = "The root step was stopped before it ended";

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs_path(path), ec);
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
  // Without a way to ask for root nothing is written or started.
  const Plan plan = this->plan();
  if (plan.way == Way::none) {
    console::out("Error: " + plan.problem + "\n");
    return failure(uses_web_terminal() ? Outcome::no_web_terminal : Outcome::no_terminal, plan.problem);
  }

  // An outcome left by an earlier run must never be read for this one.
  for (const std::string* stale : {&files.pid, &files.done, &files.launcher}) {
    std::error_code ec;
    fs::remove(fs_path(*stale), ec);
    if (ec) return failure(Outcome::failed, "Failed to delete file '" + *stale + "': " + ec.message());
  }
  const std::string script = format(kScriptStart, quoted(files.done).c_str(), quoted(files.pid).c_str()) + body;
  std::string error;
  if (!FileManager::replace_file(files.script, script, &error)) return failure(Outcome::failed, error);
  std::error_code ec;
  fs::permissions(fs_path(files.script), fs::perms::owner_all, ec);
  // The script runs as root: refused, with the path at fault, while
  // another user could change it, the wrapper or the settings.
  if (auto refusal = base_mgr_->root_step_refusal({files.script})) {
    console::out("Error : " + *refusal + "\n");
    return failure(Outcome::refused, *refusal);
  }
  const std::string& wrapper = base_mgr_->get_root_command_file();
  if (!exists(wrapper)) return failure(Outcome::failed, "");

  if (plan.way == Way::web) {
    if (plan.web_for_this_run)
      console::out("No window can be shown here (" + plan.no_window_reason +
                   "): the web terminal is switched on for this step; open it from the Install screen.\n");
    return run_in_web_terminal(*plan.program, files);
  }
  const std::string launcher =
      format(kLauncher, quoted(wrapper).c_str(), quoted(files.script).c_str(), quoted(files.done).c_str(),
             quoted(files.pid).c_str(), quoted(files.done).c_str());
  if (!FileManager::replace_file(files.launcher, launcher, &error)) return failure(Outcome::failed, error);
  fs::permissions(fs_path(files.launcher), fs::perms::owner_all, ec);
  if (plan.way == Way::direct) {
    // Nothing needs typing: the launcher runs as a child of its own and
    // returns when the script has ended.
    ProcessManager::run_get_status({"/bin/bash", files.launcher}, "");
    if (!wait_for_script(files, std::chrono::milliseconds(0)))
      return failure(Outcome::not_run, exists(files.pid) ? kStopped : kNeverStarted);
    return read_done(files);
  }
  // The terminal runs as the user and the launcher asks for root inside
  // it. Some terminals hand "-e" to a running server and return at once,
  // so success here only means the script is on its way.
  const std::optional<int> status =
      ProcessManager::run_get_status({*plan.program, "-e", "\"" + quoted(files.launcher) + "\""}, "");
  // A terminal that ends with the launcher may pass on its status; what
  // the done file says counts more.
  if ((!status || *status != 0) && !exists(files.done) && !exists(files.pid)) return failure(Outcome::failed, "");
  if (!wait_for_script(files, script_start_timeout_))
    return failure(Outcome::not_run, exists(files.pid) ? kStopped : kNeverStarted);
  return read_done(files);
}

RootScriptRunner::Result RootScriptRunner::run_in_web_terminal(const std::string& program, const Files& files) {
  // The web terminal returns once the served command has ended; its
  // status says nothing about the script.
  ShellInABox web_terminal(program, base_mgr_->get_temporary_directory(), setting("shellinabox-port"),
                           setting("shellinabox-parameters"));
  {
    std::lock_guard lock(web_terminal_mutex_);
    web_terminal_address_ = web_terminal.address();
  }
  // The person types the password in the web terminal: no desktop
  // prompt is asked for there.
  web_terminal.run("env -u DISPLAY -u WAYLAND_DISPLAY " + shell_quote(base_mgr_->get_root_command_file()) +
                   " /bin/bash " + shell_quote(files.script));
  {
    // The terminal has ended with the script: its address opens nothing
    // any more.
    std::lock_guard lock(web_terminal_mutex_);
    web_terminal_address_.reset();
  }
  if (!wait_for_script(files, std::chrono::milliseconds(0)))
    return Result{Outcome::not_run, std::nullopt, exists(files.pid) ? kStopped : kWebTerminalRefused};
  return read_done(files);
}

RootScriptRunner::Result RootScriptRunner::read_done(const Files& files) {
  std::ifstream in(files.done, std::ios::binary);
  std::string line;
  std::getline(in, line);
  // "Refused" from the launcher: the wrapper never ran the script.
  if (!starts_with(line, "Status:")) {
    if (line == "Refused") return Result{Outcome::not_run, std::nullopt, kPasswordRefused};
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

OptString RootScriptRunner::wrapper_method(bool without_display) const {
  const std::string& wrapper = base_mgr_->get_root_command_file();
  // Only the wrapper this program writes knows "--method"; a wrapper of
  // the user's own could take it for a command.
  if (FileManager::read_file(wrapper).value_or("") != BaseManager::root_command_text()) return std::nullopt;
  std::vector<std::string> command;
  if (without_display) command = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
  command.insert(command.end(), {"/bin/bash", wrapper, "--method"});
  const OptString method = ProcessManager::run_get_output(command, "");
  for (const char* known : {"pkexec", "sudo", "su", "root"})
    if (method == known) return method;
  return std::nullopt;
}

RootScriptRunner::Plan RootScriptRunner::plan() const {
  Plan plan;
  const OptString web_program = Which::which("shellinaboxd", *base_mgr_);
  if (uses_web_terminal()) {
    plan.method = wrapper_method(true);
    if (web_program) {
      plan.way = Way::web;
      plan.program = web_program;
    } else {
      plan.problem =
          "Unable to find shellinaboxd: install the shellinabox package, or set enable-shellinabox "
          "to false in the settings.";
    }
    return plan;
  }
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  const bool display = variable("DISPLAY") || variable("WAYLAND_DISPLAY");
  plan.program = display ? find_terminal() : std::nullopt;
  if (plan.program) {
    plan.way = Way::window;
    plan.method = wrapper_method(false);
    return plan;
  }
  plan.no_window_reason =
      display ? "none of the programs of the \"terminals\" setting is installed" : "there is no display";
  plan.method = wrapper_method(false);
  bool no_password = plan.method == "root" || (plan.method == "pkexec" && display);
  if (plan.method == "sudo" && Which::which("sudo", *base_mgr_)) {
    // Asked without a terminal: sudo fails at once where it would ask.
    no_password = ProcessManager::run_get_status({"sudo", "-n", "true"}, "") == 0;
  }
  if (no_password) {
    plan.way = Way::direct;
    return plan;
  }
  if (web_program) {
    plan.way = Way::web;
    plan.program = web_program;
    plan.web_for_this_run = true;
    plan.method = wrapper_method(true);
    return plan;
  }
  plan.problem =
      "Unable to ask for root here: " + plan.no_window_reason + ", " +
      (plan.method ? *plan.method + " needs a password" : "the privilege wrapper may ask for one") +
      " and the web terminal (shellinaboxd) is not installed. Install the shellinabox package" +
      (display ? ", or one of the programs of the \"terminals\" setting (or name an installed terminal there)"
               : ", or start the program on a desktop with a terminal program") +
      ".";
  return plan;
}

std::string RootScriptRunner::describe(const Plan& plan) {
  std::string asks;
  if (!plan.method) {
    asks = "the privilege wrapper in the program's bin directory asks for root in its own way";
  } else if (*plan.method == "pkexec") {
    asks = "the desktop asks for your password (pkexec)";
  } else if (*plan.method == "sudo") {
    asks = plan.way == Way::direct ? "sudo needs no password here: nothing is asked" : "sudo asks for your password";
  } else if (*plan.method == "su") {
    asks = "su asks for the root password";
  } else {
    asks = "the program runs as root: nothing is asked";
  }
  // sudo and su ask in the terminal itself.
  const std::string end = plan.method == "sudo" || plan.method == "su" ? " there." : ".";
  switch (plan.way) {
    case Way::window:
      return "A terminal window opens on this computer; " + asks + end;
    case Way::web:
      return std::string(plan.web_for_this_run ? "No window can be shown here (" + plan.no_window_reason +
                                                     "), so the web terminal is switched on for this step"
                                               : "The step runs in the web terminal") +
             ": open it from this screen when it starts; " + asks + end;
    case Way::direct:
      return "The step runs directly, without a terminal; " + asks + ".";
    case Way::none:
      break;
  }
  return plan.problem;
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
