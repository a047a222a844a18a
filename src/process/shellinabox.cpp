#include "process/shellinabox.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/file_manager.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLauncherName = "shellinabox.sh";


}  // namespace

ShellInABox::ShellInABox(std::string binary_path, std::string temporary_directory, const OptString& port,
                         const OptString& arguments)
    : binary_path_(std::move(binary_path)), temporary_directory_(std::move(temporary_directory)) {
  const std::string port_text = port && !trim(*port).empty() ? trim(*port) : "4200";
  // "exec" makes the started process the web terminal itself, so that it
  // can be ended by its own process id.
  arguments_ = "exec $1 -t -d --service='/shell':\"$(id -u)\":\"$(id -g)\":\"$HOME\":\"$2\" ";
  if (arguments && !arguments->empty()) arguments_ += *arguments + " ";
  arguments_ += "--localhost-only -p " + port_text + " ";
}

int ShellInABox::run(const std::string& arguments) {
  const std::string launcher = build_path({temporary_directory_, kLauncherName});
  std::string error;
  if (!FileManager::replace_file(launcher, "#!/bin/bash\n" + arguments_, &error)) {
    console::out("Error: " + error + "\n");
    return -1;
  }
  ProcessManager::run_get_status({"chmod", "+x", launcher}, "");

  ending_ = false;
  int status = 0;
  auto output = proc_mgr_.output_changed.connect([this](const std::string& line) { on_output(line); });
  auto end = proc_mgr_.finished.connect([&status](int s) { status = s; });
  proc_mgr_.run({launcher, binary_path_, arguments}, "");
  proc_mgr_.output_changed.disconnect(output);
  proc_mgr_.finished.disconnect(end);
  return status;
}

void ShellInABox::on_output(const std::string& line) {
  const std::string text = trim(line);
  if (ending_ || !starts_with(text, "[server] Session") || !ends_with(text, "done.")) return;
  ending_ = true;
  finished.emit();
  // The served command has ended: stop the web terminal this object
  // started, and nothing else. It is still our unreaped child here, so its
  // id cannot have been reused. SIGTERM lets it shut down cleanly (it then
  // exits with 0); a forced kill is the fallback.
  const std::optional<long> pid = proc_mgr_.child_pid();
  if (!pid || !ProcessManager::run_sync({"kill", std::to_string(*pid)})) proc_mgr_.kill("shellinaboxd");
}

}  // namespace kest
