// The interface's pages: "main.html" for "/" and any other path as the page
// of that name, from the server directory's "html" sub-directory.
#pragma once

#include <optional>
#include <string>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class ServerPages {
 public:
  static std::optional<ServerItemResponse> page_main(const std::string& server_directory, RequestData& get_data_map);
  // The page named by the location ("/settings" is "settings.html").
  static std::optional<ServerItemResponse> page_any(const std::string& server_directory, RequestData& get_data_map);
};

}  // namespace kest
