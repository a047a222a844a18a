// The fixed locations of the apt and dpkg state on a Debian-family system.
// Constants only; safe from any thread.
#pragma once

#include <string>

namespace kest {

class AptInformation {
 public:
  static std::string get_sources_file() { return "/etc/apt/sources.list"; }
  // The trailing separator is part of the value.
  static std::string get_sources_directory() { return "/etc/apt/sources.list.d/"; }
  static std::string get_lists_directory() { return "/var/lib/apt/lists"; }
  static std::string get_status_file() { return "/var/lib/dpkg/status"; }
  static std::string get_preferences_file() { return "/etc/apt/preferences"; }
  // The trailing separator is part of the value.
  static std::string get_preferences_directory() { return "/etc/apt/preferences.d/"; }
};

}  // namespace kest
