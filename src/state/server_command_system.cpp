/*
 * Answers four system queries, each with a fixed text wrapped by ServerItemResponse::text. The
 * handlers read neither of their arguments and keep nothing between calls, so no order among them
 * matters.
 */
#include "state/server_command_system.h"

#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_environment_data(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_kest_data(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_status(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_result(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

}  // namespace kest
