/*
 * Creates the server's token, stores text in a private file, finds the token in a request, answers
 * challenges with it and masks it in log text. The search walks the request line by line and
 * compares the query value or the header value through the same equality test. The functions share
 * no state: the caller keeps the token and passes it in. A new token has 64 digits, twice the
 * length from which log text is hidden.
 */
#include "http/access_token.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "http/hmac.h"
#include "os/platform.h"
#include "util/text.h"
#include "util/path.h"

namespace kest::access_token {

namespace {

// Each line of the request up to the first blank one.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line ends the headers, so nothing after it is looked at.
    if (trim(line).empty()) return;
    f(line);
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// The value of `name=` among `separator`-separated pairs, as written.
std::optional<std::string_view> pair_value(std::string_view pairs, char separator, std::string_view name) {
  std::optional<std::string_view> found;
  std::size_t start = 0;
  while (start <= pairs.size()) {
    std::size_t end = pairs.find(separator, start);
    if (end == std::string_view::npos) end = pairs.size();
    std::string_view pair = pairs.substr(start, end - start);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The size test comes first, so that the index stays within the pair. A later pair of the same
    // name replaces an earlier one: "token=a&token=b" gives "b".
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      found = pair.substr(name.size() + 1);
    start = end + 1;
  }
  return found;
}

}  // namespace

std::optional<std::string> make() {
  std::array<unsigned char, 32> bytes{};
  if (!platform::random_bytes(bytes.data(), bytes.size())) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // High half first: the byte 0x3f becomes "3f".
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool write_private_file(const std::string& path, const std::string& text, std::string* error) {
  namespace fs = std::filesystem;
  const std::string temporary = path + ".new";
  std::error_code ec;
  // A leftover temporary file is removed first, so that fopen creates a new one instead of
  // reopening the old one with its permissions.
  fs::remove(fs_path(temporary), ec);
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    *error = "Failed to create file '" + temporary + "': " + std::generic_category().message(errno);
    return false;
  }
  // Private before a byte of the secret is in it.
  fs::permissions(fs_path(temporary), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  bool ok = !ec && std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0 &&
            platform::sync_file(file);
  // Kept before fclose, which may change errno and so hide the first failure.
  int err = ec ? ec.value() : errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) {
    // Reached only once the text is written, synced and closed; until then the old file keeps its
    // contents.
    fs::rename(fs_path(temporary), fs_path(path), ec);
    if (ec) {
      ok = false;
      err = ec.value();
    }
  }
  if (!ok) {
    *error = "Failed to write file '" + path + "': " + std::generic_category().message(err);
    fs::remove(fs_path(temporary), ec);
  }
  return ok;
}

bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are collected instead of returning at the first one: "abc" and "abd" leave 'c' ^
  // 'd' = 7.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Carrier find(std::string_view request_text, std::string_view token) {
  // Without this, an empty token would match a bare "token=" in the query.
  if (token.empty()) return Carrier::kNone;
  Carrier carrier = Carrier::kNone;
  bool first = true;
  for_each_line(request_text, [&](std::string_view line) {
    if (carrier != Carrier::kNone) return;
    if (first) {
      first = false;
      // "GET /path?query HTTP/1.1": the query of the target.
      std::size_t sp = line.find(' ');
      if (sp == std::string_view::npos) return;
      std::string_view target = line.substr(sp + 1);
      target = target.substr(0, target.find(' '));
      std::size_t q = target.find('?');
      if (q == std::string_view::npos) return;
      auto value = pair_value(target.substr(q + 1), '&', "token");
      // The value is compared as written, without percent-decoding. A match here ends the search,
      // so a request with the token in both places counts as kQuery.
      if (value && equal(*value, token)) carrier = Carrier::kQuery;
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = to_lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "authorization") {
      std::string_view v = value;
      // The scheme word and its space are six characters and match in any letter case; the token
      // after them must match exactly.
      if (v.size() > 6 && to_lower(v.substr(0, 6)) == "token " && equal(trim(v.substr(6)), token))
        carrier = Carrier::kHeader;
    }
  });
  return carrier;
}

std::optional<std::string> proof(std::string_view token, std::string_view challenge) {
  // The prefix keeps the proof from doubling as the token's HMAC over any
  // other text.
  return hmac_sha256_hex(token, "kest-server proof " + std::string(challenge));
}

std::string redact(std::string_view text) {
  constexpr std::size_t kShortestHidden = 32;
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // The hexadecimal digit at `i` (plain or as "%XX"), with its width in
  // the text; 0 when there is none.
  auto digit_width = [&](std::size_t i) -> std::size_t {
    if (is_hex(text[i])) return 1;
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      const int value = std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16);
      // "%61" stands for 'a' and counts as one digit three characters wide; "%2F" stands for '/'
      // and ends the run.
      if (value < 128 && is_hex(static_cast<char>(value))) return 3;
    }
    return 0;
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i, digits = 0;
    while (end < text.size()) {
      const std::size_t width = digit_width(end);
      if (width == 0) break;
      end += width;
      ++digits;
    }
    // Digits are counted, not characters: 32 digits written like "%61" take 96 characters and are
    // hidden as well.
    if (digits >= kShortestHidden) {
      out += "<hidden>";
      i = end;
    } else if (end > i) {
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace kest::access_token
