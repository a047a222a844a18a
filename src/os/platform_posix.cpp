#include <pwd.h>
#include <sys/random.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "os/platform.h"

namespace kest::platform {

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

bool is_superuser() { return ::geteuid() == 0; }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void set_environment(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void copy_file_replacing(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // The copy takes the original's mode, which the creation mask does not
  // narrow: a list of the computer (0644) would be readable by every user
  // in the project. The copy keeps only the owner's part.
  std::error_code ec;
  const fs::perms original = fs::status(to, ec).permissions();
  if (!ec) fs::permissions(to, original & fs::perms::owner_all, fs::perm_options::replace, ec);
}

bool checks_release_signatures() { return true; }

long process_id() { return static_cast<long>(::getpid()); }

const char* path_separator() { return "/"; }

bool sync_file(std::FILE* file) { return ::fsync(::fileno(file)) == 0; }

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kest::platform
