#include "core/linux_information.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "os/line_reader.h"
#include "os/process_manager.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

OptString run_in_current_directory(const std::vector<std::string>& arguments) {
  return ProcessManager::run_get_output(arguments, "");
}

}  // namespace

LinuxInformation::LinuxInformation() : LinuxInformation("/", run_in_current_directory) {}

LinuxInformation::LinuxInformation(std::string root_directory, ToolRunner run_tool) {
  std::error_code ec;
  if (!std::filesystem::exists(fs_path(root_directory), ec)) return;

  architecture_ = map_architecture(run_tool({"dpkg", "--print-architecture"}));
  if (const OptString foreign = run_tool({"dpkg", "--print-foreign-architectures"})) {
    for (const std::string& word : split(replace_all(*foreign, "\n", " "), " "))
      if (!trim(word).empty()) foreign_architectures_.push_back(trim(word));
  }
  operating_system_ = run_tool({"cat", build_path({root_directory, "etc", "issue.net"})});
  computer_name_ = run_tool({"whoami"});
  release_ = lsb_value(run_tool({"lsb_release", "-r"}));
  distribution_ = lsb_value(run_tool({"lsb_release", "-i"}));
  codename_ = lsb_value(run_tool({"lsb_release", "-c"}));

  const auto upstream = get_all_upstream_lsb_release_data(root_directory);
  auto take = [&upstream](const char* key, OptString* field) {
    if (auto it = upstream.find(key); it != upstream.end()) *field = it->second;
  };
  take("DISTRIB_ID", &upstream_distribution_);
  take("DISTRIB_RELEASE", &upstream_release_);
  take("DISTRIB_CODENAME", &upstream_codename_);
}

std::string LinuxInformation::map_architecture(const OptString& dpkg_output) {
  if (!dpkg_output) return "binary-unknown";
  if (*dpkg_output == "x86_64") return "binary-amd64";
  if (*dpkg_output == "i686") return "binary-i386";
  return "binary-" + *dpkg_output;
}

OptString LinuxInformation::lsb_value(const OptString& lsb_release_output) {
  if (!lsb_release_output) return std::nullopt;
  std::size_t colon = lsb_release_output->find(':');
  if (colon == std::string::npos) return lsb_release_output;
  return trim(std::string_view(*lsb_release_output).substr(colon + 1));
}

std::map<std::string, std::string> LinuxInformation::get_all_upstream_lsb_release_data(
    const std::string& root_directory) {
  std::map<std::string, std::string> data;
  const std::string path = build_path({root_directory, "etc", "upstream-release", "lsb-release"});
  std::error_code ec;
  if (!std::filesystem::exists(fs_path(path), ec)) return data;

  auto apply = [&data](std::string_view line) {
    if (!contains(line, "=")) return;
    std::vector<std::string> parts = split(line, "=");
    data[parts[0]] = parts[1];
  };

  std::string error;
  if (!read_lines(path, apply, &error)) console::out("Error : " + error + "\n");
  return data;
}

}  // namespace kest
