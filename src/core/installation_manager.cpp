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
                                                               const std::vector<std::string>& chosen) {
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
  return run_script(script(files, use_dpkg ? Installer::dpkg : Installer::apt_get), files);
}

std::string InstallationManager::options(Installer installer) const {
  if (installer != Installer::apt_get) return setting("dpkg-parameters").value_or("");
  std::string words = setting("apt-get-parameters").value_or("");
  // What is installed is what was downloaded: without Recommends apt-get
  // must not reach for the recommended packages of the listed ones.
  if (!proj_->install_recommends()) words += words.empty() ? "--no-install-recommends" : " --no-install-recommends";
  return words;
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
      escape_for_double_quotes(options(installer)).c_str(),
      apt_get ? quoted_words(names).c_str() : "", quoted_words(file_names).c_str(),
      quoted_words(archive_names).c_str(), quoted_words(automatic).c_str(), escape_for_double_quotes(files.log).c_str(),
      escape_for_double_quotes(files.result).c_str());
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
    fs::remove(*stale, ec);
    if (ec) return fail(InstallationResultType::FAILED, "Failed to delete file '" + *stale + "': " + ec.message());
  }
  const RootScriptRunner::Result run = root_runner_->run("install", script);
  switch (run.outcome) {
    case RootScriptRunner::Outcome::ran:
      return read_result(files);
    case RootScriptRunner::Outcome::no_terminal:
      return fail(InstallationResultType::NO_TERMINAL, run.message);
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

}  // namespace kest
