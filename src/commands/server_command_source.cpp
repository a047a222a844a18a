#include "commands/server_command_source.h"

#include <string>

#include "core/kest_system.h"
#include "core/source_manager.h"
#include "commands/json_answer.h"
#include "state/kest_server_system.h"

namespace kest {
namespace {

// A request value; absent when the key is missing or could not be decoded.
OptString request_value(const RequestData& data, const std::string& key) {
  // A missing key and a stored nullopt give the same result, while an empty string still counts as
  // a value.
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  return it->second;
}

// The flag is written as a quoted string: "exists", true and "" give { "exists" : "true",
// "message" : "" } with a space at each end. Only the message is escaped, so first_key must be
// plain text.
std::string answer_template(const char* first_key, bool flag, const std::string& message) {
  return std::string(" { \"") + first_key + "\" : \"" + (flag ? "true" : "false") + "\", \"message\" : \"" +
         json::escape_text(message) + "\" } ";
}

}  // namespace

std::optional<ServerItemResponse> ServerCommandSource::add_ppa_repository(KestServerSystem& css,
                                                                          RequestData& get_data_map) {
  const OptString ppa = request_value(get_data_map, "ppa");
  if (!ppa) return json::answer(answer_template("success", false, "PPA Not Given"));
  const OptString entry = request_value(get_data_map, "sources_list_entry");
  if (!entry) return json::answer(answer_template("success", false, "Sources List Entry Not Given"));
  const OptString release = request_value(get_data_map, "release");
  if (!release) return json::answer(answer_template("success", false, "Release Not Given"));

  auto kest = css.kest();
  // Adding rebuilds the source list that scans and downloads read.
  auto lock = css.write_repository();
  auto sources = kest ? kest->source_manager() : nullptr;
  if (!sources) return json::answer(answer_template("success", false, ""));
  if (sources->check_ppa_exists(*ppa)) {
    return json::answer(answer_template("success", false, "The Personal Package Archive '" + *ppa + "' already exist"));
  }
  // The source manager refuses list names that would leave its directory.
  const bool created = sources->create_ppa_source_list(*ppa, *entry, *release);
  if (created) sources->scan_sources();
  return json::answer(answer_template("success", created, ""));
}

std::optional<ServerItemResponse> ServerCommandSource::check_ppa_exists(KestServerSystem& css,
                                                                        RequestData& get_data_map) {
  const OptString ppa = request_value(get_data_map, "ppa");
  if (!ppa) return json::answer(answer_template("exists", false, "PPA Not Given"));
  auto kest = css.kest();
  auto lock = css.read_repository();
  auto sources = kest ? kest->source_manager() : nullptr;
  // Without a source manager the answer is the same as for an unknown PPA.
  const bool exists = sources && sources->check_ppa_exists(*ppa);
  return json::answer(answer_template("exists", exists, ""));
}

}  // namespace kest
