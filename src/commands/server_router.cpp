/*
 * Turns the path of a request into an answer. The constructor fills the route table once. After
 * that, answer() tries the handler of the exact path, then the asset and page lookup in
 * map_special(), and last an empty text, so there is something to send whatever the handlers
 * return. route() goes the same way but sends the result out through a signal. All handlers work
 * on the one server state and on the request's data map, which also carries the path to the page
 * and asset handlers.
 */
#include "commands/server_router.h"

#include "os/base_manager.h"
#include "core/kest_system.h"
#include "commands/server_command_project.h"
#include "commands/server_command_repository.h"
#include "commands/server_command_source.h"
#include "commands/server_command_trust.h"
#include "http/server_assets.h"
#include "commands/server_command_configuration.h"
#include "http/server_pages.h"
#include "state/kest_server_system.h"
#include "commands/server_command_download.h"
#include "commands/server_command_install.h"
#include "commands/server_command_progress.h"
#include "commands/server_command_system.h"
#include "commands/server_command_update.h"

namespace kest {

namespace {
// The interface's directory of the running system ("" before it starts).
std::string server_directory(KestServerSystem& css) {
  auto kest = css.kest();
  if (!kest) return "";
  return kest->base_manager()->get_interface_directory();
}

// A page or asset handler, given the server directory of the system it runs in.
ServerMapperHandler::Handler in_server_directory(std::optional<ServerItemResponse> (*handler)(const std::string&,
                                                                                              RequestData&)) {
  // The directory is looked up at each request, not when the table is filled. A system that starts
  // later would otherwise keep the "" from before its start.
  return [handler](KestServerSystem& css, RequestData& data) { return handler(server_directory(css), data); };
}
}  // namespace

// Two of the handlers made here hold a pointer to this router, so it has to stay at its address
// for as long as the table is used.
KestServerRouter::KestServerRouter(std::shared_ptr<KestServerSystem> css) : css_(std::move(css)) {
  initialize_mappings();
}

void KestServerRouter::initialize_mappings() {
  // The handler's type is a std::function, which lets one array hold plain static functions, the
  // wrapped page handler and the two lambdas.
  struct Route {
    const char* path;
    ServerMapperHandler::Handler handler;
  };
  // Built-in routes: the icon and the goodbye page that also ends the server.
  auto favicon = [this](KestServerSystem&, RequestData& data) {
    // The asset handlers get only a directory and the data map, so the path they should serve has
    // to be put into the map. Passing the new path to map_special() picks the handler by its
    // prefix, here the one for images.
    data["location"] = "/assets/images/favicon.ico";
    return map_special(data["location"], data);
  };
  auto bye = [this](KestServerSystem&, RequestData& data) {
    data["location"] = "/assets/html/bye.html";
    // The stop is asked for before the page is looked up. Whatever is connected should only note
    // the wish, because the goodbye page has still to be returned and sent.
    stop_server_requested.emit();
    return map_special(data["location"], data);
  };
  // This array must not become static as the kinds in map_special() are: it holds lambdas bound to
  // this router, and a second router would get those of the first. Paths are compared exactly, and
  // if one stood here twice the later entry would win.
  const Route routes[] = {
      {"/", in_server_directory(ServerPages::page_main)},
      {"/favicon.ico", favicon},
      {"/cmd/system/get-environment-data", ServerCommandSystem::cmd_get_environment_data},
      {"/cmd/system/get-kest-data", ServerCommandSystem::cmd_get_kest_data},
      {"/cmd/system/get-status", ServerCommandSystem::cmd_get_status},
      {"/cmd/system/get-result", ServerCommandSystem::cmd_get_result},
      {"/cmd/system/get-progress", ServerCommandProgress::cmd_get_progress},
      {"/cmd/project/get-projects", ServerCommandProject::cmd_get_projects},
      {"/cmd/project/create-project", ServerCommandProject::cmd_create_project},
      {"/cmd/project/open-project", ServerCommandProject::cmd_open_project},
      {"/cmd/project/get-current-project", ServerCommandProject::cmd_get_current_project},
      {"/cmd/project/open-projects-directory", ServerCommandProject::cmd_open_projects_directory},
      {"/cmd/project/clean-project", ServerCommandProject::cmd_clean_project},
      {"/cmd/project/delete-project", ServerCommandProject::cmd_delete_project},
      {"/cmd/project/rename-project", ServerCommandProject::cmd_rename_project},
      {"/cmd/project/set-install-recommends", ServerCommandProject::cmd_set_install_recommends},
      {"/cmd/repository/scan-repositories", ServerCommandRepository::cmd_scan_repositories},
      {"/cmd/repository/get-main-lists", ServerCommandRepository::cmd_get_main_lists},
      {"/cmd/repository/get-sections", ServerCommandRepository::cmd_get_sections},
      {"/cmd/repository/get-section-packages", ServerCommandRepository::cmd_get_section_packages},
      {"/cmd/repository/get-available-packages", ServerCommandRepository::cmd_get_available_packages},
      {"/cmd/repository/get-installed-packages", ServerCommandRepository::cmd_get_installed_packages},
      {"/cmd/repository/get-upgradable-packages", ServerCommandRepository::cmd_get_upgradable_packages},
      {"/cmd/repository/get-downloaded-packages", ServerCommandRepository::cmd_get_downloaded_packages},
      {"/cmd/repository/get-cleanup-packages", ServerCommandRepository::cmd_get_cleanup_packages},
      {"/cmd/repository/get-package-dependencies", ServerCommandRepository::cmd_get_package_dependencies},
      {"/cmd/repository/get-satisfied-downloaded-packages",
       ServerCommandRepository::cmd_get_satisfied_downloaded_packages},
      {"/cmd/repository/get-next", ServerCommandRepository::cmd_get_next},
      {"/cmd/repository/get-previous", ServerCommandRepository::cmd_get_previous},
      {"/cmd/repository/find-package", ServerCommandRepository::cmd_find_package},
      {"/cmd/repository/find-package-starts-with", ServerCommandRepository::cmd_find_package_starts_with},
      {"/cmd/repository/search-packages", ServerCommandRepository::cmd_search_packages},
      {"/cmd/repository/get-package-details", ServerCommandRepository::cmd_get_package_details},
      {"/cmd/repository/get-marked-packages", ServerCommandRepository::cmd_get_marked_packages},
      {"/cmd/repository/mark-package", ServerCommandRepository::cmd_mark_package},
      {"/cmd/repository/unmark-package", ServerCommandRepository::cmd_unmark_package},
      {"/cmd/download/download-package", ServerCommandDownload::cmd_download_package},
      {"/cmd/download/download-repository", ServerCommandDownload::cmd_download_repository},
      {"/cmd/download/stop-download", ServerCommandDownload::cmd_download_stop},
      {"/cmd/download/get-download-package-result", ServerCommandDownload::cmd_get_download_package_result},
      {"/cmd/download/get-download-repository-result", ServerCommandDownload::cmd_get_download_repository_result},
      {"/cmd/download/get-download-status", ServerCommandDownload::cmd_get_download_status},
      {"/cmd/install/install-package", ServerCommandInstall::cmd_install_package},
      {"/cmd/install/get-install-package-result", ServerCommandInstall::cmd_get_install_package_result},
      {"/cmd/install/get-web-terminal", ServerCommandInstall::cmd_get_web_terminal},
      {"/cmd/install/get-privilege", ServerCommandInstall::cmd_get_privilege},
      {"/cmd/install/check-installation", ServerCommandInstall::cmd_check_installation},
      {"/cmd/update/update-project", ServerCommandUpdate::cmd_update_project},
      {"/cmd/update/get-update-project-result", ServerCommandUpdate::cmd_get_update_project_result},
      {"/cmd/update/update-system", ServerCommandUpdate::cmd_update_system},
      {"/cmd/update/get-update-system-result", ServerCommandUpdate::cmd_get_update_system_result},
      {"/cmd/update/get-update-system-files", ServerCommandUpdate::cmd_get_update_system_files},
      {"/cmd/source/add-ppa-repository", ServerCommandSource::add_ppa_repository},
      {"/cmd/source/check-ppa-exists", ServerCommandSource::check_ppa_exists},
      {"/cmd/source/get-release-trust", ServerCommandTrust::cmd_get_release_trust},
      {"/cmd/source/allow-unsigned", ServerCommandTrust::cmd_allow_unsigned},
      {"/cmd/configuration/get-configuration-entries", ServerCommandConfiguration::cmd_get_configuration_entries},
      {"/cmd/configuration/save-configuration-entries", ServerCommandConfiguration::cmd_save_configuration_entries},
      {"/cmd/configuration/open-sources-list-file", ServerCommandConfiguration::cmd_open_sources_list_file},
      {"/cmd/bye", bye},
  };
  for (const Route& r : routes) mapper_.add_handler(r.path, r.handler);
}

void KestServerRouter::route(const OptString& location, RequestData& get_data_map) { map(location, get_data_map); }

// The comparison is exact, and a path that is not listed stays on the server's thread. Before
// adding one, make sure its handler changes no shared data, the request aside, and takes the
// reader lock, since it can then run at the same time as other requests.
bool KestServerRouter::side_by_side(std::string_view path) {
  // The searches and details the page asks for as the user types: they
  // read the package data under the repository's reader lock and change
  // nothing. The status polls, which only copy a few values under the
  // state's lock, cost less on the server's thread than the trip to a
  // helper and back.
  static constexpr std::string_view kReadOnly[] = {
      "/cmd/repository/search-packages",
      "/cmd/repository/get-package-details",
  };
  for (const std::string_view read_only : kReadOnly)
    if (path == read_only) return true;
  return false;
}

// The data map is passed on by reference through each step, so what a handler changes in it before
// returning nothing is still there for the fallback.
KestServer::Answer KestServerRouter::answer(const OptString& location, RequestData& get_data_map) {
  std::optional<ServerItemResponse> response;
  // A request without a location skips the table and is treated as a page by map_special().
  if (location) response = mapper_.go(*location, *css_, get_data_map);
  // Reached for an unknown path and also when a known handler returned nothing. A path such as
  // "/cmd/x", which has no route, is not under "/assets" and so is tried as a page; if that gives
  // nothing either, the empty text below is sent.
  if (!response) response = map_special(location, get_data_map);
  if (!response) response = ServerItemResponse::text("");
  return KestServer::Answer{response->get_data(), response->get_response_type()};
}

void KestServerRouter::map(const OptString& location, RequestData& get_data_map) {
  const KestServer::Answer response = answer(location, get_data_map);
  // The length is sent along with the data, so a listener need not look for an ending zero, which
  // the bytes of an image or a font may contain anywhere.
  response_occurred.emit(response.data, response.data.size(), response.type);
}

// Serves what the table has no answer for. Paths under "/assets" go to the handler of their kind,
// and everything else, a missing location included, goes to the page handler.
std::optional<ServerItemResponse> KestServerRouter::map_special(const OptString& location, RequestData& data) {
  if (!location || !location->starts_with("/assets")) return ServerPages::page_any(server_directory(*css_), data);
  struct Kind {
    const char* prefix;
    std::optional<ServerItemResponse> (*handler)(const std::string&, RequestData&);
  };
  // Plain function pointers hold nothing of a router, so one static table serves them all. None of
  // the prefixes is the start of another, so their order does not matter.
  static const Kind kinds[] = {
      {"/assets/js", ServerAssets::assets_js},         {"/assets/css", ServerAssets::assets_css},
      {"/assets/images", ServerAssets::assets_images}, {"/assets/html", ServerAssets::assets_html},
      {"/assets/fonts", ServerAssets::assets_fonts},
  };
  for (const Kind& k : kinds)
    if (location->starts_with(k.prefix)) return k.handler(server_directory(*css_), data);
  // An asset of another kind, for example "/assets/other/x", ends here and is not tried as a page.
  // answer() then sends an empty text.
  return std::nullopt;
}

}  // namespace kest
