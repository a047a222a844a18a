// The few facts about the running process that come straight from the
// operating system rather than from a program it ships.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kest::platform {

// The user's home directory: $HOME when set, else the account's entry.
std::string home_directory();
// The directory holding this program's executable file, as UTF-8 text;
// empty when the system cannot tell.
std::string program_directory();
// The names of a directory's entries (not "." or ".."), in no set order;
// nothing when it cannot be read. Unlike std::filesystem's iterator in
// the Windows build, it reads directories whose path is longer than 260
// characters.
std::optional<std::vector<std::string>> directory_entries(const std::string& directory);
// True when the process runs with the superuser's rights.
bool is_superuser();
// The console shows the program's output, UTF-8 text, as such: Windows'
// console has a code page of its own, set here to UTF-8.
void use_utf8_console();
// Writes to a closed connection must fail with an error, not end the process.
void ignore_broken_pipes();
// Sets an environment variable of this process, or removes it (absent).
void set_environment(const char* name, const std::optional<std::string>& value);
// Copies a file's contents over `to`, replacing a file there. Throws
// std::filesystem::filesystem_error on failure.
void copy_file_replacing(const std::string& from, const std::string& to);
// True where release signatures can be checked on this computer (gpgv is
// part of every Debian-family system). Where not (Windows), lists are
// checked against their release file and the release's signature is
// checked later, on the project's home computer.
bool checks_release_signatures();
// This process's id, for names of temporary files.
long process_id();
// The platform's path separator as text.
const char* path_separator();
// Pushes a written, flushed file's data to the storage device, so that a
// file renamed into place after it survives a crash of the machine. False
// (with errno set) when the device reports an error.
bool sync_file(std::FILE* file);
// Fills `size` bytes at `out` from the system's cryptographic random
// source. False when it cannot.
bool random_bytes(void* out, std::size_t size);

// What the file system says about one regular file without reading it:
// together these change whenever its contents are written or it is
// replaced. "changed" is the status change time (POSIX ctime, which no
// user can set back; Windows' ChangeTime); times are nanoseconds since
// 1970. inode and device are the file's index and volume on Windows.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the regular file at `path` (a link is followed, as opening
// it would); nothing when it is missing, not a regular file or cannot be
// examined.
std::optional<FileStamp> file_stamp(const std::string& path);
// The wall clock, in the scale of FileStamp's times.
std::int64_t now_ns();
// Hands memory the process has freed back to the system where the C
// library keeps it (glibc keeps freed blocks in per-thread arenas); nothing
// where it does not (Windows, whose build has its own allocator).
void release_free_memory();
// Gives every large block (a megabyte or more: the lists' text, the maps'
// tables) pages of its own, returned to the system when freed. glibc
// otherwise raises its threshold for that once such a block is freed and
// serves the next ones from the heap, where the holes they leave keep
// some of every scan's memory. Nothing on Windows. Safe to call again.
void map_large_blocks_apart();

}  // namespace kest::platform
