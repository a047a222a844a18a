#include "os/which.h"

#include <filesystem>
#include <system_error>

#include "os/base_manager.h"
#include "os/system_information.h"
#include "os/which_platform.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSearchPathSeparator = kPathSeparator == '\\' ? ";" : ":";

// Keeps the path as given when it cannot be made absolute, so a program that was found is still
// reported.
std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  return ec ? path.string() : full.string();
}

}  // namespace

OptString Which::find_in_path(const std::string& name, const std::string& search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos || name.find(kPathSeparator) != std::string::npos) {
    if (which_platform::is_program_file(fs_path(name))) return name;
    return std::nullopt;
  }
  for (const std::string& dir : split(search_path, kSearchPathSeparator)) {
    fs::path candidate = fs_path(dir.empty() ? "." : dir) / fs_path(name);
    if (which_platform::is_program_file(candidate)) return absolute_text(candidate);
  }
  return std::nullopt;
}

OptString Which::which(const std::string& app_name, const BaseManager& base_mgr) {
  if (app_name.empty()) return std::nullopt;
  std::string name = app_name;
  if (SystemInformation::get_operating_system_type() == OperatingSystemType::WINDOWS) name += ".exe";

  if (OptString found = which_platform::search_programs(name)) return found;

  std::string in_bin = build_path({base_mgr.get_bin_directory(), name});
  std::error_code ec;
  if (fs::exists(fs_path(in_bin), ec)) return in_bin;
  return std::nullopt;
}

}  // namespace kest
