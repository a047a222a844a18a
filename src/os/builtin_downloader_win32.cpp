// Downloads over WinHTTP, synchronously on the queue's thread. The file is
// written to "<target>.part" and renamed to the target once complete, so a
// list reader or checksum never sees half a file under the real name. A
// later try of the same item resumes the ".part" file with a Range request;
// a server that answers the whole file instead starts it over. `stop`
// closes the request handle, which makes a blocked WinHTTP call return at
// once.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "os/builtin_downloader.h"
#include "os/file_safety.h"
#include "os/winhttp_support.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "winhttp";
// Added to the full target path, so the part file lies in the same directory and the final rename
// stays on one volume.
constexpr const char* kPartSuffix = ".part";
constexpr int kDefaultTimeoutSeconds = 60;

// A failed status as the message shows it. "No such file" is named as the
// other back ends name it, so that the download manager tells it from a
// failed transfer: a missing release file means an unsigned release, a
// missing ".gz" list that the ".xz" one is tried.
std::string status_text(DWORD status) {
  switch (status) {
    case 404:
      return "404 Not Found";
    case 410:
      return "410 Gone";
    default:
      return std::to_string(status);
  }
}

// "12.3KB/s", as axel prints its rate.
std::string rate_text(double bytes_per_second) {
  const char* units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  int unit = 0;
  // Stops at GB/s, the last entry of units, so larger rates just show a larger number. 1536 bytes
  // per second is divided once and prints as 1.5KB/s.
  while (bytes_per_second >= 1024.0 && unit < 3) {
    bytes_per_second /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%s", bytes_per_second, units[unit]);
  return text;
}

class BuiltinData final : public BasicDownloaderData {
 public:
  BuiltinData() : BasicDownloaderData(kName) {}

  // No program: the arguments only carry a time limit ("-T seconds", as the
  // single fetches give axel).
  void initialize_arguments() override {
    if (filename_) filepath_ = build_path({download_path_.value_or(""), *filename_});
    // Stops one short of the end, so a trailing -T without a value is ignored. With several, the
    // last wins; atoi turns text that isn't a number into 0, which becomes 1 second.
    for (std::size_t i = 0; i + 1 < arguments_.size(); ++i)
      if (arguments_[i] == "-T") timeout_seconds_ = std::max(1, std::atoi(arguments_[i + 1].c_str()));
  }
  int timeout_seconds() const { return timeout_seconds_; }

 private:
  int timeout_seconds_ = kDefaultTimeoutSeconds;
};

class WinHttpDownloader final : public Downloader {
 public:
  explicit WinHttpDownloader(std::shared_ptr<BuiltinData> data) : data_(std::move(data)) {}
  OptString address() const override { return data_->link(); }

  void start() override {
    {
      std::lock_guard lock(mutex_);
      if (ran_) return;
      ran_ = true;
    }
    data_->initialize_arguments();
    const OptString name = data_->filename();
    if (name && !is_safe_file_name(*name)) {
      fail(format("Refusing to download to unsafe file name \"%s\"", name->c_str()));
      return;
    }
    if (stopping()) {
      fail("Stopped");
      return;
    }
    const std::string target = data_->filepath().value_or(build_path({data_->download_path().value_or(""), ""}));
    const std::string part = target + kPartSuffix;
    // A link (or a folder) under the target's name is never written
    // through nor replaced; one under the partial name is no partial file.
    if (auto why = file_safety::unsafe_download_target(target)) {
      fail("Refusing to download " + name.value_or("") + ": " + *why);
      return;
    }
    std::error_code ec;
    if (file_safety::unsafe_download_target(part)) fs::remove(fs_path(part), ec);
    if (data_->replace()) {
      fs::remove(fs_path(target), ec);
      fs::remove(fs_path(part), ec);
    }
    std::string error;
    if (!fetch(data_->link().value_or(""), part, &error)) {
      fail(stopping() ? std::string("Stopped") : error);
      return;
    }
    if (auto why = file_safety::move_into_place(part, target)) {
      fail("Refusing to download " + name.value_or("") + ": " + *why);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      percent_ = 100;
      line_ = "Downloaded " + target;
    }
    progress_changed.emit(100, transfer_rate());
    finished.emit();
  }

  // Emits nothing itself; start emits failed once it sees the flag.
  void stop() override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    stop_requested_ = true;
    line_ = "Stopped";
    error_message_ = "Stopped";
    // Closing the handles ends a blocked call on the download thread.
    if (request_) ::WinHttpCloseHandle(request_);
    // Null tells release_request that the handle is already closed, which keeps it from being
    // closed twice.
    request_ = nullptr;
  }

  int progress() const override {
    std::lock_guard lock(mutex_);
    return percent_;
  }
  OptString transfer_rate() const override {
    std::lock_guard lock(mutex_);
    return rate_;
  }
  OptString size() const override {
    std::lock_guard lock(mutex_);
    return size_;
  }
  OptString output() const override {
    std::lock_guard lock(mutex_);
    return line_;
  }
  OptString error_message() const override {
    std::lock_guard lock(mutex_);
    return error_message_;
  }
  std::optional<std::uint64_t> kept_bytes() const override {
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
  }

  void fail(const std::string& message) {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      error_message_ = message;
      line_ = message;
    }
    failed.emit(message);
  }

  void say(const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      if (!stop_requested_) line_ = line;
    }
    output_changed.emit(line);
  }

  // Takes the request handle back from `stop`'s reach; true when `stop`
  // had closed it already.
  bool release_request(HINTERNET* request) {
    std::lock_guard lock(mutex_);
    *request = request_;
    request_ = nullptr;
    return *request == nullptr;
  }

  bool fetch(const std::string& link, const std::string& part, std::string* error) {
    const std::optional<winhttp::Address> address = winhttp::crack_url(link);
    if (!address) {
      *error = "Invalid address " + link;
      return false;
    }
    if (!address->http()) {
      *error = "Unsupported address " + link;
      return false;
    }
    winhttp::Handle session(winhttp::open_session());
    if (!session) {
      *error = winhttp::error_text(::GetLastError());
      return false;
    }
    const int timeout = data_->timeout_seconds() * 1000;
    ::WinHttpSetTimeouts(session.get(), timeout, timeout, timeout, timeout);
    winhttp::Handle connection(::WinHttpConnect(session.get(), address->host.c_str(), address->port, 0));
    if (!connection) {
      *error = winhttp::error_text(::GetLastError());
      return false;
    }
    HINTERNET request =
        ::WinHttpOpenRequest(connection.get(), L"GET", address->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, address->secure() ? WINHTTP_FLAG_SECURE : 0);
    if (!request) {
      *error = winhttp::error_text(::GetLastError());
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      if (stop_requested_) {
        ::WinHttpCloseHandle(request);
        return false;
      }
      request_ = request;
    }
    const bool ok = transfer(request, link, part, error);
    HINTERNET mine = nullptr;
    if (!release_request(&mine)) ::WinHttpCloseHandle(mine);
    return ok;
  }

  bool transfer(HINTERNET request, const std::string& link, const std::string& part, std::string* error) {
    std::error_code ec;
    std::uintmax_t have = fs::is_regular_file(fs_path(part), ec) ? fs::file_size(fs_path(part), ec) : 0;
    if (ec) have = 0;
    if (have > 0) {
      std::lock_guard lock(mutex_);
      kept_ = have;
    }
    std::wstring headers;
    if (have > 0) headers = L"Range: bytes=" + std::to_wstring(have) + L"-\r\n";
    say("Connecting to " + link);
    started.emit();
    if (!::WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(request, nullptr)) {
      *error = winhttp::error_text(::GetLastError());
      return false;
    }
    DWORD status = 0, length = sizeof status;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &length, WINHTTP_NO_HEADER_INDEX);
    if (status == 416 && have > 0) {
      // The part file already holds the whole file.
      return true;
    }
    const bool resumed = status == 206 && have > 0;
    if (status != 200 && !resumed) {
      *error = "HTTP error " + status_text(status) + " for " + link;
      return false;
    }
    if (!resumed) {
      have = 0;
      std::lock_guard lock(mutex_);
      kept_.reset();
    }

    wchar_t text[64];
    DWORD text_size = sizeof text;
    std::uintmax_t total = 0;
    if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &text_size,
                              WINHTTP_NO_HEADER_INDEX))
      total = have + std::wcstoull(text, nullptr, 10);
    if (total > 0) {
      {
        std::lock_guard lock(mutex_);
        size_ = std::to_string(total);
      }
      say("File size: " + std::to_string(total) + " bytes");
      status_changed.emit();
    }

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(part.c_str(), resumed ? "ab" : "wb"), &std::fclose);
    if (!out) {
      *error = "Cannot write " + part;
      return false;
    }
    const auto begin = std::chrono::steady_clock::now();
    auto last_report = begin;
    std::uintmax_t received = 0;
    int last_percent = -1;
    std::vector<char> buffer(64 * 1024);
    while (true) {
      DWORD got = 0;
      if (!::WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        *error = winhttp::error_text(::GetLastError());
        return false;
      }
      if (got == 0) break;
      if (stopping()) return false;
      if (std::fwrite(buffer.data(), 1, got, out.get()) != got) {
        *error = "Cannot write " + part;
        return false;
      }
      received += got;
      const auto now = std::chrono::steady_clock::now();
      const int percent = total > 0 ? static_cast<int>((have + received) * 100 / total) : 0;
      // One report per percent and at most about one per second otherwise.
      if (percent != last_percent || now - last_report >= std::chrono::seconds(1)) {
        const double seconds = std::chrono::duration<double>(now - begin).count();
        const std::string rate = rate_text(seconds > 0 ? static_cast<double>(received) / seconds : 0.0);
        {
          std::lock_guard lock(mutex_);
          percent_ = percent;
          rate_ = rate;
        }
        progress_changed.emit(percent, rate);
        last_percent = percent;
        last_report = now;
      }
    }
    if (std::fflush(out.get()) != 0) {
      *error = "Cannot write " + part;
      return false;
    }
    if (total > 0 && have + received != total) {
      *error = "Connection closed before the end of " + link;
      return false;
    }
    return true;
  }

  const std::shared_ptr<BuiltinData> data_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  bool ran_ = false;
  bool ended_ = false;
  bool stop_requested_ = false;
  HINTERNET request_ = nullptr;
  int percent_ = 0;
  OptString rate_;
  OptString size_;
  OptString line_;
  OptString error_message_;
  std::optional<std::uint64_t> kept_;
};

}  // namespace

OptString builtin_downloader_name() { return std::string(kName); }

std::shared_ptr<DownloaderData> make_builtin_downloader_data() { return std::make_shared<BuiltinData>(); }

std::shared_ptr<Downloader> make_builtin_downloader(const std::shared_ptr<DownloaderData>& data) {
  // The cast gives null for a null pointer as well as for an item of another back end.
  auto builtin = std::dynamic_pointer_cast<BuiltinData>(data);
  return builtin ? std::make_shared<WinHttpDownloader>(std::move(builtin)) : nullptr;
}

}  // namespace kest
