// Small pieces shared by the command handlers: reading request values and
// package names. Stateless; used on the server's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/json_answer.h"
#include "http/kest_server.h"
#include "util/text.h"

namespace kest::command {

// The value of a request key; absent when the key is missing or its value
// could not be decoded.
inline OptString request_value(const RequestData& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  return it->second;
}

// The package names of a "package" value: the parts between ";" characters,
// empty parts included (they name no package), or the value alone. An
// absent value names nothing.
inline std::vector<std::string> package_names(const OptString& value) {
  if (!value) return {};
  return split(*value, ";");
}

}  // namespace kest::command
