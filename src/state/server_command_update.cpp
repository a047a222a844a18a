/*
 * Answers the project and system update commands and their result queries with a fixed text. An
 * update handler records nothing that its result handler reads; the two are independent and both
 * ignore their arguments.
 */
#include "state/server_command_update.h"

#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandUpdate::cmd_update_project(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandUpdate::cmd_get_update_project_result(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandUpdate::cmd_update_system(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandUpdate::cmd_get_update_system_result(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

}  // namespace kest
