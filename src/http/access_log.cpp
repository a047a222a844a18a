/*
 * Turns each request into log text. Under the mutex a status poll raises the counter and returns,
 * while any other request takes the count and sets it back to zero, so no poll is reported twice.
 * The output function is called after the mutex is released, so its calls may overlap.
 */
#include "http/access_log.h"

#include "http/access_token.h"

namespace kest {

bool AccessLog::is_status_poll(std::string_view location) {
  static constexpr std::string_view kPolls[] = {
      "/cmd/system/get-status",
      "/cmd/system/get-progress",
      "/cmd/system/get-result",
      "/cmd/download/get-download-status",
      "/cmd/download/get-download-package-result",
      "/cmd/download/get-download-repository-result",
      "/cmd/install/get-install-package-result",
      "/cmd/update/get-update-project-result",
      "/cmd/update/get-update-system-result",
  };
  for (const std::string_view poll : kPolls)
    if (location == poll) return true;
  return false;
}

void AccessLog::request(std::string_view location) {
  std::string lines;
  {
    std::lock_guard lock(mutex_);
    if (is_status_poll(location)) {
      ++polls_;
      return;
    }
    if (polls_ > 0) lines = "[Router] Status polls since the last request : " + std::to_string(polls_) + "\n";
    polls_ = 0;
  }
  // Both lines go out in one call, which keeps the count next to its request.
  lines += "[Router] Request from : " + access_token::redact(location) + "\n";
  out_(lines);
}

}  // namespace kest
