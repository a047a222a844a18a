// MD5 checksums of files, used to verify downloaded package files.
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
};

}  // namespace kest
