// Facts about the running Linux computer that a project records and later
// compares: package architecture, distribution name, release and code name,
// the upstream distribution of a derivative, the system banner and the user
// name. All are gathered once, by the constructor, from the platform's own
// tools (dpkg, cat, whoami, lsb_release) and the upstream lsb-release file;
// any of them may be absent.
//
// Threads: construction runs its child processes one after the other on
// the caller's thread; a constructed object is immutable and its getters
// may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/text.h"

namespace kest {

class LinuxInformation {
 public:
  // Runs one tool (program name first) and returns all it printed, trimmed;
  // absent when it printed nothing.
  using ToolRunner = std::function<OptString(const std::vector<std::string>& arguments)>;

  // Gathers every field from the running computer.
  LinuxInformation();
  // Gathers the fields with `run_tool` standing in for the tools and the
  // files read below `root_directory` (for example a test fixture tree).
  LinuxInformation(std::string root_directory, ToolRunner run_tool);

  // Entries of <root>/etc/upstream-release/lsb-release, in key order; empty
  // when the file is missing. Keys and values are kept as written.
  static std::map<std::string, std::string> get_all_upstream_lsb_release_data(const std::string& root_directory = "/");

  // The package-list directory name for dpkg's architecture output:
  // "x86_64" -> "binary-amd64", "i686" -> "binary-i386", X -> "binary-X",
  // absent -> "binary-unknown".
  static std::string map_architecture(const OptString& dpkg_output);
  // The value part of an lsb_release answer: the text after the first ":",
  // trimmed; the whole output when it is absent or has no ":".
  static OptString lsb_value(const OptString& lsb_release_output);

  const OptString& get_architecture() const { return architecture_; }
  const OptString& get_operating_system() const { return operating_system_; }
  const OptString& get_release() const { return release_; }
  const OptString& get_distribution() const { return distribution_; }
  const OptString& get_codename() const { return codename_; }
  const OptString& get_upstream_release() const { return upstream_release_; }
  const OptString& get_upstream_distribution() const { return upstream_distribution_; }
  const OptString& get_upstream_codename() const { return upstream_codename_; }
  const OptString& get_computer_name() const { return computer_name_; }
  // The further architectures dpkg installs packages for ("i386"), in the
  // order dpkg prints them; empty when there are none.
  const std::vector<std::string>& get_foreign_architectures() const { return foreign_architectures_; }

 private:
  OptString architecture_;
  OptString operating_system_;
  OptString release_;
  OptString distribution_;
  OptString codename_;
  OptString upstream_release_;
  OptString upstream_distribution_;
  OptString upstream_codename_;
  OptString computer_name_;
  std::vector<std::string> foreign_architectures_;
};

}  // namespace kest
