// Computes the packages that have to be fetched with one package so that
// apt, on the project's computer, can install it from them alone. It plays
// apt's own installation on the captured state: the package is marked for
// installation at its candidate version (the available record), and then,
// for every package marked, depth first:
//   - what its "Breaks" and "Conflicts" hit among the installed packages,
//     and the installed packages whose own "Breaks" and "Conflicts" hit it,
//     are upgraded where the candidate version is free of the clash (a
//     clash that no version escapes means a removal: nothing to fetch);
//   - each entry of "Pre-Depends", "Depends" and, when the computer
//     installs them, "Recommends" that the installed and marked versions
//     do not satisfy gets one package marked: the first alternative that
//     can be had, the real package when its candidate version satisfies
//     the entry, else a provider whose "Provides" satisfies it (a versioned
//     entry only by a versioned provide), ranked as apt ranks them
//     (essential first, then by "Priority", then the one apt met last in
//     the lists: whose name is first mentioned last);
//     an alternative whose own dependencies name nothing that exists is
//     passed over. An upgraded package follows only the "Recommends" that
//     are new, or that its installed version had satisfied;
//   - the installed packages built from the same source, at the source
//     version the package had (any, for a new package), are upgraded when
//     their candidates come from the same source version as its own, so
//     that the packages of one source stay in step;
//   - when it is an upgrade and the reverse check is on, installed packages
//     whose "Depends" or "Pre-Depends" the new version no longer satisfies
//     are upgraded too.
// Packages of the answer never clash with each other ("Conflicts"/"Breaks"
// either way) when an answer without the clash exists: an option that
// clashes with a marked package is passed over, and a package marked as
// one choice of several gives way to a later package that the selection
// cannot do without, or that is needed and leaves what chose it met (for
// a recommended one, as apt's resolver settles it); the selection is then
// worked out again with the package banned, from the caller's list and
// map as they were given, and the console messages are those of the last
// attempt.
// Installed versions come from the records' statuses: installed and
// upgradable records (and downloaded ones that replace an installed
// version) are installed at their `installed_version`; records of the
// installed map that have no available record are installed as they are.
// Names with architecture qualifiers, and the entries of records of a
// foreign architecture, are resolved to map keys as DependencyNameResolver
// describes.
//
// The finder shares the repository manager's three maps (it only reads
// them). Once for the maps, on a thread of its own started when the finder
// is made (so that a scan's finder has them before its first request), it
// builds an index of what the installed records depend on, provide and
// clash with, gives every name of the maps a dense id (so that runs keep
// their marks in vectors and look nothing up by text) and ranks the
// providers; a run that comes sooner waits for them. A cache of the
// records' parsed fields (names resolved to ids) fills as runs meet the
// records. Copies share all of it. The result list and
// the provides map of one run belong to the caller; packages already in
// the list count as marked. The walk is iterative, so long dependency
// chains cannot exhaust the thread's stack, and every package is appended
// at most once, so cycles end. Runs on different threads (of one finder
// or of its copies) are safe as long as each uses its own list and map,
// nobody changes the maps, the records' fields or their statuses
// meanwhile (nor, until wait_until_made returns, the maps, the records'
// fields or their read order, which the finder's own thread reads), and the flags are not changed
// during a run; each table is made once, each field of a record is parsed
// once, then only read. The last copy to go waits for the finder's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debian/dependency_item.h"
#include "debian/package.h"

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

  // Whether a downloaded package counts as installed at its downloaded
  // version (default false).
  bool treat_downloaded_as_installed() const { return treat_downloaded_as_installed_; }
  void set_treat_downloaded_as_installed(bool value) { treat_downloaded_as_installed_ = value; }
  // Whether installed packages that an upgrade leaves with an unmet
  // dependency are upgraded too (default false).
  bool enable_reverse_dependency_check() const { return enable_reverse_dependency_check_; }
  void set_enable_reverse_dependency_check(bool value) { enable_reverse_dependency_check_ = value; }
  // Whether "Recommends" are followed, as apt does unless the computer's
  // settings say otherwise (default true).
  bool install_recommends() const { return install_recommends_; }
  void set_install_recommends(bool value) { install_recommends_ = value; }

  // Returns once the finder's own thread has made its tables and parsed
  // every record's fields (at once when it has): call it before the
  // records' fields are changed, since that thread reads them.
  void wait_until_made() const;

  // Appends to `lst_dependencies`, depth first, `pkg` itself (unless it is
  // installed at its candidate version) and every package that has to be
  // fetched with it and is not in the list yet; `map_provides` collects the
  // virtual names that the appended packages provide. Unmet dependencies
  // are left out (required ones are reported on the console).
  void get_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& lst_dependencies,
                        std::unordered_map<std::string, DependencyItem>& map_provides);
  // The same for a whole selection in one run, as apt installs several
  // packages named together: each package in order, what earlier ones
  // marked counting for later ones.
  // `ends`, when given, gets the list's size after each package of the
  // selection.
  void get_dependencies(const std::vector<PackagePtr>& selection, std::vector<PackagePtr>& lst_dependencies,
                        std::unordered_map<std::string, DependencyItem>& map_provides,
                        std::vector<std::size_t>* ends = nullptr);

 private:
  class Run;
  struct Bans;
  // What the installed records depend on, provide and clash with; made
  // with the tables.
  struct InstalledIndex;
  // Made once for the maps (by the finder's own thread, or by the first
  // run that needs them) and shared by copies: a dense id for every name of
  // the maps and indexes, with what each name stands for, the records'
  // parsed fields with their names resolved to ids, and the providers'
  // ranking table.
  struct Tables;

  static std::unique_ptr<InstalledIndex> index_installed(const PackageMap& available, const PackageMap& installed,
                                                         const ProvidedMap& provided, std::string_view native);
  Tables& tables() const;
  void start_tables();
  // Runs `body` on a run over the list, again (the list and the map as the
  // caller gave them) while a run finds packages that must not be taken.
  template <typename Body>
  void resolve(std::vector<PackagePtr>& lst_dependencies, std::unordered_map<std::string, DependencyItem>& map_provides,
               std::vector<std::size_t>* ends, Body&& body);

  std::shared_ptr<const PackageMap> available_packages_;
  std::shared_ptr<const PackageMap> installed_packages_;
  std::shared_ptr<const ProvidedMap> provided_packages_;
  // Never null: the maps above, or empty ones when they are missing.
  const PackageMap* available_ = nullptr;
  const PackageMap* installed_ = nullptr;
  const ProvidedMap* provided_ = nullptr;
  std::string native_architecture_;
  bool treat_downloaded_as_installed_ = false;
  bool enable_reverse_dependency_check_ = false;
  bool install_recommends_ = true;

  struct SharedTables;
  std::shared_ptr<SharedTables> tables_;
};

// The source package name and version of a record: its "Source" value's
// name and bracketed version, else its own (bare) name and version.
std::pair<std::string_view, std::string_view> source_of(const Package& pkg);

// Dependency fields in text order: one group per comma-separated entry,
// the alternatives of an entry in order (an entry without "|" is a group
// of one). Empty entries are skipped.
std::vector<std::vector<DependencyItem>> parse_dependency_groups(std::string_view text);

}  // namespace kest
