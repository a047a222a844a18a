#include "server/server_command_configuration.h"

#include <string>

#include "base/base_manager.h"
#include "base/configuration_file.h"
#include "base/system_information.h"
#include "process/process_manager.h"
#include "project/kest_system.h"
#include "project/project.h"
#include "server/json_answer.h"
#include "state/json_text.h"
#include "state/kest_server_system.h"
#include "util/text.h"

namespace kest {
namespace {

// The settings screen's envelope (no blank before the first comma).
std::string settings_envelope(bool success, const std::string& message) {
  return std::string(" { \"success\" : \"") + (success ? "true" : "false") + "\", \"message\" : \"" + message +
         "\" } ";
}

std::shared_ptr<ConfigurationFile> main_configuration(const KestServerSystem& css) {
  auto kest = css.kest();
  if (!kest || !kest->base_manager()) return nullptr;
  return kest->base_manager()->get_main_configuration_file();
}

}  // namespace

std::optional<ServerItemResponse> ServerCommandConfiguration::cmd_get_configuration_entries(KestServerSystem& css,
                                                                                            RequestData&) {
  std::string items = " ";
  if (auto config = main_configuration(css)) {
    // The map itself, not get_value(): listing works while the file is closed.
    bool first = true;
    for (const auto& [key, value] : config->configuration_map_copy()) {
      if (!first) items += ",";
      first = false;
      // Keys travel with "_" for "-"; values are escaped, since a setting
      // may hold any text (a quote would otherwise end the string).
      items += " \"" + json::escape_text(replace_all(key, "-", "_")) + "\" : \"" + json::escape_text(value) + "\" ";
    }
  }
  return json::answer(" { " + items + " } ");
}

std::optional<ServerItemResponse> ServerCommandConfiguration::cmd_save_configuration_entries(
    KestServerSystem& css, RequestData& get_data_map) {
  auto config = main_configuration(css);
  if (!config) return json::answer(settings_envelope(false, "Failed to save configuraiton changes"));
  const ConfigurationFile::Map entries = config->configuration_map_copy();
  for (const auto& [key, value] : get_data_map) {
    const std::string config_key = replace_all(key, "_", "-");
    // Only existing entries change; a request cannot add one.
    if (entries.count(config_key) != 0) config->set_value(config_key, value);
  }
  if (!config->save_configuration()) {
    return json::answer(settings_envelope(false, "Failed to save configuraiton changes"));
  }
  if (!config->open_configuration()) {
    return json::answer(settings_envelope(false, "Failed to re-open configuration file"));
  }
  return json::answer(settings_envelope(true, "Configuration Saved"));
}

std::optional<ServerItemResponse> ServerCommandConfiguration::cmd_open_sources_list_file(KestServerSystem& css,
                                                                                         RequestData&) {
  std::string program;
  switch (SystemInformation::get_operating_system_type()) {
    case OperatingSystemType::LINUX: program = "gedit"; break;
    case OperatingSystemType::WINDOWS: program = "explorer"; break;
    case OperatingSystemType::UNKNOWN: break;
  }
  if (!program.empty()) {
    // Only the open project's own file is ever handed to the editor; nothing
    // of the request reaches the command line.
    std::vector<std::string> arguments{program};
    if (auto kest = css.kest()) {
      if (auto project = kest->project()) arguments.push_back(project->sources_list_file());
    }
    // The editor lives as long as the user keeps it open: wait on a thread of its own.
    css.run_thread([arguments] { (void)ProcessManager::run_get_status(arguments, ""); });
  }
  return json::answer(settings_envelope(true, ""));
}

}  // namespace kest
