#include "core/installation_manager.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "os/file_manager.h"
#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/root_script_runner.h"
#include "core/project.h"
#include "os/which.h"
#include "os/process_manager.h"
#include "os/shellinabox.h"
#include "util/console.h"
#include "util/path.h"
#include "util/shell_quote.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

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
    "%s\n"
    "packages_dir=\"%s\"\n"
    "options=\"%s\"\n"
    "packages=(%s)\n"
    "files=(%s)\n"
    "archives=(%s)\n"
    "automatic=(%s)\n"
    "log_file=\"%s\"\n"
    "res_file=\"%s\"\n"
    "\n"
    ": > \"$log_file\"\n"
    "install_dir=$(mktemp -d /tmp/kest-install.XXXXXXXX)\n"
    "if [[ $? -ne 0 || -z $install_dir ]] ; then\n"
    "\techo \"Result: 1\" > \"$res_file\"\n"
    "\texit 1\n"
    "fi\n"
    "%s"
    "for i in \"${!files[@]}\" ; do\n"
    "\tfrom=\"$packages_dir/${files[$i]}\"\n"
    "\tto=\"$install_dir/${archives[$i]}\"\n"
    "\tif [[ -L $from || ! -f $from ]] || ! cp -P -- \"$from\" \"$to\" || [[ -L $to || ! -f $to ]] ; then\n"
    "\t\techo \"Not a regular file: $from\" | tee -a \"$log_file\"\n"
    "\t\trm -f -- \"$to\"\n"
    "\tfi\n"
    "done\n"
    "manual=$(apt-mark showmanual 2>/dev/null)\n";

// First, in the same root step, apt's lists are brought up to date from the
// project with the system update's own copy: apt at home then reads the
// lists the check read. When a file cannot be put in place nothing is
// installed ("Lists" in the result file).
constexpr const char* kCopyLists =
    "echo \"Copying the project's lists into apt's directories\" >> \"$log_file\"\n"
    "kest_copy_to_system >> \"$log_file\" 2>&1\n"
    "if [[ $? -ne 0 ]] ; then\n"
    "\techo \"E: Not every list of the project could be copied into apt's directories\" | tee -a \"$log_file\"\n"
    "\trm -rf -- \"$install_dir\"\n"
    "\tprintf 'Result: 1\\nLists\\n' > \"$res_file\"\n"
    "\texit 1\n"
    "fi\n";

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

std::string quoted_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += '"';
    out += escape_for_double_quotes(word);
    out += '"';
  }
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs_path(path), ec);
}

// The package tool's own reasons, from its log: the last few error lines
// ("E: ..." from apt, "dpkg: error ..." from dpkg), as ": A; B", or the
// empty text when it gave none.
std::string error_lines(const std::string& log) {
  constexpr std::size_t kMost = 5;
  std::ifstream in(log, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (!starts_with(line, "E: ") && !starts_with(line, "dpkg: error")) continue;
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) continue;
    lines.push_back(line.size() > 300 ? line.substr(0, 300) + "..." : line);
  }
  if (lines.empty()) return "";
  const std::size_t first = lines.size() > kMost ? lines.size() - kMost : 0;
  std::string text = ": ";
  if (first > 0) {
    text += '(';
    text += std::to_string(first);
    text += " more before) ";
  }
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) text += "; ";
    text += lines[i];
  }
  return text;
}

}  // namespace

struct InstallationManager::Files {
  std::string log, result;
};

InstallationManager::InstallationManager(std::shared_ptr<BaseManager> base_manager,
                                         std::shared_ptr<SourceManager> source_manager,
                                         std::shared_ptr<Project> project,
                                         std::shared_ptr<RootScriptRunner> root_runner)
    : base_mgr_(std::move(base_manager)),
      source_mgr_(std::move(source_manager)),
      proj_(std::move(project)),
      root_runner_(std::move(root_runner)) {}

OptString InstallationManager::setting(const std::string& key) const {
  auto config = base_mgr_->get_main_configuration_file();
  if (!config) return std::nullopt;
  return config->get_value(key);
}

