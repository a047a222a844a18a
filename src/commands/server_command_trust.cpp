/*
 * Reports how the signature check of each release came out, and allows or refuses unsigned
 * downloads for a single release. Both handlers reach the releases through the facade and hold the
 * repository read lock just for that call. The listing is then built from a local copy. The change
 * request names its release by id and is answered with a success flag and a message.
 */
#include "commands/server_command_trust.h"

#include <string>

#include "core/kest_system.h"
#include "commands/json_answer.h"
#include "state/kest_server_system.h"
#include "commands/request.h"

namespace kest {
namespace {

// Only the value is escaped, so keys must be plain literals.
std::string pair(const char* key, const std::string& value) {
  return std::string("\"") + key + "\" : \"" + json::escape_text(value) + "\"";
}

// Whether the release's last check found it without any signature (the
// only case in which accepting unsigned lists means something): the
// check's "not signed" outcomes, refused or downloaded as allowed.
bool found_unsigned(const ReleaseTrust& r) {
  // The optional is tested first because a release may not have been checked yet. The message
  // prefix is part of the rule: rewording the check's "not signed" texts would turn this false.
  return r.last_check && !r.last_check->verified && !r.last_check->checked_at_home &&
         r.last_check->message.starts_with("not signed");
}

}  // namespace

std::optional<ServerItemResponse> ServerCommandTrust::cmd_get_release_trust(KestServerSystem& css, RequestData&) {
  auto kest = css.kest();
  std::vector<ReleaseTrust> releases;
  // Without a facade the list stays empty and the answer is "[]".
  if (kest) {
    auto lock = css.read_repository();
    releases = kest->release_trust();
  }
  std::string items;
  // "verified" has four values: empty before any check, "true", "home" and "false". A check at
  // home with any message other than kSignatureCheckedAtHome gives "false".
  for (const ReleaseTrust& r : releases) {
    if (!items.empty()) items += ",";
    // A release still to be checked at home shows "home" until a check
    // there has failed.
    const std::string verified = !r.last_check            ? ""
                                 : r.last_check->verified ? "true"
                                 : r.last_check->checked_at_home && r.last_check->message == kSignatureCheckedAtHome
                                     ? "home"
                                     : "false";
    items += " { " + pair("id", r.id) + ", " + pair("url", r.url) + ", " + pair("release", r.release) + ", " +
             pair("verified", verified) + ", " + pair("message", r.last_check ? r.last_check->message : "") + ", " +
             pair("allow_unsigned", r.allow_unsigned ? "true" : "false") + ", " +
             pair("unsigned", found_unsigned(r) ? "true" : "false") + " } ";
  }
  return json::answer("[" + items + "]");
}

std::optional<ServerItemResponse> ServerCommandTrust::cmd_allow_unsigned(KestServerSystem& css,
                                                                         RequestData& get_data_map) {
  const OptString id = command::request_value(get_data_map, "id");
  const OptString allow = command::request_value(get_data_map, "allow");
  if (!id || id->empty()) return json::answer(json::envelope(false, "Release Not Given"));
  // A missing value equals neither word, so it is refused here too, and *allow below is sure to
  // hold a value. The match is exact: "True" is refused.
  if (allow != "true" && allow != "false") return json::answer(json::envelope(false, "Allow Must Be true Or false"));
  auto kest = css.kest();
  if (!kest || !kest->project()) return json::answer(json::envelope(false, "No opened project"));
  const bool allowed = *allow == "true";
  // Declared outside the block so that the lock ends with the call and the answer is built without
  // it.
  bool done;
  {
    auto lock = css.read_repository();
    done = kest->set_allow_unsigned(*id, allowed);
  }
  const std::string& name = *id;
  if (!done) return json::answer(json::envelope(false, "Unknown release " + name));
  return json::answer(
      json::envelope(true, (allowed ? "Unsigned downloads allowed for " : "Unsigned downloads refused for ") + name));
}

}  // namespace kest
