/*
 * Answers the repository and package commands, each with ServerItemResponse::text of an empty
 * string. The handlers leave both parameters unnamed, so a reply depends neither on the request
 * nor on the server system, and nothing is carried from one call to the next. They can therefore
 * be called in any order and any number of times.
 */
#include "repository/server_command_repository.h"

#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandRepository::cmd_scan_repositories(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_main_lists(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_sections(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_section_packages(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_available_packages(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_installed_packages(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_upgradable_packages(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_downloaded_packages(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_cleanup_packages(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_package_dependencies(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_satisfied_downloaded_packages(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

// No position is kept between calls, so this and cmd_get_previous do not depend on an earlier
// listing command.
std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_next(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_previous(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_find_package(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_find_package_starts_with(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_marked_packages(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

// Neither this nor cmd_unmark_package changes any state, so the answer of cmd_get_marked_packages
// is the same before and after them.
std::optional<ServerItemResponse> ServerCommandRepository::cmd_mark_package(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandRepository::cmd_unmark_package(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

}  // namespace kest
