#include "commands/json_answer.h"

namespace kest::json {

std::string envelope(bool success, std::string_view message) {
  return std::string(" { \"success\" : \"") + (success ? "true" : "false") + "\" , \"message\" : \"" +
         escape_text(message) + "\" } ";
}

}  // namespace kest::json
