/*
 * Works out which languages' descriptions to read, derives the names of their lists and loads the
 * lists into a table searched by md5 or by package name. A text goes from read_file to read_text,
 * which keeps it, cuts it at empty lines and has read_paragraphs fill one Raw vector per part;
 * Data::add then merges these on the calling thread. Raw and Entry are views into the kept texts,
 * and find copies a description only when asked, through description_of. Lists must be read before
 * the first look-up by name, since names() builds its index once.
 */
#include "debian/translation_list.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "debian/package_list_reader.h"
#include "os/file_manager.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// As the package list reader keeps descriptions: at most 64 KiB each.
constexpr std::size_t kMaxDescriptionBytes = std::size_t{64} << 10;
constexpr std::string_view kPrefixMarker = "_binary-";
constexpr std::string_view kTranslationMarker = "_i18n_Translation-";

// Taking '\r' for a blank lets lists with CR LF line ends read like those with LF, and makes a
// line of blanks alone count as empty.
std::string_view without_trailing_blanks(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// A language code as apt takes it from a locale: "de_DE.UTF-8@euro" gives
// "de_DE"; empty for anything that is no code.
std::string locale_code(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  // With the character check below, this keeps "/" and "." out of a code that may become part of a
  // path in translation_path.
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
        // The first variable set decides even if it holds no code: an unusable LC_ALL leaves just
        // "en", and LANG is not consulted.
        break;
      }
    }
  }
  std::vector<std::string> languages;
  // Keeps the first place of a repeated code, so the order stays that of preference: "en_US" gives
  // "en_US", "en", and the closing add("en") changes nothing.
  auto add = [&languages](std::string code) {
    if (code.empty()) return;
    for (const std::string& known : languages)
      if (known == code) return;
    languages.push_back(std::move(code));
  };
  for (const std::string& locale : locales) {
    // Tested before locale_code, which would turn "C.UTF-8" into a language named "C".
    if (locale == "C" || locale == "POSIX" || starts_with(locale, "C.")) {
      add("en");
      continue;
    }
    const std::string code = locale_code(locale);
    add(code);
    if (const std::size_t underscore = code.find('_'); underscore != std::string::npos) add(code.substr(0, underscore));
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
  // The last marker is the one before the architecture; an earlier "_binary-" in the host or suite
  // stays part of the prefix.
  const std::size_t at = packages_list_name.rfind(kPrefixMarker);
  if (at == std::string_view::npos || at == 0) return {};
  return std::string(packages_list_name.substr(0, at)) + std::string(kTranslationMarker);
}

bool is_translation_list_name(std::string_view name) {
  const std::size_t at = name.rfind(kTranslationMarker);
  return at != std::string_view::npos && at > 0 && at + kTranslationMarker.size() < name.size();
}

namespace {

// The 128 bits of an md5 written in hexadecimal.
struct Md5 {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const Md5&) const = default;
};
struct Md5Hash {
  std::size_t operator()(const Md5& m) const {
    // The product keeps equal halves from cancelling out: a plain XOR would hash each md5 whose
    // two halves match to 0.
    return static_cast<std::size_t>(m.low ^ (m.high * 0x9E3779B97F4A7C15ull));
  }
};

// Each byte's value as a hexadecimal digit, 0xFF for any other byte.
constexpr std::array<std::uint8_t, 256> kHexDigits = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xFF);
  for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    table['a' + c] = static_cast<std::uint8_t>(10 + c);
    table['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return table;
}();

// Runs through all 32 digits without leaving early and gathers faults in `bad`. A digit's value is
// at most 15, so its upper four bits are clear; for 'g' the table gives 0xFF, which sets them.
// Sixteen digits of four bits fill each half exactly.
std::optional<Md5> parse_md5(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::uint64_t halves[2] = {0, 0};
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t d = kHexDigits[static_cast<unsigned char>(text[i])];
    bad |= d & 0xF0;
    halves[i / 16] = (halves[i / 16] << 4) | (d & 0x0F);
  }
  if (bad) return std::nullopt;
  return Md5{halves[0], halves[1]};
}

// One description as read: views into the kept text.
struct Raw {
  std::string_view name;
  std::string_view text;  // from the short line to the end of the last long line
  std::optional<Md5> md5;
  // Tells a missing md5 from a malformed one, as `md5` is empty for both: add() keeps the first
  // kind for look-up by name and drops the second.
  bool has_md5_field = false;
  bool clean = true;  // no line of the text ends in blanks
};

