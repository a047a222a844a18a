// Putting outside text (paths, package names and versions) into the shell
// scripts and command lines the system generates, so that the shell reads
// it as data and never as code. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kest {

// The text for use between double quotes in a bash script: each backslash,
// double quote, dollar sign and backquote gets a backslash in front. Inside
// "..." bash then yields the original bytes.
std::string escape_for_double_quotes(std::string_view text);

// The text as one word of a POSIX shell command line: unchanged when it is
// made only of letters, digits and "/._-+:,@"; otherwise enclosed in single
// quotes, each single quote written as '\''. The empty text gives ''.
std::string shell_quote(std::string_view text);

}  // namespace kest
