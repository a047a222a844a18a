#include "core/project.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "debian/apt_information.h"
#include "debian/apt_configuration.h"
#include "os/base_manager.h"
#include "os/compressor.h"
#include "os/configuration_file.h"
#include "os/system_information.h"
#include "os/file_manager.h"
#include "core/linux_information.h"
#include "core/list_trust.h"
#include "debian/source.h"
#include "debian/source_options.h"
#include "debian/source_keys.h"
#include "debian/translation_list.h"
#include "core/source_manager.h"
#include "os/root_script_runner.h"
#include "os/which.h"
#include "os/process_manager.h"
#include "os/shellinabox.h"
#include "util/console.h"
#include "util/path.h"
#include "util/shell_quote.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInformationHeader = "#Melvora Kest Project Information File";

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs_path(path), ec);
}

// Now in local time, in the locale's date and time forms ("%x %X").
std::string local_date_time_now() {
  // std::localtime hands out one shared buffer; the lock keeps two
  // projects made at once from reading each other's half-written time.
  static std::mutex localtime_mutex;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  {
    std::lock_guard lock(localtime_mutex);
    const std::tm* parts = std::localtime(&now);
    if (parts == nullptr) return "";
    local = *parts;
  }
  char text[256];
  const std::size_t length = std::strftime(text, sizeof text, "%x %X", &local);
  return std::string(text, length);
}

// Takes the lists the computer keeps compressed ("X_Packages.lz4", ".gz",
// ".xz") into the project's list directory as "X_Packages", decompressed.
// A plain list of the same name has been copied already and wins; of
// several compressed forms the first in AptInformation's order that
// decompresses is taken. A file that fails is reported and left out.
// False, with the reason in `error` (the first one), when a list could not
// be taken for want of room.
bool capture_compressed_lists(const std::string& host_lists, const std::string& list_dir, const BaseManager& base,
                              std::string* error) {
  const std::vector<std::string> extensions = AptInformation::get_list_compression_extensions();
  std::set<std::string> plain_lists;
  std::map<std::string, std::vector<std::string>> compressed;  // plain name: a path per extension, or ""
  std::error_code ec;
  fs::directory_iterator it(fs_path(host_lists), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (ends_with(name, "Packages")) plain_lists.insert(name);
    for (std::size_t i = 0; i < extensions.size(); ++i) {
      if (!ends_with(name, "Packages" + extensions[i])) continue;
      std::vector<std::string>& forms = compressed[name.substr(0, name.size() - extensions[i].size())];
      forms.resize(extensions.size());
      forms[i] = it->path().string();
    }
  }
  // A directory that cannot be listed has been reported by the plain copy.
  bool ok = true;
  for (const auto& [plain, forms] : compressed) {
    if (plain_lists.contains(plain)) continue;
    bool taken = false;
    std::uintmax_t smallest = 0;
    for (const std::string& path : forms) {
      if (path.empty()) continue;
      if (Compressor::decompress(path, build_path({list_dir, plain}), base, SourceFile::kKeep)) {
        taken = true;
        break;
      }
      std::error_code size_ec;
      const std::uintmax_t size = fs::file_size(fs_path(path), size_ec);
      if (!size_ec && (smallest == 0 || size < smallest)) smallest = size;
    }
    if (taken) continue;
    // A damaged file of the computer's is left out (its program said why).
    // But a list is never smaller than its compressed form: with less room
    // than that, the disk was full and the capture is not complete.
    std::error_code space_ec;
    if (fs::space(fs_path(list_dir), space_ec).available >= smallest || space_ec) continue;
    ok = false;
    if (error->empty()) *error = "Failed to take the list " + plain + ": No space left on device";
  }
  return ok;
}

}  // namespace

