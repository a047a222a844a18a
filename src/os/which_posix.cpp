/*
 * Applies the POSIX rule for program files and feeds PATH to the shared search in Which.
 */
#include <cstdlib>
#include <system_error>

#include "os/which.h"
#include "os/which_platform.h"

namespace kest::which_platform {

namespace fs = std::filesystem;

// What execvp searches when PATH is not set.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

bool is_program_file(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  constexpr auto kAnyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // Any one of the three bits is enough, whoever the current user is.
  return (status.permissions() & kAnyExec) != fs::perms::none;
}

OptString search_programs(const std::string& name) {
  const char* path_variable = std::getenv("PATH");
  // A PATH that is set but empty is passed on unchanged.
  return Which::find_in_path(name, path_variable ? path_variable : kDefaultSearchPath);
}

}  // namespace kest::which_platform
