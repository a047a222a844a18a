// The secret every request to the server must carry. A new random token is
// made at each start and written to a file only the server's user can read,
// so that only that user (and the browser the program opens for them) can
// drive the server. Stateless helpers; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kest {

namespace access_token {

// The cookie the start page sets from a token given in its address.
inline constexpr std::string_view kCookieName = "kest-token";

// A new token: 32 random bytes as 64 lowercase hex digits. Absent when the
// system has no random source.
std::optional<std::string> make();

// Writes `text` as the whole file at `path` with mode 0600, through a
// temporary file renamed over the old one, so that nobody else ever reads
// it and nobody reads half of it. False with `error` set on failure.
bool write_private_file(const std::string& path, const std::string& text, std::string* error);

// True when the texts are equal; the time taken depends only on their
// lengths, never on where they first differ.
bool equal(std::string_view a, std::string_view b);

// Where a request carried the right token, if it did.
enum class Carrier { kNone, kHeader, kQuery, kCookie };
// Looks for `token` in the request text (request line and headers): the
// header "Authorization: token <t>", the query parameter "token=<t>" of
// the request line, or the cookie "kest-token=<t>".
Carrier find(std::string_view request_text, std::string_view token);

}  // namespace access_token

}  // namespace kest
