// Test-only helpers for the base tests: a temporary directory removed with
// its contents at the end of the test, small whole-file helpers, and a
// scoped environment variable. Header only; used from the test thread.
#pragma once

#if defined(__linux__)
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "os/digest.h"
#include "os/file_manager.h"
#include "os/platform.h"

namespace kest::testing_support {

// A small file system of its own (tmpfs of `kib` KiB) mounted on an empty
// directory for the life of the object, so that a test can fill the disk
// for real. Needs the superuser on Linux (elsewhere it is never
// available): available() says whether it is mounted.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, int kib) : path_(path) {
    std::filesystem::create_directories(path_);
#if defined(__linux__)
    const std::string options = "size=" + std::to_string(kib) + "k";
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
#endif
  }
  ~SmallDisk() {
#if defined(__linux__)
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool available() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

class TempDir {
 public:
  TempDir() {
    // A new directory of our own: create_directory fails on an existing one.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = "kest-base-test-" + std::to_string(platform::process_id()) + "-" +
                               std::to_string(++counter) + "-" + std::to_string(random() % 1000000);
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec)) {
        path_ = (base / name).string();
        return;
      }
    }
    std::abort();
  }
  ~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them removable.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of a child of the directory.
  std::string operator/(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// The MD5 or SHA-256 of a text in lower-case hexadecimal, as package lists
// and release files write them.
inline std::string md5_hex(const std::string& text) { return *Digest::of_text(DigestAlgorithm::kMd5, text); }
inline std::string sha256_hex(const std::string& text) { return *Digest::of_text(DigestAlgorithm::kSha256, text); }

inline void write_file(const std::string& path, const std::string& content) { FileManager::write_file(path, content); }

inline std::optional<std::string> read_file(const std::string& path) { return FileManager::read_file(path); }

// The file's lines without their line feeds.
inline std::vector<std::string> read_lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The names of the entries of a directory, sorted.
inline std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    platform::set_environment(name, value);
  }
  ~ScopedEnv() { platform::set_environment(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Waits until the predicate holds, checking every 10 ms; false after two
// minutes. The bound only ends a broken run: on a loaded machine under the
// race detector a download's setup alone can take seconds.
template <typename F>
bool eventually(F&& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

#if defined(__linux__)
// The processes whose parent is this one, running or ended but not yet
// reaped, as their ids: empty once every child has ended and was reaped.
inline std::vector<std::string> child_processes() {
  std::vector<std::string> found;
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const std::size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream rest(stat.substr(end_of_name + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == me) found.push_back(name);
  }
  return found;
}
#endif

// A search path (the directory `dir`, made here) holding every program of
// this computer's usual directories but those named: a computer without
// them, on which everything else still runs.
inline std::string search_path_without(const std::string& dir, const std::vector<std::string>& left_out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const char* from : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
      std::error_code link_error;
      fs::create_symlink(it->path(), fs::path(dir) / name, link_error);
    }
    ec.clear();
  }
  return dir;
}

}  // namespace kest::testing_support
