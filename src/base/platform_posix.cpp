#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/platform.h"

namespace kest::platform {

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

bool is_superuser() { return ::geteuid() == 0; }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

const char* path_separator() { return "/"; }

bool sync_file(std::FILE* file) { return ::fsync(::fileno(file)) == 0; }

}  // namespace kest::platform
