// The project commands: list, create, open, rename, delete and clean
// projects.
// Handlers run on the server's thread, one request at a time. A handler
// that answers nothing yet lets the router send an empty text answer.
#pragma once

#include <optional>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

class ServerCommandProject {
 public:
  static std::optional<ServerItemResponse> cmd_get_projects(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_create_project(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_open_project(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_current_project(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_open_projects_directory(KestServerSystem& css,
                                                                       RequestData& get_data_map);
  // Sets the open project's Recommends choice ("value": "true" or "false").
  static std::optional<ServerItemResponse> cmd_set_install_recommends(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_clean_project(KestServerSystem& css, RequestData& get_data_map);
  // Moves a project ("project") into the trash folder of the projects
  // folder. The current project is not deleted.
  static std::optional<ServerItemResponse> cmd_delete_project(KestServerSystem& css, RequestData& get_data_map);
  // Renames a project ("project") to "new_name"; the current project is
  // opened again under its new name, with its marks.
  static std::optional<ServerItemResponse> cmd_rename_project(KestServerSystem& css, RequestData& get_data_map);
};

}  // namespace kest
