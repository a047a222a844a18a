#include "core/installation_manager.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "os/file_manager.h"
#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/which.h"
#include "os/process_manager.h"
#include "os/shellinabox.h"
#include "core/project.h"
#include "util/console.h"
#include "util/path.h"
#include "util/shell_quote.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPollInterval(200);

// Both installers share the start and the end of one script. Every value
// is one double-quoted word (the lists are bash arrays); only the
// configured parameters are left for the shell to split.
//
// The script copies each package file into a fresh directory that root
// makes for the run, under the name apt looks for (with an epoch's colon
// quoted), and installs from there: nothing in the project, not a link nor
// a file swapped half way, decides what root reads or writes. A file that
// is a link or not a regular file is left out (apt then misses it). After
// a good run, what was installed only as a dependency is marked automatic
// unless the user had it installed by hand before, as apt does itself.
constexpr const char* kScriptStart =
    "#!/bin/bash\n"
    "\n"
    "packages_dir=\"%s\"\n"
    "options=\"%s\"\n"
    "packages=(%s)\n"
    "files=(%s)\n"
    "archives=(%s)\n"
    "automatic=(%s)\n"
    "log_file=\"%s\"\n"
    "res_file=\"%s\"\n"
    "pid_file=\"%s\"\n"
    "done_file=\"%s\"\n"
    "\n"
    "echo $$ > \"$pid_file\"\n"
    ": > \"$log_file\"\n"
    "install_dir=$(mktemp -d /tmp/kest-install.XXXXXXXX)\n"
    "if [[ $? -ne 0 || -z $install_dir ]] ; then\n"
    "\techo \"Result: 1\" > \"$res_file\"\n"
    "\techo Done > \"$done_file\"\n"
    "\texit 1\n"
    "fi\n"
    "for i in \"${!files[@]}\" ; do\n"
    "\tfrom=\"$packages_dir/${files[$i]}\"\n"
    "\tto=\"$install_dir/${archives[$i]}\"\n"
    "\tif [[ -L $from || ! -f $from ]] || ! cp -P -- \"$from\" \"$to\" || [[ -L $to || ! -f $to ]] ; then\n"
    "\t\techo \"Not a regular file: $from\" | tee -a \"$log_file\"\n"
    "\t\trm -f -- \"$to\"\n"
    "\tfi\n"
    "done\n"
    "manual=$(apt-mark showmanual 2>/dev/null)\n";

// The apt-get installation. The package tool's own exit status is taken
// from PIPESTATUS (after the pipe, $? is tee's), both its streams go to the
// log, and the run is "Incomplete" when apt-get says that it lacks an
// archive: "Unable to fetch some archives", or a "Need to get" line with a
// size other than "0 B" (apt 2.6 prints no "Need to get" line at all when
// every archive is present).
constexpr const char* kAptGetRun =
    "apt-get -o dir::cache::archives=\"$install_dir\" $options install \"${packages[@]}\" 2>&1 | "
    "tee -a \"$log_file\"\n"
    "status=${PIPESTATUS[0]}\n";

// The dpkg installation: the copied files, in order.
constexpr const char* kDpkgRun =
    "debs=()\n"
    "for archive in \"${archives[@]}\" ; do\n"
    "\tdebs+=(\"$install_dir/$archive\")\n"
    "done\n"
    "dpkg $options \"${debs[@]}\" 2>&1 | tee -a \"$log_file\"\n"
    "status=${PIPESTATUS[0]}\n";

constexpr const char* kScriptEnd =
    "rm -rf -- \"$install_dir\"\n"
    "echo Result: $status > \"$res_file\"\n"
    "if [[ $status -eq 0 ]] ; then\n"
    "\tauto=()\n"
    "\tfor name in \"${automatic[@]}\" ; do\n"
    "\t\tgrep -qxF -- \"$name\" <<< \"$manual\" || auto+=(\"$name\")\n"
    "\tdone\n"
    "\tif [[ ${#auto[@]} -gt 0 ]] ; then\n"
    "\t\tapt-mark auto \"${auto[@]}\" 2>&1 | tee -a \"$log_file\"\n"
    "\tfi\n"
    "fi\n";

constexpr const char* kAptGetOutcome =
    "grep \"Need to get\" \"$log_file\" | grep -v \"Need to get 0 B\" || "
    "grep \"E: Unable to fetch some archives\" \"$log_file\"\n"
    "if [[ $? -eq 0 ]] ; then\n"
    "\techo Incomplete >> \"$res_file\"\n"
    "fi\n"
    "grep \"Errors were encountered while processing\" \"$log_file\"\n"
    "if [[ $? -eq 0 ]] ; then\n"
    "\techo Error >> \"$res_file\"\n"
    "fi\n";

constexpr const char* kScriptDone =
    "\n"
    "echo Done > \"$done_file\"\n";

// The terminal runs this launcher as the user; it asks for root through
// the privilege wrapper, in the terminal itself where the wrapper needs
// one (sudo, su). When the wrapper fails before the script has run (a
// refused password), the launcher says so through the done file.
constexpr const char* kLauncher =
    "#!/bin/bash\n"
    "\"%s\" /bin/bash \"%s\"\n"
    "status=$?\n"
    "if [[ ! -f \"%s\" ]] ; then\n"
    "\techo \"The installation did not run (status $status).\"\n"
    "\techo Refused > \"%s\"\n"
    "\t[[ -t 0 ]] && read -r -t 30 -p \"Press Enter to close.\" _\n"
    "fi\n";

std::string quoted_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += "\"" + escape_for_double_quotes(word) + "\"";
  }
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}


}  // namespace

