// Windows children: CreateProcessW with a command line quoted by the
// Windows rules, standard output and standard error through overlapped
// named pipes, so that one thread waits for either stream and for the
// child's end at once. The child inherits only its three standard handles.
// `kill` ends this child through its own process handle, never by image
// name: other programs of the same name on the computer are left alone.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "os/child_process.h"
#include "os/windows_command_line.h"

namespace kest {
namespace {

// The exit code a killed child reports, as a POSIX child killed by SIGKILL.
constexpr UINT kKilledExitCode = 128 + 9;

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n && buffer ? narrow(buffer) : "error " + std::to_string(code);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

std::string quoted(const std::string& s) { return "\xE2\x80\x9C" + s + "\xE2\x80\x9D"; }

void close_handle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// A pipe whose reading end (ours) is overlapped and whose writing end (the
// child's) is an ordinary inheritable handle.
bool make_output_pipe(HANDLE* read_end, HANDLE* write_end) {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name =
      L"\\\\.\\pipe\\kest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
  *read_end =
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024, 0, nullptr);
  if (*read_end == INVALID_HANDLE_VALUE) {
    *read_end = nullptr;
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  *write_end = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*write_end == INVALID_HANDLE_VALUE) {
    *write_end = nullptr;
    close_handle(*read_end);
    return false;
  }
  return true;
}

// One output stream being read with overlapped reads.
struct Reader {
  HANDLE pipe = nullptr;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  char buffer[64 * 1024];
  bool pending = false;
  bool done = false;

  // Starts reads until one stays pending; hands over what completes at once.
  void start(ChildProcess::Stream stream, const ChildProcess::DataHandler& on_data) {
    while (!done && !pending) {
      ::ResetEvent(event);
      overlapped = OVERLAPPED{};
      overlapped.hEvent = event;
      DWORD got = 0;
      if (::ReadFile(pipe, buffer, sizeof buffer, &got, &overlapped)) {
        // Completed at once; the result is also in the overlapped record.
        if (!::GetOverlappedResult(pipe, &overlapped, &got, FALSE)) {
          done = true;
          break;
        }
        if (got > 0 && on_data) on_data(stream, std::string_view(buffer, got));
        continue;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        pending = true;
      } else {
        done = true;  // broken pipe: the writer has gone
      }
    }
  }

  // Collects a pending read that has completed. False while it is pending.
  bool collect(ChildProcess::Stream stream, const ChildProcess::DataHandler& on_data) {
    if (!pending) return true;
    DWORD got = 0;
    if (::GetOverlappedResult(pipe, &overlapped, &got, FALSE)) {
      pending = false;
      if (got > 0 && on_data) on_data(stream, std::string_view(buffer, got));
      return true;
    }
    if (::GetLastError() == ERROR_IO_INCOMPLETE) return false;
    pending = false;
    done = true;
    return true;
  }

  // Gives up a pending read, waiting until the system has let go of the buffer.
  void cancel() {
    if (!pending) return;
    ::CancelIoEx(pipe, &overlapped);
    DWORD got = 0;
    ::GetOverlappedResult(pipe, &overlapped, &got, TRUE);
    pending = false;
  }
};

class Win32Child final : public ChildProcess {
 public:
  Win32Child(PROCESS_INFORMATION info, HANDLE in_write, HANDLE out_read, HANDLE err_read)
      : process_(info.hProcess), pid_(info.dwProcessId), in_write_(in_write) {
    close_handle(info.hThread);
    readers_[0].pipe = out_read;
    readers_[1].pipe = err_read;
    for (Reader& r : readers_) {
      r.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!r.pipe) r.done = true;
    }
  }

