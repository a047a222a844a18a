#include "os/base_manager.h"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "os/file_manager.h"
#include "os/file_safety.h"
#include "os/platform.h"
#include "os/builtin_downloader.h"
#include "os/process_manager.h"
#include "os/system_information.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs_path(path), ec);
}

std::shared_ptr<ConfigurationFile::Map> make_map(std::initializer_list<std::pair<const char*, const char*>> entries) {
  auto map = std::make_shared<ConfigurationFile::Map>();
  for (const auto& [key, value] : entries) map->emplace(key, value);
  return map;
}

// The privilege wrapper: runs its arguments, each as one word, as root,
// asking the person at this computer to prove they may. pkexec on a
// desktop, sudo for a member of a sudo group (or where sudo needs no
// password), otherwise su with the root password. "--method" prints the
// choice and runs nothing. No rule of its own ever lets anyone skip the
// proof.
constexpr std::string_view kRootCommandText =
    "#!/bin/bash\n"
    "# Runs the given command as root. --method prints how it will ask.\n"
    "method=su\n"
    "if [[ \"$(id -u)\" == 0 ]]; then\n"
    "  method=root\n"
    "elif [[ -n \"$DISPLAY$WAYLAND_DISPLAY\" ]] && command -v pkexec >/dev/null 2>&1; then\n"
    "  method=pkexec\n"
    "elif command -v sudo >/dev/null 2>&1 && { id -nG | tr ' ' '\\n' | grep -qxE 'sudo|admin|wheel' || "
    "sudo -n true 2>/dev/null; }; then\n"
    "  method=sudo\n"
    "fi\n"
    "if [[ \"$1\" == --method ]]; then\n"
    "  echo \"$method\"\n"
    "  exit 0\n"
    "fi\n"
    "case \"$method\" in\n"
    "  root) exec \"$@\" ;;\n"
    "  pkexec) exec pkexec env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" WAYLAND_DISPLAY=\"$WAYLAND_DISPLAY\" "
    "\"$@\" ;;\n"
    "  sudo) exec sudo -- \"$@\" ;;\n"
    "  *) echo \"The root password is needed:\"\n"
    "     exec su -s /bin/bash -c 'exec \"$0\" \"$@\"' root \"$@\" ;;\n"
    "esac\n";

// Wrappers written by earlier versions. They split their arguments at
// blanks ($@ unquoted), so a path with a blank ran the wrong program as
// root: such a wrapper is replaced; any other text is the user's own.
constexpr std::string_view kOldRootCommandTexts[] = {
    "#!/bin/bash\npkexec env DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY $@",
    "#!/bin/bash\npkexec env DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY $@\n",
};

}  // namespace

BaseManager::BaseManager(std::string base_dir, std::string proj_dir, std::string interface_dir)
    : main_dir_(std::move(base_dir)),
      proj_dir_(std::move(proj_dir)),
      interface_dir_(interface_dir.empty() ? build_path({main_dir_, "server"}) : std::move(interface_dir)),
      bin_dir_(build_path({main_dir_, "bin"})),
      config_dir_(build_path({main_dir_, "config"})),
      logs_dir_(build_path({main_dir_, "logs"})),
      logs_error_dir_(build_path({logs_dir_, "error"})),
      logs_debug_dir_(build_path({logs_dir_, "debug"})),
      logs_info_dir_(build_path({logs_dir_, "info"})),
      packages_dir_(build_path({main_dir_, "packages"})),
      temp_dir_(build_path({main_dir_, "temp"})),
      resources_dir_(build_path({main_dir_, "resources"})),
      resources_icons_dir_(build_path({resources_dir_, "icons"})),
      resources_themes_dir_(build_path({resources_dir_, "themes"})),
      hidden_dir_(build_path({main_dir_, ".hidden"})),
      config_file_(build_path({config_dir_, config_filename_})),
      sections_config_file_(build_path({config_dir_, sections_config_filename_})),
      app_share_config_file_(build_path({config_dir_, app_share_config_filename_})),
      root_command_file_(build_path({bin_dir_, root_command_filename_})) {}

bool BaseManager::create_update_base() {
  create_directories();
  create_configuration_files();
  return create_tools();
}

