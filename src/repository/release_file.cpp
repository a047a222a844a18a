/*
 * Reads the fields of a repository's release file and works out, from a Source, where that file
 * lies and how its local name begins. Text goes from read to parse, which cuts it into lines,
 * steps over the armour of a signed message and collects the fields of one paragraph in file
 * order. Every later question goes through field, which searches those pairs, so architectures and
 * has_architecture_all_lists follow its rules for letter case and duplicates. The two functions
 * that take a Source use no parsed text and depend on whether its architecture has been set.
 */
#include "repository/release_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace kest {
namespace {

constexpr std::string_view kSignedMessage = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view kSignature = "-----BEGIN PGP SIGNATURE-----";

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter: std::tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // The word is empty only when white space ran to the end of the text, so "a b " gives two
    // words and not three.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// The text's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final "\n" adds no empty
  // line: "a\n" gives one line, "a\n\nb" gives three.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string with_slash(std::string text) {
  if (!ends_with(text, "/")) text += '/';
  return text;
}

}  // namespace

std::string ReleaseFile::directory_link(const Source& source) {
  const std::string url = with_slash(source.url());
  // A flat release of "/" adds nothing, so the url is not followed by a second slash.
  if (source.architecture().empty()) return with_slash(url + (source.release() == "/" ? "" : source.release()));
  return with_slash(url + "dists/" + source.release());
}

std::string ReleaseFile::local_name_prefix(const Source& source) {
  const std::string& name = source.filename();
  if (!source.architecture().empty()) {
    // The file name was made from the link with "/" turned into "_", so the release needs the same
    // change to be found: "stable/updates" is looked for as "dists_stable_updates_".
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

  // Stays false over leading blank lines and the one that ends the armour headers, so that only a
  // blank line after the first field ends the paragraph.
  bool started = false;
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (release.clear_signed_) {
      // Tested before the dash escape is removed, so a signed line "- -----BEGIN PGP
      // SIGNATURE-----" is content and does not end the text.
      if (line == kSignature) break;
      // Clear-signed text escapes lines that begin with a dash as "- -".
      if (starts_with(line, "- ")) line.remove_prefix(2);
    }
    if (trim(line).empty()) {
      if (started) break;  // one paragraph only
      continue;
    }
    if (starts_with(line, "#")) continue;
    // front() needs a non-empty line, which the blank test above ensures. A continuation line
    // before the first field is dropped.
    if (is_space(line.front())) {
      if (!release.fields_.empty()) {
        std::string& value = release.fields_.back().second;
        // A field such as "SHA256:" starts with an empty value, so its first continuation line
        // gets no "\n" in front: lines " a" and " b" give "a\nb".
        if (!value.empty()) value += '\n';
        value += trim(line);
      }
      continue;
    }
    // Only the first colon splits, so a time such as "10:30:00" stays whole in the value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    started = true;
    release.fields_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return release;
}

std::optional<ReleaseFile> ReleaseFile::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal here; only bad() tells a real read error from it.
  if (in.bad()) return std::nullopt;
  return parse(text);
}

// When a name occurs twice, the first one in the file wins.
OptString ReleaseFile::field(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

std::vector<std::string> ReleaseFile::architectures() const { return words_of(field("Architectures").value_or("")); }

// With "Architectures: all amd64" the answer is true, and it turns false once
// "No-Support-for-Architecture-all: Packages" is added. Field names match in any case, but the
// words "all" and "Packages" must be written exactly so.
bool ReleaseFile::has_architecture_all_lists() const {
  const std::vector<std::string> archs = architectures();
  if (std::find(archs.begin(), archs.end(), "all") == archs.end()) return false;
  const std::vector<std::string> unsupported = words_of(field("No-Support-for-Architecture-all").value_or(""));
  return std::find(unsupported.begin(), unsupported.end(), "Packages") == unsupported.end();
}

}  // namespace kest
