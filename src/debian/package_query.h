// A browsable listing of package records with a paging position: the whole
// available map, the installed map, a section, or a chosen set of records
// (upgradable, downloaded, marked). The browser pages through it with next
// and previous and searches it by name prefix.
//
// The records are shared with the package maps (so their statuses are
// current); a map query also shares, and never changes, the map it was
// built from. The list of records is fixed when the query is made: a new
// scan builds new maps and new queries rather than changing these.
//
// Threads: a query object has no lock and must be used by one thread at a
// time (next, previous and find_starts_with move its paging position). A
// background scan builds new queries and hands each over whole (for example
// by replacing a shared pointer under the holder's lock) to the request
// handlers, which then use it alone. The const operations change nothing,
// so several threads may call them at once while nobody moves the position.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "debian/package.h"

namespace kest {

enum class PackageQueryType { ALL = 0, SOME = 1 };

class PackageQuery {
  struct Private {
    explicit Private() = default;
  };

 public:
  // A query over every record of `map`, in key order. The map is shared,
  // not copied. A null map gives an empty query without a map. Null
  // records are left out of the list.
  static std::shared_ptr<PackageQuery> package_map(std::shared_ptr<const PackageMap> map, PackageQueryType type);
  // A query without a map over a copy of `list` sorted by name (stable, so
  // records of one name keep their order). Null records are left out.
  static std::shared_ptr<PackageQuery> package_list(const std::vector<PackagePtr>& list, PackageQueryType type);

  PackageQuery(Private, std::shared_ptr<const PackageMap> map, std::vector<PackagePtr> list, PackageQueryType type);

  // The position of the first record whose name starts with `name` (with a
  // map that holds `name`, with the name of the map's record), or -1.
  int find_index(std::string_view name) const;
  // With a map: the map's record of exactly `name`. Without: the record at
  // find_index(name). nullptr when there is none.
  PackagePtr find_package(std::string_view name) const;
  // The records from find_index(name) on whose names start with `name`,
  // looking at most count + 1 positions (count -1: the list length minus
  // the position plus 1; an absent position counts as 0). Moves the
  // position one past the last record returned; returns nothing and keeps
  // the position when no record starts with `name`.
  std::vector<PackagePtr> find_starts_with(std::string_view name, int count);
  // Up to count + 1 records from the position on (count -1: to the end);
  // the position moves one past the last one. Nothing with an absent
  // position or one at or past the end; a negative position reads from 0.
  std::vector<PackagePtr> next(int count);
  // Up to count + 1 records from the position down towards 0, the current
  // one first (count -1: the list length minus the position plus 1); the
  // position moves one below the last one (-1 after position 0). Nothing
  // with an absent position or one at or below 0; a position at or past the
  // end reads from the last record.
  std::vector<PackagePtr> previous(int count);

  std::optional<int> get_index() const { return index_; }
  void set_index(std::optional<int> index) { index_ = index; }
  PackageQueryType get_query_type() const { return type_; }
  // The records of the listing in listing order (name order).
  const std::vector<PackagePtr>& get_current_package_list() const { return list_; }
  // The map the query was built from; nullptr for a list query.
  const std::shared_ptr<const PackageMap>& get_current_package_map() const { return map_; }

 private:
  std::shared_ptr<const PackageMap> map_;
  std::vector<PackagePtr> list_;
  std::optional<int> index_;
  PackageQueryType type_ = PackageQueryType::SOME;
  // Whether list_ is in name order, so that a binary search finds the same
  // first match as a scan from the front. Always true for list queries and
  // for maps keyed by their records' names.
  bool sorted_by_name_ = true;
};

using PackageQueryPtr = std::shared_ptr<PackageQuery>;

}  // namespace kest
