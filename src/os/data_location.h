// Where the program keeps its writable data tree and reads its browser
// interface on Linux.
//
// A copy built into a directory its user can write (a local stage, a test
// tree) keeps everything in BASE/data, the interface in BASE/data/server.
// An installed copy (BASE is /usr/share/kest-system, owned by root) keeps
// each user's data in $XDG_DATA_HOME/kest-system/data, by default
// ~/.local/share/kest-system/data, and reads the interface from the
// shipped, read-only BASE/data/server. Projects are always in
// ~/kest-system/projects.
#pragma once

#include <string>

namespace kest {

struct DataLocation {
  std::string data;       // the data tree: bin, config, temp, ...
  std::string interface;  // the browser interface files (html, js, ...)
  std::string projects;   // one directory per project
  bool per_user = false;  // true when `data` is the per-user directory
};

// `base_writable`: whether the user may create the data tree under `base`.
// `xdg_data_home` is used only when it is an absolute path, as the XDG
// rules say; otherwise ~/.local/share.
DataLocation choose_data_location(const std::string& base, bool base_writable, const std::string& home,
                                  const std::string& xdg_data_home);

}  // namespace kest
