// A repository's release file: the "InRelease" (clear-signed) or "Release"
// file that describes one release of a repository and the lists in it. The
// list download fetches it before the lists and reads from it which lists
// exist: whether the release keeps separate lists for architecture "all".
// Parsing reads the fields from inside an InRelease file's PGP armour; the
// signature itself is not checked here. Also says where a source's release
// file is found and what apt calls it in /var/lib/apt/lists. A ReleaseFile
// is a value; its functions are safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repository/source.h"
#include "util/text.h"

namespace kest {

class ReleaseFile {
 public:
  // The names to fetch, in order: the signed form, then the plain one.
  static constexpr std::array<std::string_view, 2> kNames = {"InRelease", "Release"};

  // The address of the directory that holds the release file of `source`,
  // ending in "/": its url, "dists/" and its release; for a flat source
  // (without an architecture) its url and the release as written.
  static std::string directory_link(const Source& source);
  // apt's local name for the release files of `source`, to be followed by
  // one of kNames: its list file name up to and including
  // "dists_<release>_" ("deb.debian.org_debian_dists_bookworm_"); for a
  // flat source, or a name without that part, up to its last "_".
  static std::string local_name_prefix(const Source& source);

  // Reads the fields of a release file's text: one paragraph of "Name:
  // value" lines with indented continuation lines, inside the PGP armour
  // when the text is clear-signed. A text without fields gives a release
  // file without fields.
  static ReleaseFile parse(std::string_view text);
  // Reads the file at `path`; absent when it cannot be read.
  static std::optional<ReleaseFile> read(const std::string& path);

  // The value of the field (the name in any case), trimmed, continuation
  // lines joined by "\n"; absent when the file does not have it.
  OptString field(std::string_view name) const;
  // The words of "Architectures:", in file order; empty without it.
  std::vector<std::string> architectures() const;
  // True when the release has lists for architecture "all" of their own:
  // "all" is among its architectures and "No-Support-for-Architecture-all"
  // does not name "Packages" (which says the architecture lists already
  // hold the arch:all packages, as in Debian's archive).
  bool has_architecture_all_lists() const;
  // True when the fields came from inside a PGP signed message.
  bool clear_signed() const { return clear_signed_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;  // in file order
  bool clear_signed_ = false;
};

}  // namespace kest
