#include "process/installation_manager.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_manager.h"
#include "base/base_manager.h"
#include "base/configuration_file.h"
#include "base/which.h"
#include "process/process_manager.h"
#include "process/shellinabox.h"
#include "project/project.h"
#include "util/console.h"
#include "util/path.h"
#include "util/shell_quote.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPollInterval(200);

// The apt-get installation. The package tool's own exit status is taken
// from PIPESTATUS (after the pipe, $? is tee's), both its streams go to the
// log, and the run is "Incomplete" when apt-get says that it lacks an
// archive: "Unable to fetch some archives", or a "Need to get" line with a
// size other than "0 B" (apt 2.6 prints no "Need to get" line at all when
// every archive is present). The pid line and the done line let the
// manager wait for the script itself rather than for the terminal.
constexpr const char* kAptGetScript =
    "#!/bin/bash\n"
    "\n"
    "cache_dir=\"%s\"\n"
    "apt_options=\"%s\"\n"
    "packages=\"%s\"\n"
    "log_file=\"%s\"\n"
    "res_file=\"%s\"\n"
    "pid_file=\"%s\"\n"
    "done_file=\"%s\"\n"
    "lock_file=\"$cache_dir/lock\"\n"
    "\n"
    "echo $$ > \"$pid_file\"\n"
    "apt-get -o dir::cache::archives=\"$cache_dir\" $apt_options install $packages 2>&1 | tee \"$log_file\"\n"
    "echo Result: ${PIPESTATUS[0]} > \"$res_file\"\n"
    "grep \"Need to get\" \"$log_file\" | grep -v \"Need to get 0 B\" || "
    "grep \"E: Unable to fetch some archives\" \"$log_file\"\n"
    "if [[ $? -eq 0 ]] ; then\n"
    "\techo Incomplete >> \"$res_file\"\n"
    "fi\n"
    "grep \"Errors were encountered while processing\" \"$log_file\"\n"
    "if [[ $? -eq 0 ]] ; then\n"
    "\techo Error >> \"$res_file\"\n"
    "fi\n"
    "\n"
    "if [[ -f $lock_file ]] ; then\n"
    "\trm -f \"$lock_file\"\n"
    "fi\n"
    "\n"
    "echo Done > \"$done_file\"\n";

// The dpkg installation: the configured parameters are the one part placed
// unquoted; every path is quoted.
constexpr const char* kDpkgScript =
    "#!/bin/bash\n"
    "echo $$ > \"%s\"\n"
    "dpkg %s %s 2>&1 | tee \"%s\"\n"
    "echo Result: ${PIPESTATUS[0]} > \"%s\"\n"
    "echo Done > \"%s\"\n";

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}


}  // namespace

struct InstallationManager::Files {
  std::string script, log, result, pid, done;
};

InstallationManager::InstallationManager(std::shared_ptr<BaseManager> base_manager,
                                         std::shared_ptr<SourceManager> source_manager,
                                         std::shared_ptr<Project> project)
    : base_mgr_(std::move(base_manager)), source_mgr_(std::move(source_manager)), proj_(std::move(project)) {}

OptString InstallationManager::setting(const std::string& key) const {
  auto config = base_mgr_->get_main_configuration_file();
  if (!config) return std::nullopt;
  return config->get_value(key);
}

InstallationResultType InstallationManager::start_installation(const std::vector<PackagePtr>& packages) {
  packages_ = packages;
  if (!proj_->is_project_original_computer()) return InstallationResultType::PROHIBITED;

  const std::string& temp = base_mgr_->get_temporary_directory();
  const Files files{
      .script = build_path({temp, "install.sh"}),
      .log = build_path({temp, "install-log.txt"}),
      .result = build_path({temp, "install-result.txt"}),
      .pid = build_path({temp, "install-pid.txt"}),
      .done = build_path({temp, "install-done.txt"}),
  };
  const OptString installer = setting("default-installer");
  const bool use_dpkg = installer && *installer != "apt-get";
  return run_script(use_dpkg ? dpkg_script(files) : apt_get_script(files), files);
}

std::string InstallationManager::apt_get_script(const Files& files) const {
  std::string list;
  for (const PackagePtr& package : packages_)
    list += package->name().value_or("") + "=" + package->version().value_or("") + " ";
  auto quoted = [](const std::string& value) { return escape_for_double_quotes(value); };
  return format(kAptGetScript, quoted(proj_->packages_directory()).c_str(),
                quoted(setting("apt-get-parameters").value_or("")).c_str(), quoted(trim(list)).c_str(),
                quoted(files.log).c_str(), quoted(files.result).c_str(), quoted(files.pid).c_str(),
                quoted(files.done).c_str());
}

