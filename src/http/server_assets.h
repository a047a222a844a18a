// The browser interface's files, served from the server directory (the data
// directory's "server"): scripts, style sheets, images, pages and fonts,
// each kind from its own sub-directory with a fixed content type. Names that
// would leave that sub-directory (a ".." segment, an absolute name, a
// backslash, or a link pointing outside) are answered as missing files.
#pragma once

#include <optional>
#include <string>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class ServerAssets {
 public:
  // The whole file, or nothing when it is missing ("Error : " line when it
  // exists but cannot be read).
  static std::optional<std::string> get_file_contents(const std::string& file);
  static std::optional<std::string> get_file_data(const std::string& file);

  // Each kind's file named by the request's location, from its
  // sub-directory of `server_directory`.
  static std::optional<ServerItemResponse> assets_js(const std::string& server_directory, RequestData& get_data_map);
  static std::optional<ServerItemResponse> assets_css(const std::string& server_directory, RequestData& get_data_map);
  static std::optional<ServerItemResponse> assets_images(const std::string& server_directory,
                                                         RequestData& get_data_map);
  static std::optional<ServerItemResponse> assets_html(const std::string& server_directory, RequestData& get_data_map);
  static std::optional<ServerItemResponse> assets_fonts(const std::string& server_directory, RequestData& get_data_map);

  // The path of `name` inside `directory`, or nothing when the name is not
  // a plain relative name or the file it names lies outside the directory.
  static std::optional<std::string> resolve_inside(const std::string& directory, const std::string& name);
};

}  // namespace kest