// The paragraphs of `text` with a name and a description.
void read_paragraphs(std::string_view text, std::vector<Raw>& out) {
  Raw current;
  bool in_description = false;
  const char* description_start = nullptr;
  const char* description_end = nullptr;
  // Also runs for each further empty line in a row, where the state is already reset and nothing
  // is pushed.
  auto end_paragraph = [&] {
    if (description_start && !current.name.empty()) {
      current.text = std::string_view(description_start, static_cast<std::size_t>(description_end - description_start));
      out.push_back(current);
    }
    current = Raw{};
    in_description = false;
    description_start = description_end = nullptr;
  };
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (at < end) {
    const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* line_end = newline ? newline : end;
    const std::string_view line =
        without_trailing_blanks(std::string_view(at, static_cast<std::size_t>(line_end - at)));
    const bool trimmed = at + line.size() != line_end;
    const char* next = newline ? newline + 1 : end;
    if (line.empty()) {
      end_paragraph();
    } else if (line.front() == ' ' || line.front() == '\t') {
      // Indented lines below any other field are skipped, so they do not lengthen the description.
      if (in_description) {
        // The view reaches to the untrimmed line end, because one view cannot leave out blanks in
        // its middle; `clean` records that description_of has to remove them.
        description_end = line_end;
        if (trimmed) current.clean = false;
      }
    } else {
      in_description = false;
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (key == "Package") {
          current.name = value;
        } else if (key == "Description-md5") {
          current.md5 = parse_md5(value);
          current.has_md5_field = true;
        } else if (key.size() > 12 && starts_with(key, "Description-")) {
          // Description-md5 was handled above, and a key of just "Description-" (12 characters)
          // names no language. A second description in the same paragraph replaces the first, so
          // start, end and `clean` are all set anew.
          description_start = value.data();
          description_end = line_end;
          in_description = true;
          current.clean = !trimmed;
        }
      }
    }
    at = next;
  }
  // The last paragraph of a part may end without an empty line after it.
  end_paragraph();
}

// A description as a package list's reader keeps it: each line without
// trailing blanks, joined by "\n", cut before kMaxDescriptionBytes.
std::string description_of(std::string_view raw, bool clean) {
  // A clean text below the limit already has the wanted form and is copied whole; others are
  // rebuilt line by line.
  if (clean && raw.size() < kMaxDescriptionBytes && !raw.empty() && raw.back() != '\n') return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  std::size_t at = 0;
  bool first = true;
  while (at <= raw.size()) {
    const std::size_t newline = raw.find('\n', at);
    const std::size_t line_end = newline == std::string_view::npos ? raw.size() : newline;
    const std::string_view line = without_trailing_blanks(raw.substr(at, line_end - at));
    // An empty first line is kept, so that a description without a short line still has its long
    // text after a line break; later empty lines are dropped.
    if (first || !line.empty()) {
      // The 1 counts the joining line break, so the result stays below 65536 bytes. The cut falls
      // between lines: a line that does not fit is left out whole, with all that follows.
      if (out.size() + line.size() + 1 >= kMaxDescriptionBytes) break;
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (newline == std::string_view::npos) break;
    at = newline + 1;
  }
  return out;
}

}  // namespace

struct TranslationTable::Data {
  // Each string has its own allocation because a growing vector moves its elements, and a short
  // string's characters lie inside the string object, where views to them would break.
  std::vector<std::unique_ptr<std::string>> texts;  // kept: the entries view them
  struct Entry {
    std::string_view text;
    std::string_view name;
    int rank = 0;
    bool clean = true;
  };
  std::vector<Entry> entries;
  std::unordered_map<Md5, std::uint32_t, Md5Hash> by_md5;
  // Made on the first look-up by name (few records lack an md5).
  mutable std::once_flag names_made;
  mutable std::unordered_map<std::string_view, std::uint32_t> by_name;

  void add(const Raw& raw, int rank) {
    const auto index = static_cast<std::uint32_t>(entries.size());
    if (raw.md5) {
      const auto [it, added] = by_md5.try_emplace(*raw.md5, index);
      // The better language overwrites the entry in place, so its index stays valid. English of
      // rank 1 at index 0 gives way to German of rank 0 at the same index; at equal rank the first
      // read stays.
      if (!added) {
        if (rank < entries[it->second].rank) entries[it->second] = {raw.text, raw.name, rank, raw.clean};
        return;
      }
    } else if (raw.has_md5_field) {
      return;  // an md5 that is none finds nothing
    }
    // An entry without an md5 field is missing from by_md5 and is reached by name alone.
    entries.push_back({raw.text, raw.name, rank, raw.clean});
  }

