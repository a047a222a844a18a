#include <windows.h>

#include <filesystem>
#include <system_error>

#include "os/file_safety.h"

namespace kest::file_safety {

// Windows has no root steps of this kind: installations happen on the
// Debian computer.
std::optional<std::string> unsafe_for_root(const std::vector<std::string>&, const std::string&) {
  return std::nullopt;
}

bool can_create_in(const std::string& directory) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(directory, ec);
  if (ec) return false;
  while (!std::filesystem::exists(dir, ec)) {
    if (!dir.has_relative_path()) return false;
    dir = dir.parent_path();
  }
  const DWORD attributes = ::GetFileAttributesW(dir.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_READONLY);
}

}  // namespace kest::file_safety