Project::Project(std::string project_name, std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr,
                 std::string root_directory, LinuxInformationFactory linux_info_factory)
    : base_mgr_(std::move(base_mgr)),
      root_dir_(std::move(root_directory)),
      linux_info_factory_(std::move(linux_info_factory)),
      proj_name_(std::move(project_name)),
      proj_main_dir_(std::move(project_main_directory)) {
  proj_dir_ = build_path({proj_main_dir_, proj_name_});
  data_dir_ = build_path({proj_dir_, "data"});
  sources_dir_ = build_path({data_dir_, "sources"});
  list_dir_ = build_path({data_dir_, "list"});
  list_temp_dir_ = build_path({list_dir_, "temp"});
  packages_dir_ = build_path({data_dir_, "packages"});
  repacked_packages_dir_ = build_path({data_dir_, "repacked_packages"});
  screenshots_dir_ = build_path({data_dir_, "screenshots"});
  temp_dir_ = build_path({data_dir_, "temp"});
  info_file_ = build_path({proj_dir_, info_filename_});
  sources_list_file_ = build_path({sources_dir_, "sources.list"});
  preferences_file_ = build_path({sources_dir_, "preferences"});
  status_file_ = build_path({list_dir_, "status"});
  sys_info_file_ = base_mgr_->get_hidden_directory();
  conf_file_ = std::make_shared<ConfigurationFile>(info_filename_, proj_dir_);
}

std::shared_ptr<LinuxInformation> Project::make_linux_information() const {
  if (linux_info_factory_) {
    if (auto info = linux_info_factory_()) return info;
  }
  // The running computer's facts come from several programs (lsb_release
  // is a script of its own): they are gathered once for the process, as
  // they do not change while it runs, so that telling the home computer
  // (at every scan) costs nothing.
  static std::mutex running_mutex;
  static std::shared_ptr<LinuxInformation> running;
  std::lock_guard lock(running_mutex);
  if (!running) running = std::make_shared<LinuxInformation>();
  return running;
}

std::shared_ptr<LinuxInformation> Project::refresh_linux_information() {
  auto info = make_linux_information();
  std::lock_guard lock(linux_info_mutex_);
  linux_info_ = info;
  return info;
}

std::string Project::host_path(const std::string& path) const { return build_path({root_dir_, path}); }

std::string Project::make_system_information_filename(const OptString& project_name, const OptString& computer_name,
                                                      const OptString& operating_system,
                                                      const OptString& date_created) {
  auto clean = [](const OptString& value) {
    std::string text = value.value_or("");
    for (char& c : text) {
      if (c == ':' || c == '/' || c == ' ') c = '-';
    }
    return text;
  };
  return join({clean(project_name), clean(computer_name), clean(operating_system), clean(date_created)}, "_");
}

bool Project::create_directories() {
  bool ok = true;
  for (const std::string* dir : {&proj_dir_, &data_dir_, &sources_dir_, &list_dir_, &list_temp_dir_, &packages_dir_,
                                 &repacked_packages_dir_, &screenshots_dir_, &temp_dir_}) {
    if (path_exists(*dir)) continue;
    std::error_code ec;
    fs::create_directories(fs_path(*dir), ec);
    if (ec) ok = false;
  }
  return ok;
}

bool Project::create_project() {
  // Only an empty directory goes; a file or a symbolic link of that name is
  // left alone (and makes the tree creation below fail).
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(fs_path(proj_dir_), ec))) fs::remove(fs_path(proj_dir_), ec);

  if (!create_directories()) return false;

  const auto info = refresh_linux_information();

  auto map = std::make_shared<ConfigurationFile::Map>();
  // A fact the computer did not report is left out rather than written as
  // an empty text, so that it reads back as absent and the home-computer
  // test still matches it against the absent fact.
  auto put = [&map](const char* key, const OptString& value) {
    if (value) (*map)[key] = *value;
  };
  put("Project Version", "2");
  put("Project Name", proj_name_);
  put("Computer Name", info->get_computer_name());
  put("Operating System", info->get_operating_system());
  put("Distribution", info->get_distribution());
  put("Release", info->get_release());
  put("Code Name", info->get_codename());
  put("Architecture", info->get_architecture());
  // Blank-separated, as dpkg prints them; left out when there are none.
  if (!info->get_foreign_architectures().empty())
    put("Foreign Architectures", join(info->get_foreign_architectures(), " "));
  foreign_architectures_ = info->get_foreign_architectures();
  put("Date Created", local_date_time_now());
  put("Upstream Distribution", info->get_upstream_distribution());
  put("Upstream Release", info->get_upstream_release());
  put("Upstream Code Name", info->get_upstream_codename());

  auto value_of = [&map](const char* key) -> OptString {
    auto it = map->find(key);
    return it == map->end() ? OptString() : OptString(it->second);
  };
  sys_info_file_ =
      build_path({base_mgr_->get_hidden_directory(),
                  make_system_information_filename(value_of("Project Name"), value_of("Computer Name"),
                                                   value_of("Operating System"), value_of("Date Created"))});

  if (!update_project()) return false;
  put("Install Recommends", install_recommends_ ? "true" : "false");

  if (!conf_file_->create_configuration({kInformationHeader}, map)) {
    error_message_ = "Failed to write the information file " + info_file_;
    return false;
  }

  std::string error;
  if (!FileManager::write_file(sys_info_file_, sys_info_file_, &error)) {
    console::out("Error : " + error + "\n");
    error_message_ = error;
    return false;
  }
  return true;
}