  // Each name's description of the most wanted language, the first read
  // among equals.
  const std::unordered_map<std::string_view, std::uint32_t>& names() const {
    // find is const and may run in several threads at once: one builds the map while the others
    // wait for it.
    std::call_once(names_made, [this] {
      by_name.reserve(entries.size());
      for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const auto [it, added] = by_name.try_emplace(entries[i].name, i);
        if (!added && entries[i].rank < entries[it->second].rank) it->second = i;
      }
    });
    return by_name;
  }
};

TranslationTable::TranslationTable() : data_(std::make_unique<Data>()) {}
TranslationTable::TranslationTable(TranslationTable&&) noexcept = default;
TranslationTable& TranslationTable::operator=(TranslationTable&&) noexcept = default;
// Defaulted here, where Data is a complete type, as unique_ptr needs it to be to delete it.
TranslationTable::~TranslationTable() = default;

// Counts distinct md5s plus the records that have no md5 field, not the paragraphs read.
std::size_t TranslationTable::size() const { return data_->entries.size(); }

bool TranslationTable::read_file(const std::string& path, int rank, std::string* error, unsigned threads) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(fs_path(path), ec);
  if (ec) {
    if (error) *error = "Cannot read " + path + ": " + ec.message();
    return false;
  }
  if (PackageListReader::over_list_limit(size)) {
    if (error) *error = path + " is larger than 1 GiB; not read";
    return false;
  }
  std::optional<std::string> text = FileManager::read_file(path);
  if (!text) {
    if (error) *error = "Cannot read " + path;
    return false;
  }
  read_text(std::move(*text), rank, threads);
  return true;
}

void TranslationTable::read_text(std::string text, int rank, unsigned threads) {
  // Moved to its final place before any view is taken; pushing the pointer afterwards leaves the
  // string where it is.
  auto kept = std::make_unique<std::string>(std::move(text));
  const std::string_view all = *kept;
  data_->texts.push_back(std::move(kept));
  // Parts of about 4 MiB, cut after an empty line, read side by side.
  constexpr std::size_t kPartBytes = std::size_t{4} << 20;
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t cut = all.size();
    if (threads > 0 && all.size() - at > kPartBytes) {
      // The search starts 4 MiB on and the cut follows the empty line, so no paragraph is split. A
      // text of 9 MiB with short paragraphs gives parts of about 4, 4 and 1 MiB. Where no "\n\n"
      // follows, as with CR LF line ends, the rest is one part.
      const std::size_t blank = all.find("\n\n", at + kPartBytes);
      if (blank != std::string_view::npos) cut = blank + 2;
    }
    parts.push_back(all.substr(at, cut - at));
    at = cut;
  }
  // One slot per part: threads write to different elements without a lock, and the order of the
  // text is kept.
  std::vector<std::vector<Raw>> read(parts.size());
  {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < parts.size(); i = next++) read_paragraphs(parts[i], read[i]);
    };
    // Declared after `next` and `work`, which the helpers use, and joined at the end of this
    // block, before `read` is looked at.
    std::vector<std::jthread> helpers;
    // One helper fewer than there are parts is enough, as the calling thread works too.
    for (unsigned t = 0; t < threads && t + 1 < parts.size(); ++t) helpers.emplace_back(work);
    work();
  }
  std::size_t count = 0;
  for (const auto& part : read) count += part.size();
  data_->entries.reserve(data_->entries.size() + count);
  data_->by_md5.reserve(data_->by_md5.size() + count);
  // Merging in text order makes the first of equal records win, just as when the text is read in
  // one part.
  for (const auto& part : read)
    for (const Raw& raw : part) data_->add(raw, rank);
}

OptString TranslationTable::find(std::string_view md5, std::string_view name) const {
  std::optional<std::uint32_t> index;
  // A given md5 that is unknown does not fall back to the name, which could yield the text of
  // another version.
  if (!md5.empty()) {
    const std::optional<Md5> key = parse_md5(md5);
    if (!key) return std::nullopt;
    if (const auto it = data_->by_md5.find(*key); it != data_->by_md5.end()) index = it->second;
  } else {
    const auto& names = data_->names();
    if (const auto it = names.find(name); it != names.end()) index = it->second;
  }
  if (!index) return std::nullopt;
  const Data::Entry& entry = data_->entries[*index];
  return description_of(entry.text, entry.clean);
}

}  // namespace kest
