/*
 * Reads and writes the two lists of marked packages as lines of a kind, one blank and a name.
 * Loading and saving share the name check and the file path, so a load takes back what a save
 * wrote, with repeated names dropped. A save builds the whole text before it opens the temporary
 * file.
 */
#include "core/project_marks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "os/platform.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// A package name is one word of printable characters: anything else
// would break the line format and is never a name of a list.
bool is_plain_name(const std::string& name) {
  if (name.empty()) return false;
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and fail the
  // comparison with 0x20.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > 0x20 && c != 0x7f; });
}

void add_once(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

ProjectMarks ProjectMarks::load(const std::string& project_directory) {
  ProjectMarks marks;
  std::ifstream in(build_path({project_directory, kFileName}), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string kind = line.substr(0, blank);
    const std::string name = line.substr(blank + 1);
    // Only the first blank splits the line, so "install a b" gives the name "a b", which is
    // refused here.
    if (!is_plain_name(name)) continue;
    if (kind == "download") add_once(marks.to_download, name);
    if (kind == "install") add_once(marks.to_install, name);
  }
  return marks;
}

bool ProjectMarks::save(const std::string& project_directory) const {
  static std::atomic<unsigned> counter = 0;
  const std::string path = build_path({project_directory, kFileName});
  // Process id and counter keep the temporary names of two saves apart, in this process or
  // another.
  const std::string temporary =
      path + ".tmp-" + std::to_string(platform::process_id()) + "-" + std::to_string(++counter);
  std::string text = "# Melvora Kest marked packages: \"download NAME\" or \"install NAME\"\n";
  for (const std::string& name : to_download)
    if (is_plain_name(name)) text += "download " + name + "\n";
  for (const std::string& name : to_install)
    if (is_plain_name(name)) text += "install " + name + "\n";

  std::error_code ec;
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  bool ok = file != nullptr;
  if (ok) {
    // The text is flushed and synced before the rename, or a crash could leave the final name on
    // an incomplete file.
    ok = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0 &&
         platform::sync_file(file);
    // fclose stands first so that the file is closed even after a failed write.
    ok = std::fclose(file) == 0 && ok;
  }
  if (ok) fs::rename(fs_path(temporary), fs_path(path), ec);
  if (!ok || ec) {
    console::out("Error : Failed to write file '" + path + "'" + (ec ? ": " + ec.message() : std::string()) + "\n");
    fs::remove(fs_path(temporary), ec);
    return false;
  }
  return true;
}

}  // namespace kest
