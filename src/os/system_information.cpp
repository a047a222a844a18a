/*
 * Checks the Windows root before the POSIX one; a probe that fails counts as absent, not as an
 * exception.
 */
#include "os/system_information.h"

#include <filesystem>

namespace kest {

OperatingSystemType SystemInformation::get_operating_system_type() {
  std::error_code ec;
  if (std::filesystem::exists("C:\\", ec)) return OperatingSystemType::WINDOWS;
  if (std::filesystem::exists("/", ec)) return OperatingSystemType::LINUX;
  return OperatingSystemType::UNKNOWN;
}

}  // namespace kest
