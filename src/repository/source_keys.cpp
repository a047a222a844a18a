/*
 * Chooses the keys for checking one source from its "signed-by" value: an inline key block, key
 * files, fingerprints, or the global apt keyrings when no file is named. It only gathers paths and
 * text and opens no key file, so a listed file may turn out not to exist.
 */
#include "repository/source_keys.h"

#include <algorithm>
#include <filesystem>

#include "base/apt_information.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// The words of a "signed-by" value: commas and any white space separate.
std::vector<std::string> words_of(const std::string& value) {
  std::vector<std::string> words;
  std::string word;
  for (char c : value) {
    if (c == ',' || is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is built.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> global_keys(const std::string& keys_directory) {
  std::vector<std::string> files = {build_path({keys_directory, AptInformation::get_trusted_keyring()})};
  std::vector<std::string> parts;
  std::error_code ec;
  const std::string dir = build_path({keys_directory, AptInformation::get_trusted_keyring_directory()});
  // A missing or unreadable directory sets ec and ends the loop without an exception, leaving the
  // main keyring and the parts found so far.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (ends_with(name, ".gpg") || ends_with(name, ".asc")) parts.push_back(build_path({dir, name}));
  }
  // apt reads the directory in name order.
  std::sort(parts.begin(), parts.end());
  files.insert(files.end(), parts.begin(), parts.end());
  return files;
}

}  // namespace

SourceKeys keys_of_source(const OptString& signed_by, const std::string& keys_directory) {
  SourceKeys keys;
  if (!signed_by || trim(*signed_by).empty()) {
    keys.files = global_keys(keys_directory);
    return keys;
  }
  // Tested before the value is split into words, since the white space inside a key block would
  // break it apart.
  if (contains(*signed_by, "-----BEGIN PGP PUBLIC KEY BLOCK-----")) {
    keys.inline_key = trim(*signed_by) + "\n";
    return keys;
  }
  // For "/usr/share/keyrings/a.gpg, ABCD" this gives one file, placed under keys_directory, and
  // the fingerprint "ABCD".
  for (const std::string& word : words_of(*signed_by)) {
    if (starts_with(word, "/")) {
      keys.files.push_back(build_path({keys_directory, word}));
    } else {
      keys.fingerprints.push_back(word);
    }
  }
  // Fingerprints alone do not say where the keys are, so the global keyrings supply them and the
  // fingerprints narrow the choice.
  if (keys.files.empty()) keys.files = global_keys(keys_directory);
  return keys;
}

}  // namespace kest
