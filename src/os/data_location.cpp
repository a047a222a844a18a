/*
 * Works from its four arguments alone, so the caller must find out beforehand whether the base is
 * writable.
 */
#include "os/data_location.h"

#include "util/path.h"

namespace kest {

DataLocation choose_data_location(const std::string& base, bool base_writable, const std::string& home,
                                  const std::string& xdg_data_home) {
  DataLocation location;
  location.interface = build_path({base, "data", "server"});
  location.projects = build_path({home, "kest-system", "projects"});
  if (base_writable) {
    location.data = build_path({base, "data"});
    return location;
  }
  // front() is reached only for a non-empty string; "relative/share" fails the test and falls back
  // to the home directory.
  const std::string share =
      !xdg_data_home.empty() && xdg_data_home.front() == '/' ? xdg_data_home : build_path({home, ".local", "share"});
  location.data = build_path({share, "kest-system", "data"});
  location.per_user = true;
  return location;
}

}  // namespace kest
