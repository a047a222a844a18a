// The conditional GET of a release file over WinHTTP, for http and https
// (WinHTTP speaks TLS and checks the certificate) through the system's
// proxy settings, as the built-in downloader goes. WinHTTP runs the request
// asynchronously: this thread starts each step and waits for its
// completion in short slices, so that `stop` and the time limit end any
// step at once by closing the request. The body goes to "<target>.part"
// and is renamed to the target when whole.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "os/file_safety.h"
#include "os/release_fetch.h"
#include "os/winhttp_support.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using Kind = ReleaseFetchResult::Kind;

constexpr const char* kPartSuffix = ".part";
constexpr std::chrono::milliseconds kSlice(50);
// How long a closed request is given to say it is gone.
constexpr std::chrono::milliseconds kClosingBound(500);

// What WinHTTP's callback tells the waiting thread about the request. The
// callback holds a share of it until the request handle is gone, so a
// completion arriving after the fetch gave up finds it still there.
struct Exchange {
  enum class Event { kNone, kSent, kHeaders, kRead, kError };
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  Event event = Event::kNone;
  DWORD bytes = 0;
  DWORD error = 0;
  bool closed = false;
  // Written by WinHTTP while a read is pending, read by the fetch after.
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};
using Holder = std::shared_ptr<Exchange>;

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (!context) return;
  Holder* holder = reinterpret_cast<Holder*>(context);
  const Holder exchange = *holder;
  std::lock_guard lock(exchange->mutex);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      exchange->event = Exchange::Event::kSent;
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange->event = Exchange::Event::kHeaders;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange->event = Exchange::Event::kRead;
      exchange->bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      exchange->event = Exchange::Event::kError;
      exchange->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last call for the handle.
      exchange->closed = true;
      delete holder;
      break;
    default:
      return;
  }
  exchange->changed.notify_all();
}

// A request in flight and the way its steps are awaited.
class Request {
 public:
  Request(const std::atomic<bool>& stop, std::chrono::seconds timeout)
      : stop_(stop), timeout_(timeout), exchange_(std::make_shared<Exchange>()) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { close(); }

  // Takes `request` (fresh from WinHttpOpenRequest) and hooks the callback
  // to it; false (the handle closed) when WinHTTP refuses.
  bool adopt(HINTERNET request) {
    handle_ = request;
    holder_ = new Holder(exchange_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder_);
    if (!::WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        ::WinHttpSetStatusCallback(handle_, &on_status,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      error_ = winhttp::error_text(::GetLastError());
      ::WinHttpCloseHandle(handle_);
      handle_ = nullptr;
      delete holder_;
      holder_ = nullptr;
      return false;
    }
    return true;
  }

  HINTERNET handle() const { return handle_; }
  DWORD_PTR context() const { return reinterpret_cast<DWORD_PTR>(holder_); }
  const std::string& error() const { return error_; }
  std::vector<char>& buffer() { return exchange_->buffer; }

  // Starts a step with `call` and waits for `expected`; false with the
  // error text otherwise ("Stopped", "Timeout", WinHTTP's failure). The
  // bytes of a completed read are in `*bytes`.
  template <typename Call>
  bool step(Call call, Exchange::Event expected, DWORD* bytes = nullptr) {
    {
      std::lock_guard lock(exchange_->mutex);
      exchange_->event = Exchange::Event::kNone;
    }
    if (!call()) {
      error_ = describe(::GetLastError());
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::unique_lock lock(exchange_->mutex);
    while (exchange_->event == Exchange::Event::kNone) {
      if (stop_) {
        error_ = "Stopped";
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error_ = "Timeout";
        return false;
      }
      exchange_->changed.wait_for(lock, kSlice);
    }
    if (exchange_->event == Exchange::Event::kError) {
      error_ = stop_ ? std::string("Stopped") : describe(exchange_->error);
      return false;
    }
    if (exchange_->event != expected) {
      error_ = "unexpected WinHTTP notification";
      return false;
    }
    if (bytes) *bytes = exchange_->bytes;
    return true;
  }

  // Closes the request (ending a pending step) and gives WinHTTP a moment
  // to say it is gone; the callback's share outlives a late answer.
  void close() {
    if (!handle_) return;
    ::WinHttpCloseHandle(handle_);
    handle_ = nullptr;
    holder_ = nullptr;
    std::unique_lock lock(exchange_->mutex);
    exchange_->changed.wait_for(lock, kClosingBound, [&] { return exchange_->closed; });
  }

 private:
  // A time limit reached, whether WinHTTP or its socket says so, reads as
  // the other platform's.
  static std::string describe(DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT ? std::string("Timeout") : winhttp::error_text(code);
  }

  const std::atomic<bool>& stop_;
  const std::chrono::seconds timeout_;
  const std::shared_ptr<Exchange> exchange_;
  HINTERNET handle_ = nullptr;
  Holder* holder_ = nullptr;  // owned by the callback once adopted
  std::string error_;
};

// A validator as a header line; nothing for an empty value or one that
// would break the request's head.
std::wstring header_line(const wchar_t* name, const std::string& value) {
  if (value.empty() || value.find_first_of("\r\n") != std::string::npos) return {};
  return std::wstring(name) + L": " + winhttp::widen(value) + L"\r\n";
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(fs_path(path), ec);
}

}  // namespace

ReleaseFetchResult fetch_release_file(const std::string& url, const std::string& target,
                                      const std::string& if_modified_since, const std::string& if_none_match,
                                      const std::atomic<bool>& stop, std::chrono::seconds timeout,
                                      std::size_t max_bytes) {
  ReleaseFetchResult result;
  const std::optional<winhttp::Address> address = winhttp::crack_url(url);
  if (!address || !address->http()) return result;
  result.kind = Kind::kFailed;
  const std::string part = target + kPartSuffix;
  remove_quietly(target);
  remove_quietly(part);
  if (stop) {
    result.error = "Stopped";
    return result;
  }

  winhttp::Handle session(winhttp::open_session(WINHTTP_FLAG_ASYNC));
  if (!session) {
    result.error = winhttp::error_text(::GetLastError());
    return result;
  }
  const int limit = static_cast<int>(std::chrono::milliseconds(timeout).count());
  ::WinHttpSetTimeouts(session.get(), limit, limit, limit, limit);
  winhttp::Handle connection(::WinHttpConnect(session.get(), address->host.c_str(), address->port, 0));
  if (!connection) {
    result.error = winhttp::error_text(::GetLastError());
    return result;
  }
  Request request(stop, timeout);
  HINTERNET opened = ::WinHttpOpenRequest(connection.get(), L"GET", address->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, address->secure() ? WINHTTP_FLAG_SECURE : 0);
  if (!opened) {
    result.error = winhttp::error_text(::GetLastError());
    return result;
  }
  if (!request.adopt(opened)) {
    result.error = request.error();
    return result;
  }

  const std::wstring headers =
      header_line(L"If-Modified-Since", if_modified_since) + header_line(L"If-None-Match", if_none_match);
  const HINTERNET h = request.handle();
  const bool answered =
      request.step(
          [&] {
            return ::WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                        headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0,
                                        request.context());
          },
          Exchange::Event::kSent) &&
      request.step([&] { return ::WinHttpReceiveResponse(h, nullptr); }, Exchange::Event::kHeaders);
  if (!answered) {
    result.error = request.error();
    return result;
  }

