#include "debian/source.h"

#include <algorithm>
#include <cctype>

#include "util/encoding.h"
#include "util/text.h"

namespace kest {
namespace {

constexpr std::string_view kReleaseFilename = "rel.ReleaseFilename";
constexpr std::string_view kDefaultScheme = "http://";

// Characters apt percent-quotes in list file names, besides blanks,
// control characters and bytes past ASCII.
constexpr std::string_view kQuotedInListNames = "\\|{}[]<>\"^~_=!@#$%^&*";

std::string up_to(const std::string& text, std::string_view marker) { return text.substr(0, text.find(marker)); }

// The length of the URI's scheme with its colon and any "//" ("https://",
// "file:"); 0 when it has none. A scheme must be followed by a "/", so that
// "host:8080/debian" reads as a host with a port.
std::size_t scheme_length(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(uri[0]))) return 0;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  const std::string_view rest = uri.substr(colon + 1);
  if (starts_with(rest, "//")) return colon + 3;
  if (starts_with(rest, "/")) return colon + 1;
  return 0;
}

// Schemes whose URIs are a local path without a host.
bool is_local_scheme(std::string_view scheme) {
  const std::string name = to_lower(scheme.substr(0, scheme.find(':')));
  return name == "file" || name == "copy";
}

// The link without its scheme and without a "user:password@" before the
// host: what apt's list names and the origin are made from.
std::string without_scheme_and_login(std::string_view link) {
  std::string_view rest = link;
  bool has_host = true;
  if (const std::size_t length = scheme_length(link); length > 0) {
    const std::string_view scheme = link.substr(0, length);
    rest = link.substr(length);
    if (!ends_with(scheme, "//")) {
      // "file:/srv/repo" is a path; "http:/host" lost a slash on the way.
      has_host = !is_local_scheme(scheme);
      if (has_host) rest.remove_prefix(1);
    }
  }
  if (has_host) {
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  return std::string(rest);
}

std::string without_compression_extension(std::string_view link) {
  for (std::string_view extension : {".gz", ".xz", ".lz4", ".bz2", ".lzma", ".zst"}) {
    if (ends_with(link, extension)) return std::string(link.substr(0, link.size() - extension.size()));
  }
  return std::string(link);
}

// The address as apt reads it before naming its list: "%XX" escapes
// decoded (a "%" without two hex digits stays) and the brackets of an IPv6
// host dropped ("[::1]:8080/debian" is "::1:8080/debian").
std::string decoded_address(std::string_view address) {
  std::string text;
  const std::size_t slash = address.find('/');
  const std::string_view host = address.substr(0, slash);
  if (host.size() >= 2 && host.front() == '[') {
    if (const std::size_t close = host.find(']'); close != std::string_view::npos) {
      text = std::string(host.substr(1, close - 1)) + std::string(host.substr(close + 1));
      address.remove_prefix(host.size());
    }
  }
  return text + *percent_decode(address, StrayPercent::kept);
}

// Characters apt leaves as they are in its list names that NTFS or FAT
// refuse in a file name (every other one apt quotes itself), and the
// escape each has in the project: apt writes "%" only as "%25" and quotes
// neither ":" nor "?", so these escapes never occur in an apt name and the
// mapping is undone exactly.
constexpr std::pair<char, std::string_view> kStoredEscapes[] = {{':', "%3a"}, {'?', "%3f"}};

// Reads the options of a "[ ... ]" bracket; only "arch=" and "signed-by="
// matter here, every other option ("trusted=", "lang=", "arch+=") is left.
void read_options(std::string_view text, SourceEntry& entry) {
  for (const std::string& option : words_of(text)) {
    const std::size_t equals = option.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = to_lower(option.substr(0, equals));
    const std::string value = option.substr(equals + 1);
    if (name == "arch") {
      entry.architectures.clear();
      for (const std::string& arch : split(value, ","))
        if (!trim(arch).empty()) entry.architectures.push_back(trim(arch));
    } else if (name == "signed-by") {
      entry.signed_by = value.empty() ? OptString() : OptString(value);
    }
  }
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
  const std::string bare = without_scheme_and_login(trim(link_));
  filename_ = stored_list_name(list_file_name(link_));
  origin_ = up_to(bare, "/");
  ppa_ = trim(up_to(bare, "/ubuntu/dists"));
  ppa_short_ = replace_all(ppa_, std::string(kPpaArchiveHost) + "/", "ppa:");
}

std::string Source::apt_filename() const { return apt_list_name(filename_); }

std::shared_ptr<Source> Source::only_filename(std::string filename) {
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
  if (contains(pin, "Origin-URL")) return trim(origin_) == value;
  if (contains(pin, "Origin")) {
    return replace_all(ppa_, "/", "-") == value || contains(to_lower(origin_), words[1]);
  }
  return false;
}

bool is_flat_suite(std::string_view suite) { return ends_with(suite, "/"); }

bool read_source_uri(std::string_view uri, SourceEntry& entry) {
  if (starts_with(to_lower(uri), "cdrom:")) return false;
  const std::size_t length = scheme_length(uri);
  std::string address(uri.substr(length));
  if (address.empty()) return false;
  if (!ends_with(address, "/")) address += '/';
  entry.scheme = length > 0 ? std::string(uri.substr(0, length)) : std::string(kDefaultScheme);
  entry.address = std::move(address);
  return true;
}

std::string list_file_name(std::string_view link) {
  // Quoting leaves "/" alone and writes no "/" of its own; "_" is quoted.
  std::string name = percent_encode(
      decoded_address(without_compression_extension(without_scheme_and_login(trim(link)))), [](unsigned char c) {
        return c <= 0x20 || c >= 0x7F || kQuotedInListNames.find(static_cast<char>(c)) != std::string_view::npos;
      });
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::string stored_list_name(std::string_view apt_name) {
  std::string name;
  for (const char ch : apt_name) {
    const auto* escape = std::find_if(std::begin(kStoredEscapes), std::end(kStoredEscapes),
                                      [ch](const auto& e) { return e.first == ch; });
    if (escape != std::end(kStoredEscapes))
      name += escape->second;
    else
      name += ch;
  }
  return name;
}

std::string apt_list_name(std::string_view stored_name) {
  std::string name;
  for (std::size_t i = 0; i < stored_name.size(); ++i) {
    const auto* escape = stored_name[i] != '%'
                             ? std::end(kStoredEscapes)
                             : std::find_if(std::begin(kStoredEscapes), std::end(kStoredEscapes), [&](const auto& e) {
                                 return to_lower(stored_name.substr(i, 3)) == e.second;
                               });
    if (escape != std::end(kStoredEscapes)) {
      name += escape->first;
      i += 2;
    } else if (stored_name[i] == '%' && i + 2 < stored_name.size()) {
      // Another escape of apt's own stays whole, so that its digits are
      // never read as the start of one of ours ("%253a" is "%25" "3a").
      name += stored_name.substr(i, 3);
      i += 2;
    } else {
      name += stored_name[i];
    }
  }
  return name;
}

std::optional<SourceEntry> parse_source_line(std::string_view line) {
  SourceEntry entry;
  entry.entry_line = trim(line);
  std::string text = entry.entry_line;
  if (text.empty() || starts_with(text, "#") || starts_with(text, "deb-src") || starts_with(text, "deb cdrom"))
    return std::nullopt;
  if (const auto hash = text.find('#'); hash != std::string::npos) text = text.substr(0, hash);
  text = trim(replace_all(replace_all(text, "\"", ""), "\t", " "));
  // A line without the type word is read as a "deb" line.
  if (starts_with(text, "deb ")) text = trim(text.substr(4));
  if (starts_with(text, "[")) {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    read_options(std::string_view(text).substr(1, close - 1), entry);
    text = trim(text.substr(close + 1));
  }

  const std::size_t blank = text.find(' ');
  if (blank == std::string::npos) return std::nullopt;  // no release
  if (!read_source_uri(std::string_view(text).substr(0, blank), entry)) return std::nullopt;
  // Single blanks separate the words: two in a row give an empty component.
  std::vector<std::string> words = split(trim(text.substr(blank)), " ");
  entry.release = std::move(words[0]);
  // A flat repository's suite is a directory; words after it are not read.
  if (is_flat_suite(entry.release)) return entry;
  if (words.size() < 2) return std::nullopt;  // a release without a component
  entry.components.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return entry;
}

std::vector<SourcePtr> sources_from_entry(const SourceEntry& entry, const std::vector<std::string>& architectures,
                                          std::vector<std::string>& seen_links) {
  std::vector<SourcePtr> sources;
  const std::string url = entry.scheme + entry.address;
  auto add = [&](std::string link, const std::string& component, const std::string& architecture) {
    if (std::find(seen_links.begin(), seen_links.end(), link) != seen_links.end()) return;
    seen_links.push_back(link);
    auto source = std::make_shared<Source>(entry.entry_line, std::move(link), url, entry.release, component,
                                           std::string(kReleaseFilename));
    source->set_architecture(architecture);
    source->set_signed_by(entry.signed_by);
    sources.push_back(std::move(source));
  };

  if (is_flat_suite(entry.release)) {
    // One list for every architecture, straight in the suite's directory.
    add(url + (entry.release == "/" ? "" : entry.release) + "Packages.gz", "", "");
    return sources;
  }

  std::vector<std::string> wanted;
  for (const std::string& arch : architectures) {
    if (arch.empty()) continue;
    if (entry.architectures.empty() ||
        std::find(entry.architectures.begin(), entry.architectures.end(), arch) != entry.architectures.end())
      wanted.push_back(arch);
  }
  // An entry only for architectures this computer lacks gives nothing, not
  // even its "all" lists.
  if (wanted.empty()) return sources;

  const std::string dists = url + "dists/" + entry.release + "/";
  for (const std::string& component : entry.components) {
    for (const std::string& arch : wanted) add(dists + component + "/binary-" + arch + "/Packages.gz", component, arch);
    // Whether this list exists is told by the release file; the download
    // decides, the scan reads it when it is there.
    add(dists + component + "/binary-all/Packages.gz", component, "all");
  }
  return sources;
}

std::vector<SourcePtr> read_source_line(std::string_view line, const std::vector<std::string>& architectures,
                                        std::vector<std::string>& seen_links) {
  const std::optional<SourceEntry> entry = parse_source_line(line);
  if (!entry) return {};
  return sources_from_entry(*entry, architectures, seen_links);
}

}  // namespace kest
