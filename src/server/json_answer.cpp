/*
 * Fills the fixed answer template and escapes description text; the message itself goes in
 * unescaped.
 */
#include "server/json_answer.h"

namespace kest::json {

std::string envelope(bool success, std::string_view message) {
  return std::string(" { \"success\" : \"") + (success ? "true" : "false") + "\" , \"message\" : \"" +
         std::string(message) + "\" } ";
}

std::string escape_description(std::string_view text) {
  // Backslashes first, or those put before the quotes would be doubled too.
  return replace_all(replace_all(text, "\\", "\\\\"), "\"", "\\\"");
}

}  // namespace kest::json
