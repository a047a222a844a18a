/*
 * Works out which captured key files, fingerprints or inline key block a source's signature is
 * checked with, and recognises key locations and key data. keys_of_source tries a blank value,
 * then an inline block, then a list of paths and fingerprints, and falls back on global_keys when
 * no path is named. The two predicates stand apart from it and judge only the path text or the
 * bytes they are given.
 */
#include "debian/source_keys.h"

#include <algorithm>
#include <filesystem>

#include "debian/apt_information.h"
#include "os/platform.h"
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
      // Runs of separators give no empty words. The move leaves the word's content unspecified, so
      // the clear below is needed before the next one starts.
      if (!word.empty()) words.push_back(std::move(word));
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
  const std::string dir = build_path({keys_directory, AptInformation::get_trusted_keyring_directory()});
  // A directory that cannot be listed counts as empty, leaving the main keyring alone.
  for (const std::string& name : platform::directory_entries(dir).value_or(std::vector<std::string>{}))
    if (ends_with(name, ".gpg") || ends_with(name, ".asc")) parts.push_back(build_path({dir, name}));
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
  // Must come before the split into words, which would cut the block at its blanks and newlines.
  if (contains(*signed_by, "-----BEGIN PGP PUBLIC KEY BLOCK-----")) {
    keys.inline_key = trim(*signed_by) + "\n";
    return keys;
  }
  for (const std::string& word : words_of(*signed_by)) {
    if (starts_with(word, "/")) {
      keys.files.push_back(build_path({keys_directory, word}));
    } else {
      keys.fingerprints.push_back(word);
    }
  }
  // Fingerprints alone end here, and so does a value of mere separators such as ",".
  if (keys.files.empty()) keys.files = global_keys(keys_directory);
  return keys;
}

bool is_apt_key_location(const std::string& path) {
  const std::string p = fs_path(path).lexically_normal().generic_string();
  if (p == "/etc/apt/trusted.gpg") return true;
  // The size test keeps out the directory itself. Normalising first turns "/etc/apt/keyrings/../x"
  // into "/etc/apt/x", which matches none.
  for (std::string_view dir : {"/etc/apt/trusted.gpg.d/", "/etc/apt/keyrings/", "/usr/share/keyrings/"})
    if (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0) return true;
  return false;
}

bool reads_as_public_key(std::string_view head) {
  std::size_t start = 0;
  while (start < head.size() && is_space(head[start])) ++start;
  if (head.substr(start).starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----")) return true;
  if (head.empty()) return false;
  // For example, 0x99 gives (0x99 >> 2) & 0x0F = 6 and passes, while a secret key's 0x95 gives 5.
  const auto first = static_cast<unsigned char>(head[0]);
  // A public-key packet (tag 6), in the old format (0b10 tttt ll) or the
  // new one (0b11 tttttt).
  if ((first & 0xC0) == 0x80 && ((first >> 2) & 0x0F) == 6) return true;
  if (first == 0xC6) return true;
  // A keybox: its first blob is the header blob, "KBXf" at offset 8.
  return head.size() >= 12 && head.substr(8, 4) == "KBXf";
}

}  // namespace kest
