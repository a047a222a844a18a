/*
 * Answers both PPA commands with an empty text, without reading the request or touching the server
 * system.
 */
#include "repository/server_command_source.h"

#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandSource::add_ppa_repository(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandSource::check_ppa_exists(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

}  // namespace kest
