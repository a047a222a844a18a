/*
 * Decides from owner, type and mode bits whether files and directories are under the control of
 * the running user or the superuser. Each check returns the first reason against a path, or
 * nothing, and callers pass that reason on unchanged. The check for root steps examines a file and
 * then climbs its directories; the download and move checks look at the file alone and accept only
 * the user's own. Types are read with lstat, so a link is seen as a link and not as what it points
 * to.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "os/file_safety.h"

namespace kest::file_safety {
namespace {

namespace fs = std::filesystem;

bool owned_by_us_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Why the directory lets another user change what it holds, or nothing.
std::optional<std::string> unsafe_directory(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return dir.string() + " cannot be examined";
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a directory";
  if (!owned_by_us_or_root(st)) return dir.string() + " belongs to another user";
  const bool shared_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // The sticky bit counts only together with root's ownership: mode 01777 passes when root owns
  // the directory, but is refused when the running user does.
  const bool root_sticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if (shared_write && !root_sticky) return dir.string() + " is writable by other users";
  return std::nullopt;
}

std::optional<std::string> unsafe_file(const std::string& file, const fs::path& home) {
  // A missing file fails the step by itself; its directories still must
  // not let anyone else put one there.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return file + " is not a regular file";
    if (!owned_by_us_or_root(st)) return file + " belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return file + " is writable by other users";
  }

  // The directories are followed as the kernel follows them: through any
  // link, to where the file really is.
  std::error_code ec;
  fs::path dir = fs::canonical(fs::path(file).parent_path(), ec);
  if (ec) return fs::path(file).parent_path().string() + " cannot be examined";
  // The paths are compared by component, not by character: with home /home/ann, the directory
  // /home/ann/bin is inside and /home/anna is not. Both sides must be canonical for this to hold,
  // which is why the caller resolves the home first.
  const bool inside_home = [&] {
    if (home.empty()) return false;
    auto mismatch = std::mismatch(home.begin(), home.end(), dir.begin(), dir.end());
    return mismatch.first == home.end();
  }();
  // Each directory is checked before the test for stopping, so the home or the root directory is
  // itself examined. For /home/ann/data/bin/root this means bin, data and ann, then the end.
  while (true) {
    if (auto why = unsafe_directory(dir)) return why;
    if ((inside_home && dir == home) || dir == dir.root_path() || !dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unsafe_for_root(const std::vector<std::string>& files, const std::string& home) {
  std::error_code ec;
  fs::path canonical_home = home.empty() ? fs::path() : fs::canonical(home, ec);
  // Without a usable home no file counts as inside it, so the walk goes all the way to the root:
  // the stricter choice.
  if (ec) canonical_home.clear();
  for (const std::string& file : files)
    if (auto why = unsafe_file(file, canonical_home)) return why;
  return std::nullopt;
}

std::optional<std::string> unsafe_download_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return path + " is a link";
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_uid != ::geteuid()) return path + " belongs to another user";
  return std::nullopt;
}

std::optional<std::string> make_private_directory(const std::string& directory) {
  // An existing entry is not an error yet; the checks below decide whether it will do.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return "Cannot create " + directory + ": " + std::strerror(errno);
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return directory + " cannot be examined";
  if (S_ISLNK(st.st_mode)) return directory + " is a link";
  if (!S_ISDIR(st.st_mode)) return directory + " is not a directory";
  if (st.st_uid != ::geteuid()) return directory + " belongs to another user";
  // The mask 07777 takes in the setuid, setgid and sticky bits, so a directory with mode 02700 is
  // also reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0)
    return "Cannot protect " + directory + ": " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> move_into_place(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return from + " is missing";
  if (!S_ISREG(st.st_mode)) return from + (S_ISLNK(st.st_mode) ? " is a link" : " is not a regular file");
  if (st.st_uid != ::geteuid()) return from + " belongs to another user";
  if (auto why = unsafe_download_target(to)) return why;
  // The mode is narrowed before the rename, so the file never appears under its final name with
  // wider rights.
  if ((st.st_mode & 07777) != 0600 && ::chmod(from.c_str(), 0600) != 0)
    return "Cannot protect " + from + ": " + std::strerror(errno);
  // rename() never follows a link at `to`: at worst it replaces one that
  // appeared since the check, and what the link pointed to stays as it was.
  if (::rename(from.c_str(), to.c_str()) != 0) return "Cannot move " + from + " to " + to + ": " + std::strerror(errno);
  return std::nullopt;
}

// The mask belongs to the whole process, so it covers all threads, and child processes inherit it.
void restrict_new_files() { ::umask(077); }

bool can_create_in(const std::string& directory) {
  std::error_code ec;
  fs::path dir = fs::absolute(directory, ec);
  if (ec) return false;
  while (!fs::exists(dir, ec)) {
    if (!dir.has_relative_path()) return false;
    dir = dir.parent_path();
  }
  // Creating an entry needs both write and search permission on the directory. An existing path
  // that is no directory fails here, as does any path below a plain file.
  return fs::is_directory(dir, ec) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace kest::file_safety