bool Project::open_project() {
  if (!conf_file_->open_configuration()) return false;

  const OptString name = conf_file_->get_value("Project Name");
  if (name) proj_name_ = *name;
  proj_ver_ = conf_file_->get_value("Project Version");
  comp_name_ = conf_file_->get_value("Computer Name");
  operating_system_ = conf_file_->get_value("Operating System");
  distribution_ = conf_file_->get_value("Distribution");
  codename_ = conf_file_->get_value("Code Name");
  release_ = conf_file_->get_value("Release");
  upstream_distribution_ = conf_file_->get_value("Upstream Distribution");
  upstream_codename_ = conf_file_->get_value("Upstream Code Name");
  upstream_release_ = conf_file_->get_value("Upstream Release");
  architecture_ = conf_file_->get_value("Architecture");
  foreign_architectures_.clear();
  if (const OptString foreign = conf_file_->get_value("Foreign Architectures")) {
    for (const std::string& word : split(*foreign, " "))
      if (!trim(word).empty()) foreign_architectures_.push_back(trim(word));
  }
  date_created_ = conf_file_->get_value("Date Created");
  const OptString recommends = conf_file_->get_value("Install Recommends");
  install_recommends_ = !recommends || trim(*recommends) != "false";
  recommends_choice_ = -1;
  if (const OptString choice = conf_file_->get_value("Recommends Choice")) {
    if (trim(*choice) == "true") recommends_choice_ = 1;
    if (trim(*choice) == "false") recommends_choice_ = 0;
  }

  sys_info_file_ = build_path({base_mgr_->get_hidden_directory(),
                               make_system_information_filename(name, comp_name_, operating_system_, date_created_)});
  // Lists captured or downloaded before names were made safe for NTFS and
  // FAT (with ":") take their new names, so that scans, checks, downloads
  // and the system update all see one file per list.
  store_list_names(list_dir_);
  return true;
}

int Project::store_list_names(const std::string& list_directory) {
  int renamed = 0;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(fs_path(list_directory), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (stored_list_name(name) != name) names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string from = build_path({list_directory, name});
    const std::string to = build_path({list_directory, stored_list_name(name)});
    std::error_code status_ec;
    // Only regular files move: a link is never followed nor made to stand
    // for a list.
    if (fs::symlink_status(fs_path(from), status_ec).type() != fs::file_type::regular) continue;
    const fs::file_type there = fs::symlink_status(fs_path(to), status_ec).type();
    std::error_code move_ec;
    if (there == fs::file_type::not_found) {
      fs::rename(fs_path(from), fs_path(to), move_ec);
    } else if (there == fs::file_type::regular) {
      // Both names: the list written last is the one kept.
      std::error_code from_ec, to_ec;
      const auto from_time = fs::last_write_time(fs_path(from), from_ec);
      const auto to_time = fs::last_write_time(fs_path(to), to_ec);
      if (from_ec || to_ec)
        move_ec = from_ec ? from_ec : to_ec;
      else if (from_time > to_time)
        fs::rename(fs_path(from), fs_path(to), move_ec);
      else
        fs::remove(fs_path(from), move_ec);
    } else {
      console::out("[Project] " + to + " is not a regular file; " + name + " keeps its name\n");
      continue;
    }
    // A file gone meanwhile was renamed by another opening of the project.
    if (move_ec && move_ec != std::errc::no_such_file_or_directory)
      console::out("Error : Failed to rename list '" + from + "': " + move_ec.message() + "\n");
    else if (!move_ec)
      ++renamed;
  }
  return renamed;
}