namespace {

// Takes the group's and others' rights away from a directory of the user.
void narrow_to_owner(const std::string& dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(fs_path(dir), ec);
  if (ec || !fs::is_directory(status)) return;
  if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return;
  if (!file_safety::can_create_in(dir)) return;  // not ours to change
  fs::permissions(fs_path(dir), fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
}

}  // namespace

void BaseManager::create_directories() {
  for (const std::string* dir : {&main_dir_, &bin_dir_, &proj_dir_, &config_dir_, &logs_dir_, &logs_error_dir_,
                                 &logs_debug_dir_, &logs_info_dir_, &packages_dir_, &temp_dir_, &resources_dir_,
                                 &resources_icons_dir_, &resources_themes_dir_, &hidden_dir_}) {
    std::error_code ec;
    if (path_exists(*dir)) {
      // A tree made by an earlier version (0755): the data and projects
      // directories close it to other users, whatever lies inside.
      if (dir == &main_dir_ || dir == &proj_dir_) narrow_to_owner(*dir);
      continue;
    }
    fs::create_directories(fs_path(*dir), ec);  // reported by check_directories()
    // The wrapper, the settings and the generated scripts live here: no
    // one else may add, replace or rename anything in them.
    if (!ec && (dir == &main_dir_ || dir == &bin_dir_ || dir == &config_dir_ || dir == &temp_dir_ ||
                dir == &hidden_dir_ || dir == &proj_dir_))
      fs::permissions(fs_path(*dir), fs::perms::owner_all, ec);
  }
}

bool BaseManager::check_directories() const {
  for (const std::string* dir : {&main_dir_, &bin_dir_, &proj_dir_, &config_dir_, &logs_dir_, &logs_error_dir_,
                                 &logs_debug_dir_, &logs_info_dir_, &packages_dir_, &temp_dir_, &resources_dir_,
                                 &resources_icons_dir_, &resources_themes_dir_, &hidden_dir_}) {
    if (!path_exists(*dir)) return false;
  }
  return true;
}

void BaseManager::create_configuration_files() {
  auto owner_only = [](const std::string& file) {
    std::error_code ec;
    fs::permissions(fs_path(file), fs::perms::owner_read | fs::perms::owner_write, ec);
  };
  if (!path_exists(config_file_)) {
    config_ = std::make_shared<ConfigurationFile>(config_filename_, config_dir_);
    config_->create_configuration(
        {"#Melvora Kest Main Configuration File",
         "#This is the global configuration file of kest. Entering incorrect configuration values may break "
         "the whole kest system.",
         "#Format : <key>:<val>"},
        generate_default_configuration_data_kest());
    owner_only(config_file_);
  }
  if (!path_exists(app_share_config_file_)) {
    app_share_config_ = std::make_shared<ConfigurationFile>(app_share_config_filename_, config_dir_);
    app_share_config_->create_configuration(
        {"#Melvora Kest App Share Configuration File",
         "#Format : <Project Distribution=Host Distribution> : <Project Distribution "
         "Version1>=<Host Distribution Version1>;<v2>=<v2>;..."},
        generate_default_configuration_data_app_share());
    owner_only(app_share_config_file_);
  }
  if (!path_exists(sections_config_file_)) {
    sections_config_ = std::make_shared<ConfigurationFile>(sections_config_filename_, config_dir_);
    sections_config_->create_configuration({"#Melvora Kest Package Sections", "#Format : <keyword>:<description>"},
                                           generate_default_configuration_data_sections());
    owner_only(sections_config_file_);
  }
}

bool BaseManager::check_configuration_files() const {
  return path_exists(sections_config_file_) && path_exists(app_share_config_file_) && path_exists(config_file_);
}

std::string_view BaseManager::root_command_text() { return kRootCommandText; }

bool BaseManager::create_tools() {
  if (SystemInformation::get_operating_system_type() != OperatingSystemType::LINUX) {
    // The wrapper is a bash script for the home computer's root steps,
    // which run only there: elsewhere (Windows) nothing could run it. One
    // an earlier version wrote there goes; any other file is the user's.
    if (path_exists(root_command_file_)) {
      const std::string text = FileManager::read_file(root_command_file_).value_or("");
      bool ours = text == kRootCommandText;
      for (std::string_view known : kOldRootCommandTexts) ours = ours || text == known;
      std::error_code ec;
      if (ours) fs::remove(fs_path(root_command_file_), ec);
    }
    return true;
  }
  if (path_exists(root_command_file_)) {
    const std::string text = FileManager::read_file(root_command_file_).value_or("");
    bool old = false;
    for (std::string_view known : kOldRootCommandTexts) old = old || text == known;
    if (!old) return true;
    std::string error;
    if (!FileManager::replace_file(root_command_file_, std::string(kRootCommandText), &error)) {
      console::out("Error : " + error + "\n");
      return false;
    }
    ProcessManager::run_get_status({"chmod", "+x", root_command_file_}, "");
    return true;
  }

  std::FILE* f = std::fopen(root_command_file_.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(kRootCommandText.data(), 1, kRootCommandText.size(), f) == kRootCommandText.size();
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    // A partial wrapper would count as present at every later start and
    // never be rewritten; leave nothing behind instead.
    std::error_code ec;
    fs::remove(fs_path(root_command_file_), ec);
    return false;
  }

  std::error_code ec;
  fs::permissions(fs_path(root_command_file_), fs::perms::owner_all, ec);
  return true;
}

std::optional<std::string> BaseManager::root_step_refusal(const std::vector<std::string>& scripts) const {
  std::vector<std::string> files{root_command_file_, config_file_};
  files.insert(files.end(), scripts.begin(), scripts.end());
  if (auto why = file_safety::unsafe_for_root(files, platform::home_directory()))
    return "Refusing to run as root: " + *why;
  return std::nullopt;
}

void BaseManager::initialize_base() {
  config_ = std::make_shared<ConfigurationFile>(config_filename_, config_dir_);
  app_share_config_ = std::make_shared<ConfigurationFile>(app_share_config_filename_, config_dir_);
  sections_config_ = std::make_shared<ConfigurationFile>(sections_config_filename_, config_dir_);

  if (config_->open_configuration()) {
    // Settings added in newer versions reach older files here. The check is
    // on the map, so a key present with an empty value is kept.
    ConfigurationMap loaded = config_->configuration_map_copy();
    bool added = false;
    const auto defaults = generate_default_configuration_data_kest();
    for (const auto& [key, value] : *defaults) {
      if (loaded.contains(key)) continue;
      config_->set_value(key, value);
      added = true;
    }
    // A save closes the file; open it again so the values stay readable.
    if (added && config_->save_configuration()) config_->open_configuration();
  }
  app_share_config_->open_configuration();
  sections_config_->open_configuration();
}

std::shared_ptr<BaseManager::ConfigurationMap> BaseManager::generate_default_configuration_data_kest() {
  // A platform with a downloader of its own (Windows) offers it too.
  std::string downloaders = "axel,aria2c";
  if (const OptString builtin = builtin_downloader_name()) downloaders += "," + *builtin;
  return make_map({
      {"downloaders", downloaders.c_str()},
      // aria2c starts and ends a small file's transfer in a third of
      // axel's time, which a queue of many small packages adds up.
      {"default-downloader", "aria2c"},
      {"axel-downloader-parameters", "-n 5"},
      {"aria2c-downloader-parameters", ""},
      // Package files fetched at once (1: one after another).
      {"parallel-downloads", "4"},
      {"installers", "apt-get,dpkg"},
      {"default-installer", "apt-get"},
      // Lists arrive with the release files they were verified against, so
      // apt authenticates the packages itself.
      {"apt-get-parameters", "--assume-yes --no-download"},
      {"dpkg-parameters",
       "--no-force-conflicts --no-force-depends --no-force-breaks --no-force-architecture --skip-same-version -i"},
      {"enable-reverse-dependency", "true"},
      {"terminals", "mate-terminal;gnome-terminal;xterm;xfce4-terminal;lxterminal;pantheon-terminal;konsole"},
      // Graphical text editors for the source list, tried in this order.
      {"editors", SystemInformation::get_operating_system_type() == OperatingSystemType::WINDOWS
                      ? "notepad"
                      : "gedit;gnome-text-editor;mousepad;kate;kwrite;xed;pluma;featherpad;geany;leafpad"},
      {"server-port", "8080"},
      {"enable-shellinabox", "false"},
      {"shellinabox-port", "4200"},
      {"shellinabox-parameters", ""},
  });
}

std::shared_ptr<BaseManager::ConfigurationMap> BaseManager::generate_default_configuration_data_sections() {
  return make_map({
      {"admin", "System Administration"},
      {"comm", "Communication"},
      {"devel", "Development"},
      {"doc", "Documentation"},
      {"editors", "Editors"},
      {"electronics", "Electronics"},
      {"embedded", "Embedded Devices"},
      {"games", "Games and Amusement"},
      {"gnome", "GNOME Desktop Environment"},
      {"graphics", "Graphics"},
      {"radio", "Amateur Radio"},
      {"interpreters", "Interpreted Computer Languages"},
      {"kde", "KDE Desktop Environment"},
      {"libdevel", "Libraries - Development"},
      {"libs", "Libraries"},
      {"mail", "Email"},
      {"math", "Mathematics"},
      {"misc", "Miscellaneous - Text Based"},
      {"net", "Networking"},
      {"news", "News"},
      {"oldlibs", "Libraries - Old"},
      {"otherosfs", "Cross Platforms"},
      {"perl", "Perl Programming Language"},
      {"python", "Python Programming Language"},
      {"science", "Science"},
      {"shells", "Shells"},
      {"sound", "Multimedia"},
      {"tex", "Tex Authoring"},
      {"text", "Word Processing"},
      {"utils", "Utilities"},
      {"web", "World Wide Web"},
      {"x11", "Miscellaneous - Graphical"},
      {"unknown", "Unknown"},
  });
}

std::shared_ptr<BaseManager::ConfigurationMap> BaseManager::generate_default_configuration_data_app_share() {
  return make_map({
      {"LinuxMint=Ubuntu", "13=12.04;14=12.10;15=13.04;16=13.10;17=14.04"},
      {"Elementary OS=LinuxMint", "0.2.1=13"},
      {"Elementary OS=Ubuntu", "0.2.1=12.04"},
  });
}

}  // namespace kest
