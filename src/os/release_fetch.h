// A small HTTP/1.1 GET for a repository's release files, which may ask
// conditionally: with the "Last-Modified" and "ETag" of the copy already
// held, an unchanged file costs a "304 Not Modified" and no body. The
// external programs cannot: they write every file afresh. On Linux plain
// http, directly or through http_proxy as the external programs go (a
// proxy with credentials, or only all_proxy, is left to them); on Windows http and https over WinHTTP with
// the system's proxy settings. Anything else, and any failure, is left to
// the caller's usual download. Blocks the calling thread; safe from any
// thread, each call on its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace kest {

struct ReleaseFetchResult {
  enum class Kind {
    kFetched,      // a 200: the body is in the target file
    kNotModified,  // a 304: nothing written
    kNotFound,     // a 404 or 410: the server has no such file
    kUnavailable,  // not this client's to fetch (another scheme; on Linux https or a proxy)
    kFailed,       // anything else; nothing left under the target name
  };
  Kind kind = Kind::kUnavailable;
  // The validators the server sent with a 200 or 304; empty when none.
  std::string last_modified;
  std::string etag;
  std::string error;  // "HTTP error 404 Not Found", "Timeout", "Stopped", ...
};

// GETs `url` into `target` (replacing it) with "If-Modified-Since" and
// "If-None-Match" when given non-empty. `timeout` bounds every wait for the
// server; `stop` ends the fetch within a fraction of a second (kFailed).
// Bodies over `max_bytes` fail.
ReleaseFetchResult fetch_release_file(const std::string& url, const std::string& target,
                                      const std::string& if_modified_since, const std::string& if_none_match,
                                      const std::atomic<bool>& stop, std::chrono::seconds timeout,
                                      std::size_t max_bytes = 64u << 20);

}  // namespace kest
