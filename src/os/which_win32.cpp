// Windows looks for a program to start in the program's own directory, the
// current directory, the system directories, then the search path.
#include <windows.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "os/which.h"
#include "os/which_platform.h"
#include "util/path.h"

namespace kest::which_platform {

namespace fs = std::filesystem;

// The file's type alone decides; permissions are not looked at.
bool is_program_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

namespace {

std::string module_directory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    // A path that does not fit is cut and n equals the buffer size, so the loop doubles the buffer
    // and asks again: 260, then 520 characters.
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n)).parent_path().string();
    buffer.resize(buffer.size() * 2);
  }
}

std::string system_directory(bool windows) {
  wchar_t buffer[MAX_PATH];
  const UINT n = windows ? ::GetWindowsDirectoryW(buffer, MAX_PATH) : ::GetSystemDirectoryW(buffer, MAX_PATH);
  // When the buffer is too small, n is the size needed and the buffer holds no usable path.
  if (n == 0 || n >= MAX_PATH) return {};
  return fs::path(std::wstring(buffer, n)).string();
}

}  // namespace

OptString search_programs(const std::string& name) {
  std::error_code ec;
  std::string directories;
  for (const std::string& d :
       {module_directory(), fs::current_path(ec).string(), system_directory(false), system_directory(true)}) {
    if (d.empty()) continue;
    directories += d + ";";
  }
  const char* path_variable = std::getenv("PATH");
  if (path_variable) directories += path_variable;
  return Which::find_in_path(name, directories);
}

}  // namespace kest::which_platform
