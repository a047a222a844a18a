// Process liveness on Windows. Installations run on the home computer,
// which is Linux; this answers for completeness.
#include <windows.h>

#include "os/root_script_runner.h"

namespace kest {

bool RootScriptRunner::process_is_running(long pid) {
  if (pid <= 0) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace kest
