// The installation commands.
// Handlers run on the server's thread, one request at a time. A handler
// that answers nothing yet lets the router send an empty text answer.
#pragma once

#include <optional>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

class ServerCommandInstall {
 public:
  static std::optional<ServerItemResponse> cmd_install_package(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_install_package_result(KestServerSystem& css,
                                                                          RequestData& get_data_map);
  // " { "address" : "<web terminal page>" } " while an installation runs in
  // the web terminal; the address is empty otherwise.
  static std::optional<ServerItemResponse> cmd_get_web_terminal(KestServerSystem& css, RequestData& get_data_map);
  // { "method" : "pkexec|sudo|su|root|", "terminal" : "window|web", "text" : "<what will be asked>" }
  static std::optional<ServerItemResponse> cmd_get_privilege(KestServerSystem& css, RequestData& get_data_map);
  // "/cmd/install/check-installation": whether the selection ("package",
  // names joined by ";", or "type" all-marked-to-download /
  // all-marked-to-install) can be installed at home from what the project
  // holds, and what is still missing.
  static std::optional<ServerItemResponse> cmd_check_installation(KestServerSystem& css, RequestData& get_data_map);
};

}  // namespace kest
