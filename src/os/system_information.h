// Which operating system the program runs on, found by probing the file
// system on every call.
#pragma once

namespace kest {

enum class OperatingSystemType { LINUX = 0, WINDOWS = 1, UNKNOWN = 2 };

class SystemInformation {
 public:
  // WINDOWS when "C:\" exists, else LINUX when "/" exists, else UNKNOWN.
  static OperatingSystemType get_operating_system_type();
};

}  // namespace kest
