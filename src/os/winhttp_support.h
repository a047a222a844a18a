// What the Windows HTTP clients over WinHTTP share (the built-in
// downloader and the release file fetch): text conversions, error words,
// a handle owner, the address split and the session with the system's
// proxy. Windows only; header only.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>

namespace kest::winhttp {

inline std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

inline std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::string error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection was reset";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "The server's certificate was not accepted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "The secure connection could not be made";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "Unsupported address scheme";
    case ERROR_WINHTTP_INVALID_URL:
      return "Invalid address";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(HINTERNET h = nullptr) {
    if (h_) ::WinHttpCloseHandle(h_);
    h_ = h;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

struct Address {
  INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, if any
  bool secure() const { return scheme == INTERNET_SCHEME_HTTPS; }
  bool http() const { return scheme == INTERNET_SCHEME_HTTP || scheme == INTERNET_SCHEME_HTTPS; }
};

// The parts of `link`; absent when WinHTTP cannot read it as an address.
inline std::optional<Address> crack_url(const std::string& link) {
  const std::wstring url = widen(link);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (url.empty() || !::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return std::nullopt;
  Address address;
  address.scheme = parts.nScheme;
  address.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  address.port = parts.nPort;
  address.path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                 std::wstring(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
  if (address.path.empty()) address.path = L"/";
  return address;
}

// A session with the system's proxy settings (automatic where this
// Windows knows it, else the configured one); `flags` as WinHttpOpen
// takes them (WINHTTP_FLAG_ASYNC). Empty on failure, with GetLastError set.
inline HINTERNET open_session(DWORD flags = 0) {
  HINTERNET session = ::WinHttpOpen(L"kest-server", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, flags);
  if (!session)
    session = ::WinHttpOpen(L"kest-server", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, flags);
  return session;
}

// The value of a response header (WINHTTP_QUERY_ETAG, ...) as text; empty
// when the response has none.
inline std::string query_header(HINTERNET request, DWORD info_level) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, info_level, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, info_level, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(size / sizeof(wchar_t));
  return narrow(value);
}

}  // namespace kest::winhttp
