/*
 * Answers a request with the core facade's latest progress report, as JSON text put together by
 * hand: the message is escaped and both counts go out as quoted decimals.
 */
#include "commands/server_command_progress.h"

#include <string>

#include "commands/json_answer.h"
#include "commands/json_answer.h"
#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandProgress::cmd_get_progress(KestServerSystem& css, RequestData&) {
  const ProgressReport report = css.progress();
  return json::answer(" { \"message\" : \"" + json::escape_text(report.message) + "\", \"current\" : \"" +
                      std::to_string(report.current) + "\", \"total\" : \"" + std::to_string(report.total) + "\" } ");
}

}  // namespace kest
