// The route table: exact request paths mapped to handlers. A handler gets
// the server state and the request's data map and returns the answer, or
// nothing to let the router fall back to its default.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

struct ServerMapperHandler {
  using Handler = std::function<std::optional<ServerItemResponse>(KestServerSystem& css, RequestData& get_data_map)>;
  Handler handler;
};

class ServerMapper {
 public:
  void add_handler(const std::string& address, ServerMapperHandler::Handler handler);
  // The handler's answer for the exact path, or nothing when no route has it.
  std::optional<ServerItemResponse> go(const std::string& address, KestServerSystem& css,
                                       RequestData& get_data_map) const;

 private:
  std::map<std::string, ServerMapperHandler> mappings_;
};

}  // namespace kest
