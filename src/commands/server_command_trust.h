// The trust commands: each release of the open project's sources with its
// last signature check, and the permission to download a release that is
// not signed. Handlers run on the server's thread, one request at a time.
#pragma once

#include <optional>

#include "http/kest_server.h"
#include "http/server_item_response.h"

namespace kest {

class KestServerSystem;

class ServerCommandTrust {
 public:
  // "[ { "id" : …, "url" : …, "release" : …, "verified" : "true|false|",
  // "message" : …, "allow_unsigned" : "true|false" },… ]", one item per
  // distinct release in source order; "[]" without a project.
  static std::optional<ServerItemResponse> cmd_get_release_trust(KestServerSystem& css, RequestData& get_data_map);
  // "?id=<id>&allow=true|false": the envelope; false for an unknown id, an
  // "allow" that is neither word, or without an open project.
  static std::optional<ServerItemResponse> cmd_allow_unsigned(KestServerSystem& css, RequestData& get_data_map);
};

}  // namespace kest
