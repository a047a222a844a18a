// Checks on the files that become commands run as the superuser (the
// privilege wrapper, the generated scripts, the settings they are built
// from): another user who can change one of them, or any directory above
// it, can make the next root step run code of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kest::file_safety {

// Why running `files` as root would be unsafe, naming the first path at
// fault; nothing when they are safe. A file is safe when it is a regular
// file (not a link) owned by the running user or the superuser and not
// writable by its group or others. Each directory above it, from the
// file's own up to `home` when the file lies inside it (else up to the
// root), must be owned by the user or the superuser and not group- or
// world-writable; a world-writable directory owned by the superuser with
// the sticky bit (such as /tmp) passes, since nobody else can rename or
// remove what the user keeps in it. A missing file passes (the step fails
// without it), but its directories are checked all the same.
std::optional<std::string> unsafe_for_root(const std::vector<std::string>& files, const std::string& home);

// Why a download may not write `path`: it exists and is a link (even a
// dangling one) or not a regular file, or belongs to another user. Nothing
// when it is absent or a regular file of the user. The message names it.
std::optional<std::string> unsafe_download_target(const std::string& path);

// Makes `directory` (one level below an existing one) a directory of the
// user's alone: creates it with mode 0700, or checks that the one there is
// a directory, not a link, of the user, and narrows it to 0700. Why it
// cannot, or nothing.
std::optional<std::string> make_private_directory(const std::string& directory);

// Moves the finished file `from` to `to` (same file system) with mode
// 0600. Refused, naming the file, when `from` is not a regular file of the
// user or `to` is there as anything but one (a link is never followed, nor
// replaced). Why it failed, or nothing.
std::optional<std::string> move_into_place(const std::string& from, const std::string& to);

// Makes everything the program creates from now on the user's alone: the
// file mode creation mask 077 (directories 0700, files 0600). Nothing on
// Windows, where the user's profile folders are private already.
void restrict_new_files();

// True when the running user may create files in `directory`, or, when it
// does not exist yet, in the closest directory above it that exists.
bool can_create_in(const std::string& directory);

}  // namespace kest::file_safety
