// The ordered list of repository sources of one project: read from every
// one-line source list ("*list"), deb822 source file ("*.sources") and
// preference file of the project's sources directory, one source per
// component and architecture of the project, with apt pins attached,
// ordered (pinned first, then updates, then the rest), and the dpkg status
// source last. Built on the thread that opens or scans the project;
// readers take copies of the list.
#pragma once

#include <string>
#include <vector>

#include "debian/apt_constraint.h"
#include "debian/source.h"

namespace kest {

class SourceManager {
 public:
  // `architecture` is the project's native one as stored ("binary-amd64");
  // `foreign_architectures` are the captured computer's other dpkg
  // architectures ("i386"), whose lists are read as well.
  SourceManager(std::string sources_dir_path, std::string architecture,
                std::vector<std::string> foreign_architectures = {});

  // Rebuilds everything: lists, constraints, order, status source. True.
  bool scan_sources();
  bool scan_repository_lists();
  bool scan_constraints();
  void sort_sources();

  bool check_ppa_exists(const std::string& ppa) const;
  std::vector<SourcePtr> get_sources_from_ppa(const std::string& ppa) const;
  // Writes a new list file for a PPA in the sources directory.
  bool create_ppa_source_list(const std::string& ppa, const std::string& source_entry_contents,
                              const std::string& release);

  const std::vector<SourcePtr>& get_sources() const { return sources_list_; }
  void set_sources(std::vector<SourcePtr> sources) { sources_list_ = std::move(sources); }
  const std::vector<AptConstraintPtr>& get_constraints() const { return constraints_list_; }
  const std::string& get_sources_dir_path() const { return sources_dir_path_; }
  const SourcePtr& get_status_source() const { return status_source_; }
  const std::string& get_architecture() const { return architecture_; }
  // The dpkg names of the project's architectures, native first.
  const std::vector<std::string>& get_architectures() const { return architectures_; }

 private:
  SourcePtr status_source_;
  std::vector<SourcePtr> sources_list_;
  std::vector<AptConstraintPtr> constraints_list_;
  std::vector<std::string> sources_key_list_;
  std::string sources_dir_path_ = "data/sources/";
  std::string architecture_ = "binary-i386";
  std::vector<std::string> architectures_;
};

}  // namespace kest
