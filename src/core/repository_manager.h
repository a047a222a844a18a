// The package maps of one open project and the marks on their records.
// RepositoryManager reads the project's decompressed package lists and its
// copy of the dpkg status file into the available map (one record per name,
// the best version among all sources), the installed map, the provided
// (virtual) names and the section lists; it then marks the available
// records installed, upgradable or downloaded, computes their reverse
// dependencies and collects the downloaded files that can be cleaned up.
//
// Several architectures: the maps are keyed by name as apt writes it. A
// record of a list of a foreign architecture (one other than the native
// one, "all" or none) is named "name:arch" unless it says "Architecture:
// all"; so is a status paragraph whose "Architecture" is foreign. Native
// and "all" records keep bare names. A foreign record's "Provides" name
// virtual names of its architecture ("foo:i386"). In a project of one
// architecture nothing is qualified.
//
// Ownership: the facade owns one RepositoryManager per open project and
// shares the base and source managers with it. The maps are held through
// shared pointers and every scan makes new map objects instead of emptying
// the old ones, so a holder of an earlier map (the dependency finder of the
// last scan, a paged listing) keeps a complete, unchanged map. The records
// are shared by all maps and lists; marking changes them in place, and
// nothing else changes their marks (status, old status, installed version,
// reverse dependencies, pin) after they are read.
//
// Threads: no locking. One scan or marking runs at a time (the server's
// status flags see to that), on whatever thread calls it; readers on other
// threads must not read the maps or lists while one runs. The event is
// raised on the thread doing the work. A scan reads on helper threads of
// its own and returns when they are done. The maps of earlier scans are
// freed on a thread of the manager's own once their last holder lets go.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/digest_cache.h"
#include "core/releaser.h"
#include "debian/package.h"
#include "debian/package_list_reader.h"
#include "debian/package_search_index.h"
#include "debian/source.h"
#include "debian/translation_list.h"
#include "util/signal.h"

namespace kest {

class BaseManager;
class SourceManager;

class RepositoryManager {
 public:
  // Virtual package name to the comma-separated names of its providers.
  using ProvidedMap = std::map<std::string, std::string, std::less<>>;
  // Section keyword to the available records of that section.
  using SectionMap = std::map<std::string, std::vector<PackagePtr>, std::less<>>;

  // Stores the three and scans the sources (src_mgr->scan_sources()), so
  // that they exist before the first scan. The maps start empty.
  RepositoryManager(std::shared_ptr<BaseManager> base_mgr, std::shared_ptr<SourceManager> src_mgr,
                    std::string repository_dir_path);
  RepositoryManager(const RepositoryManager&) = delete;
  RepositoryManager& operator=(const RepositoryManager&) = delete;

  // "process-progress-changed": message, current step, total steps.
  Signal<const std::string&, int, int> process_progress_changed;

  // Rebuilds every map from every source's list, the status source (last in
  // the source list) included. Lists that are missing are skipped.
  void scan_repositories();
  // List file names the scans skip from now on as if missing: on the home
  // computer, lists whose release does not prove them. Empty by default.
  void set_refused_lists(std::set<std::string> names);
  std::set<std::string> refused_lists() const;
  // The languages whose Translation lists the full scan reads, most wanted
  // first (by default translation_languages(): the user's, then "en"). A
  // record's long description comes from the most wanted list that has
  // the one its "Description-md5" names (or, for a record without one,
  // its name's).
  void set_translation_languages(std::vector<std::string> languages);
  // Rebuilds only the installed map from the status source and empties the
  // four name lists; the other maps stay.
  void scan_status_repository();
  // Reads one source's list into the maps. True when the list was read or
  // is not a package list; false when it is missing or a read failed (the
  // records read before the failure stay).
  bool scan_repository(const SourcePtr& source);
  // Gives available records the upgradable packages that depend on them.
  void set_reverse_dependencies();
  void update_package_counters();
  // Replaces every map by a new empty one and empties the four lists.
  void reset_all();

  // Every available record back to AVAILABLE with no marks; empties the
  // four lists.
  void reset_mark_packages();
  // Marks the available records installed or upgradable from the installed
  // map, fills the upgradable list, computes the reverse dependencies.
  void mark_packages();
  // Marks the records whose package file lies in the packages directory
  // (the project's) as downloaded, and collects the files to clean up: those of
  // installed versions and damaged ones (MD5 digest differs, or the file
  // cannot be read; each printed as "Broken : <file>"). A directory that
  // cannot be listed prints an "Error : " line and marks nothing.
  // With `digest_cache_file`, the files' digests are kept there and a file
  // is read again only when it changed (see DigestCache).
  void mark_downloaded_packages(const std::string& packages_directory, const std::string& digest_cache_file = {});
  // How many files the last marking of downloaded packages read in full.
  int files_digested() const { return files_digested_; }
  // Reads the downloaded files' digests in place of the platform's own, and
  // keeps them after `settle_ns` (tests count the reads and keep at once).
  void set_digest_function(DigestCache::DigestFunction digest, std::int64_t settle_ns = DigestCache::kSettleNs) {
    digest_function_ = std::move(digest);
    digest_settle_ns_ = settle_ns;
  }
  // Undoes the downloaded marks; empties the downloaded and clean-up lists.
  void reset_mark_downloaded_packages();
  // Empties the clean-up lists.
  void reset_cleanup_packages();

