#include "debian/deb822_source.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string>

#include "util/text.h"

namespace kest {
namespace {

// A stanza's fields by lower-cased name; each value as its lines, the first
// line's text (when it has any) followed by the continuation lines.
using Stanza = std::map<std::string, std::vector<std::string>>;

std::vector<Stanza> read_stanzas(std::string_view text) {
  std::vector<Stanza> stanzas;
  Stanza current;
  std::vector<std::string>* open_field = nullptr;  // the field continuation lines extend
  auto close_stanza = [&] {
    if (!current.empty()) stanzas.push_back(std::move(current));
    current.clear();
    open_field = nullptr;
  };
  for (const std::string& line : split(text, "\n")) {
    if (starts_with(line, "#")) continue;
    const std::string stripped = trim(line);
    if (stripped.empty()) {
      close_stanza();
    } else if (line[0] == ' ' || line[0] == '\t') {
      // " ." stands for an empty line inside a value (an armored key's).
      if (open_field) open_field->push_back(stripped == "." ? "" : stripped);
    } else if (const std::size_t colon = line.find(':'); colon == std::string::npos) {
      open_field = nullptr;  // not a field: skipped, and nothing continues it
    } else {
      // A repeated field replaces the earlier one.
      std::vector<std::string>& value = current[to_lower(trim(line.substr(0, colon)))];
      value.clear();
      if (std::string first = trim(line.substr(colon + 1)); !first.empty()) value.push_back(std::move(first));
      open_field = &value;
    }
  }
  close_stanza();
  return stanzas;
}

const std::vector<std::string>* field(const Stanza& stanza, const std::string& name) {
  const auto it = stanza.find(name);
  return it == stanza.end() ? nullptr : &it->second;
}

// The values of a multi-value field, wherever its lines break.
std::vector<std::string> words_of_field(const Stanza& stanza, const std::string& name) {
  const std::vector<std::string>* lines = field(stanza, name);
  return lines ? words_of(join(*lines, "\n")) : std::vector<std::string>();
}

bool is_enabled(const Stanza& stanza) {
  const std::vector<std::string>* lines = field(stanza, "enabled");
  if (!lines) return true;
  const std::string value = to_lower(trim(join(*lines, " ")));
  // apt's words for false; anything else leaves the stanza enabled.
  static constexpr std::array<std::string_view, 6> kFalse = {"no", "false", "off", "0", "without", "disable"};
  return std::find(kFalse.begin(), kFalse.end(), value) == kFalse.end();
}

bool is_inline_key(const std::string& signed_by) { return contains(signed_by, "-----BEGIN PGP"); }

// The one-line form of an entry, for displays, pins and PPA lookups.
std::string one_line_equivalent(const SourceEntry& entry, const std::string& uri) {
  std::vector<std::string> options;
  if (!entry.architectures.empty()) options.push_back("arch=" + join(entry.architectures, ","));
  if (entry.signed_by) {
    // One-line options separate several values with commas.
    options.push_back("signed-by=" +
                      (is_inline_key(*entry.signed_by) ? "(inline key)" : join(words_of(*entry.signed_by), ",")));
  }
  std::string line = "deb ";
  if (!options.empty()) line += "[" + join(options, " ") + "] ";
  line += uri + " " + entry.release;
  for (const std::string& component : entry.components) line += " " + component;
  return line;
}

void add_entries(const Stanza& stanza, std::vector<SourceEntry>& entries) {
  if (!is_enabled(stanza)) return;
  std::vector<std::string> types = words_of_field(stanza, "types");
  std::transform(types.begin(), types.end(), types.begin(), to_lower);
  if (std::find(types.begin(), types.end(), "deb") == types.end()) return;

  const std::vector<std::string> components = words_of_field(stanza, "components");
  SourceEntry common;
  common.architectures = words_of_field(stanza, "architectures");
  if (const std::vector<std::string>* signed_by = field(stanza, "signed-by")) {
    if (std::string text = join(*signed_by, "\n"); !trim(text).empty()) common.signed_by = std::move(text);
  }
  for (const std::string& uri : words_of_field(stanza, "uris")) {
    for (const std::string& suite : words_of_field(stanza, "suites")) {
      SourceEntry entry = common;
      if (!read_source_uri(uri, entry)) break;  // a URI no download reaches
      entry.release = suite;
      // A flat suite is a directory of its own and takes no components.
      if (!is_flat_suite(suite)) {
        if (components.empty()) continue;
        entry.components = components;
      }
      entry.entry_line = one_line_equivalent(entry, uri);
      entries.push_back(std::move(entry));
    }
  }
}

}  // namespace

std::vector<SourceEntry> parse_deb822_sources(std::string_view text) {
  std::vector<SourceEntry> entries;
  for (const Stanza& stanza : read_stanzas(text)) add_entries(stanza, entries);
  return entries;
}

}  // namespace kest
