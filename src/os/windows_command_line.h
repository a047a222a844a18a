// Windows passes a child one command-line text, which the child's C runtime
// (CommandLineToArgvW's rules) splits back into arguments. These quote an
// argument vector so that every argument, blanks, quotes and backslashes
// included, comes back unchanged. Pure text functions, safe from any thread
// and built on every platform so that the rules are tested everywhere.
#pragma once

#include <string>
#include <vector>

namespace kest {

// One argument as the Windows rules read it back: unchanged when it has no
// blank, tab, line break or quote and is not empty; otherwise in quotes,
// with each quote and each run of backslashes before a quote or the closing
// quote escaped.
std::string quote_windows_argument(const std::string& argument);

// The whole command line: the quoted arguments joined by blanks.
std::string windows_command_line(const std::vector<std::string>& arguments);

// The reverse, after CommandLineToArgvW (for the tests and for children
// written in this code base): splits a command line into its arguments.
std::vector<std::string> split_windows_command_line(const std::string& line);

}  // namespace kest
