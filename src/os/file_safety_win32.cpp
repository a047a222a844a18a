/*
 * Gives the same checks as the POSIX code on Windows, judged by file attributes instead of owner
 * and mode. One helper reads the attributes of the path itself, and the download, directory and
 * move checks draw their reasons from them. The check for root steps finds nothing to refuse, and
 * restricting new files does nothing.
 */
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "os/file_safety.h"
#include "util/path.h"

namespace kest::file_safety {

// Windows has no root steps of this kind: installations happen on the
// Debian computer.
std::optional<std::string> unsafe_for_root(const std::vector<std::string>&, const std::string&) { return std::nullopt; }

namespace {

// The attributes of `path` itself (a link is not followed), or
// INVALID_FILE_ATTRIBUTES when it is absent.
DWORD attributes_of(const std::string& path) { return ::GetFileAttributesW(fs_path(path).wstring().c_str()); }

}  // namespace

std::optional<std::string> unsafe_download_target(const std::string& path) {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  // Links are tested first because a link to a directory carries both attributes and would
  // otherwise be reported as not a regular file.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return path + " is a link";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return path + " is not a regular file";
  return std::nullopt;
}

std::optional<std::string> make_private_directory(const std::string& directory) {
  std::error_code ec;
  // The error code is not examined: the attributes read next show whether a directory is there, be
  // it new or old, and absence is what counts as failure.
  std::filesystem::create_directory(fs_path(directory), ec);
  const DWORD attributes = attributes_of(directory);
  if (attributes == INVALID_FILE_ATTRIBUTES) return "Cannot create " + directory;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return directory + " is a link";
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return directory + " is not a directory";
  return std::nullopt;
}

std::optional<std::string> move_into_place(const std::string& from, const std::string& to) {
  const DWORD attributes = attributes_of(from);
  if (attributes == INVALID_FILE_ATTRIBUTES) return from + " is missing";
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return from + " is not a regular file";
  // The target is checked before the rename because the rename replaces an existing file.
  if (auto why = unsafe_download_target(to)) return why;
  std::error_code ec;
  std::filesystem::rename(fs_path(from), fs_path(to), ec);
  if (ec) return "Cannot move " + from + " to " + to + ": " + ec.message();
  return std::nullopt;
}

void restrict_new_files() {}

bool can_create_in(const std::string& directory) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(fs_path(directory), ec);
  if (ec) return false;
  // Climbs to the closest existing directory. On a drive that does not exist the climb reaches the
  // drive's root, which has no relative part left, and the answer is false.
  while (!std::filesystem::exists(dir, ec)) {
    if (!dir.has_relative_path()) return false;
    dir = dir.parent_path();
  }
  const DWORD attributes = ::GetFileAttributesW(dir.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_READONLY);
}

}  // namespace kest::file_safety
