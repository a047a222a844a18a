#include "debian/translation_list.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "debian/package_list_reader.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// As the package list reader keeps descriptions: at most 64 KiB each.
constexpr std::size_t kMaxDescriptionBytes = std::size_t{64} << 10;
constexpr std::string_view kPrefixMarker = "_binary-";
constexpr std::string_view kTranslationMarker = "_i18n_Translation-";

std::string_view without_trailing_blanks(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A language code as apt takes it from a locale: "de_DE.UTF-8@euro" gives
// "de_DE"; empty for anything that is no code.
std::string locale_code(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale.size() > 16) return {};
  for (const char c : locale)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return {};
  return std::string(locale);
}

}  // namespace

std::vector<std::string> translation_languages(const std::function<OptString(const char*)>& environment) {
  std::vector<std::string> locales;
  if (const OptString list = environment("LANGUAGE")) locales = split(*list, ":");
  if (locales.empty()) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if (const OptString value = environment(name)) {
        locales.push_back(*value);
        break;
      }
    }
  }
  std::vector<std::string> languages;
  auto add = [&languages](std::string code) {
    if (code.empty()) return;
    for (const std::string& known : languages)
      if (known == code) return;
    languages.push_back(std::move(code));
  };
  for (const std::string& locale : locales) {
    if (locale == "C" || locale == "POSIX" || starts_with(locale, "C.")) {
      add("en");
      continue;
    }
    const std::string code = locale_code(locale);
    add(code);
    if (const std::size_t underscore = code.find('_'); underscore != std::string::npos)
      add(code.substr(0, underscore));
  }
  add("en");
  return languages;
}

std::vector<std::string> translation_languages() {
  return translation_languages([](const char* name) -> OptString {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read, never set, by the program
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  });
}

std::string translation_path(std::string_view component, std::string_view language) {
  return std::string(component) + "/i18n/Translation-" + std::string(language);
}

std::string translation_name_prefix(std::string_view packages_list_name) {
  if (!ends_with(packages_list_name, "_Packages")) return {};
  const std::size_t at = packages_list_name.rfind(kPrefixMarker);
  if (at == std::string_view::npos || at == 0) return {};
  return std::string(packages_list_name.substr(0, at)) + std::string(kTranslationMarker);
}

bool is_translation_list_name(std::string_view name) {
  const std::size_t at = name.rfind(kTranslationMarker);
  return at != std::string_view::npos && at > 0 && at + kTranslationMarker.size() < name.size();
}

bool TranslationTable::read_file(const std::string& path, int rank, std::string* error) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(fs_path(path), ec);
  if (ec) {
    if (error) *error = "Cannot read " + path + ": " + ec.message();
    return false;
  }
  if (size > PackageListReader::kMaxListBytes) {
    if (error) *error = path + " is larger than 1 GiB; not read";
    return false;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::ifstream in(fs_path(path), std::ios::binary);
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    if (error) *error = "Cannot read " + path;
    return false;
  }
  read_text(text, rank);
  return true;
}

void TranslationTable::read_text(std::string_view text, int rank) {
  std::string_view name, md5, short_line;
  std::string long_text;
  bool in_description = false;
  bool has_description = false;
  auto end_paragraph = [&] {
    if (has_description && !name.empty()) add(name, md5, short_line, long_text, rank);
    name = md5 = short_line = {};
    long_text.clear();
    in_description = has_description = false;
  };
  std::size_t at = 0;
  while (at <= text.size()) {
    const char* start = text.data() + at;
    const void* newline = at < text.size() ? std::memchr(start, '\n', text.size() - at) : nullptr;
    const std::size_t end = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text.data())
                                    : text.size();
    const std::string_view line = without_trailing_blanks(text.substr(at, end - at));
    at = end + 1;
    if (line.empty()) {
      end_paragraph();
      if (!newline) break;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A text is cut where it would pass the limit.
      if (in_description && short_line.size() + long_text.size() + line.size() >= kMaxDescriptionBytes)
        in_description = false;
      if (in_description) {
        long_text += '\n';
        long_text += line;
      }
      if (!newline) break;
      continue;
    }
    in_description = false;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view key = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (key == "Package") {
        name = value;
      } else if (key == "Description-md5") {
        md5 = value;
      } else if (key.size() > 12 && starts_with(key, "Description-")) {
        short_line = value;
        long_text.clear();
        in_description = has_description = true;
      }
    }
    if (!newline) break;
  }
  end_paragraph();
}

void TranslationTable::add(std::string_view name, std::string_view md5, std::string_view short_line,
                           std::string_view long_text, int rank) {
  const std::string key = lower(md5);
  // A list with no md5 is found by name alone; its key is then its name.
  const std::string md5_key = key.empty() ? "name:" + std::string(name) : key;
  auto [it, added] = by_md5_.try_emplace(md5_key);
  if (!added && it->second.rank <= rank) {
    by_name_.try_emplace(std::string(name), md5_key);
    return;
  }
  it->second.rank = rank;
  it->second.text.reserve(short_line.size() + long_text.size());
  it->second.text.assign(short_line);
  it->second.text.append(long_text);
  // The name finds the most wanted language's description of it.
  auto [named, fresh] = by_name_.try_emplace(std::string(name), md5_key);
  if (!fresh) {
    const auto known = by_md5_.find(named->second);
    if (known == by_md5_.end() || known->second.rank > rank) named->second = md5_key;
  }
}

const std::string* TranslationTable::find(std::string_view md5, std::string_view name) const {
  if (!md5.empty()) {
    const auto it = by_md5_.find(lower(md5));
    return it == by_md5_.end() ? nullptr : &it->second.text;
  }
  const auto named = by_name_.find(std::string(name));
  if (named == by_name_.end()) return nullptr;
  const auto it = by_md5_.find(named->second);
  return it == by_md5_.end() ? nullptr : &it->second.text;
}

}  // namespace kest
