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
enum class Carrier { kNone, kHeader, kQuery };
// Looks for `token` in the request text (request line and headers): the
// header "Authorization: token <t>" or the query parameter "token=<t>" of
// the request line. A cookie is never a carrier: the browser sends cookies
// to every server on the same host, whatever its port.
Carrier find(std::string_view request_text, std::string_view token);

// The answer a server holding `token` gives to `challenge`: the
// HMAC-SHA256 of the challenge under the token, in hexadecimal. It proves
// that the server holds the token without revealing it. Absent when the
// platform refuses.
std::optional<std::string> proof(std::string_view token, std::string_view challenge);

// The text with every run of 32 or more hexadecimal digits, written plainly
// or percent-encoded, replaced by "<hidden>": what a log line shows of a
// request, so that no token, nor a text shaped like one, is ever logged.
std::string redact(std::string_view text);

}  // namespace access_token

}  // namespace kest