std::string InstallationManager::dpkg_script(const Files& files) const {
  std::string list;
  for (const PackagePtr& package : packages_) {
    // A record whose file name could lead outside the packages directory
    // has no file there to install.
    const OptString file = package->download_file_name();
    if (!file) continue;
    list += "\"" + escape_for_double_quotes(build_path({proj_->packages_directory(), *file})) + "\" ";
  }
  return format(kDpkgScript, escape_for_double_quotes(files.pid).c_str(),
                setting("dpkg-parameters").value_or("").c_str(), trim(list).c_str(),
                escape_for_double_quotes(files.log).c_str(), escape_for_double_quotes(files.result).c_str(),
                escape_for_double_quotes(files.done).c_str());
}

InstallationResultType InstallationManager::fail(InstallationResultType result, const std::string& message) {
  failed.emit(message);
  return result;
}

InstallationResultType InstallationManager::run_script(const std::string& script, const Files& files) {
  started.emit();

  // An outcome left by an earlier run must never be read for this one.
  for (const std::string* stale : {&files.result, &files.log, &files.pid, &files.done}) {
    std::error_code ec;
    fs::remove(*stale, ec);
    if (ec) return fail(InstallationResultType::FAILED, "Failed to delete file '" + *stale + "': " + ec.message());
  }
  std::string error;
  if (!FileManager::replace_file(files.script, script, &error)) return fail(InstallationResultType::FAILED, error);
  std::error_code ec;
  fs::permissions(files.script, fs::perms::owner_all, ec);
  // The script runs as root: refused, with the path at fault, while
  // another user could change it, the wrapper or the settings.
  if (auto refusal = base_mgr_->root_step_refusal({files.script})) {
    console::out("Error : " + *refusal + "\n");
    return fail(InstallationResultType::FAILED, *refusal);
  }

  if (setting("enable-shellinabox") != "true") {
    const OptString terminal = find_terminal();
    if (!terminal) {
      console::out("Error: Unable to find terminal\n");
      return fail(InstallationResultType::NO_TERMINAL, "Unable to find terminal");
    }
    // A cancelled password prompt or a terminal that cannot start fails
    // the wrapper. Some terminals hand "-e" to a running server and return
    // at once, so success here only means the script is on its way.
    const std::optional<int> status = ProcessManager::run_get_status(
        {base_mgr_->get_root_command_file(), *terminal, "-e", "\"" + escape_for_double_quotes(files.script) + "\""},
        "");
    if (!status || *status != 0) return fail(InstallationResultType::FAILED, "Installation Failed");
    if (!wait_for_script(files, script_start_timeout_))
      return fail(InstallationResultType::FAILED, "Installation Failed");
  } else {
    const OptString program = Which::which("shellinaboxd", *base_mgr_);
    if (!program) {
      console::out("Error: Unable to find shellinaboxd\n");
      return fail(InstallationResultType::FAILED, "Unable to find shellinaboxd");
    }
    // The web terminal returns once the served command has ended; its
    // status says nothing about the script.
    ShellInABox web_terminal(*program, base_mgr_->get_temporary_directory(), setting("shellinabox-port"),
                             setting("shellinabox-parameters"));
    {
      std::lock_guard lock(web_terminal_mutex_);
      web_terminal_address_ = web_terminal.address();
    }
    web_terminal.run("sudo bash " + shell_quote(files.script));
    {
      // The terminal has ended with the installation: its address opens
      // nothing any more.
      std::lock_guard lock(web_terminal_mutex_);
      web_terminal_address_.reset();
    }
    if (!wait_for_script(files, std::chrono::milliseconds(0)))
      return fail(InstallationResultType::FAILED, "Installation Failed");
  }
  return read_result(files);
}

bool InstallationManager::wait_for_script(const Files& files, std::chrono::milliseconds start_timeout) const {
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

InstallationResultType InstallationManager::read_result(const Files& files) {
  if (!exists(files.result)) return fail(InstallationResultType::FAILED, "Installation Failed");
  std::ifstream in(files.result, std::ios::binary);
  if (!in) {
    return fail(InstallationResultType::FAILED,
                "Failed to open file '" + files.result + "': " + std::generic_category().message(errno));
  }
  std::int64_t result = 0;
  bool complete = true;
  for (std::string line; std::getline(in, line);) {
    if (contains(line, "Incomplete")) complete = false;
    if (contains(line, "Error")) result = -1;
    if (contains(line, "Result")) {
      const std::size_t colon = line.find(':');
      result = colon == std::string::npos ? 0 : parse_leading_int(trim(line.substr(colon + 1)));
    }
  }
  if (in.bad()) {
    return fail(InstallationResultType::FAILED, "Failed to read file '" + files.result + "'");
  }
  if (!complete) return fail(InstallationResultType::INCOMPLETE, "Installation Incomplete");
  if (result != 0) return fail(InstallationResultType::FAILED, "Installation Failed");
  finished.emit();
  return InstallationResultType::SUCCESS;
}

OptString InstallationManager::web_terminal_address() const {
  std::lock_guard lock(web_terminal_mutex_);
  return web_terminal_address_;
}

OptString InstallationManager::find_terminal() {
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
