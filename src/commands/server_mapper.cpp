/*
 * Keeps one handler per exact path and runs it on request; adding a path again replaces its
 * handler, and an unknown path or an empty handler gives nothing.
 */
#include "commands/server_mapper.h"

namespace kest {

void ServerMapper::add_handler(const std::string& address, ServerMapperHandler::Handler handler) {
  mappings_[address] = ServerMapperHandler{std::move(handler)};
}

std::optional<ServerItemResponse> ServerMapper::go(const std::string& address, KestServerSystem& css,
                                                   RequestData& get_data_map) const {
  auto it = mappings_.find(address);
  if (it == mappings_.end() || !it->second.handler) return std::nullopt;
  return it->second.handler(css, get_data_map);
}

}  // namespace kest
