#include "commands/server_command_download.h"

#include <algorithm>

#include "core/kest_system.h"
#include "commands/json_answer.h"
#include "commands/download_status_text.h"
#include "state/kest_server_system.h"
#include "commands/request.h"
#include "util/text.h"

namespace kest {
namespace {

// Appends `item` to `list`, preceded by "," when the list is not empty.
void append_item(std::string& list, const std::string& item) {
  if (!list.empty()) list += ",";
  list += item;
}

std::string result_item(const std::string& name, const OptString& size, const OptString& error_message) {
  return " { \"name\" : \"" + json::escape_text(name) + "\" , \"size\" : \"" + json::value(size) +
         "\" , \"error_message\" : \"" + json::value(error_message) + "\" } ";
}

// The success and failed lists of the record's items of one kind, `name_of`
// naming item i. Only a FINISHED item succeeded: items that failed, were
// stopped, never started or still run count as failed.
template <typename NameOf>
std::string result_lists(const std::optional<DownloadStatus>& status, DownloadType type, NameOf name_of) {
  std::string success, failed;
  if (status && status->download_type == type) {
    const std::size_t n = static_cast<std::size_t>(status->item_count());
    for (std::size_t i = 0; i < n && i < status->status_type.size(); ++i) {
      const std::string item = result_item(name_of(*status, i), status->size[i], status->error_message[i]);
      append_item(status->status_type[i] == DownloadStatusType::FINISHED ? success : failed, item);
    }
  }
  return " { \"success\" : [" + success + "] , \"failed\" : [" + failed + "] } ";
}

}  // namespace

std::optional<ServerItemResponse> ServerCommandDownload::cmd_download_package(KestServerSystem& css,
                                                                              RequestData& get_data_map) {
  if (css.get_status(StatusFlag::PACKAGE_DOWNLOADING) || css.get_status(StatusFlag::REPOSITORY_DOWNLOADING))
    return json::answer(json::envelope(false, "Ongoing Download"));
  const OptString value = command::request_value(get_data_map, "package");
  if (!value) return json::answer(json::envelope(false, "No package named"));
  if (const OptString reason = css.project_not_ready_reason()) return json::answer(json::envelope(false, *reason));
  auto kest = css.kest();

  std::vector<PackagePtr> to_download;
  {
    // The dependency finder reads the package maps and marks: hold them
    // still while the selection is resolved.
    auto lock = css.read_repository();
    std::vector<PackagePtr> selected;
    std::vector<std::string> unknown;
    for (const auto& name : command::package_names(value)) {
      if (name.empty()) continue;
      auto pkg = kest->find_package(name);
      if (!pkg) unknown.push_back(name);
      if (pkg && std::find(selected.begin(), selected.end(), pkg) == selected.end()) selected.push_back(pkg);
    }
    if (!unknown.empty())
      return json::answer(
          json::envelope(false, "No package of that name in the project's lists: " + join(unknown, ", ")));
    if (selected.empty()) return json::answer(json::envelope(false, "No package named"));
    // The whole selection in one run, so that each package is resolved once.
    std::vector<PackagePtr> downloaded;
    kest->get_selection_dependencies(selected, to_download, downloaded);
  }
  // Started outside the lock: the download marks its files under the
  // repository lock when it ends, which may be at once.
  const bool started = css.thread_download_packages(std::move(to_download));
  return json::answer(json::envelope(started, started ? "Download Started" : "Ongoing Download"));
}

std::optional<ServerItemResponse> ServerCommandDownload::cmd_download_repository(KestServerSystem& css,
                                                                                 RequestData& get_data_map) {
  auto kest = css.kest();
  if (!kest) return json::answer(json::envelope(false, "The program has not started its work yet"));
  {
    auto lock = css.read_repository();
    if (!kest->project()) return json::answer(json::envelope(false, "No project is open: open a project first"));
  }
  // Refused while a download of either kind runs.
  const bool started = css.thread_download_repositories(command::request_value(get_data_map, "ppa"));
  return json::answer(json::envelope(started, started ? "Download Started" : "Ongoing Download"));
}

std::optional<ServerItemResponse> ServerCommandDownload::cmd_download_stop(KestServerSystem& css, RequestData&) {
  return json::answer(json::envelope(css.download_stop(), "Download Stopped"));
}

std::optional<ServerItemResponse> ServerCommandDownload::cmd_get_download_package_result(KestServerSystem& css,
                                                                                         RequestData&) {
  return json::answer(
      result_lists(css.download_status(), DownloadType::PACKAGE, [](const DownloadStatus& s, std::size_t i) {
        return s.packages[i] ? s.packages[i]->name().value_or("") : std::string();
      }));
}

std::optional<ServerItemResponse> ServerCommandDownload::cmd_get_download_repository_result(KestServerSystem& css,
                                                                                            RequestData&) {
  return json::answer(
      result_lists(css.download_status(), DownloadType::REPOSITORY,
                   [](const DownloadStatus& s, std::size_t i) { return download_item_name(s, static_cast<int>(i)); }));
}

std::optional<ServerItemResponse> ServerCommandDownload::cmd_get_download_status(KestServerSystem& css, RequestData&) {
  // Independent of the download flags: after a download has ended this
  // still shows its last reported item.
  const auto status = css.download_status();
  const OptString fields = status ? download_current_item_fields(*status) : std::nullopt;
  if (!fields) return json::answer("");
  return json::answer(" { " + *fields + "} ");
}

}  // namespace kest
