// What a project keeps about the trust of its releases, in two small files
// of its sources directory (neither a source list nor a preference, so no
// scan, capture or system update touches them):
//  - "allow-unsigned.kest": the releases the user allows to download
//    without any signature, one release id per line;
//  - "release-checks.kest": each release's last verification outcome, one
//    line per release: id, "true", "false" or "home" (the signature is
//    still to be checked on the home computer), the reason, separated by
//    tabs.
// A release id is its local name prefix without the trailing "_"
// ("deb.debian.org_debian_dists_bookworm").
//
// Every call reads the file afresh; changes are written to a temporary
// file renamed over the old one, so a reader never sees half a file. Safe
// from any thread: the read-modify-write of a change is serialised within
// the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kest {

// The message of a release whose signature is left to the home computer,
// and of one that passed that check there.
inline constexpr const char* kSignatureCheckedAtHome = "signature checked at home";

// A release's last verification outcome.
struct ReleaseCheck {
  bool verified = false;
  std::string message;  // why it failed; empty when verified
  // Fetched where signatures cannot be checked: the lists match the kept
  // release file, whose signature the home computer still has to check.
  bool checked_at_home = false;
  bool operator==(const ReleaseCheck&) const = default;
};

class TrustSettings {
 public:
  explicit TrustSettings(std::string sources_directory);

  // The release id of a source: ReleaseFile::local_name_prefix without its
  // trailing "_", in apt's own form (":" as apt writes it, never the
  // project's "%3a"); empty when the source has none.
  static std::string release_id(const std::string& local_name_prefix);

  // Whether the user allows the release to be downloaded unsigned.
  bool allows_unsigned(const std::string& id) const;
  // Allows or forbids it. False when the file cannot be written.
  bool set_allow_unsigned(const std::string& id, bool allow);

  // The release's last verification outcome; absent before any.
  std::optional<ReleaseCheck> last_check(const std::string& id) const;
  // Keeps the outcome, replacing the release's earlier one. False when the
  // file cannot be written.
  bool record_check(const std::string& id, const ReleaseCheck& check);

  std::string allow_unsigned_file() const;
  std::string release_checks_file() const;

 private:
  std::string directory_;
};

}  // namespace kest
