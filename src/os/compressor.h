// Decompressing package lists with the external programs gzip (".gz"), xz
// (".xz") and lz4 (".lz4"), found by Which; the format is chosen by the
// file name's extension. Used for downloaded lists and for the compressed
// lists apt keeps on a captured computer. Stateless; safe from any thread;
// a call blocks while the program runs.
#pragma once

#include <string>

#include "util/text.h"

namespace kest {

class BaseManager;

// What becomes of the compressed file.
enum class SourceFile {
  kRemove,  // used up: a downloaded file that has served its purpose
  kKeep,    // left untouched: another program's file (apt's own lists)
};

class Compressor {
 public:
  // The path without an extension decompress() knows; unchanged without one.
  static std::string plain_name(const std::string& path);

  // The program a file of this name needs that cannot be found (on the
  // search path or in the bin directory); absent when none is needed or it
  // is there.
  static OptString missing_program(const std::string& path, const BaseManager& base_mgr);

  // Decompresses `source` into `destination`, replacing a file there. The
  // program writes beside the destination (gzip and xz work on a copy of
  // the source put there), and only its complete result is renamed over
  // it: a failure leaves the destination as it was and no partial file.
  // With SourceFile::kRemove the source is moved, not copied, and is gone
  // once the program has been run, whatever its outcome. True when the
  // result is in place. False: quietly when the program is not found or
  // cannot start; with "External Error : GZIP : 1" (XZ, LZ4) when it fails;
  // with an "Error : " line for an unknown extension or a failed file
  // operation.
  static bool decompress(const std::string& source, const std::string& destination, const BaseManager& base_mgr,
                         SourceFile source_file = SourceFile::kRemove);
};

}  // namespace kest