  ~Win32Child() override {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        ::TerminateProcess(process_, kKilledExitCode);
        ::WaitForSingleObject(process_, INFINITE);
        ended_ = true;
      }
    }
    for (Reader& r : readers_) {
      r.cancel();
      close_handle(r.pipe);
      close_handle(r.event);
    }
    close_handle(in_write_);
    close_handle(process_);
  }

  long pid() const override { return static_cast<long>(pid_); }

  int wait(const DataHandler& on_data) override {
    for (int s = 0; s < 2; ++s) readers_[s].start(static_cast<Stream>(s), on_data);
    while (true) {
      HANDLE handles[3];
      int stream_of[3] = {-1, -1, -1};
      DWORD n = 0;
      for (int s = 0; s < 2; ++s) {
        if (readers_[s].pending) {
          stream_of[n] = s;
          handles[n++] = readers_[s].event;
        }
      }
      handles[n++] = process_;
      const DWORD r = ::WaitForMultipleObjects(n, handles, FALSE, INFINITE);
      if (r == WAIT_FAILED) break;
      const DWORD index = r - WAIT_OBJECT_0;
      if (index >= n) break;
      if (handles[index] == process_) break;
      const int s = stream_of[index];
      if (readers_[s].collect(static_cast<Stream>(s), on_data)) readers_[s].start(static_cast<Stream>(s), on_data);
    }
    // Output written before the end is in the pipes or in completed reads:
    // deliver it. A grandchild may keep a pipe open, so take only what is
    // there now.
    for (int s = 0; s < 2; ++s) {
      Reader& reader = readers_[s];
      while (!reader.done && reader.collect(static_cast<Stream>(s), on_data)) {
        if (reader.done) break;
        reader.start(static_cast<Stream>(s), on_data);
      }
      reader.cancel();
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    for (Reader& r : readers_) close_handle(r.pipe);
    close_handle(in_write_);
    return static_cast<int>(code);
  }

  bool kill() override {
    std::lock_guard lock(mutex_);
    if (ended_ || ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return false;
    return ::TerminateProcess(process_, kKilledExitCode) != 0;
  }

 private:
  HANDLE process_;
  DWORD pid_;
  HANDLE in_write_;
  Reader readers_[2];
  std::mutex mutex_;
  bool ended_ = false;
};

// A child whose output goes to our own streams (nothing captured).
class InheritingChild final : public ChildProcess {
 public:
  explicit InheritingChild(PROCESS_INFORMATION info) : process_(info.hProcess), pid_(info.dwProcessId) {
    close_handle(info.hThread);
  }
  ~InheritingChild() override {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) ::TerminateProcess(process_, kKilledExitCode);
    }
    close_handle(process_);
  }
  long pid() const override { return static_cast<long>(pid_); }
  int wait(const DataHandler&) override {
    ::WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    std::lock_guard lock(mutex_);
    ended_ = true;
    return static_cast<int>(code);
  }
  bool kill() override {
    std::lock_guard lock(mutex_);
    if (ended_ || ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return false;
    return ::TerminateProcess(process_, kKilledExitCode) != 0;
  }

 private:
  HANDLE process_;
  DWORD pid_;
  std::mutex mutex_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const Options& options, std::string* error) {
  auto fail = [&](const std::string& message) -> std::unique_ptr<ChildProcess> {
    if (error) *error = message;
    return nullptr;
  };
  if (options.argv.empty() || options.argv[0].empty())
    return fail("Failed to execute child process " + quoted(options.argv.empty() ? "" : options.argv[0]) +
                " (The system cannot find the file specified)");

  const bool capture = options.output == Output::kCapture;
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
         err_write = nullptr;
  auto close_all = [&] {
    for (HANDLE* h : {&in_read, &in_write, &out_read, &out_write, &err_read, &err_write}) close_handle(*h);
  };
  if (capture) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&in_read, &in_write, &inherit, 0) || !make_output_pipe(&out_read, &out_write) ||
        !make_output_pipe(&err_read, &err_write)) {
      const DWORD code = ::GetLastError();
      close_all();
      return fail("Failed to create pipe for communicating with child process (" + error_text(code) + ")");
    }
    // Our ends stay ours.
    ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  HANDLE inherited[3] = {in_read, out_write, err_write};
  std::vector<char> attribute_storage;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (capture) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_read;
    startup.StartupInfo.hStdOutput = out_write;
    startup.StartupInfo.hStdError = err_write;
    // Only these three handles pass to the child, not every inheritable
    // handle the server holds at that moment (another child's pipes).
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                    nullptr)) {
      startup.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }

  std::wstring command_line = widen(windows_command_line(options.argv));
  const std::wstring directory = widen(options.working_directory);
  PROCESS_INFORMATION info{};
  const BOOL created =
      ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, capture ? TRUE : FALSE, flags, nullptr,
                       directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info);
  const DWORD code = ::GetLastError();
  if (startup.lpAttributeList) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  // The child holds its own copies of its ends now.
  close_handle(in_read);
  close_handle(out_write);
  close_handle(err_write);
  if (!created) {
    close_all();
    if (code == ERROR_DIRECTORY ||
        (!directory.empty() && ::GetFileAttributesW(directory.c_str()) == INVALID_FILE_ATTRIBUTES))
      return fail("Failed to change to directory " + quoted(options.working_directory) + " (" + error_text(code) + ")");
    return fail("Failed to execute child process " + quoted(options.argv[0]) + " (" + error_text(code) + ")");
  }
  if (!capture) return std::make_unique<InheritingChild>(info);
  return std::make_unique<Win32Child>(info, in_write, out_read, err_read);
}

}  // namespace kest
