// Decompressing downloaded package lists with the external gzip program
// (found by Which). Stateless; safe from any thread; the call blocks while
// gzip runs.
#pragma once

#include <string>

namespace kest {

class BaseManager;

class Compressor {
 public:
  // Runs "gzip -d source", which leaves the result at source without its
  // ".gz", and moves that file to destination (replacing one there). True
  // when the result is in place. False when gzip is not found or cannot
  // start, with "External Error : GZIP : <status>" when gzip fails, or with
  // an "Error : " line when the move fails.
  static bool decompress(const std::string& source, const std::string& destination, const BaseManager& base_mgr);
};

}  // namespace kest
