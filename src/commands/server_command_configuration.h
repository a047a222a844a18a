// The configuration commands: list and save the main settings, open the source list.
// Handlers run on the server's thread, one request at a time. A handler
// that answers nothing yet lets the router send an empty text answer.
#pragma once

#include <optional>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

class ServerCommandConfiguration {
 public:
  static std::optional<ServerItemResponse> cmd_get_configuration_entries(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_save_configuration_entries(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_open_sources_list_file(KestServerSystem& css, RequestData& get_data_map);
};

}  // namespace kest
