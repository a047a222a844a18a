#include "os/configuration_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include "os/line_reader.h"
#include "os/platform.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::generic_category().message(err); }

// Opens a new, not yet existing file next to `target` for writing. Names
// are unique per process and attempt; "x" makes the creation exclusive, so
// a name taken by another process is skipped rather than reused.
std::FILE* create_temporary_beside(const fs::path& target, fs::path* temporary, int* err) {
  static std::atomic<unsigned long> counter{0};
  const auto seed = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                               std::hash<std::thread::id>{}(std::this_thread::get_id()));
  const std::string base = "." + target.filename().string() + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long unique = seed + 7919 * ++counter;
    *temporary = target.parent_path() / fs_path(base + format("%08lx", unique & 0xffffffffUL));
    if (std::FILE* f = std::fopen(temporary->string().c_str(), "wbx")) return f;
    *err = errno;
    if (*err != EEXIST) break;
  }
  return nullptr;
}

// Replaces the file at `path` by `text` without ever leaving a partial file
// there: write a temporary file in the same directory, push it to disk,
// then rename it over the old one. On failure the temporary file is removed
// and the old file is left as it was.
bool replace_file_contents(const std::string& path, std::string_view text, std::string* error) {
  const fs::path target = fs_path(path);
  fs::path temporary;
  int err = 0;
  std::FILE* f = create_temporary_beside(target, &temporary, &err);
  if (!f) {
    *error = format("Failed to create file '%s': %s", temporary.string().c_str(), errno_text(err).c_str());
    return false;
  }

  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (ok && std::fflush(f) != 0) ok = false;
  if (ok && !platform::sync_file(f)) ok = false;
  if (!ok) err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  std::error_code ec;
  if (!ok) {
    fs::remove(temporary, ec);
    *error = format("Failed to write file '%s': %s", path.c_str(), errno_text(err).c_str());
    return false;
  }

  // The new file keeps the permission bits of the one it replaces.
  fs::file_status old_status = fs::status(target, ec);
  // The new file keeps the owner's part of the old one's mode, never more.
  if (!ec && fs::is_regular_file(old_status))
    fs::permissions(temporary, old_status.permissions() & fs::perms::owner_all, fs::perm_options::replace, ec);

  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    *error = format("Failed to replace file '%s': %s", path.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

ConfigurationFile::ConfigurationFile(std::string config_name, std::string config_directory)
    : config_name_(std::move(config_name)),
      config_dir_(std::move(config_directory)),
      config_map_(std::make_shared<Map>()) {}

std::string ConfigurationFile::file_path() const { return build_path({config_dir_, config_name_}); }

void ConfigurationFile::parse_line(std::string_view line) {
  std::string stripped = trim(line);
  if (!stripped.empty() && stripped.front() == '#') {
    headers_.push_back(std::move(stripped));
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  (*config_map_)[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
}

bool ConfigurationFile::open_configuration() {
  std::lock_guard lock(mutex_);
  const std::string path = file_path();
  std::error_code ec;
  if (!fs::exists(fs_path(path), ec)) return false;

  headers_.clear();
  config_map_->clear();
  // Lines are applied as they arrive, so a read error leaves the map with
  // everything read before it.
  std::string error;
  if (!read_lines(
          path, [this](std::string_view line) { parse_line(line); }, &error)) {
    console::out("Error : " + error + "\n");
    return false;
  }
  is_open_ = true;
  return true;
}

std::string ConfigurationFile::written_form() const {
  std::string text;
  for (const std::string& header : headers_) text += header + "\n";
  for (const auto& [key, value] : *config_map_) text += key + " : " + value + "\n";
  return text;
}

bool ConfigurationFile::save_configuration() {
  std::lock_guard lock(mutex_);
  return save_locked();
}

bool ConfigurationFile::save_locked() {
  std::string error;
  if (!replace_file_contents(file_path(), written_form(), &error)) {
    console::out("Error : " + error);
    return false;
  }
  is_open_ = false;
  return true;
}

bool ConfigurationFile::create_configuration(std::vector<std::string> headers, std::shared_ptr<Map> config_map) {
  std::lock_guard lock(mutex_);
  headers_ = std::move(headers);
  config_map_ = config_map ? std::move(config_map) : std::make_shared<Map>();
  return save_locked();
}

OptString ConfigurationFile::get_value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (!is_open_) return std::nullopt;
  auto it = config_map_->find(key);
  if (it == config_map_->end()) return std::nullopt;
  return it->second;
}

void ConfigurationFile::set_value(const std::string& key, const OptString& val) {
  std::lock_guard lock(mutex_);
  if (is_open_) (*config_map_)[key] = val.value_or("");
}

bool ConfigurationFile::is_open() const {
  std::lock_guard lock(mutex_);
  return is_open_;
}

std::shared_ptr<ConfigurationFile::Map> ConfigurationFile::configuration_map() const {
  std::lock_guard lock(mutex_);
  return config_map_;
}

ConfigurationFile::Map ConfigurationFile::configuration_map_copy() const {
  std::lock_guard lock(mutex_);
  return *config_map_;
}

std::vector<std::string> ConfigurationFile::headers() const {
  std::lock_guard lock(mutex_);
  return headers_;
}

}  // namespace kest
