// Reading a text file line by line, for the small settings and lsb-release
// files. Safe from any thread; it keeps no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kest {

// Calls `on_line` with every line of the file, without its line feed (a
// last line without one included). False, with a message in *error, when
// the file cannot be opened or a read fails; the lines before a failing
// read have then already been delivered.
bool read_lines(const std::string& path, const std::function<void(std::string_view line)>& on_line, std::string* error);

}  // namespace kest
