/*
 * Answers page requests with an HTML file read from disk. Both entry points settle on a file name
 * and pass it to one helper, which answers with an empty text/html body when the name does not
 * resolve or the file yields no contents.
 */
#include "http/server_pages.h"

#include "http/server_assets.h"
#include "util/path.h"

namespace kest {

namespace {
ServerItemResponse html_page(const std::string& server_directory, const std::string& page_name) {
  auto dir = build_path({server_directory, "html"});
  auto file = ServerAssets::resolve_inside(dir, page_name);
  if (!file) return ServerItemResponse("text/html", "");
  auto content = ServerAssets::get_file_contents(*file);
  return ServerItemResponse("text/html", content.value_or(""));
}
}  // namespace

std::optional<ServerItemResponse> ServerPages::page_main(const std::string& server_directory, RequestData&) {
  return html_page(server_directory, "main.html");
}

std::optional<ServerItemResponse> ServerPages::page_any(const std::string& server_directory, RequestData& data) {
  auto it = data.find("location");
  if (it == data.end() || !it->second) return ServerItemResponse("text/html", "");
  const std::string& location = *it->second;
  // The page name is what follows the first slash: "/a/b" asks for "a/b.html", and "/" for
  // ".html".
  std::size_t slash = location.find('/');
  if (slash == std::string::npos) return ServerItemResponse("text/html", "");
  return html_page(server_directory, location.substr(slash + 1) + ".html");
}

}  // namespace kest
