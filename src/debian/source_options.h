// The options of apt source entries that decide how far apt trusts a
// repository ("trusted", "allow-insecure", "signed-by", the date checks...),
// read from one-line ".list" text and deb822 ".sources" text alike, and the
// rule that keeps a copied source from trusting more than the computer's
// own sources do. Functions of text only; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace kest {

struct SourceTrustEntry {
  std::string text;  // the line, or the stanza's first line, for messages
  std::string uri;   // ending in "/"
  std::string suite;
  // The trust options it sets, by apt's one-line name in lower case
  // ("trusted", "signed-by"), each with its value as written.
  std::map<std::string, std::string> options;
};

// Every "deb" and "deb-src" entry of a sources text, one per URI and suite,
// enabled or not; `deb822` for the ".sources" form.
std::vector<SourceTrustEntry> source_trust_entries(std::string_view text, bool deb822);

// Why `entry` would trust more than `home` (the computer's own entries)
// do: the first trust option it sets that no home entry of the same URI
// and suite sets to the same value; absent when there is none.
OptString added_trust(const SourceTrustEntry& entry, const std::vector<SourceTrustEntry>& home);

}  // namespace kest

namespace kest {

// The entries of the computer's own sources under `root` ("/" in the
// running program): /etc/apt/sources.list and the ".list" and ".sources"
// files of /etc/apt/sources.list.d.
std::vector<SourceTrustEntry> computer_trust_entries(const std::string& root);

}  // namespace kest
