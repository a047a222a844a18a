// The check that a selection can be installed on the project's computer
// from the packages downloaded into the project, without the internet.
// Where apt-get is installed (any Linux computer) apt decides: it is run as
// the calling (unprivileged) user with the project's own status file,
// lists, sources, preferences and Recommends setting, `--print-uris`, and
// caches, archives and settings in a temporary directory that is removed
// afterwards, so nothing is written elsewhere and no lock is taken. Each
// package file apt asks for that the project does not hold as a verified
// download is missing. Without apt-get (Windows) the dependency finder's
// list is the answer, and the result says so.
//
// Stateless functions; they read the repository manager's maps, so the
// caller holds the package data's read lock. The child process runs on the
// calling thread.
#pragma once

#include <string>
#include <vector>

#include "debian/package.h"

namespace kest {

class BaseManager;
class Project;
class RepositoryManager;

struct InstallCheckResult {
  // Whether apt answered (false: the dependency finder did).
  bool checked_by_apt = false;
  // Whether an installation can be computed at all (apt said no: it
  // cannot resolve the selection with these lists).
  bool resolvable = true;
  // Available records still to download, by name.
  std::vector<PackagePtr> missing;
  // Packages apt wants that no list record matches ("name version"), sorted.
  std::vector<std::string> unknown;
  // What apt said when it could not resolve, or why the finder answered.
  std::string message;

  bool ready() const { return resolvable && missing.empty() && unknown.empty(); }
};

class InstallCheck {
 public:
  // One line of `apt-get --print-uris`: the address and the file name apt
  // would store ("name_version_arch.deb", ":" written "%3a").
  struct UriLine {
    std::string uri;
    std::string name;     // "name" or "name:arch" for a foreign architecture
    std::string version;  // with its epoch
  };

  // Checks `selection` (available records; installed ones are skipped)
  // against the packages the project holds. `finder_missing` is the
  // dependency finder's answer, used where apt-get is not installed.
  static InstallCheckResult check(const BaseManager& base, const Project& project, const RepositoryManager& repo,
                                  const std::vector<PackagePtr>& selection,
                                  const std::vector<PackagePtr>& finder_missing);

  // The apt-get arguments of a check: settings for a scratch directory
  // `scratch` and the project's files, then "install" and name=version
  // for each package.
  static std::vector<std::string> apt_arguments(const std::string& apt_get, const std::string& scratch,
                                                const Project& project, const std::vector<PackagePtr>& packages);
  // The list directory apt reads for a check: the project's own when every
  // list there has apt's name, else "lists" in `scratch`, holding a link
  // under apt's name to each regular file of the project's (a list named
  // "host%3a3142_..." in the project is "host:3142_..." to apt).
  static std::string apt_list_directory(const std::string& list_directory, const std::string& scratch);
  // The URI lines of apt-get's output; `native` is the native architecture.
  static std::vector<UriLine> parse_uri_lines(const std::vector<std::string>& output, const std::string& native);
};

}  // namespace kest
