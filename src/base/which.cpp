/*
 * Finds the program file behind a command name without running anything. Which::which adds ".exe"
 * on Windows, lets find_in_path try the directories of PATH in order, and turns to the base
 * manager's bin directory only when that finds nothing. An empty name gives an absent result at
 * once.
 */
#include "base/which.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/base_manager.h"
#include "base/system_information.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// What execvp searches when PATH is not set.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";
constexpr const char* kSearchPathSeparator = kPathSeparator == '\\' ? ";" : ":";

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  // status follows symbolic links, so a link to a program counts as the program.
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  constexpr auto kAnyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // One execute bit is enough, whichever class it belongs to; this does not ask whether the
  // current user may run the file.
  return (status.permissions() & kAnyExec) != fs::perms::none;
}

std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  return ec ? path.string() : full.string();
}

}  // namespace

OptString Which::find_in_path(const std::string& name, const std::string& search_path) {
  if (name.empty()) return std::nullopt;
  // A name with a separator is already a path: as with execvp, no directory is searched, and the
  // name comes back as given, not made absolute.
  if (name.find('/') != std::string::npos || name.find(kPathSeparator) != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  for (const std::string& dir : split(search_path, kSearchPathSeparator)) {
    // An empty entry stands for the current directory. Making the result absolute keeps it valid
    // after a later change of directory.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (is_executable_file(candidate)) return absolute_text(candidate);
  }
  return std::nullopt;
}

OptString Which::which(const std::string& app_name, const BaseManager& base_mgr) {
  if (app_name.empty()) return std::nullopt;
  std::string name = app_name;
  if (SystemInformation::get_operating_system_type() == OperatingSystemType::WINDOWS) name += ".exe";

  const char* path_variable = std::getenv("PATH");
  // The default applies only when PATH is unset; a PATH that is set but empty is searched as it
  // is.
  if (OptString found = find_in_path(name, path_variable ? path_variable : kDefaultSearchPath)) return found;

  std::string in_bin = build_path({base_mgr.get_bin_directory(), name});
  std::error_code ec;
  if (fs::exists(in_bin, ec)) return in_bin;
  return std::nullopt;
}

}  // namespace kest
