/*
 * Turns a line of an apt source list into Source objects and decides whether a pin selects one.
 * parse_source_line splits the line into an entry, sources_from_entry builds one link per
 * component, and the Source constructor derives the file name, origin and PPA names from that
 * link. The caller owns seen_links; passing the same list for line after line is what removes
 * duplicates across a whole set of lists.
 */
#include "repository/source.h"

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace kest {
namespace {

constexpr std::string_view kReleaseFilename = "rel.ReleaseFilename";

// The link without its scheme; "http:/" covers links whose double slash
// was collapsed somewhere along the way.
std::string without_scheme(std::string_view link) {
  return replace_all(replace_all(link, "http://", ""), "http:/", "");
}

// Without the marker, find gives npos and the whole text is returned.
std::string up_to(const std::string& text, std::string_view marker) {
  return text.substr(0, text.find(marker));
}

std::string to_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

Source::Source(std::string source_entry_line, std::string raw_link, std::string raw_url, std::string raw_release,
               std::string raw_component, std::string raw_release_filename)
    : source_entry_line_(std::move(source_entry_line)),
      link_(std::move(raw_link)),
      release_(std::move(raw_release)),
      url_(std::move(raw_url)),
      release_filename_(std::move(raw_release_filename)),
      component_(std::move(raw_component)) {
  // Reads the member because raw_link has already been moved from.
  const std::string bare = without_scheme(link_);
  filename_ = trim(replace_all(replace_all(bare, ".gz", ""), "/", "_"));
  origin_ = up_to(bare, "/");
  ppa_ = trim(up_to(bare, "/ubuntu/dists"));
  ppa_short_ = replace_all(ppa_, std::string(kPpaArchiveHost) + "/", "ppa:");
}

std::shared_ptr<Source> Source::only_filename(std::string filename) {
  // The default constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Source> source(new Source());
  source->filename_ = std::move(filename);
  return source;
}

bool Source::is_selected_by(const AptConstraint& constraint) const {
  const std::string& pin = constraint.get_pin();
  const std::vector<std::string> words = split(pin, " ");
  // A pin without a value names no repository; an empty value would
  // otherwise match every origin by the containment test below.
  if (words.size() < 2) return false;
  const std::string value = trim(words[1]);
  if (value.empty()) return false;
  if (contains(pin, "Release")) return trim(release_) == value;
  // Must come before the "Origin" test, since a pin with "Origin-URL" contains "Origin" too.
  if (contains(pin, "Origin-URL")) return trim(origin_) == value;
  if (contains(pin, "Origin")) {
    // A PPA must match in full with its slashes as dashes, as in "ppa.launchpad.net-owner-name",
    // while a part of the host name is enough for an origin. Only the origin is lower-cased, so a
    // value with capitals never matches by containment.
    return replace_all(ppa_, "/", "-") == value || contains(to_lower(origin_), words[1]);
  }
  return false;
}

std::optional<SourceEntry> parse_source_line(std::string_view line) {
  SourceEntry entry;
  entry.entry_line = trim(line);
  std::string text = entry.entry_line;
  if (text.empty() || starts_with(text, "#") || starts_with(text, "deb-src") || starts_with(text, "deb cdrom"))
    return std::nullopt;
  // The "#" needs no space before it: "main#note" becomes "main". The entry_line set above keeps
  // the comment.
  if (const auto hash = text.find('#'); hash != std::string::npos) text = trim(text.substr(0, hash));
  text = trim(replace_all(replace_all(text, "deb ", ""), "\"", ""));
  text = trim(replace_all(text, "http://", ""));

  std::string address = text.substr(0, text.find(' '));
  // A line with nothing after the address uses the address as the rest; that is a single word, so
  // the size check below turns the line away.
  const std::string rest = text.size() > address.size() ? trim(replace_all(text, address, "")) : address;
  std::vector<std::string> words = split(rest, " ");
  if (words.size() < 2) return std::nullopt;  // no release, or a release without a component
  // Added only now, because the address had to match the line as written when it was cut out
  // above.
  if (!ends_with(address, "/")) address += '/';

  entry.address = std::move(address);
  entry.release = std::move(words[0]);
  entry.components.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return entry;
}

std::vector<SourcePtr> sources_from_entry(const SourceEntry& entry, const std::string& architecture,
                                          std::vector<std::string>& seen_links) {
  std::vector<SourcePtr> sources;
  const std::string url = entry.scheme + entry.address;
  for (const std::string& component : entry.components) {
    std::string link = url + "dists/" + entry.release + "/" + component + "/" + architecture + "/Packages.gz";
    if (std::find(seen_links.begin(), seen_links.end(), link) != seen_links.end()) continue;
    // Recorded at once, so a component repeated in the same entry ("main main") is skipped as
    // well, and before the link is moved into the Source.
    seen_links.push_back(link);
    // The directory name such as "binary-amd64" goes into the link only. architecture() stays
    // empty until set_architecture is called, and ReleaseFile treats a source with an empty one as
    // flat.
    sources.push_back(std::make_shared<Source>(entry.entry_line, std::move(link), url, entry.release, component,
                                               std::string(kReleaseFilename)));
  }
  return sources;
}

std::vector<SourcePtr> read_source_line(std::string_view line, const std::string& architecture,
                                        std::vector<std::string>& seen_links) {
  const std::optional<SourceEntry> entry = parse_source_line(line);
  if (!entry) return {};
  return sources_from_entry(*entry, architecture, seen_links);
}

}  // namespace kest
