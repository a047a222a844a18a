#include "commands/server_command_configuration.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/system_information.h"
#include "os/which.h"
#include "core/download_manager.h"
#include "os/process_manager.h"
#include "os/setting_checks.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "commands/json_answer.h"
#include "state/kest_server_system.h"
#include "util/console.h"
#include "util/path.h"
#include "util/text.h"

namespace kest {
namespace {

// The settings screen's envelope (no blank before the first comma).
std::string settings_envelope(bool success, const std::string& message) {
  return std::string(" { \"success\" : \"") + (success ? "true" : "false") + "\", \"message\" : \"" +
         json::escape_text(message) + "\" } ";
}

std::shared_ptr<ConfigurationFile> main_configuration(const KestServerSystem& css) {
  auto kest = css.kest();
  if (!kest || !kest->base_manager()) return nullptr;
  return kest->base_manager()->get_main_configuration_file();
}

bool has_control_character(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// Parameters become words of commands that run as root: only characters
// that no shell gives a meaning to (no quotes, substitutions, separators,
// redirections, globs or comments).
bool is_plain_parameter_text(std::string_view text) {
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view(" -_.,:=+/@%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The names of a comma-separated list setting ("axel,aria2c"), trimmed,
// empty parts left out.
std::vector<std::string> list_names(const std::string& value) {
  std::vector<std::string> names;
  for (const std::string& part : split(value, ","))
    if (!trim(part).empty()) names.push_back(trim(part));
  return names;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Why a choice or a list of choices holds a name the program does not know.
std::optional<std::string> choice_refusal(const std::string& key, const std::string& value,
                                          const std::vector<std::string>& known,
                                          const std::vector<std::string>& offered, bool is_list) {
  const std::string label = setting_checks::label_of(key);
  if (is_list) {
    for (const std::string& name : list_names(value))
      if (!holds(known, name)) return label + " may name only " + join(known, ", ") + ", not \"" + name + "\"";
    return std::nullopt;
  }
  const std::string name = trim(value);
  if (!holds(known, name) || !holds(offered, name))
    return label + " must be one of " + join(offered, ", ") + ", not \"" + name + "\"";
  return std::nullopt;
}

// The value a request gives a key, else the stored one.
std::string current_value(const std::string& key, const RequestData& request, const ConfigurationFile::Map& entries) {
  for (const auto& [request_key, value] : request)
    if (replace_all(request_key, "_", "-") == key && value) return *value;
  const auto stored = entries.find(key);
  return stored == entries.end() ? "" : stored->second;
}

// Why the new value of an existing setting is refused, if it is. The
// default terminals list is always taken back, although it names
// programs no one computer has all of.
std::optional<std::string> refusal(const std::string& key, const std::string& value, const std::string& old_value,
                                   const BaseManager* base_mgr, const RequestData& request,
                                   const ConfigurationFile::Map& entries) {
  const std::string label = setting_checks::label_of(key);
  if (has_control_character(key) || has_control_character(value))
    return "The setting " + label + " may not hold control characters";
  if (key.ends_with("-parameters") && !is_plain_parameter_text(value))
    return "The setting " + label + " may hold only letters, digits, blanks and - _ . , : = + / @ %";
  if (auto why = setting_checks::parameters_refusal(key, value)) return why;
  if (key == "parallel-downloads") {
    const std::string number = trim(value);
    const bool digits = !number.empty() && number.size() <= 2 &&
                        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(number) < 1 || std::stoi(number) > kMaxParallelDownloads)
      return "The setting " + label + " must be a whole number from 1 to " + std::to_string(kMaxParallelDownloads);
  }
  if (key == "downloaders" || key == "default-downloader") {
    const std::vector<std::string> offered = list_names(current_value("downloaders", request, entries));
    if (auto why = choice_refusal(key, value, setting_checks::known_downloaders(), offered, key == "downloaders"))
      return why;
  }
  if (key == "installers" || key == "default-installer") {
    const std::vector<std::string> offered = list_names(current_value("installers", request, entries));
    if (auto why = choice_refusal(key, value, setting_checks::known_installers(), offered, key == "installers"))
      return why;
  }
  if (key == "terminals" && value != old_value) {
    const auto defaults = BaseManager::generate_default_configuration_data_kest();
    const auto standard = defaults->find(key);
    if (standard != defaults->end() && standard->second == value) return std::nullopt;
    for (const std::string& entry : split(value, ";")) {
      const std::string name = trim(entry);
      if (name.empty()) continue;
      if (!base_mgr || !Which::which(name, *base_mgr))
        return "The setting " + label + " names " + name + ", which is not installed";
    }
  }
  return std::nullopt;
}

// A configuration value of the main settings, or "".
std::string config_value(const KestServerSystem& css, const std::string& key) {
  auto config = main_configuration(css);
  if (!config) return "";
  return config->get_value(key).value_or("");
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

EditorChoice choose_editor(const std::string& editors, OperatingSystemType os, bool display,
                           const std::function<OptString(const std::string&)>& find) {
  if (os == OperatingSystemType::LINUX && !display) {
    return {std::nullopt, "No editor can open here: the computer that runs Kest shows no desktop (no display)."};
  }
  std::vector<std::string> names;
  for (const std::string& part : split(editors, ";"))
    if (!trim(part).empty()) names.push_back(trim(part));
  if (names.empty()) return {std::nullopt, "No editor was found: name one in Settings (Text editors)."};
  for (const std::string& name : names)
    if (OptString path = find(name)) return {path, ""};
  return {std::nullopt,
          "No editor was found: install one of " + join(names, ", ") + ", or name yours in Settings (Text editors)."};
}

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
  const BaseManager* base_mgr = css.kest() ? css.kest()->base_manager().get() : nullptr;
  // Every value is checked before any is set: a refused request saves nothing.
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& [key, value] : get_data_map) {
    if (key == "location") continue;
    const std::string config_key = replace_all(key, "_", "-");
    auto existing = entries.find(config_key);
    // A value that does not decode ("%zz", "%00") or a key without one is
    // refused, never saved as an empty value.
    if (!value) {
      const std::string why = "The value of " + setting_checks::label_of(config_key) + " is not correctly encoded";
      console::out("[Configuration] Refused : " + why + "\n");
      return json::answer(settings_envelope(false, why));
    }
    const std::string& new_value = *value;
    if (auto why = refusal(config_key, new_value, existing == entries.end() ? "" : existing->second, base_mgr,
                           get_data_map, entries)) {
      console::out("[Configuration] Refused : " + *why + "\n");
      return json::answer(settings_envelope(false, *why));
    }
    // Only existing entries change; a request cannot add one.
    if (existing != entries.end()) changes.emplace_back(config_key, new_value);
  }
  for (const auto& [key, value] : changes) config->set_value(key, value);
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
  auto kest = css.kest();
  const auto project = kest ? kest->project() : nullptr;
  if (!project) return json::answer(settings_envelope(false, "No project is open: open a project first"));
  // Only the open project's own file is ever handed to the editor; nothing
  // of the request reaches the command line.
  const std::string file = project->sources_list_file();
  const std::string editors = config_value(css, "editors");
  const EditorChoice choice =
      choose_editor(editors, SystemInformation::get_operating_system_type(), has_display(),
                    [&](const std::string& name) { return Which::which(name, *kest->base_manager()); });
  if (!choice.program) return json::answer(settings_envelope(false, choice.problem + " The file is " + file));
  // The editor lives as long as the user keeps it open: it is started
  // without waiting, and the answer says whether it started.
  if (!ProcessManager::start_detached({*choice.program, file}))
    return json::answer(
        settings_envelope(false, "The editor " + *choice.program + " did not start. The file is " + file));
  return json::answer(settings_envelope(true, "Opened in " + path_text(fs_path(*choice.program).filename())));
}

}  // namespace kest
