// POSIX children: fork and execvp, with a close-on-exec pipe that carries the
// errno of a failed exec back to the parent, so that a missing program is a
// start failure rather than an exit status. The end of the child is watched
// through a pidfd where the kernel offers one, else by polling waitpid.
#include "os/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/text.h"

namespace kest {
namespace {

// A wait status as a shell reports it: the exit code, or 128 plus the
// signal that ended the child.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Runs in the child (of vfork: on the parent's stack, with every signal
// blocked): only async-signal-safe calls from here on, and no return.
[[noreturn]] void exec_child(const ChildProcess::Options& options, char* const* argv, int in_fd, int out_fd, int err_fd,
                             int report_fd) {
  // Ignored signals stay ignored across exec; the child gets the defaults.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  auto report = [&report_fd](int stage) {
    int data[2] = {stage, errno};
    ssize_t ignored = ::write(report_fd, data, sizeof data);
    (void)ignored;
    ::_exit(127);
  };
  if (in_fd >= 0) {
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) report(0);
  }
  // Keep the report pipe at fd 3 and close everything else the server holds
  // (listening sockets, connections, other children's pipes).
  if (report_fd != 3) {
    if (::dup2(report_fd, 3) < 0) report(0);
    report_fd = 3;
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
  {
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = 4; fd < max_fd; ++fd) ::close(fd);
  }
  if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) report(1);
  ::execvp(argv[0], argv);
  report(2);
  ::_exit(127);
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int in_w, int out_r, int err_r) : pid_(pid), in_w_(in_w) {
    fds_[0] = out_r;
    fds_[1] = err_r;
    pidfd_ = pidfd_open(pid);
  }

  ~PosixChild() override {
    {
      std::lock_guard lock(mutex_);
      if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
    }
    close_fd(fds_[0]);
    close_fd(fds_[1]);
    close_fd(in_w_);
    close_fd(pidfd_);
  }

  long pid() const override { return pid_; }

  int wait(const DataHandler& on_data) override {
    for (int fd : fds_)
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int status = 0;
    while (true) {
      pollfd pfds[3];
      int n = 0;
      int index_of[3] = {-1, -1, -1};
      for (int s = 0; s < 2; ++s) {
        if (fds_[s] >= 0) {
          pfds[n] = {fds_[s], POLLIN, 0};
          index_of[n++] = s;
        }
      }
      if (pidfd_ >= 0) pfds[n++] = {pidfd_, POLLIN, 0};
      // Without a pidfd the exit is noticed by polling waitpid.
      int timeout = pidfd_ >= 0 ? -1 : 20;
      int r = ::poll(pfds, static_cast<nfds_t>(n), timeout);
      if (r < 0 && errno != EINTR) timeout = 20;
      bool exited = false;
      for (int i = 0; i < n && r > 0; ++i) {
        if (!pfds[i].revents) continue;
        if (index_of[i] >= 0) {
          drain(index_of[i], on_data);
        } else {
          exited = true;
        }
      }
      if (exited || pidfd_ < 0 || r < 0) {
        if (try_reap(&status)) break;
      }
    }
    // Output written before the exit is still in the pipes: deliver it. A
    // grandchild may keep the pipes open, so read only what is there now.
    for (int s = 0; s < 2; ++s) drain(s, on_data);
    close_fd(fds_[0]);
    close_fd(fds_[1]);
    close_fd(in_w_);
    close_fd(pidfd_);
    return exit_code_of(status);
  }

  bool kill() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    return ::kill(pid_, SIGKILL) == 0;
  }

 private:
  bool try_reap(int* status) {
    std::lock_guard lock(mutex_);
    pid_t r;
    do {
      r = ::waitpid(pid_, status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      return true;
    }
    return false;
  }

  // Reads what the pipe holds now; closes it at end of stream or on error.
  void drain(int s, const DataHandler& on_data) {
    char buf[65536];
    while (fds_[s] >= 0) {
      ssize_t got = ::read(fds_[s], buf, sizeof buf);
      if (got > 0) {
        on_data(static_cast<Stream>(s), std::string_view(buf, static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_fd(fds_[s]);
    }
  }

  pid_t pid_;
  int in_w_;
  int fds_[2];
  int pidfd_ = -1;
  std::mutex mutex_;
  bool reaped_ = false;
};

// A child whose output goes to our own streams (nothing captured).
class InheritingChild final : public ChildProcess {
 public:
  explicit InheritingChild(pid_t pid) : pid_(pid) {}
  ~InheritingChild() override {
    std::lock_guard lock(mutex_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  long pid() const override { return pid_; }
  int wait(const DataHandler&) override {
    int status = 0;
    while (true) {
      std::unique_lock lock(mutex_);
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped_ = true;
        break;
      }
      lock.unlock();
      ::usleep(10000);
    }
    return exit_code_of(status);
  }
  bool kill() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    return ::kill(pid_, SIGKILL) == 0;
  }

 private:
  pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
};

std::string quoted(const std::string& s) { return "\xE2\x80\x9C" + s + "\xE2\x80\x9D"; }

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const Options& options, std::string* error) {
  auto fail = [&](const std::string& message) -> std::unique_ptr<ChildProcess> {
    if (error) *error = message;
    return nullptr;
  };
  if (options.argv.empty() || options.argv[0].empty())
    return fail("Failed to execute child process " + quoted(options.argv.empty() ? "" : options.argv[0]) +
                " (No such file or directory)");

  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  bool capture = options.output == Output::kCapture;
  if ((capture && (!make_pipe(in) || !make_pipe(out) || !make_pipe(err))) || !make_pipe(report)) {
    std::string m = std::strerror(errno);
    close_all();
    return fail("Failed to create pipe for communicating with child process (" + m + ")");
  }

  // vfork: the server's memory is not copied for a child that only sets up
  // its descriptors and calls exec (a fork of a large server costs
  // milliseconds per program). The child borrows this thread's stack until
  // exec, so every signal stays blocked meanwhile: no handler of the
  // server's may run in it. Under ThreadSanitizer a plain fork.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const int saved_errno = errno;
#if defined(__SANITIZE_THREAD__)
  pid_t pid = ::fork();
#else
  pid_t pid = ::vfork();
#endif
  if (pid == 0) exec_child(options, argv.data(), in[0], out[1], err[1], report[1]);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved_errno;
  if (pid < 0) {
    std::string m = std::strerror(fork_errno);
    close_all();
    return fail("Failed to fork (" + m + ")");
  }

  close_fd(report[1]);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  int data[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report[0], data, sizeof data);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof data)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    std::string reason = std::strerror(data[1]);
    if (data[0] == 1)
      return fail("Failed to change to directory " + quoted(options.working_directory) + " (" + reason + ")");
    if (data[0] == 2) return fail("Failed to execute child process " + quoted(options.argv[0]) + " (" + reason + ")");
    return fail("Failed to set up child process (" + reason + ")");
  }
  if (!capture) return std::make_unique<InheritingChild>(pid);
  return std::make_unique<PosixChild>(pid, in[1], out[0], err[0]);
}

}  // namespace kest
