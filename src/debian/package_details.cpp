/*
 * Splits relation values such as "a (>= 1) | b:any, c" into entries and alternatives, and reads
 * further fields of one paragraph straight from a list on disk. The splitting is layered: commas
 * first, then bars within an entry, then the name at the front of each alternative.
 * relation_entries keeps the texts for display, while needed_by asks relation_names about the
 * records of a map. list_fields stands apart, with a small line parser of its own. No state is
 * kept between calls.
 */
#include "debian/package_details.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "util/text.h"

namespace kest::package_details {
namespace {

// The package name of one alternative: up to a blank, "(", "[", "<" or
// the architecture qualifier's ":".
std::string_view alternative_name(std::string_view alternative) {
  alternative = trimmed(alternative);
  // Without a delimiter the search gives npos, which min turns into the whole length. A text that
  // starts with one, such as "(>= 1)", gives an empty name, which the caller skips.
  return alternative.substr(0, std::min(alternative.find_first_of(" \t\n(:[<"), alternative.size()));
}

// A text over continuation lines as one line: a line break and the blanks
// around it become one blank.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A second break in a row pops the blank the first one added, so "a\n\nb" still gives "a b".
    // Runs of blanks away from a break stay as they are.
    if (text[i] != '\n') {
      out += text[i];
      continue;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
    out += ' ';
  }
  return out;
}

// Calls each(entry) for every non-empty entry, as a view into `value`. A missing comma counts as
// one at the end: `start` then becomes size + 1 and ends the loop, while start == size (after
// "a,") is still a valid, empty substr.
template <typename Each>
void for_each_entry(std::string_view value, Each each) {
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view entry = trimmed(value.substr(start, comma - start));
    if (!entry.empty()) each(entry);
    start = comma + 1;
  }
}

// Calls each(name, text) for every alternative with a name.
template <typename Each>
void for_each_alternative_text(std::string_view entry, Each each) {
  std::size_t start = 0;
  while (start <= entry.size()) {
    const std::size_t bar = std::min(entry.find('|', start), entry.size());
    const std::string_view alternative = entry.substr(start, bar - start);
    const std::string_view name = alternative_name(alternative);
    if (!name.empty()) each(name, trimmed(alternative));
    start = bar + 1;
  }
}

template <typename Each>
void for_each_alternative(std::string_view entry, Each each) {
  for_each_alternative_text(entry, [&](std::string_view name, std::string_view) { each(name); });
}

}  // namespace

std::vector<RelationEntry> relation_entries(std::string_view value) {
  std::vector<RelationEntry> out;
  for_each_entry(value, [&](std::string_view entry) {
    RelationEntry e;
    // A continuation line's break is one blank in the text shown.
    e.text = one_line(entry);
    for_each_alternative_text(entry, [&](std::string_view name, std::string_view text) {
      // Names are kept once but alternatives are not, so "a | a" gives one name and two
      // alternatives: the two vectors cannot be matched by index.
      if (std::find(e.names.begin(), e.names.end(), name) == e.names.end()) e.names.emplace_back(name);
      e.alternatives.push_back(RelationAlternative{one_line(text), std::string(name)});
    });
    if (!e.names.empty()) out.push_back(std::move(e));
  });
  return out;
}

bool relation_names(std::string_view value, std::string_view name) {
  // Most values do not hold the name at all: a plain search first.
  if (name.empty() || value.find(name) == std::string_view::npos) return false;
  bool found = false;
  for_each_entry(value, [&](std::string_view entry) {
    // A substring hit is not enough, as "libfoo" also occurs in "libfoo-dev". The walk over the
    // entries cannot be stopped, so after a match the remaining ones are just not split.
    if (!found) for_each_alternative(entry, [&](std::string_view n) { found = found || n == name; });
  });
  return found;
}

std::vector<std::string> needed_by(const PackageMap& packages, std::string_view name) {
  const std::string_view bare = name.substr(0, name.find(':'));
  std::vector<std::string> out;
  for (const auto& [other, pkg] : packages) {
    // The key is compared with the full name, not the bare one: asked for "libfoo:i386", a
    // "libfoo" that depends on "libfoo" is still listed.
    if (other == name) continue;
    const OptString& depends = pkg->depends();
    const OptString& pre_depends = pkg->pre_depends();
    if ((depends && relation_names(*depends, bare)) || (pre_depends && relation_names(*pre_depends, bare)))
      out.push_back(other);
  }
  return out;
}

std::map<std::string, std::string> list_fields(const std::string& path, std::string_view name, std::string_view version,
                                               const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  if (name.empty()) return out;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return out;
  // Paragraphs are read line by line; only the one sought is kept.
  std::string line;
  std::map<std::string, std::string> paragraph;
  std::string last_key;
  bool in_sought = false;
  // Closes a paragraph and returns true once the sought one has been copied to `out`. Otherwise it
  // clears the state, so that nothing leaks into the next paragraph.
  auto finish = [&]() {
    const bool match = in_sought && (version.empty() || paragraph["Version"] == version);
    in_sought = false;
    last_key.clear();
    if (match) {
      for (const std::string& key : keys)
        if (auto it = paragraph.find(key); it != paragraph.end()) out[key] = it->second;
      return true;
    }
    paragraph.clear();
    return false;
  };
  // A line longer than the buffer arrives in pieces, joined until one ends with a line feed.
  char buffer[8192];
  bool more = true;
  while (more) {
    line.clear();
    more = false;
    while (std::fgets(buffer, sizeof buffer, file.get())) {
      line += buffer;
      if (!line.empty() && line.back() == '\n') {
        more = true;
        break;
      }
    }
    if (!more && line.empty()) break;
    // A last line without a line feed is handled like the others; the next round reads nothing and
    // leaves the loop.
    more = true;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Must come before the continuation test: front() needs a character, and a line of blanks
    // alone ends the paragraph.
    if (trimmed(line).empty()) {
      if (finish()) return out;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_sought && !last_key.empty()) paragraph[last_key] += "\n" + line;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string_view value = trimmed(std::string_view(line).substr(colon + 1));
    // Keeping starts at the "Package" line; fields above it in the paragraph are not collected.
    if (key == "Package") in_sought = value == name;
    if (!in_sought) {
      last_key.clear();
      continue;
    }
    last_key = key;
    paragraph[key] = std::string(value);
  }
  // The last paragraph may have no blank line after it. The result does not matter here, since
  // `out` is returned either way.
  finish();
  return out;
}

}  // namespace kest::package_details