InstallationResultType InstallationManager::start_installation(const std::vector<PackagePtr>& packages,
                                                               const std::vector<std::string>& chosen,
                                                               const HomeListCheck& lists) {
  packages_ = packages;
  chosen_ = chosen;
  if (!proj_->is_project_original_computer()) return InstallationResultType::PROHIBITED;

  const std::string& temp = base_mgr_->get_temporary_directory();
  const Files files{
      .log = build_path({temp, "install-log.txt"}),
      .result = build_path({temp, "install-result.txt"}),
  };
  const OptString installer = setting("default-installer");
  const bool use_dpkg = installer && *installer != "apt-get";
  // The same copy as the system update, so that the installation reads the
  // lists that the check read.
  std::string copy_function;
  if (!proj_->system_update_function(lists, &copy_function)) {
    started.emit();
    return fail(InstallationResultType::FAILED, "Installation Failed. The project's lists cannot be read");
  }
  return run_script(script(files, use_dpkg ? Installer::dpkg : Installer::apt_get, copy_function), files);
}

std::string InstallationManager::options(Installer installer) const {
  if (installer != Installer::apt_get) return setting("dpkg-parameters").value_or("");
  std::string words = setting("apt-get-parameters").value_or("");
  // What is installed is what was downloaded: without Recommends apt-get
  // must not reach for the recommended packages of the listed ones.
  if (!proj_->install_recommends()) words += words.empty() ? "--no-install-recommends" : " --no-install-recommends";
  return words;
}

std::string InstallationManager::script(const Files& files, Installer installer,
                                        const std::string& copy_function) const {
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
    const bool pool_present = fs::exists(fs_path(build_path({proj_->packages_directory(), *pool_name})), ec);
    const bool apt_present = apt_name && fs::exists(fs_path(build_path({proj_->packages_directory(), *apt_name})), ec);
    file_names.push_back(!pool_present && apt_present ? *apt_name : *pool_name);
    archive_names.push_back(apt_name.value_or(*pool_name));
  }
  const bool apt_get = installer == Installer::apt_get;
  std::string text =
      format(kScriptStart, copy_function.c_str(), escape_for_double_quotes(proj_->packages_directory()).c_str(),
             escape_for_double_quotes(options(installer)).c_str(), apt_get ? quoted_words(names).c_str() : "",
             quoted_words(file_names).c_str(), quoted_words(archive_names).c_str(), quoted_words(automatic).c_str(),
             escape_for_double_quotes(files.log).c_str(), escape_for_double_quotes(files.result).c_str(), kCopyLists);
  text += apt_get ? kAptGetRun : kDpkgRun;
  text += kScriptEnd;
  if (apt_get) text += kAptGetOutcome;
  return text;
}

InstallationResultType InstallationManager::fail(InstallationResultType result, const std::string& message) {
  failed.emit(message);
  return result;
}

InstallationResultType InstallationManager::run_script(const std::string& script, const Files& files) {
  started.emit();

  // An outcome left by an earlier run must never be read for this one.
  for (const std::string* stale : {&files.result, &files.log}) {
    std::error_code ec;
    fs::remove(fs_path(*stale), ec);
    if (ec) return fail(InstallationResultType::FAILED, "Failed to delete file '" + *stale + "': " + ec.message());
  }
  const RootScriptRunner::Result run = root_runner_->run("install", script);
  switch (run.outcome) {
    case RootScriptRunner::Outcome::ran:
      return read_result(files);
    case RootScriptRunner::Outcome::no_terminal:
      return fail(InstallationResultType::NO_TERMINAL, run.message);
    case RootScriptRunner::Outcome::not_run:
      return fail(InstallationResultType::FAILED,
                  "Installation Failed. " +
                      (run.message.empty() ? std::string("The root step did not run to its end") : run.message));
    default:
      return fail(InstallationResultType::FAILED, run.message.empty() ? "Installation Failed" : run.message);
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
  bool lists = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Lists") lists = true;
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
  if (lists) {
    return fail(InstallationResultType::FAILED,
                "Installation Failed. Not every list of the project could be copied into apt's directories; nothing "
                "was installed");
  }
  const std::string why = error_lines(files.log);
  if (!complete) return fail(InstallationResultType::INCOMPLETE, "Installation Incomplete" + why);
  if (result != 0) return fail(InstallationResultType::FAILED, "Installation Failed" + why);
  finished.emit();
  return InstallationResultType::SUCCESS;
}

}  // namespace kest
