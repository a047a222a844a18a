/*
 * Tells the operating systems apart by their root directories.
 */
#include "os/system_information.h"

#include <filesystem>

#include "util/path.h"

namespace kest {

// "C:\" goes first because "/" also resolves on Windows; a failed probe counts as absent, without
// throwing.
OperatingSystemType SystemInformation::get_operating_system_type() {
  std::error_code ec;
  if (std::filesystem::exists(fs_path("C:\\"), ec)) return OperatingSystemType::WINDOWS;
  if (std::filesystem::exists(fs_path("/"), ec)) return OperatingSystemType::LINUX;
  return OperatingSystemType::UNKNOWN;
}

}  // namespace kest