bool Project::update_project() {
  // Every copy is tried; FileManager reports each failure and leaves no
  // partial file. A file the computer lacks is simply skipped, but one
  // that could not be copied (a full disk) fails the update, so that a
  // project is never taken for complete while lists are missing.
  std::string error;
  process_progress_changed.emit("Updating Sources...", 0, 4);
  FileManager::copy(host_path(AptInformation::get_sources_file()), sources_list_file_, &error);
  FileManager::copy_directory_files(host_path(AptInformation::get_sources_directory()), sources_dir_, "*.list", &error);
  FileManager::copy_directory_files(host_path(AptInformation::get_sources_directory()), sources_dir_, "*.sources",
                                    &error);
  capture_trusted_keys();

  // What apt's settings say about Recommends decides what the dependency
  // finder follows for this computer.
  install_recommends_ = apt_installs_recommends(host_path(AptInformation::get_configuration_file()),
                                                host_path(AptInformation::get_configuration_directory()));
  if (conf_file_->is_open()) {
    conf_file_->set_value("Install Recommends", std::string(install_recommends_ ? "true" : "false"));
    conf_file_->save_configuration();
  }

  process_progress_changed.emit("Updating Apt Preferences...", 1, 4);
  FileManager::copy(host_path(AptInformation::get_preferences_file()), preferences_file_, &error);
  FileManager::copy_directory_files(host_path(AptInformation::get_preferences_directory()), sources_dir_, "*.pref",
                                    &error);

  process_progress_changed.emit("Updating Repository Lists...", 2, 4);
  FileManager::copy_directory_files(host_path(AptInformation::get_lists_directory()), list_dir_, "*Packages", &error);
  // The release files apt checked its lists against: back home they prove
  // the captured lists as they prove downloaded ones.
  for (const char* pattern : {"*_InRelease", "*_Release", "*_Release.gpg"})
    FileManager::copy_directory_files(host_path(AptInformation::get_lists_directory()), list_dir_, pattern, &error);
  capture_compressed_lists(host_path(AptInformation::get_lists_directory()), list_dir_, *base_mgr_, &error);
  store_list_names(list_dir_);

  process_progress_changed.emit("Updating Project Status...", 3, 4);
  FileManager::copy(host_path(AptInformation::get_status_file()), status_file_, &error);

  process_progress_changed.emit("Update Finished...", 4, 4);
  error_message_ = error;
  return error.empty();
}

std::string Project::captured_key_path(const std::string& path) const { return build_path({keys_directory(), path}); }

void Project::capture_trusted_keys() {
  // Key files are small and few: a missing one is simply not copied (the
  // signature check then says that the source has no trusted key). A
  // sources file may name any file as its key, so only public keys in
  // apt's own key locations are taken, never a link that leads elsewhere:
  // a private file named there must never land in the project.
  auto copy_key = [this](const std::string& named) {
    const std::string path = fs_path(named).lexically_normal().generic_string();
    if (!is_apt_key_location(path)) {
      console::out("[Project] Key file " + named + " is not in apt's key locations; not copied\n");
      return;
    }
    // A link (of the file or of a directory on its way) counts only when
    // it ends at a regular file that is itself in apt's key locations.
    std::error_code ec;
    const fs::path root = fs::canonical(fs_path(host_path("/")), ec);
    if (ec) return;
    const fs::path target = fs::canonical(fs_path(host_path(path)), ec);
    if (ec) return;  // missing
    const fs::path relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || !is_apt_key_location("/" + relative.generic_string())) {
      console::out("[Project] Key file " + named + " leads out of apt's key locations; not copied\n");
      return;
    }
    const std::string from = target.string();
    if (!fs::is_regular_file(fs::symlink_status(fs_path(from), ec))) return;
    std::string head(64, '\0');
    {
      std::ifstream in(from, std::ios::binary);
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (!reads_as_public_key(head)) {
      console::out("[Project] Key file " + named + " holds no public key; not copied\n");
      return;
    }
    const std::string to = captured_key_path(path);
    fs::create_directories(fs_path(to).parent_path(), ec);
    FileManager::copy(from, to);
  };
  auto copy_directory = [&copy_key, this](const std::string& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(fs_path(host_path(dir)), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (ends_with(name, ".gpg") || ends_with(name, ".asc")) copy_key(build_path({dir, name}));
    }
  };
  copy_key(AptInformation::get_trusted_keyring());
  copy_directory(AptInformation::get_trusted_keyring_directory());
  copy_directory(AptInformation::get_keyrings_directory());

  // The keyring files the sources name themselves.
  SourceManager sources(sources_dir_, architecture_.value_or("binary-all"));
  sources.scan_repository_lists();
  std::set<std::string> named;
  for (const SourcePtr& source : sources.get_sources()) {
    if (!source->signed_by() || contains(*source->signed_by(), "BEGIN PGP")) continue;
    for (const std::string& word : split(replace_all(replace_all(*source->signed_by(), ",", " "), "\n", " "), " "))
      if (starts_with(trim(word), "/")) named.insert(trim(word));
  }
  for (const std::string& path : named) copy_key(path);
}

