// Computes the packages that have to be fetched with one package: follows
// its "Depends", "Pre-Depends" and "Recommends" entries, picks one
// alternative of each "|" group, resolves virtual names through the
// provided-packages map, checks version constraints with the Debian version
// ordering and, when asked, pulls in upgradable packages whose new versions
// need the new version of a package being fetched. Names with architecture
// qualifiers, and the entries of records of a foreign architecture, are
// resolved to map keys as DependencyNameResolver describes; a foreign
// record's "Provides" name qualified virtual names ("foo:i386").
//
// The finder shares the repository manager's three maps (it only reads
// them) and owns nothing else; the result list and the provides map of one
// run belong to the caller. The walk is iterative, so long dependency
// chains cannot exhaust the thread's stack, and every package is appended at
// most once, so cycles end. No locking: runs on different threads are safe
// as long as each uses its own list and map, nobody changes the maps or the
// records' statuses meanwhile, and the flags are not changed during a run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dependency/dependency_item.h"
#include "package/package.h"

namespace kest {

class DependencyFinder {
 public:
  using ProvidedMap = std::map<std::string, std::string, std::less<>>;

  // A missing (null) map is read as an empty one. `native_architecture`
  // is the project's dpkg architecture ("amd64"); empty when unknown.
  DependencyFinder(std::shared_ptr<const PackageMap> available_packages,
                   std::shared_ptr<const PackageMap> installed_packages,
                   std::shared_ptr<const ProvidedMap> provided_packages, std::string native_architecture = {});

  const std::shared_ptr<const PackageMap>& available_packages() const { return available_packages_; }
  const std::shared_ptr<const PackageMap>& installed_packages() const { return installed_packages_; }
  const std::shared_ptr<const ProvidedMap>& provided_packages() const { return provided_packages_; }
  const std::string& native_architecture() const { return native_architecture_; }

  // Whether a downloaded package counts as installed (default false).
  bool treat_downloaded_as_installed() const { return treat_downloaded_as_installed_; }
  void set_treat_downloaded_as_installed(bool value) { treat_downloaded_as_installed_ = value; }
  // Whether each package reached gets the reverse-dependency check (default false).
  bool enable_reverse_dependency_check() const { return enable_reverse_dependency_check_; }
  void set_enable_reverse_dependency_check(bool value) { enable_reverse_dependency_check_ = value; }

  // Appends to `lst_dependencies`, depth first, every package that `pkg`
  // needs and that is not in the list yet; `map_provides` collects the
  // virtual names that the appended packages provide. Unmet dependencies are
  // left out (three kinds are reported on the console). Always true.
  bool get_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& lst_dependencies,
                        std::unordered_map<std::string, DependencyItem>& map_provides);
  // The reverse-dependency check of `pkg` alone: appends the upgradable
  // packages (with their dependencies) whose new versions need `pkg`'s new
  // version. Always true.
  bool get_reverse_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& lst_dependencies,
                                std::unordered_map<std::string, DependencyItem>& map_provides);

 private:
  class Run;

  bool counts_as_installed(const Package& pkg) const;
  bool has_usable_new_version(const Package& pkg) const;
  const Package* find_available(const OptString& name) const;
  PackagePtr find_available_ptr(const OptString& name) const;
  // The first provider of the item's name that is not merely available,
  // else the first one that is known at all; null when there is none.
  PackagePtr get_provider(const DependencyItem& item) const;
  static void set_provides(const Package& pkg, std::unordered_map<std::string, DependencyItem>& map_provides);

  std::shared_ptr<const PackageMap> available_packages_;
  std::shared_ptr<const PackageMap> installed_packages_;
  std::shared_ptr<const ProvidedMap> provided_packages_;
  // Never null: the maps above, or empty ones when they are missing.
  const PackageMap* available_ = nullptr;
  const ProvidedMap* provided_ = nullptr;
  std::string native_architecture_;
  bool treat_downloaded_as_installed_ = false;
  bool enable_reverse_dependency_check_ = false;
};

}  // namespace kest
