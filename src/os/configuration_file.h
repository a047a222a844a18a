// One settings file: comment lines kept in order and "key : value" entries
// loaded into a hash map. The global files and each project's information
// file are ConfigurationFile objects, shared by their owners.
//
// Text format, one item per line: a line whose first non-blank character is
// "#" is a header (stored trimmed); any other line containing ":" is an
// entry, split at its first ":" with key and value trimmed; other lines are
// dropped. A saved file holds the headers, then one "key : value" line per
// entry in the map's iteration order.
//
// A file is "open" after a successful open_configuration() and "closed"
// again after a successful save: get_value() yields nothing and set_value()
// changes nothing while it is closed, though the map stays in memory.
//
// Saving never leaves half a file: the text goes to a temporary file in the
// same directory, which is flushed to disk and then renamed over the old
// file. On any failure the old file stays as it was.
//
// Threads: every member function is safe to call from any thread; one mutex
// guards the state and get_value() returns a copy. The map handed out by
// configuration_map() is the live map and is not guarded: read it only on
// the thread that changes settings (the main thread), or take
// configuration_map_copy() elsewhere; change entries through set_value().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/text.h"

namespace kest {

class ConfigurationFile {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  // Stores the file's name and directory; touches no file.
  ConfigurationFile(std::string config_name, std::string config_directory);
  ConfigurationFile(const ConfigurationFile&) = delete;
  ConfigurationFile& operator=(const ConfigurationFile&) = delete;

  // Reads the file. False, silently and with the state unchanged, when the
  // file does not exist; false with an "Error : " line when it cannot be read.
  bool open_configuration();
  // Writes the file and marks it closed. False with an "Error : " text (no
  // line break) when it cannot be written; the old file is then untouched.
  bool save_configuration();
  // Replaces the headers, adopts `config_map` as this file's map (shared with
  // the caller) and saves. Returns the save's result.
  bool create_configuration(std::vector<std::string> headers, std::shared_ptr<Map> config_map);

  // A copy of the key's value; absent when the file is closed or lacks the key.
  OptString get_value(const std::string& key) const;
  // Sets the key (adding it if new) when the file is open; an absent value
  // is stored as the empty text; a closed file is left as it is.
  void set_value(const std::string& key, const OptString& val);

  bool is_open() const;
  // The live map (not a copy); see the thread note above.
  std::shared_ptr<Map> configuration_map() const;
  // A copy of the entries taken under the lock, for readers on other threads.
  Map configuration_map_copy() const;
  // A copy of the header lines, in order.
  std::vector<std::string> headers() const;
  // The directory joined with the name.
  std::string file_path() const;

 private:
  // These expect mutex_ to be held.
  void parse_line(std::string_view line);
  bool save_locked();
  std::string written_form() const;

  const std::string config_name_;
  const std::string config_dir_;
  mutable std::mutex mutex_;
  bool is_open_ = false;
  std::shared_ptr<Map> config_map_;
  std::vector<std::string> headers_;
};

}  // namespace kest