bool Project::is_project_original_computer() {
  // A project's home is the Debian-family computer it captured: elsewhere
  // (Windows) it never is, and the facts' programs (dpkg, lsb_release) are
  // not even there to ask.
  if (SystemInformation::get_operating_system_type() != OperatingSystemType::LINUX) return false;
  const auto info = refresh_linux_information();

  if (!path_exists(sys_info_file_)) return false;

  const std::pair<const char*, OptString> facts[] = {
      {"Computer Name", info->get_computer_name()}, {"Operating System", info->get_operating_system()},
      {"Distribution", info->get_distribution()},   {"Release", info->get_release()},
      {"Code Name", info->get_codename()},          {"Architecture", info->get_architecture()},
  };
  for (const auto& [key, running] : facts) {
    if (conf_file_->get_value(key) != running) return false;
  }
  return true;
}

bool Project::update_project_status_file() {
  if (!is_project_original_computer()) return false;
  process_progress_changed.emit("Updating Project...", 0, 1);
  const bool copied = FileManager::copy(host_path(AptInformation::get_status_file()), status_file_);
  process_progress_changed.emit("Update Finished", 1, 1);
  return copied;
}

namespace {

// Names apt takes from its parts directories ("sources.list.d",
// "preferences.d"): letters, digits, "_", "-" and "."; list files add the
// characters of apt's own quoting (":", "%", "~", "+").
bool is_apt_part_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}
bool is_apt_list_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("_-.:%~+").find(c) == std::string_view::npos)
      return false;
  return true;
}

// A regular file itself, not a link to one.
bool is_plain_file(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(fs_path(path), ec).type() == fs::file_type::regular;
}

// The directory without links, so that the script can tell when a link
// was put in its place afterwards.
std::string canonical_directory(const std::string& directory) {
  std::error_code ec;
  const fs::path real = fs::canonical(fs_path(directory), ec);
  return ec ? directory : real.string();
}

// The bash function that puts the files in place as root,
// "kest_copy_to_system": each file is taken only when it is a regular file
// in a directory reached without links, and only when it is newer than the
// copy in place; it is copied into a directory of root's own first and
// moved from there, so that nothing the project holds decides what root
// reads or writes. It returns 1 when a file could not be put in place.
constexpr const char* kUpdateFunctionStart =
    "kest_copy_to_system() {\n"
    "local work copy_status=0\n"
    "work=$(mktemp -d /tmp/kest-update.XXXXXXXX) || return 1\n"
    "put() {\n"
    "\tlocal from=$1 to=$2 dir\n"
    "\tdir=$(dirname -- \"$from\")\n"
    "\tif [[ -L $from || ! -f $from || $(realpath -e -- \"$dir\") != \"$dir\" ]] ; then\n"
    "\t\techo \"Skipped (not a regular file): $from\"\n"
    "\t\treturn\n"
    "\tfi\n"
    "\t[[ -e $to && ! $from -nt $to ]] && return\n"
    "\tif cp -P -- \"$from\" \"$work/file\" && [[ ! -L $work/file && -f $work/file ]] && "
    "chmod 0644 \"$work/file\" && mv -f -- \"$work/file\" \"$to\" ; then\n"
    "\t\techo \"'$from' -> '$to'\"\n"
    "\telse\n"
    "\t\tcopy_status=1\n"
    "\tfi\n"
    "\trm -f -- \"$work/file\"\n"
    "}\n";

}  // namespace

namespace {

// The lines of a sources text that carry meaning (comments and blanks
// dropped), trimmed.
std::vector<std::string> meaningful_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& raw : split(text, "\n")) {
    const std::string line = trim(raw);
    if (!line.empty() && line.front() != '#') lines.push_back(line);
  }
  return lines;
}

}  // namespace

