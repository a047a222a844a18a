/*
 * Fills the success-and-message template; the boolean form delegates to the text form.
 */
#include "commands/json_answer.h"

namespace kest::json {

std::string envelope(bool success, std::string_view message) {
  return envelope_text(success ? "true" : "false", message);
}

std::string envelope_text(std::string_view success, std::string_view message) {
  // Empty arguments still give valid JSON, with "" as the value.
  return std::string(" { \"success\" : \"") + escape_text(success) + "\" , \"message\" : \"" + escape_text(message) +
         "\" } ";
}

}  // namespace kest::json
