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
// Stateless; safe from any thread (each check uses its own temporary
// files).
#pragma once

#include <string>
#include <vector>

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

class ReleaseVerifier {
 public:
  // `keys`: files of trusted keys. `fingerprints`: when not empty, only a
  // signature by one of these keys counts (apt's "Signed-By" may name
  // fingerprints instead of files). `work_directory` holds the temporary
  // files of the check.
  ReleaseVerifier(std::vector<std::string> keys, std::vector<std::string> fingerprints,
                  std::string work_directory);

  // Checks an inline-signed file; on success `signed_text` receives the
  // text that was signed.
  SignatureCheck check_inline(const std::string& in_release_path, std::string* signed_text) const;
  // Checks a file against its detached signature.
  SignatureCheck check_detached(const std::string& release_path, const std::string& signature_path) const;

  // The binary form of an ASCII-armored OpenPGP block; absent when the text
  // is not one (or its base64 is damaged).
  static OptString dearmor(const std::string& armored);

 private:
  // Binary keyring files for gpgv, made in the work directory as needed.
  std::vector<std::string> keyring_files(std::string* problem) const;
  SignatureCheck run_gpgv(std::vector<std::string> arguments) const;

  std::vector<std::string> keys_;
  std::vector<std::string> fingerprints_;
  std::string work_directory_;
};

}  // namespace kest
