// The browsing, dependency and marking commands over the scanned package lists.
// Handlers run on the server's thread, one request at a time. A handler
// that answers nothing yet lets the router send an empty text answer.
#pragma once

#include <optional>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

class ServerCommandRepository {
 public:
  static std::optional<ServerItemResponse> cmd_scan_repositories(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_main_lists(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_sections(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_section_packages(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_available_packages(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_installed_packages(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_upgradable_packages(KestServerSystem& css,
                                                                       RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_downloaded_packages(KestServerSystem& css,
                                                                       RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_cleanup_packages(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_package_dependencies(KestServerSystem& css,
                                                                        RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_satisfied_downloaded_packages(KestServerSystem& css,
                                                                                 RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_next(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_previous(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_find_package(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_find_package_starts_with(KestServerSystem& css,
                                                                        RequestData& get_data_map);
  // A page of the records whose names and descriptions hold every word of
  // "text" ("start", "count": at most 1000, 20 when missing).
  static std::optional<ServerItemResponse> cmd_search_packages(KestServerSystem& css, RequestData& get_data_map);
  // What the details panel shows of the record "package".
  static std::optional<ServerItemResponse> cmd_get_package_details(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_get_marked_packages(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_mark_package(KestServerSystem& css, RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_unmark_package(KestServerSystem& css, RequestData& get_data_map);
};

}  // namespace kest
