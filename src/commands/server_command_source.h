// The PPA source commands.
// Handlers run on the server's thread, one request at a time. A handler
// that answers nothing yet lets the router send an empty text answer.
#pragma once

#include <optional>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

class ServerCommandSource {
 public:
  static std::optional<ServerItemResponse> add_ppa_repository(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> check_ppa_exists(KestServerSystem& css, RequestData& get_data_map);
};

}  // namespace kest