  // The available records named by the upgradable (downloaded) list, in
  // list order.
  std::vector<PackagePtr> get_upgradable_packages() const;
  std::vector<PackagePtr> get_downloaded_packages() const;

  const std::shared_ptr<BaseManager>& base_manager() const { return base_mgr_; }
  const std::shared_ptr<SourceManager>& source_manager() const { return src_mgr_; }
  const std::string& repository_dir_path() const { return repository_dir_path_; }
  // The project's dpkg architecture ("amd64" of "binary-amd64"); empty
  // when the source manager has none.
  std::string native_architecture() const;

  const std::shared_ptr<PackageMap>& available_packages() const { return available_packages_; }
  const std::shared_ptr<PackageMap>& installed_packages() const { return installed_packages_; }
  const std::shared_ptr<ProvidedMap>& provided_packages() const { return provided_packages_; }
  const std::shared_ptr<SectionMap>& section_map() const { return section_map_; }
  // The word search over the available records, made at the end of each
  // full scan (an empty index before the first).
  const PackageSearchIndexPtr& search_index() const { return search_index_; }

  const std::vector<std::string>& upgradable_package_names() const { return upgradable_packages_; }
  const std::vector<std::string>& downloaded_package_names() const { return downloaded_packages_; }
  const std::vector<std::string>& cleanup_package_names() const { return cleanup_packages_; }
  // Full paths, in the order of cleanup_package_names().
  const std::vector<std::string>& cleanup_package_paths() const { return cleanup_package_paths_; }

  int available_packages_count() const { return ctr_available_packages_; }
  int installed_packages_count() const { return ctr_installed_packages_; }
  int upgradable_packages_count() const { return ctr_upgradable_packages_; }
  int downloaded_packages_count() const { return ctr_downloaded_packages_; }
  int cleanup_packages_count() const { return ctr_cleanup_packages_; }

 private:
  // The entries the previous record of a list went to: where the next
  // record's names are looked for first.
  struct Hints {
    PackageMap::iterator available;
    // The section lists by section name.
    std::unordered_map<std::string_view, std::vector<PackagePtr>*> sections;
  };
  // The records of a part of a list, made ready for the maps where they
  // were read.
  class ListBatch;
  class ProvidedFeed;
  struct SourceRead;
  // What becomes of a source's file: read (queued with the others), not a
  // package list (nothing to read), or missing.
  enum class ReadPlan { queued, no_list, missing };
  ReadPlan prepare_read(const SourcePtr& source, std::deque<SourceRead>& reads,
                        std::vector<PackageListReader::FileJob>& jobs, ProvidedFeed& provided);
  void add_installed_package(PackagePtr pkg);
  // The Translation lists of the components of `sources` the project
  // holds (and does not refuse), with the rank of their language.
  std::vector<std::pair<std::string, int>> translation_files(const std::vector<SourcePtr>& sources) const;
  // Gives the available records their long descriptions and feeds the
  // search index with every one of them; the table goes on the way.
  void join_descriptions(TranslationTable table);
  // The available record named `name` when the package file `file_name`
  // is its own; null otherwise.
  PackagePtr record_owning(const std::string& name, const std::string& file_name) const;
  void clear_lists();

  std::shared_ptr<SourceManager> src_mgr_;
  std::shared_ptr<BaseManager> base_mgr_;
  std::vector<std::string> lst_package_keys_;
  // The fields named by lst_package_keys_, for the scanner's quick test.
  PackageListReader::FieldSet stored_fields_;
  std::string repository_dir_path_;

  // Frees the maps of earlier scans beside the work.
  std::shared_ptr<Releaser> releaser_;
  std::shared_ptr<PackageMap> available_packages_;
  std::shared_ptr<PackageMap> installed_packages_;
  std::shared_ptr<ProvidedMap> provided_packages_;
  std::shared_ptr<SectionMap> section_map_;
  PackageSearchIndexPtr search_index_ = std::make_shared<const PackageSearchIndex>();
  // Fed with each record the scan takes into the available map, or, when
  // Translation lists are read (index_after_join_), with the joined records.
  PackageSearchIndex::Builder search_index_builder_;
  bool index_after_join_ = false;
  std::vector<std::string> translation_languages_;

  // True while every available record is as a marking reset leaves it,
  // but for the pins of records read since: no mark was set since the
  // records were read or last reset (marks change only through this
  // manager). A reset then only has to clear the pins of pinned_records_.
  bool records_unmarked_ = true;
  // Counts the records read by a scan, for their read order.
  std::uint32_t records_read_ = 0;
  std::vector<PackagePtr> pinned_records_;

  std::vector<std::string> upgradable_packages_;
  std::vector<std::string> downloaded_packages_;
  std::vector<std::string> cleanup_packages_;
  std::vector<std::string> cleanup_package_paths_;

  int ctr_available_packages_ = 0;
  int ctr_installed_packages_ = 0;
  int ctr_upgradable_packages_ = 0;
  int ctr_downloaded_packages_ = 0;
  int ctr_cleanup_packages_ = 0;
  int files_digested_ = 0;
  DigestCache::DigestFunction digest_function_;
  std::int64_t digest_settle_ns_ = DigestCache::kSettleNs;
  mutable std::mutex refused_lists_mutex_;  // guards refused_lists_
  std::set<std::string> refused_lists_;
};

}  // namespace kest
