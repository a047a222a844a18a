// The download commands: packages, package lists, stop, results and progress.
// Handlers run on the server's thread, one request at a time. A handler
// that answers nothing yet lets the router send an empty text answer.
#pragma once

#include <optional>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

class ServerCommandDownload {
 public:
  static std::optional<ServerItemResponse> cmd_download_package(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_download_repository(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_download_stop(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_download_package_result(KestServerSystem& css,
                                                                           RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_download_repository_result(KestServerSystem& css,
                                                                              RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_download_status(KestServerSystem& css, RequestData& get_data_map);
};

}  // namespace kest