bool Project::system_update_files(const HomeListCheck& lists, std::vector<SystemFile>* files,
                                  std::vector<SkippedFile>* skipped) const {
  files->clear();
  if (skipped) skipped->clear();
  enum class Names { part, list };
  // The regular files of `directory` whose names end with `suffix` (apart
  // from `except`), in listing order, each to `destination`.
  std::vector<SystemFile> found;
  auto add_directory = [&found](const std::string& directory, const std::string& suffix, const std::string& except,
                                const std::string& destination, Names names) {
    const std::string from_dir = canonical_directory(directory);
    std::error_code ec;
    fs::directory_iterator it(fs_path(directory), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!ends_with(name, suffix) || name == except) continue;
      if (!(names == Names::part ? is_apt_part_name(name) : is_apt_list_name(name))) continue;
      const std::string from = build_path({from_dir, name});
      if (!is_plain_file(from)) continue;
      // A list goes under apt's own name, whatever the project calls it.
      found.push_back({from, build_path({destination, names == Names::list ? apt_list_name(name) : name}), {}, {}});
    }
    if (ec) {
      console::out("Error : Failed to list directory '" + directory + "': " + ec.message() + "\n");
      return false;
    }
    return true;
  };
  // A single file, only when the project holds it.
  auto add_file = [&found](const std::string& path, const std::string& destination) {
    const std::string from =
        build_path({canonical_directory(fs_path(path).parent_path().string()), fs_path(path).filename().string()});
    if (is_plain_file(from)) found.push_back({from, destination, {}, {}});
  };
  auto skip = [skipped](const SystemFile& file, std::string reason) {
    if (skipped) skipped->push_back({file.from, file.to, std::move(reason)});
  };

  // Sources: a file whose entries trust no more than this computer's own.
  const std::string& home_root = lists.home_root.empty() ? root_dir_ : lists.home_root;
  const std::vector<SourceTrustEntry> home = computer_trust_entries(home_root);
  add_file(sources_list_file_, AptInformation::get_sources_file());
  if (!add_directory(sources_dir_, ".list", "sources.list", AptInformation::get_sources_directory(), Names::part))
    return false;
  if (!add_directory(sources_dir_, ".sources", "", AptInformation::get_sources_directory(), Names::part)) return false;
  for (SystemFile& file : found) {
    const std::string text = FileManager::read_file(file.from).value_or("");
    OptString problem;
    for (const SourceTrustEntry& entry : source_trust_entries(text, ends_with(file.from, ".sources"))) {
      if (const OptString added = added_trust(entry, home)) {
        problem = "\"" + entry.text + "\" sets " + *added;
        break;
      }
    }
    if (problem) {
      skip(file, *problem);
      continue;
    }
    const std::vector<std::string> theirs = meaningful_lines(text);
    const std::vector<std::string> ours =
        meaningful_lines(FileManager::read_file(build_path({home_root, file.to})).value_or(""));
    for (const std::string& line : theirs)
      if (std::find(ours.begin(), ours.end(), line) == ours.end()) file.added_lines.push_back(line);
    for (const std::string& line : ours)
      if (std::find(theirs.begin(), theirs.end(), line) == theirs.end()) file.removed_lines.push_back(line);
    files->push_back(std::move(file));
  }
  found.clear();

  add_file(preferences_file_, AptInformation::get_preferences_file());
  if (!add_directory(sources_dir_, ".pref", "", AptInformation::get_preferences_directory(), Names::part)) return false;
  const std::string apt_lists = AptInformation::get_lists_directory();
  if (!add_directory(list_dir_, "_Packages", "", apt_lists, Names::list)) return false;
  // The release files that the lists were checked against: with them apt
  // on this computer sees the lists as authenticated.
  for (const char* suffix : {"_InRelease", "_Release", "_Release.gpg"})
    if (!add_directory(list_dir_, suffix, "", apt_lists, Names::list)) return false;
  // The long descriptions ("..._main_i18n_Translation-en"), checked at home
  // like the package lists.
  {
    std::vector<SystemFile> lists_found = std::move(found);
    found.clear();
    if (!add_directory(list_dir_, "", "", apt_lists, Names::list)) return false;
    std::erase_if(found, [](const SystemFile& file) {
      const std::string name = fs_path(file.from).filename().string();
      return !is_translation_list_name(name) || Compressor::plain_name(name) != name;
    });
    lists_found.insert(lists_found.end(), found.begin(), found.end());
    found = std::move(lists_found);
  }
  for (SystemFile& file : found) {
    const std::string name = fs_path(file.from).filename().string();
    const bool list = starts_with(file.to, apt_lists);
    if (!list || lists.accepts(name)) {
      files->push_back(std::move(file));
      continue;
    }
    const auto refused =
        std::find_if(lists.refused.begin(), lists.refused.end(), [&](const auto& r) { return r.first == name; });
    if (refused != lists.refused.end())
      skip(file, refused->second);
    else if (ends_with(name, "_Packages") || is_translation_list_name(name))
      skip(file, "no source of the project names it");
    else
      skip(file, "the lists it describes were not all accepted");
  }
  return true;
}

