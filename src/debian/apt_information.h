// The fixed locations of the apt and dpkg state on a Debian-family system,
// and the compressed forms apt may keep its lists in. Constants only; safe
// from any thread.
#pragma once

#include <string>
#include <vector>

namespace kest {

class AptInformation {
 public:
  static std::string get_sources_file() { return "/etc/apt/sources.list"; }
  // The trailing separator is part of the value.
  static std::string get_sources_directory() { return "/etc/apt/sources.list.d/"; }
  static std::string get_lists_directory() { return "/var/lib/apt/lists"; }
  // The extensions of the compressed forms of a list in the lists
  // directory ("…_Packages.lz4"; apt's "Acquire::GzipIndexes" and the
  // like), in the order a capture prefers them.
  static std::vector<std::string> get_list_compression_extensions() { return {".lz4", ".gz", ".xz"}; }
  static std::string get_status_file() { return "/var/lib/dpkg/status"; }
  // The keys apt trusts for every source without "signed-by", and the
  // directory where keys named by "signed-by" usually live.
  static std::string get_trusted_keyring() { return "/etc/apt/trusted.gpg"; }
  static std::string get_trusted_keyring_directory() { return "/etc/apt/trusted.gpg.d"; }
  static std::string get_keyrings_directory() { return "/etc/apt/keyrings"; }
  static std::string get_preferences_file() { return "/etc/apt/preferences"; }
  // apt's own settings: the main file and the parts directory.
  static std::string get_configuration_file() { return "/etc/apt/apt.conf"; }
  static std::string get_configuration_directory() { return "/etc/apt/apt.conf.d/"; }
  // The trailing separator is part of the value.
  static std::string get_preferences_directory() { return "/etc/apt/preferences.d/"; }
};

}  // namespace kest
