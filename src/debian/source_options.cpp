/*
 * Reads apt source entries from one-line or deb822 text, keeping for each URI and suite just the
 * options that bear on trust, and tells which of them a set of home entries does not hold with the
 * same value. source_trust_entries picks the reader; both readers end URIs in a slash and
 * lower-case option names, so that added_trust can compare entries of either form as plain
 * strings. computer_trust_entries runs the same readers over the sources files below a root, and
 * its result can serve as the home side of that comparison.
 */
#include "debian/source_options.h"

#include <algorithm>
#include <array>

namespace kest {
namespace {

// The options that widen or move what apt trusts. Anything else (arch,
// lang, target, by-hash, ...) only chooses what is fetched.
constexpr std::array<std::string_view, 11> kTrustOptions = {
    "trusted",         "allow-insecure",    "allow-weak",     "allow-downgrade-to-insecure",
    "signed-by",       "check-valid-until", "check-date",     "valid-until-min",
    "valid-until-max", "date-max-future",   "inrelease-path",
};

bool is_trust_option(std::string_view name) {
  return std::find(kTrustOptions.begin(), kTrustOptions.end(), name) != kTrustOptions.end();
}

// An empty URI stays empty instead of turning into "/", which would name a path.
std::string with_slash(std::string uri) {
  if (!uri.empty() && uri.back() != '/') uri += '/';
  return uri;
}

// Values compare with their white space runs made one blank (a deb822
// value may be folded over lines) and, for yes/no options, in lower case.
std::string normal_value(std::string_view value) { return join(words_of(value), " "); }

std::vector<SourceTrustEntry> one_line_entries(std::string_view text) {
  std::vector<SourceTrustEntry> entries;
  for (const std::string& raw : split(text, "\n")) {
    // The "#" cuts the line wherever it stands, so a line that is all comment becomes empty and is
    // skipped. entry.text is taken from the uncut line, comment included.
    std::string line = trim(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    SourceTrustEntry entry;
    entry.text = trim(raw);
    const std::size_t type_end = line.find_first_of(" \t[");
    const std::string type = line.substr(0, type_end);
    if (type != "deb" && type != "deb-src") continue;
    std::string rest = trim(type_end == std::string::npos ? "" : line.substr(type_end));
    if (starts_with(rest, "[")) {
      const std::size_t close = rest.find(']');
      if (close == std::string::npos) continue;
      for (const std::string& word : words_of(rest.substr(1, close - 1))) {
        const std::size_t eq = word.find('=');
        // A word without "=" has no value to compare. The eq == 0 test also keeps name.back()
        // below from running on an empty string.
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = to_lower(word.substr(0, eq));
        // The "+=" and "-=" forms count as the plain option: "signed-by+=/k.gpg" splits at "="
        // into "signed-by+" and "/k.gpg", and is kept as "signed-by". A later setting of the same
        // name replaces the earlier one.
        if (name.back() == '+' || name.back() == '-') name.pop_back();
        if (is_trust_option(name)) entry.options[name] = word.substr(eq + 1);
      }
      rest = trim(rest.substr(close + 1));
    }
    const std::vector<std::string> words = words_of(rest);
    // A URI and a suite are enough; components are not looked at.
    if (words.size() < 2) continue;
    entry.uri = with_slash(words[0]);
    entry.suite = words[1];
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<SourceTrustEntry> deb822_entries(std::string_view text) {
  std::vector<SourceTrustEntry> entries;
  std::map<std::string, std::string> fields;
  std::string first_line, last_field;
  // Runs at every blank line and once after the last line. On an empty stanza there are no types,
  // so repeated blank lines add nothing.
  auto end_stanza = [&] {
    const std::vector<std::string> types = words_of(fields["types"]);
    const bool deb =
        std::any_of(types.begin(), types.end(), [](const std::string& t) { return t == "deb" || t == "deb-src"; });
    if (deb) {
      SourceTrustEntry base;
      base.text = first_line;
      for (const auto& [name, value] : fields)
        if (is_trust_option(name)) base.options[name] = value;
      // One entry for each pair: two URIs and three suites give six entries, all with the same
      // options and message text.
      for (const std::string& uri : words_of(fields["uris"]))
        for (const std::string& suite : words_of(fields["suites"])) {
          SourceTrustEntry entry = base;
          entry.uri = with_slash(uri);
          entry.suite = suite;
          entries.push_back(std::move(entry));
        }
    }
    fields.clear();
    first_line.clear();
    last_field.clear();
  };
  for (const std::string& raw : split(text, "\n")) {
    const std::string line = trim_right(raw);
    if (trim(line).empty()) {
      end_stanza();
      continue;
    }
    if (line.front() == '#') continue;
    if (is_space(line.front())) {
      // A folded line joins the field above it. With no field open, as at the start of a stanza,
      // it is dropped.
      if (!last_field.empty()) fields[last_field] += "\n" + trim(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    last_field = to_lower(trim(line.substr(0, colon)));
    fields[last_field] = trim(line.substr(colon + 1));
    if (first_line.empty()) first_line = line;
  }
  // The last stanza need not be followed by a blank line, so it is closed here.
  end_stanza();
  return entries;
}

}  // namespace

std::vector<SourceTrustEntry> source_trust_entries(std::string_view text, bool deb822) {
  return deb822 ? deb822_entries(text) : one_line_entries(text);
}

OptString added_trust(const SourceTrustEntry& entry, const std::vector<SourceTrustEntry>& home) {
  for (const auto& [name, value] : entry.options) {
    // URI, suite and value must all match within one home entry; the same option on another suite
    // does not count.
    const bool held = std::any_of(home.begin(), home.end(), [&](const SourceTrustEntry& h) {
      if (h.uri != entry.uri || h.suite != entry.suite) return false;
      const auto it = h.options.find(name);
      if (it == h.options.end()) return false;
      // Key paths and fingerprints as written; yes/no in any case.
      return name == "signed-by" ? normal_value(it->second) == normal_value(value)
                                 : to_lower(normal_value(it->second)) == to_lower(normal_value(value));
    });
    if (!held)
      return name + "=" + normal_value(value) + " for " + entry.uri + " " + entry.suite +
             ", which this computer's own sources do not have";
  }
  return std::nullopt;
}

}  // namespace kest

#include <filesystem>

#include "debian/apt_information.h"
#include "os/file_manager.h"
#include "util/path.h"

namespace kest {

std::vector<SourceTrustEntry> computer_trust_entries(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<SourceTrustEntry> entries;
  auto add = [&entries](const std::string& path, bool deb822) {
    const std::optional<std::string> text = FileManager::read_file(path);
    if (!text) return;
    for (SourceTrustEntry& entry : source_trust_entries(*text, deb822)) entries.push_back(std::move(entry));
  };
  add(build_path({root, AptInformation::get_sources_file()}), false);
  std::vector<std::string> parts;
  std::error_code ec;
  // With the error code a missing directory throws nothing and leaves no parts to read.
  for (fs::directory_iterator it(fs_path(build_path({root, AptInformation::get_sources_directory()})), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    parts.push_back(it->path().string());
  // Directory order is unspecified; sorting gives the entries the same order on each run.
  std::sort(parts.begin(), parts.end());
  for (const std::string& path : parts) {
    if (ends_with(path, ".list")) add(path, false);
    if (ends_with(path, ".sources")) add(path, true);
  }
  return entries;
}

}  // namespace kest
