// One package list of one repository: a repository address, a release and a
// component (or a flat repository's directory), for one architecture, from
// one entry of the captured computer's apt source lists (a one-line
// "deb ..." line or a deb822 stanza). It knows where the compressed list is
// downloaded from (`link`), the list's file name in a project (`filename`:
// apt's own name for it in /var/lib/apt/lists, made safe for NTFS and FAT
// by stored_list_name; `apt_filename` is apt's name), and the identities by which apt pins
// and PPA commands find it. One more Source stands for the dpkg status
// file. Only the architecture, the signing keys and the attached constraint
// change after construction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debian/apt_constraint.h"
#include "util/text.h"

namespace kest {

class Source {
 public:
  Source(std::string source_entry_line, std::string raw_link, std::string raw_url, std::string raw_release,
         std::string raw_component, std::string raw_release_filename);
  // A source with only its file name set (the status source is "status").
  static std::shared_ptr<Source> only_filename(std::string filename);

  const std::string& source_entry_line() const { return source_entry_line_; }
  const std::string& link() const { return link_; }
  const std::string& release() const { return release_; }
  const std::string& url() const { return url_; }
  const std::string& origin() const { return origin_; }
  const std::string& release_filename() const { return release_filename_; }
  const std::string& filename() const { return filename_; }
  std::string apt_filename() const;
  const std::string& ppa() const { return ppa_; }
  const std::string& ppa_short() const { return ppa_short_; }
  const std::string& component() const { return component_; }
  // The dpkg architecture the list is for ("amd64", "i386", "all"); empty
  // for the status source and for flat repositories.
  const std::string& architecture() const { return architecture_; }
  void set_architecture(std::string architecture) { architecture_ = std::move(architecture); }
  // The source's "Signed-By" / "signed-by=" value as written (keyring
  // paths or fingerprints), when it names one.
  const OptString& signed_by() const { return signed_by_; }
  void set_signed_by(OptString signed_by) { signed_by_ = std::move(signed_by); }
  const AptConstraintPtr& constraint() const { return constraint_; }
  void set_constraint(AptConstraintPtr c) { constraint_ = std::move(c); }

  // Whether the constraint's pin selects this source.
  bool is_selected_by(const AptConstraint& constraint) const;

 private:
  Source() = default;

  std::string source_entry_line_;
  std::string link_;
  std::string release_;
  std::string url_;
  std::string origin_;
  std::string release_filename_;
  std::string filename_;
  std::string ppa_;
  std::string ppa_short_;
  std::string component_;
  std::string architecture_;
  OptString signed_by_;
  AptConstraintPtr constraint_;
};

using SourcePtr = std::shared_ptr<Source>;

// One repository entry of a source list, before it is turned into one
// Source per component and architecture: read from a one-line entry
// (parse_source_line) or from a deb822 stanza (parse_deb822_sources).
struct SourceEntry {
  std::string entry_line;               // the stripped line, or a stanza's one-line equivalent
  std::string scheme = "http://";       // "https://", "file:", ... as written; "http://" when none
  std::string address;                  // what follows the scheme, ending in "/"
  std::string release;                  // the suite; a flat repository's ends in "/"
  std::vector<std::string> components;  // in line order; may hold empty words; none for a flat suite
  // "arch=" / "Architectures:": the only architectures to read; empty for
  // every architecture of the project.
  std::vector<std::string> architectures;
  OptString signed_by;  // "signed-by=" / "Signed-By:" as written
};

// Whether a suite names a flat repository's directory ("./", "sub/").
bool is_flat_suite(std::string_view suite);

// Splits a repository URI into the entry's scheme and address (a "/" is
// added to the address when it lacks one). False, leaving the entry as it
// was, for a URI without an address and for "cdrom:" URIs, which name media
// that a download cannot reach.
bool read_source_uri(std::string_view uri, SourceEntry& entry);

// apt's file name in /var/lib/apt/lists for an index address such as
// "https://host/debian/dists/stable/main/binary-amd64/Packages": the address
// without scheme, login and compression extension, percent-quoted, with
// every "/" turned into "_".
std::string list_file_name(std::string_view link);

// A list's name in a project, from apt's name for it: the same name with
// the characters NTFS and FAT forbid that apt leaves unquoted escaped as
// apt escapes others (":" is "%3a", "?" is "%3f"), on every platform, so
// that a project holds the same names wherever it was written.
std::string stored_list_name(std::string_view apt_name);

// apt's name for a list from its name in a project: stored_list_name
// undone. A name written before lists were stored this way (with ":") is
// already apt's and comes back as it is.
std::string apt_list_name(std::string_view stored_name);

// The entry of one one-line sources-list line; absent for blank, comment,
// "deb-src" and "deb cdrom" lines, for an option bracket that is never
// closed, and for lines without a release and a component (a flat suite
// needs none).
std::optional<SourceEntry> parse_source_line(std::string_view line);

// The sources of an entry, skipping links already in `seen_links` (and
// adding the new ones to it). `architectures` are the project's dpkg
// architecture names, native first; an entry with its own architectures
// keeps those of them the project has, in the project's order. Per
// component: one source per architecture, then one for "all". A flat entry
// gives one source without architecture.
std::vector<SourcePtr> sources_from_entry(const SourceEntry& entry, const std::vector<std::string>& architectures,
                                          std::vector<std::string>& seen_links);

// Reads one one-line sources-list line into its sources, as
// sources_from_entry does.
std::vector<SourcePtr> read_source_line(std::string_view line, const std::vector<std::string>& architectures,
                                        std::vector<std::string>& seen_links);

}  // namespace kest
