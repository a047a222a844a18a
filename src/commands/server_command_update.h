// The project update and system update commands.
// Handlers run on the server's thread, one request at a time. A handler
// that answers nothing yet lets the router send an empty text answer.
#pragma once

#include <optional>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

class ServerCommandUpdate {
 public:
  static std::optional<ServerItemResponse> cmd_update_project(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_update_project_result(KestServerSystem& css,
                                                                         RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_update_system(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_update_system_result(KestServerSystem& css,
                                                                        RequestData& get_data_map);
  // What the system update would copy: [ { "from" : "...", "to" : "..." },... ]
  // ("[]" without a project).
  static std::optional<ServerItemResponse> cmd_get_update_system_files(KestServerSystem& css,
                                                                       RequestData& get_data_map);
};

}  // namespace kest
