/*
 * Answers the install command and its result query with a fixed text, reading neither the server
 * system nor the request data.
 */
#include "state/server_command_install.h"

#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandInstall::cmd_install_package(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandInstall::cmd_get_install_package_result(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

}  // namespace kest
