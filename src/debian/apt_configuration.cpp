/*
 * Looks up one apt setting by running settings texts through two stages: tokens_of cuts a text
 * into words, quoted strings, braces and semicolons, and apply_text walks those tokens while
 * tracking the open scopes. The value found is held in one optional that the caller passes from
 * text to text, so precedence is simply the order in which texts are applied. read_apt_setting
 * fixes that order for files, and the yes/no reading happens last, on the one value that survived.
 */
#include "debian/apt_configuration.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "os/file_manager.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// Sizes are compared first so that b[i] stays in range. The casts matter because std::tolower is
// undefined for a negative char.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Names of settings files apt reads from its parts directory.
bool apt_reads_file_named(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  // So "10norecommends" and "a.b.conf" pass, while "99skipped.bak" does not.
  return name.find('.') == std::string::npos || ends_with(name, ".conf");
}

enum class TokenKind { word, quoted, open, close, end };

struct Token {
  TokenKind kind;
  std::string text;
};

std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      // npos is the largest size_t, so min turns a comment without a line feed into the end of the
      // text.
      i = std::min(text.find('\n', i), text.size());
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else if (c == '"') {
      const std::size_t close = text.find('"', i + 1);
      // An unclosed quote takes the rest of the text. Then i becomes size + 1, which still ends
      // the loop.
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      tokens.push_back({TokenKind::quoted, std::string(text.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (c == '{') {
      tokens.push_back({TokenKind::open, ""});
      ++i;
    } else if (c == '}') {
      tokens.push_back({TokenKind::close, ""});
      ++i;
    } else if (c == ';') {
      tokens.push_back({TokenKind::end, ""});
      ++i;
    } else {
      // The first character matched none of the branches above, so j moves at least one step and
      // the loop cannot stall. Comment marks inside a word belong to it: a#b is one word.
      std::size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != '"' &&
             text[j] != '{' && text[j] != '}' && text[j] != ';') {
        ++j;
      }
      tokens.push_back({TokenKind::word, std::string(text.substr(i, j - i))});
      i = j;
    }
  }
  return tokens;
}

// Applies one text's settings of `key` to `value`.
void apply_text(std::string_view text, std::string_view key, OptString& value) {
  std::vector<std::string> scopes;
  OptString name, item;
  // With the scopes APT and Get open and the name Assume-Yes this gives "APT::Get::Assume-Yes".
  // Braces without a name add nothing.
  auto full_name = [&] {
    std::string full;
    for (const std::string& scope : scopes) {
      if (scope.empty()) continue;
      full += scope;
      full += "::";
    }
    return full + name.value_or("");
  };
  for (Token& token : tokens_of(text)) {
    switch (token.kind) {
      case TokenKind::word:
        if (!name) {
          name = std::move(token.text);
        } else {
          item = std::move(token.text);
        }
        break;
      case TokenKind::quoted:
        // A quoted string with no name before it is a list entry and is dropped, so { "false"; }
        // sets nothing.
        if (name) item = std::move(token.text);
        break;
      case TokenKind::open:
        // An unnamed brace pushes an empty string, so that its closing brace pops its own entry
        // and not the enclosing scope.
        scopes.push_back(name.value_or(""));
        name.reset();
        item.reset();
        break;
      case TokenKind::close:
        if (!scopes.empty()) scopes.pop_back();
        name.reset();
        item.reset();
        break;
      case TokenKind::end:
        // A setting counts only once its semicolon is reached. The one after a closing brace finds
        // no name and does nothing.
        if (name && item && same_text_ignoring_case(full_name(), key)) value = *item;
        name.reset();
        item.reset();
        break;
    }
  }
}

}  // namespace

OptString apt_setting_in_text(std::string_view text, std::string_view key) {
  OptString value;
  apply_text(text, key, value);
  return value;
}

OptString read_apt_setting(const std::string& main_file, const std::string& parts_directory, std::string_view key) {
  OptString value;
  std::vector<std::string> parts;
  std::error_code ec;
  // With the error code a missing directory gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(fs_path(parts_directory), ec)) {
    const std::string name = entry.path().filename().string();
    if (apt_reads_file_named(name) && entry.is_regular_file(ec)) parts.push_back(entry.path().string());
  }
  // Directory iteration has no fixed order. The paths share their directory, so sorting them sorts
  // by file name, byte by byte.
  std::sort(parts.begin(), parts.end());
  parts.push_back(main_file);
  for (const std::string& path : parts) {
    const std::optional<std::string> text = FileManager::read_file(path);
    if (!text) continue;
    apply_text(*text, key, value);
  }
  return value;
}

std::optional<bool> apt_boolean(std::string_view value) {
  for (const char* word : {"true", "yes", "on", "with", "enable", "1"}) {
    if (same_text_ignoring_case(value, word)) return true;
  }
  for (const char* word : {"false", "no", "off", "without", "disable", "0"}) {
    if (same_text_ignoring_case(value, word)) return false;
  }
  return std::nullopt;
}

bool apt_installs_recommends(const std::string& main_file, const std::string& parts_directory) {
  const OptString value = read_apt_setting(main_file, parts_directory, "APT::Install-Recommends");
  if (!value) return true;
  // Only the last value is judged: "false" followed by "sometimes" gives true, not a return to
  // "false".
  return apt_boolean(*value).value_or(true);
}

}  // namespace kest
