// Byte counts as short human-readable sizes for the JSON replies. Stateless;
// safe from any thread.
#pragma once

#include <string>

#include "util/text.h"

namespace kest {

class SizeConverter {
 public:
  // "N bytes" for up to three characters, else kb, mb or gb (powers of
  // 1000) rounded to a whole number. The unit follows the number of
  // characters of the text, not its value. Absent gives "0 bytes".
  static std::string convert(const OptString& size);
};

}  // namespace kest
