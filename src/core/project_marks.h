// The marked packages of a project, kept in a small text file in the
// project's folder ("marks.kest"), so that they survive a restart of the
// program and travel with the project to the other computer. One line per
// name: "download NAME" (marked to download) or "install NAME" (marked to
// install), after a comment line; unknown lines are skipped. The file is
// written to a temporary file in the same folder and renamed over the old
// one, so a reader never sees half of it. Stateless; the caller keeps two
// writers of the same project apart.
#pragma once

#include <string>
#include <vector>

namespace kest {

struct ProjectMarks {
  std::vector<std::string> to_download;
  std::vector<std::string> to_install;

  // The file's name inside the project's folder.
  static constexpr const char* kFileName = "marks.kest";

  // The marks in `project_directory`; none when there is no file (or it
  // cannot be read). Each name once, in the file's order.
  static ProjectMarks load(const std::string& project_directory);
  // Writes the marks into `project_directory`. False (with an "Error : "
  // line) when the file cannot be written; the old file then stays whole.
  bool save(const std::string& project_directory) const;
};

}  // namespace kest
