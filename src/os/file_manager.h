// Copying files, and the matching files of one directory, for the project
// and system updates. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "util/text.h"

namespace kest {

class FileManager {
 public:
  // Copies the file, replacing an existing destination. False without a
  // message when nothing exists at target; false with an "Error : " line
  // (and the reason in `error`, when given) when the copy fails. A failed
  // copy leaves no partial destination.
  static bool copy(const std::string& target, const std::string& destination, std::string* error = nullptr);
  // Copies every regular file directly in `target` whose name matches the
  // SimpleRegex pattern (all files when it is absent) into the existing
  // directory `destination`. A failed copy prints its own line and does not
  // stop the others; the first one's reason goes to `error`, when given.
  // False, with an "Error : " line, only when the directory cannot be
  // listed.
  static bool copy_directory_files(const std::string& target, const std::string& destination,
                                   const OptString& simple_regex_string, std::string* error = nullptr);
  // The whole file at `path`, as bytes; absent when it cannot be opened or
  // read, with why in `error` (when given). The one way a whole file is
  // read; it sets no size bound: a caller reading a file that may be
  // hostile checks its size first (the list readers do).
  static std::optional<std::string> read_file(const std::string& path, std::string* error = nullptr);
  // Writes `content` as the whole file at `path` (creating or truncating
  // it). On failure `error` (when given) holds why.
  static bool write_file(const std::string& path, const std::string& content, std::string* error = nullptr);
  // Deletes whatever file is at `path` first, then writes it anew, so a
  // script never inherits the old file's owner or mode.
  static bool replace_file(const std::string& path, const std::string& content, std::string* error = nullptr);
};

}  // namespace kest
