/*
 * Implements the platform functions with POSIX and Linux calls; none of them keeps state here, but
 * ignore_broken_pipes changes the whole process.
 */
#include <pwd.h>
#include <sys/random.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/platform.h"

namespace kest::platform {

std::string home_directory() {
  // An empty HOME counts as unset, so the user database is asked next.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

bool is_superuser() { return ::geteuid() == 0; }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

const char* path_separator() { return "/"; }

// fsync sees only what has left the stream's own buffer, so the caller must fflush first.
bool sync_file(std::FILE* file) { return ::fsync(::fileno(file)) == 0; }

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked, or be interrupted by a signal before it
    // delivers any; the loop goes on until the rest is filled.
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
