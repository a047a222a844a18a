// One running child process with its output pipes: the platform layer under
// ProcessManager. A child is started with `spawn`, read and reaped by one
// thread in `wait`, and may be killed from any other thread meanwhile; the
// process id stays valid until `wait` has reaped it, so `kill` never hits a
// recycled id. Destroying an unreaped child kills and reaps it, so no zombie
// is left behind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

class ChildProcess {
 public:
  enum class Output { kCapture, kInherit };
  enum class Stream { kStdout = 0, kStderr = 1 };

  struct Options {
    std::vector<std::string> argv;     // program first, looked up in the search path
    std::string working_directory;     // empty: the current directory
    Output output = Output::kCapture;  // pipes for stdin, stdout and stderr, or inherit ours
  };

  // Starts the program. On failure returns nullptr and puts a message in *error.
  static std::unique_ptr<ChildProcess> spawn(const Options& options, std::string* error);

  virtual ~ChildProcess() = default;

  virtual long pid() const = 0;

  // Blocks until the child has exited, handing every chunk of output to
  // `on_data` as it arrives, with whatever was still buffered in the pipes
  // when the child ended. Returns the exit code, or 128 plus the signal
  // number when a signal ended it. Called once, by one thread.
  using DataHandler = std::function<void(Stream stream, std::string_view data)>;
  virtual int wait(const DataHandler& on_data) = 0;

  // Ends the child at once. False when it has already been reaped.
  virtual bool kill() = 0;
};

}  // namespace kest
