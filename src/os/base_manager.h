// The application's directory tree under the data directory, its three
// global configuration files (main settings, package section names,
// distribution equivalences) and the privilege wrapper script "root" in the
// bin directory. Creates whatever is missing at start and keeps the files
// loaded for the other managers.
//
// The core facade owns one BaseManager for the whole run and shares it with
// every manager that needs a path or a setting. Threads: the paths are fixed
// by the constructor and may be read from any thread. The create_*, check_*
// and initialize_base operations run on the main thread during start-up,
// before any background work starts; afterwards the configuration objects
// are only read through the getters (each ConfigurationFile guards itself).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "os/configuration_file.h"
#include "util/signal.h"

namespace kest {

class BaseManager {
 public:
  using ConfigurationMap = ConfigurationFile::Map;

  // Sets every path from the two directories; touches no file. The browser
  // interface is read from `interface_dir`, by default the data directory's
  // "server".
  BaseManager(std::string base_dir, std::string proj_dir, std::string interface_dir = "");
  BaseManager(const BaseManager&) = delete;
  BaseManager& operator=(const BaseManager&) = delete;

  // "process-progress-changed" (message, current, total); relayed by the
  // facade, never raised here.
  Signal<const std::string&, int, int> process_progress_changed;

  // create_directories(), create_configuration_files(), create_tools();
  // returns create_tools()'s result.
  bool create_update_base();
  // Creates every missing directory with its parents; failures show up in
  // check_directories(). The data directory and those holding what runs as
  // root (bin, config, temp, .hidden) are made 0700 when created here.
  void create_directories();
  // True when something exists at each of the fourteen directory paths.
  bool check_directories() const;
  // Writes every missing configuration file with its headers and defaults,
  // readable by its owner only (0600); an existing file is left alone.
  void create_configuration_files();
  // True when the sections, app-share and main files all exist.
  bool check_configuration_files() const;
  // Writes the privilege wrapper when it is missing, or when it holds the
  // text of an earlier version, executable by its owner only (0700). True
  // when it exists afterwards; false when it could not be written. Only on
  // Linux: elsewhere no wrapper is written, one of this program's is
  // removed, and the answer is true.
  bool create_tools();
  // The text of the privilege wrapper this version writes.
  static std::string_view root_command_text();
  // Why a root step must not run: the privilege wrapper, the main settings
  // file or one of `scripts` (or a directory above one of them, up to the
  // home directory) can be changed by another user. The text names the
  // path; nothing when the step may run.
  std::optional<std::string> root_step_refusal(const std::vector<std::string>& scripts = {}) const;
  // Loads the three files and merges missing default settings into the main
  // file (saved and re-opened when anything was added).
  void initialize_base();

  static std::shared_ptr<ConfigurationMap> generate_default_configuration_data_kest();
  static std::shared_ptr<ConfigurationMap> generate_default_configuration_data_sections();
  static std::shared_ptr<ConfigurationMap> generate_default_configuration_data_app_share();

  const std::string& get_main_directory() const { return main_dir_; }
  const std::string& get_interface_directory() const { return interface_dir_; }
  const std::string& get_projects_directory() const { return proj_dir_; }
  const std::string& get_bin_directory() const { return bin_dir_; }
  const std::string& get_configurations_directory() const { return config_dir_; }
  const std::string& get_logs_directory() const { return logs_dir_; }
  const std::string& get_error_logs_directory() const { return logs_error_dir_; }
  const std::string& get_debug_logs_directory() const { return logs_debug_dir_; }
  const std::string& get_information_logs_directory() const { return logs_info_dir_; }
  const std::string& get_packages_directory() const { return packages_dir_; }
  const std::string& get_temporary_directory() const { return temp_dir_; }
  const std::string& get_resources_directory() const { return resources_dir_; }
  const std::string& get_resources_icon_directory() const { return resources_icons_dir_; }
  const std::string& get_resources_themes_directory() const { return resources_themes_dir_; }
  const std::string& get_hidden_directory() const { return hidden_dir_; }
  const std::string& get_root_command_file() const { return root_command_file_; }

  // The loaded files, shared; null until create_configuration_files() or
  // initialize_base() has made them.
  std::shared_ptr<ConfigurationFile> get_main_configuration_file() const { return config_; }
  std::shared_ptr<ConfigurationFile> get_section_configuration_file() const { return sections_config_; }
  std::shared_ptr<ConfigurationFile> get_app_share_configuration_file() const { return app_share_config_; }

 private:
  const std::string main_dir_;
  const std::string proj_dir_;
  const std::string interface_dir_;
  const std::string bin_dir_;
  const std::string config_dir_;
  const std::string logs_dir_;
  const std::string logs_error_dir_;
  const std::string logs_debug_dir_;
  const std::string logs_info_dir_;
  const std::string packages_dir_;
  const std::string temp_dir_;
  const std::string resources_dir_;
  const std::string resources_icons_dir_;
  const std::string resources_themes_dir_;
  const std::string hidden_dir_;
  const std::string config_filename_ = "config.kest";
  const std::string sections_config_filename_ = "sections.kest";
  const std::string app_share_config_filename_ = "app-share.kest";
  const std::string config_file_;
  const std::string sections_config_file_;
  const std::string app_share_config_file_;
  const std::string root_command_filename_ = "root";
  const std::string root_command_file_;
  std::shared_ptr<ConfigurationFile> config_;
  std::shared_ptr<ConfigurationFile> sections_config_;
  std::shared_ptr<ConfigurationFile> app_share_config_;
};

}  // namespace kest
