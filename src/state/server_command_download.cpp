/*
 * Answers the download commands, each with one fixed text wrapped by ServerItemResponse::text.
 * Both parameters are unnamed in each handler, so neither the server system nor the request data
 * can influence the reply. The handlers share no state and call nothing else, so they can run in
 * whatever order requests arrive.
 */
#include "state/server_command_download.h"

#include "state/kest_server_system.h"

namespace kest {

std::optional<ServerItemResponse> ServerCommandDownload::cmd_download_package(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandDownload::cmd_download_repository(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandDownload::cmd_download_stop(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandDownload::cmd_get_download_package_result(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandDownload::cmd_get_download_repository_result(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

std::optional<ServerItemResponse> ServerCommandDownload::cmd_get_download_status(KestServerSystem&, RequestData&) { return ServerItemResponse::text(""); }

}  // namespace kest
