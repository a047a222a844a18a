// Reading deb822-style source files (".sources"): stanzas of "Field: value"
// lines separated by blank lines, each naming one or more repositories.
// The parser turns a file's text into the same SourceEntry records that
// one-line entries give, so sources, pins and PPA lookups treat both alike.
// It keeps no state and is safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "debian/source.h"

namespace kest {

// The "deb" entries of a ".sources" file's text, in file order: one per
// URI and suite of every enabled stanza whose Types include "deb", each with
// the stanza's components (none for a flat suite), architectures and
// signing keys. A stanza without URIs or suites, or a suite that is not
// flat and has no components, gives nothing; malformed lines are skipped.
std::vector<SourceEntry> parse_deb822_sources(std::string_view text);

}  // namespace kest
