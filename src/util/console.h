// The console is the program's only log. Lines from background threads and
// the main thread never interleave inside one write.
#pragma once

#include <string_view>

namespace kest::console {

// Writes the text to standard output as it is and flushes.
void out(std::string_view text);
// Writes the text to standard error as it is and flushes.
void err(std::string_view text);

}  // namespace kest::console
