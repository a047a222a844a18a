// Byte counts as short human-readable sizes for the JSON replies, in apt's
// words. Stateless; safe from any thread.
#pragma once

#include <string>

#include "util/text.h"

namespace kest {

class SizeConverter {
 public:
  // The number a text starts with ("1536", " 2.5e3x"), as bytes, shown by
  // `bytes_text`. Absent, empty or unreadable text gives "0 B".
  static std::string convert(const OptString& size);

  // Powers of 1000 with apt's units "B", "kB", "MB", "GB", "TB": a figure
  // below 10 keeps one decimal ("4.2 MB"), larger ones none ("114 kB");
  // bytes never take a decimal ("512 B"). The unit is chosen after
  // rounding (999,960 bytes read "1.0 MB"); the decimal point is "." in
  // every locale. Negative or not finite values give "0 B". The browser's
  // formatSize follows the same rule.
  static std::string bytes_text(double bytes);
};

}  // namespace kest
