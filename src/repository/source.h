// One package list of one repository: a repository address, a release and a
// component, from one line of the captured computer's apt source lists. It
// knows where the compressed list is downloaded from (`link`), the local
// list file name (`filename`), and the identities by which apt pins and PPA
// commands find it. One more Source stands for the dpkg status file. Only
// the attached constraint changes after construction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/apt_constraint.h"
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
// Source per component. Line reading produces it today; other entry forms
// (further schemes, options, several architectures) fill the same record.
struct SourceEntry {
  std::string entry_line;               // the stripped line it came from
  std::string scheme = "http://";       // put in front of the address in links
  std::string address;                  // host and path, ending in "/"
  std::string release;                  // the distribution word
  std::vector<std::string> components;  // in line order; may hold empty words
  // "arch=" / "Architectures:": the only architectures to read; empty for
  // every architecture of the project.
  std::vector<std::string> architectures;
  OptString signed_by;                  // "signed-by=" / "Signed-By:"
};

// The entry of one sources-list line; absent for blank, comment, "deb-src"
// and "deb cdrom" lines and for lines without a release and a component.
std::optional<SourceEntry> parse_source_line(std::string_view line);

// The sources of an entry, one per component, skipping links already in
// `seen_links` (and adding the new ones to it).
std::vector<SourcePtr> sources_from_entry(const SourceEntry& entry, const std::string& architecture,
                                          std::vector<std::string>& seen_links);

// Reads one sources-list line into its sources, skipping links already in
// `seen_links` (and adding the new ones to it). `architecture` is the
// list directory name such as "binary-amd64".
std::vector<SourcePtr> read_source_line(std::string_view line, const std::string& architecture,
                                        std::vector<std::string>& seen_links);

}  // namespace kest
