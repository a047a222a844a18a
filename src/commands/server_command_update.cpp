/*
 * Starts the project and system updates in the background and hands out their outcomes, so a
 * request does not wait for an update to end. A start command refuses while its own status flag is
 * set, and its "success" tells only whether the work began. The outcome goes into the state's
 * results, where the matching result command reads it. The file list command starts nothing and
 * shows what a system update would copy or leave out.
 */
#include "commands/server_command_update.h"

#include "core/kest_system.h"
#include "core/project.h"
#include "commands/json_answer.h"
#include "state/kest_server_system.h"
#include "commands/request.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandUpdate::cmd_update_project(KestServerSystem& css, RequestData&) {
  if (css.get_status(StatusFlag::PROJECT_UPDATING))
    return json::answer(json::envelope(false, "Ongoing Project Update"));
  // Without a facade there is nothing to update, and the work would have
  // nothing to run on.
  const bool started = css.kest() && css.thread_update_project();
  return json::answer(json::envelope(started, ""));
}

std::optional<ServerItemResponse> ServerCommandUpdate::cmd_get_update_project_result(KestServerSystem& css,
                                                                                     RequestData&) {
  // Both texts are empty until a first outcome is stored, so a caller that polls can tell "not
  // yet" from "false".
  return json::answer(json::envelope_text(css.get_result(ResultKey::UPDATE_PROJECT_SUCCESS),
                                          css.get_result(ResultKey::UPDATE_PROJECT_MESSAGE)));
}

std::optional<ServerItemResponse> ServerCommandUpdate::cmd_update_system(KestServerSystem& css, RequestData&) {
  if (css.get_status(StatusFlag::SYSTEM_UPDATING)) return json::answer(json::envelope(false, "Ongoing System Update"));
  const bool started = css.kest() && css.thread_update_system();
  // The message is the same whether or not the work began; only "success" tells the two apart.
  return json::answer(json::envelope(started, "Updating system"));
}

std::optional<ServerItemResponse> ServerCommandUpdate::cmd_get_update_system_result(KestServerSystem& css,
                                                                                    RequestData&) {
  return json::answer(json::envelope_text(css.get_result(ResultKey::UPDATE_SYSTEM_SUCCESS),
                                          css.get_result(ResultKey::UPDATE_SYSTEM_MESSAGE)));
}

std::optional<ServerItemResponse> ServerCommandUpdate::cmd_get_update_system_files(KestServerSystem& css,
                                                                                   RequestData&) {
  // What the update would copy, each source file with the lines it would
  // add and take away, then what it leaves out ("refused", with why).
  auto kest = css.kest();
  auto project = kest ? kest->project() : nullptr;
  std::vector<Project::SystemFile> files;
  std::vector<Project::SkippedFile> skipped;
  if (project) {
    // The lists are judged by the open project's sources.
    auto lock = css.read_repository();
    // The lock covers the collecting only. The JSON is built afterwards from these local vectors.
    kest->system_update_files(&files, &skipped);
  }
  // A size above 1 means something follows the opening bracket, so a separator is due. No texts
  // give "[ ]", and a and b give [ "a", "b" ].
  auto lines = [](const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const std::string& text : texts) out += (out.size() > 1 ? ", \"" : " \"") + json::escape_text(text) + "\"";
    return out + " ]";
  };
  std::string body = "[";
  for (const Project::SystemFile& file : files) {
    if (body.size() > 1) body += ",";
    body += " { \"from\" : \"" + json::escape_text(file.from) + "\", \"to\" : \"" + json::escape_text(file.to) + "\"";
    // One changed side is enough to write both arrays, so a file that only gains lines has an
    // empty "removed". A file without changed lines has neither key.
    if (!file.added_lines.empty() || !file.removed_lines.empty())
      body += ", \"added\" : " + lines(file.added_lines) + ", \"removed\" : " + lines(file.removed_lines);
    body += " } ";
  }
  for (const Project::SkippedFile& file : skipped) {
    if (body.size() > 1) body += ",";
    body += " { \"from\" : \"" + json::escape_text(file.from) + "\", \"to\" : \"" + json::escape_text(file.to) +
            "\", \"refused\" : \"" + json::escape_text(file.reason) + "\" } ";
  }
  return json::answer(body + "]");
}

}  // namespace kest
