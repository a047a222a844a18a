#include "server/server_command_configuration.h"

#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandConfiguration::cmd_get_configuration_entries(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandConfiguration::cmd_save_configuration_entries(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandConfiguration::cmd_open_sources_list_file(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

}  // namespace kest
