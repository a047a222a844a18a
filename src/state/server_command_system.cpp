#include "state/server_command_system.h"

#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_environment_data(KestServerSystem&, RequestData&) { return std::nullopt; }

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_kest_data(KestServerSystem&, RequestData&) { return std::nullopt; }

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_status(KestServerSystem&, RequestData&) { return std::nullopt; }

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_result(KestServerSystem&, RequestData&) { return std::nullopt; }

}  // namespace kest
