/*
 * Answers each of the six project commands with an empty text response. Both parameters are
 * unnamed, so neither the server system nor the request data can influence the answer; the
 * returned optional holds a value in every case, and no state is read or changed here.
 */
#include "project/server_command_project.h"

#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandProject::cmd_get_projects(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandProject::cmd_create_project(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandProject::cmd_open_project(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandProject::cmd_get_current_project(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandProject::cmd_open_projects_directory(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandProject::cmd_clean_project(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

}  // namespace kest
