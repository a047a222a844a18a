#include "state/server_command_install.h"

#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandInstall::cmd_install_package(KestServerSystem&, RequestData&) { return std::nullopt; }

std::optional<ServerItemResponse> ServerCommandInstall::cmd_get_install_package_result(KestServerSystem&, RequestData&) { return std::nullopt; }

}  // namespace kest
