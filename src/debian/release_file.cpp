/*
 * Turns the text of a release file into an ordered list of name and value pairs and answers
 * questions from that list. parse does the one pass over the lines, and read only feeds it a
 * file's text. The queries then go through field at the time of the call, so nothing derived is
 * cached and they may be called in any order. The two functions that take a Source need no parsed
 * release. Problems come back as a message, and an absent message means that none was found.
 */
#include "debian/release_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "os/file_manager.h"

namespace kest {
namespace {

constexpr std::string_view kSignedMessage = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view kSignature = "-----BEGIN PGP SIGNATURE-----";

// The sizes are compared first because std::equal takes no end for b and would read past a shorter
// one. The casts are needed because tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The text's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line end adds no
  // empty line: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil): no time zone database, no locale.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts January and February as part of the year before, so that a leap day is the last day of
  // the counted year. For 10 Feb 2024, y is 2023, era 5, yoe 23, doy 346 and doe 8746, which gives
  // 730485 + 8746 - 719468 = 19763 days.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A run of 1 to `max_digits` decimal digits, whole.
std::optional<int> number_of(std::string_view word, std::size_t max_digits) {
  // The digit limit also keeps the sum below from overflowing; the callers here pass at most 4, so
  // the value stays below 10000.
  if (word.empty() || word.size() > max_digits) return std::nullopt;
  int value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string with_slash(std::string text) {
  if (!ends_with(text, "/")) text += '/';
  return text;
}

}  // namespace

std::string ReleaseFile::directory_link(const Source& source) {
  const std::string url = with_slash(source.url());
  if (source.architecture().empty()) return with_slash(url + (source.release() == "/" ? "" : source.release()));
  return with_slash(url + "dists/" + source.release());
}

std::string ReleaseFile::local_name_prefix(const Source& source) {
  const std::string& name = source.filename();
  if (!source.architecture().empty()) {
    // The release is part of the marker so that a "dists" in the url's own path does not match: in
    // "h_dists_dists_stable_updates_main..." the marker "dists_stable_updates_" is found at the
    // second "dists".
    const std::string marker = "dists_" + replace_all(source.release(), "/", "_") + "_";
    if (const std::size_t at = name.find(marker); at != std::string::npos) return name.substr(0, at + marker.size());
  }
  const std::size_t last = name.rfind('_');
  return last == std::string::npos ? std::string() : name.substr(0, last + 1);
}

ReleaseFile ReleaseFile::parse(std::string_view text) {
  ReleaseFile release;
  std::vector<std::string_view> lines = lines_of(text);
  std::size_t i = 0;
  while (i < lines.size() && trim(lines[i]).empty()) ++i;
  if (i < lines.size() && lines[i] == kSignedMessage) {
    release.clear_signed_ = true;
    // The armour headers ("Hash: SHA512") end at the first empty line.
    while (i < lines.size() && !trim(lines[i]).empty()) ++i;
  }

  // Tells blank lines before the first field, such as the one that ends the armour headers, from
  // the blank line that ends the paragraph.
  bool started = false;
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (release.clear_signed_) {
      if (line == kSignature) break;
      // Clear-signed text escapes lines that begin with a dash as "- -".
      if (starts_with(line, "- ")) line.remove_prefix(2);
    }
    if (trim(line).empty()) {
      if (started) break;  // one paragraph only
      continue;
    }
    if (starts_with(line, "#")) continue;
    if (is_space(line.front())) {
      if (!release.fields_.empty()) {
        std::string& value = release.fields_.back().second;
        // A field such as "SHA256:" has nothing on its own line, so its first continuation line
        // must not start with a line break.
        if (!value.empty()) value += '\n';
        value += trim(line);
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    started = true;
    // Splits at the first colon, so the colons of a time stay in the value. A repeated name is
    // stored again, but field returns the first.
    release.fields_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return release;
}

std::optional<ReleaseFile> ReleaseFile::read(const std::string& path) {
  const std::optional<std::string> text = FileManager::read_file(path);
  if (!text) return std::nullopt;
  return parse(*text);
}

OptString ReleaseFile::field(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

std::vector<std::string> ReleaseFile::architectures() const { return words_of(field("Architectures").value_or("")); }

std::optional<ReleaseFile::IndexEntry> ReleaseFile::sha256_entry(std::string_view path) const {
  // Kept in a variable because the lines below are views into it.
  const std::string section = field("SHA256").value_or("");
  for (std::string_view line : lines_of(section)) {
    const std::vector<std::string> words = words_of(line);
    if (words.size() != 3 || words[2] != path) continue;
    const std::int64_t size = parse_leading_int(words[1]);
    // Writing the number back must give the same word, which rejects sizes such as "3x" or "010".
    // The search then goes on with the next line.
    if (size < 0 || std::to_string(size) != words[1]) continue;
    std::string digest = words[0];
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return IndexEntry{std::move(digest), static_cast<std::uint64_t>(size)};
  }
  return std::nullopt;
}

std::optional<std::int64_t> ReleaseFile::parse_date(std::string_view text) {
  std::vector<std::string> words = words_of(text);
  if (!words.empty() && ends_with(words.front(), ",")) words.erase(words.begin());  // the day name
  if (words.size() != 5) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto month =
      std::find_if(kMonths.begin(), kMonths.end(), [&](std::string_view m) { return same_name(m, words[1]); });
  const std::optional<int> day = number_of(words[0], 2);
  const std::optional<int> year = number_of(words[2], 4);
  const std::vector<std::string> clock = split(words[3], ":");
  if (month == kMonths.end() || !day || !year || clock.size() != 3) return std::nullopt;
  const std::optional<int> hour = number_of(clock[0], 2), minute = number_of(clock[1], 2),
                           second = number_of(clock[2], 2);
  if (!hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;

  std::int64_t offset = 0;
  const std::string& zone = words[4];
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    const std::optional<int> hh = number_of(zone.substr(1, 2), 2), mm = number_of(zone.substr(3, 2), 2);
    if (!hh || !mm || *mm > 59) return std::nullopt;
    // Seconds that the zone is ahead of UTC, subtracted at the end: "+0130" gives 5400, so 11:30
    // becomes 10:00 UTC.
    offset = (*hh * 60 + *mm) * 60 * (zone[0] == '+' ? 1 : -1);
  } else if (!same_name(zone, "UTC") && !same_name(zone, "GMT") && !same_name(zone, "UT") && zone != "Z") {
    return std::nullopt;
  }
  const auto m = static_cast<unsigned>(month - kMonths.begin() + 1);
  return days_from_civil(*year, m, static_cast<unsigned>(*day)) * 86400 + *hour * 3600 + *minute * 60 + *second -
         offset;
}

OptString ReleaseFile::suite_problem(std::string_view suite) const {
  if (suite.empty() || suite.back() == '/') return std::nullopt;
  const OptString release_suite = field("Suite");
  const OptString codename = field("Codename");
  if (!release_suite && !codename) return std::nullopt;
  // An absent field never equals the suite, so one match is enough. Unlike field names, the values
  // must match in case.
  if (release_suite == suite || codename == suite) return std::nullopt;
  std::string named;
  if (release_suite) named = "suite " + *release_suite;
  if (codename) named += (named.empty() ? "codename " : ", codename ") + *codename;
  return "the release is for " + named + ", not " + std::string(suite);
}

OptString ReleaseFile::date_problem(std::int64_t now) const {
  // The end is checked first, so an expired release is reported as such whatever its "Date" says.
  // The very second of "Valid-Until" still counts as valid.
  if (const OptString until = field("Valid-Until")) {
    const std::optional<std::int64_t> end = parse_date(*until);
    if (!end) return "invalid Valid-Until (" + *until + ")";
    if (*end < now) return "expired (valid until " + *until + ")";
  }
  if (const OptString date = field("Date")) {
    const std::optional<std::int64_t> made = parse_date(*date);
    if (made && *made - now > kMaxFutureSeconds) return "not valid yet (dated " + *date + ")";
  }
  return std::nullopt;
}

bool ReleaseFile::has_architecture_all_lists() const {
  const std::vector<std::string> archs = architectures();
  if (std::find(archs.begin(), archs.end(), "all") == archs.end()) return false;
  const std::vector<std::string> unsupported = words_of(field("No-Support-for-Architecture-all").value_or(""));
  return std::find(unsupported.begin(), unsupported.end(), "Packages") == unsupported.end();
}

}  // namespace kest
