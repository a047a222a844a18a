/*
 * Copies, reads and writes whole files, and reports failure through the return value and an
 * optional error string. A directory copy lists the names, filters them and hands each one to the
 * single-file copy. Replacing a file is a delete followed by the ordinary write, so both share the
 * same error handling.
 */
#include "os/file_manager.h"

#include <cstdio>

#include <cerrno>

#include <filesystem>
#include <system_error>

#include "os/platform.h"
#include "util/simple_regex.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {

namespace fs = std::filesystem;

bool FileManager::copy(const std::string& target, const std::string& destination, std::string* error) {
  std::error_code ec;
  if (!fs::exists(fs_path(target), ec)) return false;
  try {
    platform::copy_file_replacing(target, destination);
  } catch (const fs::filesystem_error& e) {
    console::out(std::string("Error : ") + e.what() + "\n");
    // A full disk leaves the copy cut short: it must not pass for the file.
    fs::remove(fs_path(destination), ec);
    // Only an empty string is filled, so in a directory copy the first failure's reason survives
    // the later ones. A caller must pass `error` in empty to get a reason.
    if (error && error->empty()) *error = "Failed to copy '" + target + "': " + e.code().message();
    return false;
  }
  return true;
}

bool FileManager::copy_directory_files(const std::string& target, const std::string& destination,
                                       const OptString& simple_regex_string, std::string* error) {
  const auto names = platform::directory_entries(target);
  if (!names) {
    console::out("Error : cannot read the directory " + target + "\n");
    return false;
  }
  for (const std::string& name : *names) {
    std::error_code ec;
    // This check follows links: a link to a regular file goes on to the copy, a dangling one is
    // skipped.
    if (!fs::is_regular_file(fs_path(build_path({target, name})), ec)) continue;
    if (simple_regex_string && !SimpleRegex::check(*simple_regex_string, name)) continue;
    copy(build_path({target, name}), build_path({destination, name}), error);
  }
  return true;
}

std::optional<std::string> FileManager::read_file(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (error) *error = "Failed to open file '" + path + "': " + std::generic_category().message(errno);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  // fread returns 0 both at the end and on an error, so ferror has to tell them apart. errno is
  // kept before fclose can change it.
  const bool failed = std::ferror(file) != 0;
  const int err = errno;
  std::fclose(file);
  if (failed) {
    if (error) *error = "Failed to read file '" + path + "': " + std::generic_category().message(err);
    return std::nullopt;
  }
  return content;
}

bool FileManager::write_file(const std::string& path, const std::string& content, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (error) *error = "Failed to create file '" + path + "': " + std::generic_category().message(errno);
    return false;
  }
  bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  int err = ok ? 0 : errno;
  // Buffered data may reach the disk only in fclose, so a full disk can first show here. fclose
  // stands before `&& ok` so that the file is closed even after a short write, whose own errno is
  // then kept.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok && error) *error = "Failed to write file '" + path + "': " + std::generic_category().message(err);
  return ok;
}

bool FileManager::replace_file(const std::string& path, const std::string& content, std::string* error) {
  std::error_code ec;
  // Removing a path where nothing exists sets no error code, so a first write passes through.
  std::filesystem::remove(fs_path(path), ec);
  if (ec) {
    if (error) *error = "Failed to delete file '" + path + "': " + ec.message();
    return false;
  }
  return write_file(path, content, error);
}

}  // namespace kest
