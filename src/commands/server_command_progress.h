// The progress command: the core facade's last progress report.
// Handlers run on the server's thread, one request at a time.
#pragma once

#include <optional>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

class ServerCommandProgress {
 public:
  // " { "message" : "<text>", "current" : "<n>", "total" : "<n>" } "
  static std::optional<ServerItemResponse> cmd_get_progress(KestServerSystem& css, RequestData& get_data_map);
};

}  // namespace kest
