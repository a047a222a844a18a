// The platform half of Which: what counts as a program file, and where the
// platform looks for a program it is asked to start.
#pragma once

#include <filesystem>
#include <string>

#include "util/text.h"

namespace kest::which_platform {

// A regular file the platform would start (on POSIX: with an execute bit).
bool is_program_file(const std::filesystem::path& path);

// The platform's own search for a program name (the name as it is, ".exe"
// already added on Windows); absent when not found.
OptString search_programs(const std::string& name);

}  // namespace kest::which_platform
