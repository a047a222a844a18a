/*
 * Builds JSON answers about the computer, the application, the running work and the latest
 * results. The texts are put together by hand, with small helpers that fix the spacing, and then
 * passed to json::answer. Status and result share one pair writer over maps taken from
 * KestServerSystem, while the environment answer reaches the open project through the facade. The
 * handlers ignore their request data and also answer when no project is open.
 */
#include "commands/server_command_system.h"

#include <array>
#include <string>
#include <string_view>

#include "os/system_information.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "commands/json_answer.h"
#include "commands/download_status_text.h"
#include "commands/kest_information.h"
#include "state/kest_server_system.h"

namespace kest {
namespace {

// The default covers every other enumerator, so the result is never null. The environment handler
// compares this text with "LINUX", so a changed word must change there too.
const char* operating_system_text(OperatingSystemType type) {
  switch (type) {
    case OperatingSystemType::LINUX:
      return "LINUX";
    case OperatingSystemType::WINDOWS:
      return "WINDOWS";
    default:
      return "UNKNOWN";
  }
}

// " { "name" : "%s" } " per entry, joined by ",".
template <std::size_t N>
std::string name_items(const std::array<std::string_view, N>& entries) {
  // An empty text marks the first entry, which works because each entry adds characters. Names go
  // in unescaped, so they must not hold quotes or backslashes.
  std::string text;
  for (const auto& entry : entries) {
    if (!text.empty()) text += ",";
    text += " { \"name\" : \"" + std::string(entry) + "\" } ";
  }
  return text;
}

// "\"key\" : \"value\" " per entry in key order, each but the first
// preceded by ",".
template <typename Map, typename ValueText>
std::string pairs_text(const Map& map, ValueText value_text) {
  // Keys are written as they stand; value_text must escape its values where they need it. Two
  // flags a and b come out as "a" : "true" ,"b" : "false" with a space after each value.
  std::string text;
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) text += ",";
    first = false;
    text += "\"" + key + "\" : \"" + value_text(value) + "\" ";
  }
  return text;
}

}  // namespace

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_environment_data(KestServerSystem& css, RequestData&) {
  const std::string os = operating_system_text(SystemInformation::get_operating_system_type());
  bool original = false;
  if (os == "LINUX") {
    auto kest = css.kest();
    // Either the facade or the project may be absent, and both cases answer "false".
    auto project = kest ? kest->project() : nullptr;
    original = project && project->is_project_original_computer();
  }
  return json::answer(" { \"operating_system\" : \"" + os + "\", \"original_computer\" : \"" +
                      (original ? "true" : "false") + "\" }  ");
}

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_kest_data(KestServerSystem&, RequestData&) {
  using K = KestInformation;
  auto quoted = [](std::string_view v) { return "\"" + std::string(v) + "\""; };
  return json::answer(
      " { \"application_name\" : " + quoted(K::application_name) + ", \"application_version\" : " +
      quoted(K::application_version) + ", \"application_revision\" : " + quoted(K::application_revision) +
      ", \"description\" : " + quoted(K::description) + ", \"short_description\" : " + quoted(K::short_description) +
      ", \"authors\" : [" + name_items(K::authors) + "], \"translators\" : [" + name_items(K::translators) +
      "], \"launchpad_url\" : " + quoted(K::launchpad_url) + ", \"facebook_url\" : " + quoted(K::facebook_url) +
      ", \"license\" : " + quoted(K::license) + " } ");
}

std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_status(KestServerSystem& css, RequestData&) {
  // One copy serves both the "system" object and the download decision below, so the two cannot
  // disagree within an answer.
  const auto flags = css.flag_status_map();
  std::string body =
      "\"system\" : {" + pairs_text(flags, [](bool on) { return std::string(on ? "true" : "false"); }) + "} ";
  // at() throws for an absent key, so the map has to hold each flag asked for here, even when it
  // is false.
  auto flag = [&](StatusFlag key) { return flags.at(flag_name(key)); };
  // The flags and the record are read one after the other; the record is a
  // copy, so a download that ends in between shows its last item once.
  if (flag(StatusFlag::PACKAGE_DOWNLOADING) || flag(StatusFlag::REPOSITORY_DOWNLOADING)) {
    if (const auto status = css.download_status()) {
      // The fields can be absent while a download runs, as for a list download before its first
      // report; "download" is then left out altogether.
      if (const auto text = download_current_item_fields(*status)) body += ",\"download\" : {" + *text + "} ";
    }
  }
  return json::answer("{ " + body + " }");
}

// Results carry free message text, so they are escaped, unlike the fixed words of the flags.
std::optional<ServerItemResponse> ServerCommandSystem::cmd_get_result(KestServerSystem& css, RequestData&) {
  return json::answer(
      "{ " + pairs_text(css.flag_result_map(), [](const std::string& v) { return json::escape_text(v); }) + " }");
}

}  // namespace kest
