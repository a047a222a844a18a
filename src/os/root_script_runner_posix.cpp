// Process liveness on POSIX systems, for the wait for a root script
// (which runs as the superuser, so the answer may be "exists, but
// not ours to signal").
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "os/root_script_runner.h"

namespace kest {

bool RootScriptRunner::process_is_running(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // An ended process that nobody has reaped yet still answers; on Linux its
  // state says so. "pid (name) S ...": the state follows the last ")".
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace kest