struct InstallationManager::Files {
  std::string script, launcher, log, result, pid, done;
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

InstallationResultType InstallationManager::start_installation(const std::vector<PackagePtr>& packages,
                                                               const std::vector<std::string>& chosen) {
  packages_ = packages;
  chosen_ = chosen;
  if (!proj_->is_project_original_computer()) return InstallationResultType::PROHIBITED;

  const std::string& temp = base_mgr_->get_temporary_directory();
  const Files files{
      .script = build_path({temp, "install.sh"}),
      .launcher = build_path({temp, "install-run.sh"}),
      .log = build_path({temp, "install-log.txt"}),
      .result = build_path({temp, "install-result.txt"}),
      .pid = build_path({temp, "install-pid.txt"}),
      .done = build_path({temp, "install-done.txt"}),
  };
  const OptString installer = setting("default-installer");
  const bool use_dpkg = installer && *installer != "apt-get";
  return run_script(script(files, use_dpkg ? Installer::dpkg : Installer::apt_get), files);
}

std::string InstallationManager::script(const Files& files, Installer installer) const {
  std::vector<std::string> names, file_names, archive_names, automatic;
  std::error_code ec;
  for (const PackagePtr& package : packages_) {
    const std::string name = package->name().value_or("");
    const std::string version = package->version().value_or("");
    names.push_back(name + "=" + version);
    if (chosen_.size() > 0 && std::find(chosen_.begin(), chosen_.end(), name) == chosen_.end())
      automatic.push_back(name);
    // A record whose file name could lead outside the packages directory
    // has no file there to install.
    const OptString pool_name = package->download_file_name();
    const OptString apt_name = package->apt_archive_name();
    if (!pool_name) continue;
    // Files downloaded under apt's own name are taken as well.
    const bool pool_present = fs::exists(build_path({proj_->packages_directory(), *pool_name}), ec);
    const bool apt_present = apt_name && fs::exists(build_path({proj_->packages_directory(), *apt_name}), ec);
    file_names.push_back(!pool_present && apt_present ? *apt_name : *pool_name);
    archive_names.push_back(apt_name.value_or(*pool_name));
  }
  const bool apt_get = installer == Installer::apt_get;
  std::string text = format(
      kScriptStart, escape_for_double_quotes(proj_->packages_directory()).c_str(),
      escape_for_double_quotes(setting(apt_get ? "apt-get-parameters" : "dpkg-parameters").value_or("")).c_str(),
      apt_get ? quoted_words(names).c_str() : "", quoted_words(file_names).c_str(),
      quoted_words(archive_names).c_str(), quoted_words(automatic).c_str(), escape_for_double_quotes(files.log).c_str(),
      escape_for_double_quotes(files.result).c_str(), escape_for_double_quotes(files.pid).c_str(),
      escape_for_double_quotes(files.done).c_str());
  text += apt_get ? kAptGetRun : kDpkgRun;
  text += kScriptEnd;
  if (apt_get) text += kAptGetOutcome;
  text += kScriptDone;
  return text;
}

InstallationResultType InstallationManager::fail(InstallationResultType result, const std::string& message) {
  failed.emit(message);
  return result;
}

InstallationResultType InstallationManager::run_script(const std::string& script, const Files& files) {
  started.emit();

  // An outcome left by an earlier run must never be read for this one.
  for (const std::string* stale : {&files.result, &files.log, &files.pid, &files.done, &files.launcher}) {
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
  const std::string& wrapper = base_mgr_->get_root_command_file();

  if (setting("enable-shellinabox") != "true") {
    const OptString terminal = find_terminal();
    if (!terminal) {
      console::out("Error: Unable to find terminal\n");
      return fail(InstallationResultType::NO_TERMINAL, "Unable to find terminal");
    }
    if (!fs::exists(wrapper)) return fail(InstallationResultType::FAILED, "Installation Failed");
    const std::string launcher =
        format(kLauncher, escape_for_double_quotes(wrapper).c_str(), escape_for_double_quotes(files.script).c_str(),
               escape_for_double_quotes(files.done).c_str(), escape_for_double_quotes(files.done).c_str());
    if (!FileManager::replace_file(files.launcher, launcher, &error))
      return fail(InstallationResultType::FAILED, error);
    ProcessManager::run_get_status({"chmod", "+x", files.launcher}, "");
    // The terminal runs as the user and the launcher asks for root inside
    // it. Some terminals hand "-e" to a running server and return at once,
    // so success here only means the script is on its way.
    const std::optional<int> status = ProcessManager::run_get_status(
        {*terminal, "-e", "\"" + escape_for_double_quotes(files.launcher) + "\""}, "");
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
    // The person types the password in the web terminal: no desktop
    // prompt is asked for there.
    web_terminal.run("env -u DISPLAY -u WAYLAND_DISPLAY " + shell_quote(wrapper) + " /bin/bash " +
                     shell_quote(files.script));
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

OptString InstallationManager::privilege_method() const {
  const std::string& wrapper = base_mgr_->get_root_command_file();
  // Only the wrapper this program writes knows "--method"; a wrapper of
  // the user's own could take it for a command.
  if (FileManager::read_file(wrapper).value_or("") != BaseManager::root_command_text()) return std::nullopt;
  std::vector<std::string> command;
  if (setting("enable-shellinabox") == "true") command = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
  command.insert(command.end(), {"/bin/bash", wrapper, "--method"});
  const OptString method = ProcessManager::run_get_output(command, "");
  for (const char* known : {"pkexec", "sudo", "su", "root"})
    if (method == known) return method;
  return std::nullopt;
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
