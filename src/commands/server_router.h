// Turns each announced request into exactly one answer: the route table
// first, then the interface's pages and assets, else an empty text answer.
// Runs on the server's thread, one request at a time.
#pragma once

#include <memory>
#include <string>

#include "http/kest_server.h"
#include "commands/server_mapper.h"
#include "util/signal.h"

namespace kest {

class KestServerSystem;

class KestServerRouter {
 public:
  explicit KestServerRouter(std::shared_ptr<KestServerSystem> css);

  // "response-occurred": the body bytes, their length and the content type.
  Signal<const std::string&, std::size_t, const std::string&> response_occurred;
  Signal<> stop_server_requested;

  void route(const OptString& location, RequestData& get_data_map);
  void map(const OptString& location, RequestData& get_data_map);
  std::optional<ServerItemResponse> map_special(const OptString& location, RequestData& get_data_map);

  const ServerMapper& mapper() const { return mapper_; }
  std::shared_ptr<KestServerSystem> server_system() const { return css_; }
  void set_server_system(std::shared_ptr<KestServerSystem> css) { css_ = std::move(css); }

 private:
  void initialize_mappings();

  std::shared_ptr<KestServerSystem> css_;
  ServerMapper mapper_;
};

}  // namespace kest
