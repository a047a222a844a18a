// MD5 and SHA-256 checksums of files, used to verify downloaded lists and
// package files.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "util/text.h"

namespace kest {

class MD5Sum {
 public:
  // The file's MD5 digest as 32 lower-case hexadecimal digits; absent when
  // the file cannot be opened or read to its end.
  static OptString get_md5(const std::string& filepath);
  // The file's SHA-256 digest as 64 lower-case hexadecimal digits; absent
  // as above.
  static OptString get_sha256(const std::string& filepath);
};

}  // namespace kest
