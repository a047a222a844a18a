/*
 * Reports no extension as handled here and fails each decompression with a fixed message.
 */
#include "os/builtin_decompressor.h"

namespace kest {

bool has_builtin_decompressor(std::string_view) { return false; }

bool decompress_builtin(std::string_view, const std::string&, const std::string&, std::string* error) {
  if (error) *error = "no built-in decompressor";
  return false;
}

}  // namespace kest
