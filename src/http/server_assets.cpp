/*
 * Turns the location of a request into the contents of a file below the server directory. The
 * handlers differ only in sub-directory, content type and read mode; asset() does the work for
 * them and passes the rest of the location through resolve_inside before reading. A refused name
 * and an unreadable file end alike, in a response with the handler's type and an empty body.
 */
#include "http/server_assets.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/file_manager.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace fs = std::filesystem;

namespace {

enum class ReadAs { kText, kBytes };

std::optional<std::string> read_file(const std::string& file) {
  std::error_code ec;
  // A lookup that fails sets ec and returns false, so it counts as a missing file and prints
  // nothing.
  if (!fs::exists(fs_path(file), ec)) return std::nullopt;
  std::string error;
  std::optional<std::string> content = FileManager::read_file(file, &error);
  if (!content) console::out("Error : " + error + "\n");
  return content;
}

std::optional<ServerItemResponse> asset(const std::string& server_directory, RequestData& data, const char* kind,
                                        const char* type, ReadAs read_as) {
  ServerItemResponse empty(type, "");
  auto it = data.find("location");
  if (it == data.end() || !it->second) return empty;
  // "/assets/<kind>/<rest>": the handler's own kind picks the directory.
  auto parts = split(*it->second, "/", 4);
  // The limit of 4 keeps slashes in the last part: "/assets/js/lib/x.js" gives "", "assets", "js"
  // and "lib/x.js", while "/assets/js" has only three parts.
  if (parts.size() < 4 || parts[3].empty()) return empty;
  auto file = ServerAssets::resolve_inside(build_path({server_directory, kind}), parts[3]);
  if (!file) return empty;
  auto content = read_as == ReadAs::kText ? ServerAssets::get_file_contents(*file) : ServerAssets::get_file_data(*file);
  if (!content) return empty;
  return ServerItemResponse(type, std::move(*content));
}

}  // namespace

std::optional<std::string> ServerAssets::get_file_contents(const std::string& file) {
  auto content = read_file(file);
  // Text is sent up to its first zero byte.
  if (content) {
    if (auto nul = content->find('\0'); nul != std::string::npos) content->resize(nul);
  }
  return content;
}

std::optional<std::string> ServerAssets::get_file_data(const std::string& file) { return read_file(file); }

std::optional<std::string> ServerAssets::resolve_inside(const std::string& directory, const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos || name.front() == '/') return std::nullopt;
  fs::path relative = fs_path(name);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  for (const std::string& segment : split(name, "/"))
    if (segment == "..") return std::nullopt;
  std::string path = build_path({directory, name});
  // A link inside the directory must not lead out of it.
  std::error_code ec;
  // Links are resolved on both sides, so a directory that is itself reached through a link still
  // matches. A target that does not exist is no error here; the later read finds it missing.
  fs::path base = fs::weakly_canonical(fs_path(directory), ec);
  if (ec) return std::nullopt;
  fs::path target = fs::weakly_canonical(fs_path(path), ec);
  if (ec) return std::nullopt;
  // Compares whole path components, so "/srv/css2" does not count as inside "/srv/css", as it
  // would with a plain string prefix.
  auto mismatch = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (mismatch.first != base.end()) return std::nullopt;
  return path;
}

std::optional<ServerItemResponse> ServerAssets::assets_js(const std::string& server_directory, RequestData& data) {
  return asset(server_directory, data, "js", "text/javascript", ReadAs::kText);
}
std::optional<ServerItemResponse> ServerAssets::assets_css(const std::string& server_directory, RequestData& data) {
  return asset(server_directory, data, "css", "text/css", ReadAs::kText);
}
// Read as bytes, because image data can hold zero bytes, at which a text read would cut it.
std::optional<ServerItemResponse> ServerAssets::assets_images(const std::string& server_directory, RequestData& data) {
  return asset(server_directory, data, "images", "image", ReadAs::kBytes);
}
std::optional<ServerItemResponse> ServerAssets::assets_html(const std::string& server_directory, RequestData& data) {
  return asset(server_directory, data, "html", "text/html", ReadAs::kText);
}
std::optional<ServerItemResponse> ServerAssets::assets_fonts(const std::string& server_directory, RequestData& data) {
  return asset(server_directory, data, "fonts", "application/octet-stream", ReadAs::kBytes);
}

}  // namespace kest
