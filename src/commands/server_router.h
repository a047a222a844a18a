// Turns each announced request into exactly one answer: the route table
// first, then the interface's pages and assets, else an empty text answer.
// `route` runs on the server's thread, one request at a time; `answer`
// serves the read-only commands (`side_by_side`) on helper threads, several
// at once and beside `route`: those only read state under its locks (the
// repository's as readers) and never move a listing's paging position.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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
  // The answer of a request without announcing it; for any thread.
  KestServer::Answer answer(const OptString& location, RequestData& get_data_map);
  // Whether the command of this path may be answered side by side.
  static bool side_by_side(std::string_view path);
  void map(const OptString& location, RequestData& get_data_map);
  std::optional<ServerItemResponse> map_special(const OptString& location, RequestData& get_data_map);

  std::shared_ptr<KestServerSystem> server_system() const { return css_; }

 private:
  void initialize_mappings();

  std::shared_ptr<KestServerSystem> css_;
  ServerMapper mapper_;
};

}  // namespace kest
