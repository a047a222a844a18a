// The system status commands: environment facts, product facts, status flags and results.
// Handlers run on the server's thread, one request at a time. A handler
// that answers nothing yet lets the router send an empty text answer.
#pragma once

#include <optional>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

class ServerCommandSystem {
 public:
  static std::optional<ServerItemResponse> cmd_get_environment_data(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_kest_data(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_status(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_result(KestServerSystem& css, RequestData& get_data_map);
};

}  // namespace kest
