// The server's access log: one line per request, except for the status
// polls the page sends every second or so while it is open (get-status,
// get-progress and the result polls of a running task). Those are only
// counted; the next other request's line is preceded by one line with the
// count, so a page left open never fills the log. What a request carries is
// never written as it is (see access_token::redact).
//
// Threads: any number may call `request` at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kest {

class AccessLog {
 public:
  // Writes each finished line (with its line break) through `out`.
  explicit AccessLog(std::function<void(const std::string&)> out) : out_(std::move(out)) {}

  // A request for `location` (its path; "(null)" when it had none).
  void request(std::string_view location);

  // Whether `location` is one of the polls that are only counted.
  static bool is_status_poll(std::string_view location);

 private:
  std::function<void(const std::string&)> out_;
  std::mutex mutex_;
  std::uint64_t polls_ = 0;  // guarded by mutex_
};

}  // namespace kest
