// Finding an external program: first on the search path, the way the
// platform finds programs to start, then in the application's bin
// directory (where the Windows build keeps gzip and the downloaders).
// Stateless apart from reading the environment; safe from any thread.
#pragma once

#include <string>

#include "util/text.h"

namespace kest {

class BaseManager;

class Which {
 public:
  // The full path of the program `app_name` (".exe" is added on Windows),
  // or absent when it is neither on the search path nor in the bin
  // directory.
  static OptString which(const std::string& app_name, const BaseManager& base_mgr);
  // Only the search-path part: each directory of `search_path` (entries
  // separated by ":" or, on Windows, ";"; an empty entry is the current
  // directory) in order, the first executable regular file wins. A name
  // holding a separator is checked as it is, without a search.
  static OptString find_in_path(const std::string& name, const std::string& search_path);
};

}  // namespace kest