  DWORD status = 0, size = sizeof status;
  ::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status,
                        &size, WINHTTP_NO_HEADER_INDEX);
  const std::string reason = winhttp::query_header(h, WINHTTP_QUERY_STATUS_TEXT);
  result.last_modified = winhttp::query_header(h, WINHTTP_QUERY_LAST_MODIFIED);
  result.etag = winhttp::query_header(h, WINHTTP_QUERY_ETAG);
  const std::string http_error = "HTTP error " + std::to_string(status) + (reason.empty() ? "" : " " + reason);
  if (status == 304) {
    result.kind = Kind::kNotModified;
    return result;
  }
  if (status == 404 || status == 410) {
    result.kind = Kind::kNotFound;
    result.error = http_error;
    return result;
  }
  if (status != 200) {
    result.error = http_error;
    return result;
  }

  const std::string length_text = winhttp::query_header(h, WINHTTP_QUERY_CONTENT_LENGTH);
  const bool known_length = !length_text.empty();
  const unsigned long long length = known_length ? std::strtoull(length_text.c_str(), nullptr, 10) : 0;
  if (known_length && length > max_bytes) {
    result.error = "too large";
    return result;
  }
  std::ofstream out(fs_path(part), std::ios::binary | std::ios::trunc);
  auto fail = [&](std::string error) {
    out.close();
    remove_quietly(part);
    result.error = std::move(error);
    return result;
  };
  if (!out) return fail("cannot write " + part);
  unsigned long long received = 0;
  for (;;) {
    DWORD got = 0;
    std::vector<char>& buffer = request.buffer();
    if (!request.step([&] { return ::WinHttpReadData(h, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr); },
                      Exchange::Event::kRead, &got)) {
      // A connection that ends before the length the server announced is
      // the same fault however WinHTTP words it.
      const bool short_body =
          known_length && received < length && request.error() != "Stopped" && request.error() != "Timeout";
      return fail(short_body ? "cut short" : request.error());
    }
    if (got == 0) break;
    received += got;
    if (received > max_bytes) return fail("too large");
    out.write(buffer.data(), got);
    if (!out) return fail("cannot write " + part);
  }
  if (known_length && received != length) return fail("cut short");
  out.close();
  if (!out) return fail("cannot write " + part);
  request.close();
  if (auto why = file_safety::move_into_place(part, target)) return fail(*why);
  result.kind = Kind::kFetched;
  return result;
}

}  // namespace kest
