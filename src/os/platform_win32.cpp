#include <windows.h>
#include <bcrypt.h>

#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "os/platform.h"
#include "util/path.h"

namespace kest::platform {

std::string home_directory() {
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return profile;
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive && path) return std::string(drive) + path;
  return "C:\\";
}

std::string program_directory() {
  // The wide call: the path may be longer than MAX_PATH and hold any
  // character. A buffer filled to its end means it was cut short.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return path_text(std::filesystem::path(buffer).parent_path());
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::vector<std::string>> directory_entries(const std::string& directory) {
  // The C runtime's directory reader behind std::filesystem cuts paths at
  // MAX_PATH; the system's own, given the "\\?\" form of the absolute
  // path, has no such limit.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(fs_path(directory), ec);
  if (ec) return std::nullopt;
  std::wstring pattern = absolute.wstring();
  for (wchar_t& c : pattern)
    if (c == L'/') c = L'\\';
  if (pattern.starts_with(L"\\\\?\\")) {
    // already in the long form
  } else if (pattern.starts_with(L"\\\\")) {
    pattern = L"\\\\?\\UNC\\" + pattern.substr(2);
  } else {
    pattern = L"\\\\?\\" + pattern;
  }
  if (!pattern.ends_with(L"\\")) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<std::string> names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(path_text(std::filesystem::path(name)));
  } while (::FindNextFileW(search, &found));
  const bool complete = ::GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(search);
  if (!complete) return std::nullopt;
  return names;
}

// Windows has no superuser account that the program must refuse: an
// administrator's process runs with a filtered token unless elevated, and
// the program installs nothing there.
bool is_superuser() { return false; }

void use_utf8_console() { ::SetConsoleOutputCP(CP_UTF8); }

// Sockets report a closed connection as an error; there is no signal.
void ignore_broken_pipes() {}

void set_environment(const char* name, const std::optional<std::string>& value) {
  // The C runtime's copy, which getenv reads, and the process's own, which
  // children inherit.
  ::_putenv_s(name, value ? value->c_str() : "");
  ::SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
}

// The C++ library's copy_file refuses to replace an existing file on
// Windows ("File exists"); the system's own copy does it.
void copy_file_replacing(const std::string& from, const std::string& to) {
  const std::filesystem::path a = fs_path(from), b = fs_path(to);
  if (!::CopyFileW(a.wstring().c_str(), b.wstring().c_str(), FALSE))
    throw std::filesystem::filesystem_error(
        "cannot copy file", a, b, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

bool checks_release_signatures() { return false; }

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

const char* path_separator() { return "\\"; }

bool sync_file(std::FILE* file) {
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || ::FlushFileBuffers(handle) == 0) {
    errno = EIO;
    return false;
  }
  return true;
}

bool random_bytes(void* out, std::size_t size) {
  // The system's preferred generator, the same source the digests use.
  return BCRYPT_SUCCESS(
      BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

namespace {

// FILETIME's 100-nanosecond steps since 1601 as nanoseconds since 1970.
std::int64_t unix_ns(std::int64_t filetime) { return (filetime - 116444736000000000LL) * 100; }

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
  const std::wstring wide = fs_path(path).wstring();
  HANDLE file =
      ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool ok = ::GetFileInformationByHandle(file, &info) &&
                  ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  ::CloseHandle(file);
  if (!ok) return std::nullopt;
  FileStamp stamp;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modified_ns = unix_ns(basic.LastWriteTime.QuadPart);
  stamp.changed_ns = unix_ns(basic.ChangeTime.QuadPart);
  stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.device = info.dwVolumeSerialNumber;
  return stamp;
}

std::int64_t now_ns() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return unix_ns((static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

void release_free_memory() {}

void map_large_blocks_apart() {}

}  // namespace kest::platform
