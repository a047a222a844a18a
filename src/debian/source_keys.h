// Which keys a source's release must be signed with: apt's rule applied to
// the keys captured into a project. With "signed-by" keyring paths, exactly
// those files (their captured copies); fingerprints in it then select among
// those files' keys, or among the global keys when it names no file; an
// inline armored key block is that key alone. Without "signed-by", the
// global keys: /etc/apt/trusted.gpg and /etc/apt/trusted.gpg.d/*.gpg and
// *.asc (never /etc/apt/keyrings, which holds keys only sources name).
// Stateless; safe from any thread (it lists the keys directory).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace kest {

struct SourceKeys {
  // Key files to check against (binary or armored), in order; a named file
  // that was never captured is listed all the same and simply gives no key.
  std::vector<std::string> files;
  // When not empty, only a signature by one of these keys counts.
  std::vector<std::string> fingerprints;
  // The armored key block written in "signed-by" itself; empty when none.
  // The caller writes it to a temporary ".asc" file for the check.
  std::string inline_key;
};

// The keys of a source with this "signed-by" value, under the directory
// where the project keeps the home computer's keys under their own
// absolute paths (Project::keys_directory()).
SourceKeys keys_of_source(const OptString& signed_by, const std::string& keys_directory);

// True when `path` (absolute, taken as written after removing "." and
// ".." parts) is one of the places apt keeps keys: /etc/apt/trusted.gpg,
// or a file under /etc/apt/trusted.gpg.d, /etc/apt/keyrings or
// /usr/share/keyrings.
bool is_apt_key_location(const std::string& path);
// True when the first bytes of a file read as public OpenPGP keys: an
// armored "PUBLIC KEY BLOCK", a binary keyring starting with a public-key
// packet, or a GnuPG keybox. Secret keys and anything else do not.
bool reads_as_public_key(std::string_view head);

}  // namespace kest
