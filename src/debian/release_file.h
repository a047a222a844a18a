// A repository's release file: the "InRelease" (clear-signed) or "Release"
// file that describes one release of a repository and the lists in it. The
// list download fetches it before the lists and reads from it which lists
// exist: whether the release keeps separate lists for architecture "all",
// the SHA-256 of each list, and the dates between which it is valid.
// Parsing reads the fields from inside an InRelease file's PGP armour; the
// signature itself is not checked here (ReleaseVerifier does that, and
// hands back the signed text to parse). Also says where a source's release
// file is found and what apt calls it in /var/lib/apt/lists. A ReleaseFile
// is a value; its functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "debian/source.h"
#include "util/text.h"

namespace kest {

class ReleaseFile {
 public:
  // The release's files, in the order they are fetched: the signed form,
  // then the plain one with its detached signature.
  static constexpr std::array<std::string_view, 3> kNames = {"InRelease", "Release", "Release.gpg"};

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

  // One line of the "SHA256:" field: a file of the release and its digest.
  struct IndexEntry {
    std::string sha256;  // lower-case hexadecimal
    std::uint64_t size = 0;
  };
  // The "SHA256:" entry of `path`, relative to the release's directory
  // ("main/binary-amd64/Packages.gz"); absent when the release names no
  // such file.
  std::optional<IndexEntry> sha256_entry(std::string_view path) const;

  // How far a "Date" may lie ahead of the clock before the release counts
  // as not valid yet: clocks of two computers rarely agree to the second.
  static constexpr std::int64_t kMaxFutureSeconds = 5 * 60;
  // Why the release is not valid at `now` (seconds since the epoch):
  // "expired ..." when its "Valid-Until" has passed, "invalid
  // Valid-Until ..." when that cannot be read, "not valid yet ..." when its "Date" is more than kMaxFutureSeconds
  // ahead; absent when it is valid. A missing or unreadable "Date" is not
  // checked (apt only warns about it).
  OptString date_problem(std::int64_t now) const;
  // Why the release is not the one of `suite` (a source's suite, as in
  // "bookworm" or "stable-updates"), as apt checks it: its "Suite" or its
  // "Codename" must be `suite`, so that a release signed for another suite
  // under the same key is never taken for this one. Absent when one
  // matches, when the release names neither, and for a flat source (a
  // suite ending in "/").
  OptString suite_problem(std::string_view suite) const;
  // Seconds since the epoch of an RFC 1123 date as release files write it
  // ("Sat, 10 Jun 2023 08:53:32 UTC"; the day name is optional, the zone
  // "UTC", "GMT", "UT", "Z" or "+hhmm"/"-hhmm"); absent for anything else.
  static std::optional<std::int64_t> parse_date(std::string_view text);

 private:
  std::vector<std::pair<std::string, std::string>> fields_;  // in file order
  bool clear_signed_ = false;
};

}  // namespace kest
