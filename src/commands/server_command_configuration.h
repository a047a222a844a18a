// The configuration commands: list and save the main settings, open the source list.
// Handlers run on the server's thread, one request at a time. A handler
// that answers nothing yet lets the router send an empty text answer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "http/kest_server.h"
#include "http/server_item_response.h"
#include "os/system_information.h"
#include "util/text.h"

namespace kest {

class KestServerSystem;

// The text editor that opens the source list: the first program of the
// "editors" setting (names separated by ";") that `find` locates. None
// where no desktop is shown (Linux without DISPLAY or WAYLAND_DISPLAY),
// none installed or none named; `problem` then says so in a sentence.
struct EditorChoice {
  OptString program;
  std::string problem;
};
EditorChoice choose_editor(const std::string& editors, OperatingSystemType os, bool display,
                           const std::function<OptString(const std::string&)>& find);

class ServerCommandConfiguration {
 public:
  static std::optional<ServerItemResponse> cmd_get_configuration_entries(KestServerSystem& css,
                                                                         RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_save_configuration_entries(KestServerSystem& css,
                                                                          RequestData& get_data_map);
  static std::optional<ServerItemResponse> cmd_open_sources_list_file(KestServerSystem& css, RequestData& get_data_map);
};

}  // namespace kest
