// Checks the OpenPGP signature of a repository's release file with gpgv,
// against the keys of that one source only, as apt does: an "InRelease"
// file signed inline, or a "Release" file with its detached "Release.gpg".
// Keys may be binary keyrings (".gpg") or ASCII-armored exports (".asc"),
// which gpgv cannot read and which are turned into binary ones first.
//
// Only the signed part of an inline file counts: a good check also hands
// back exactly the text that was signed, so that lines slipped in around
// the signature are never read.
//
// `verify_release` takes the files fetched for one release and the
// source's keys and says whether the release may be used, reading its
// fields only from what was signed and checking its dates.
//
// Stateless; safe from any thread (each check uses its own temporary
// files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "debian/release_file.h"
#include "debian/source_keys.h"
#include "util/text.h"

namespace kest {

struct SignatureCheck {
  bool good = false;
  // Why the check failed, for the user ("no trusted key", "bad
  // signature", "signed by an unknown key ...", ...); empty when good.
  std::string problem;
  // The primary key fingerprints of the good signatures.
  std::vector<std::string> signers;
};

// The release files fetched for one release; absent when not fetched.
struct FetchedRelease {
  OptString in_release;
  OptString release;
  OptString release_gpg;  // the detached signature of `release`
};

enum class ReleaseVerdictType {
  VERIFIED,  // a good signature by a key of the source, and valid dates
  BAD,       // a signature that is there but fails, or dates out of range
  UNSIGNED,  // no signature at all
};

struct ReleaseVerdict {
  ReleaseVerdictType type = ReleaseVerdictType::UNSIGNED;
  // Why it is BAD; empty otherwise.
  std::string problem;
  // The file that was checked, "InRelease" or "Release" (empty when
  // UNSIGNED).
  std::string checked;
  // VERIFIED: the fields of the signed text. UNSIGNED: the fields of the
  // Release file, when one was fetched. Absent otherwise.
  std::optional<ReleaseFile> release;
};

class ReleaseVerifier {
 public:
  // `keys`: files of trusted keys. `fingerprints`: when not empty, only a
  // signature by one of these keys counts (apt's "Signed-By" may name
  // fingerprints instead of files). `work_directory` holds the temporary
  // files of the check.
  ReleaseVerifier(std::vector<std::string> keys, std::vector<std::string> fingerprints, std::string work_directory);

  // Checks an inline-signed file; on success `signed_text` receives the
  // text that was signed.
  SignatureCheck check_inline(const std::string& in_release_path, std::string* signed_text) const;
  // Checks a file against its detached signature.
  SignatureCheck check_detached(const std::string& release_path, const std::string& signature_path) const;

  // The binary form of an ASCII-armored OpenPGP block; absent when the text
  // is not one (or its base64 is damaged).
  static OptString dearmor(const std::string& armored);

  // True when the file holds a clear-signed message (the armour line at its
  // start): an InRelease without it carries no signature at all.
  static bool is_clear_signed_file(const std::string& path);

  // The fields of a release as its files say, signature unchecked: the
  // text of a clear-signed InRelease (dash-escaping undone), else the
  // Release file. For a computer that cannot check signatures; absent when
  // neither file is there or has the signed form asked for.
  static std::optional<ReleaseFile> read_unverified(const FetchedRelease& files);

  // Judges a release as apt does: a clear-signed InRelease decides alone;
  // otherwise a Release with its Release.gpg; with neither signed form the
  // release is UNSIGNED (an InRelease without armour counts as none). A
  // good signature still fails when the signed release has expired or is
  // dated ahead of `now` (seconds since the epoch). Keys as `keys` say;
  // an inline key is written to a temporary ".asc" in `work_directory`.
  static ReleaseVerdict verify_release(const FetchedRelease& files, const SourceKeys& keys,
                                       const std::string& work_directory, std::int64_t now);

 private:
  // Binary keyring files for gpgv, made in the work directory as needed.
  std::vector<std::string> keyring_files(std::string* problem) const;
  SignatureCheck run_gpgv(std::vector<std::string> arguments) const;

  std::vector<std::string> keys_;
  std::vector<std::string> fingerprints_;
  std::string work_directory_;
};

}  // namespace kest