bool Project::system_update_function(const HomeListCheck& lists, std::string* text,
                                     std::vector<SkippedFile>* skipped) const {
  std::vector<SystemFile> files;
  std::vector<SkippedFile> left_out;
  if (!system_update_files(lists, &files, &left_out)) return false;
  for (const SkippedFile& file : left_out) console::out("Not copied: " + file.from + ": " + file.reason + "\n");
  if (skipped) *skipped = std::move(left_out);
  auto quoted = [](const std::string& text) { return "\"" + escape_for_double_quotes(text) + "\""; };
  std::string script = kUpdateFunctionStart;
  script += "\n";
  for (const SystemFile& file : files) {
    script += "put " + quoted(file.from) + " " + quoted(file.to) + "\n";
    // apt reads a list in any of its forms: a compressed copy left beside
    // the plain one would shadow or contradict it, so it goes.
    if (ends_with(file.to, "_Packages") || is_translation_list_name(fs_path(file.to).filename().string())) {
      std::string line = "rm -f";
      for (const std::string& extension : AptInformation::get_list_compression_extensions())
        line += " " + quoted(file.to + extension);
      script += line + "\n";
    }
  }
  script += "\nrm -rf -- \"$work\"\nreturn $copy_status\n}\n";
  *text = std::move(script);
  return true;
}

bool Project::update_system(RootScriptRunner& runner, const HomeListCheck& lists, std::string* outcome) {
  if (!is_project_original_computer()) return false;
  std::string function;
  std::vector<SkippedFile> skipped;
  if (!system_update_function(lists, &function, &skipped)) return false;
  const std::string script = "#!/bin/bash\n" + function + "\nkest_copy_to_system\nexit $?\n";

  process_progress_changed.emit("Updating System...", 0, 1);
  const RootScriptRunner::Result run = runner.run("copy-to-sys", script);
  std::string message;
  switch (run.outcome) {
    case RootScriptRunner::Outcome::ran:
      message = run.status == 0 ? "Update Finished..." : "Update Failed. Not every file could be copied...";
      break;
    case RootScriptRunner::Outcome::not_run:
      message = "Update Failed. " + (run.message.empty() ? std::string("Nothing was run as root") : run.message);
      break;
    case RootScriptRunner::Outcome::no_terminal:
      message = "Update Failed. " + run.message;
      break;
    case RootScriptRunner::Outcome::no_web_terminal:
      message = "Update Failed. shellinaboxd not found...";
      break;
    case RootScriptRunner::Outcome::refused:
      message = run.message;
      break;
    case RootScriptRunner::Outcome::failed:
      if (!run.message.empty()) console::out("Error : " + run.message + "\n");
      message = "Update Failed...";
      break;
  }
  if (!skipped.empty()) {
    message += " Not copied:";
    for (std::size_t i = 0; i < skipped.size(); ++i)
      message += (i ? "; " : " ") + fs_path(skipped[i].from).filename().string() + " (" + skipped[i].reason + ")";
  }
  process_progress_changed.emit(message, 1, 1);
  if (outcome) *outcome = message;
  return run.succeeded();
}

bool Project::set_recommends_choice(bool recommends) {
  recommends_choice_ = recommends ? 1 : 0;
  // Saving closes the file: it is read again, so that the facts the
  // project answers from it stay there.
  if (!conf_file_ || (!conf_file_->is_open() && !conf_file_->open_configuration())) return false;
  conf_file_->set_value("Recommends Choice", std::string(recommends ? "true" : "false"));
  const bool saved = conf_file_->save_configuration();
  conf_file_->open_configuration();
  return saved;
}

}  // namespace kest
