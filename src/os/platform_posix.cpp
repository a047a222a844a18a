/*
 * Answers the questions of os/platform.h with Linux and POSIX calls. The functions are independent
 * of one another and keep no state of their own, though a few change the whole process: its signal
 * handling, environment and allocator settings. Failures come back as an empty or false result,
 * except in the file copy, which throws.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "os/platform.h"

namespace kest::platform {

// A terminal takes the program's bytes as they are.
void use_utf8_console() {}

std::optional<std::vector<std::string>> directory_entries(const std::string& directory) {
  std::error_code ec;
  std::vector<std::string> names;
  // If the open fails, `ec` is set and the loop never runs. An error midway ends it too, and the
  // names gathered so far are dropped rather than passed off as a full list.
  std::filesystem::directory_iterator it(directory, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return std::nullopt;
  return names;
}

std::string program_directory() {
  std::error_code ec;
  // Linux keeps this link pointing at the running executable, so neither argv[0] nor PATH matters.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

std::string home_directory() {
  // HOME set to an empty string counts as unset. The account entry may be missing as well, and "/"
  // is then the last resort.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The effective id decides, so a set-uid start counts as well.
bool is_superuser() { return ::geteuid() == 0; }

// With the signal ignored, such a write returns -1 with errno EPIPE.
void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void set_environment(const char* name, const std::optional<std::string>& value) {
  // An empty string is a value here: the variable then exists and is empty. Only an absent value
  // removes it.
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void copy_file_replacing(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  // Copied with plain reads and writes, so that a failure is reported with
  // its own cause: the library's copy turns a short copy on a full disk
  // into "Input/output error". The copy keeps only the owner's part of the
  // original's mode: a list of the computer (0644) would otherwise be
  // readable by every user in the project.
  auto fail = [&](int error) {
    throw fs::filesystem_error("cannot copy file", from, to, std::error_code(error, std::generic_category()));
  };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno ? errno : EINVAL;
    ::close(in);
    fail(error);
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0700);
  if (out < 0) {
    // errno is saved first because close() may overwrite it.
    const int error = errno;
    ::close(in);
    fail(error);
  }
  static constexpr std::size_t kBuffer = 1 << 20;
  const auto buffer = std::make_unique<char[]>(kBuffer);
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    // write() may take fewer bytes than asked. If 1000 of 4096 are taken, the next turn starts at
    // offset 1000 with 3096 left.
    for (ssize_t done = 0; done < n && error == 0;) {
      const ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        error = errno;
      else
        done += w;
    }
    if (error) break;
  }
  ::close(in);
  // The mode given to open() counts only for a new file, so one that was already there gets its
  // mode here: 0644 & 0700 gives 0600.
  if (::fchmod(out, st.st_mode & 0700) != 0 && error == 0) error = errno;
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(out) != 0 && error == 0) error = errno;
  if (error) fail(error);
}

bool checks_release_signatures() { return true; }

long process_id() { return static_cast<long>(::getpid()); }

const char* path_separator() { return "/"; }

// fsync sees only what has left the stdio buffer, hence the caller's flush beforehand.
bool sync_file(std::FILE* file) { return ::fsync(::fileno(file)) == 0; }

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // getrandom may be interrupted or fill only part of a large request, so the loop advances by
    // what it got.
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

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds join into one number: 2 s and 5 ns give 2,000,000,005.
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  return stamp;
}

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void map_large_blocks_apart() {
#if defined(__GLIBC__)
  // A threshold set by hand stays where it is set.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace kest::platform
