#include "debian/package_query.h"

#include <algorithm>

namespace kest {

namespace {

// An absent name orders and matches like the empty text, as in
// Package::compare_function.
std::string_view name_view(const Package& p) {
  const OptString& n = p.name();
  return n ? std::string_view(*n) : std::string_view();
}

// Counts come from requests and may be anything; 64-bit arithmetic keeps
// count + 1 and position + count from overflowing.
using Wide = std::int64_t;

}  // namespace

PackageQuery::PackageQuery(Private, std::shared_ptr<const PackageMap> map, std::vector<PackagePtr> list,
                           PackageQueryType type)
    : map_(std::move(map)), list_(std::move(list)), type_(type) {
  sorted_by_name_ = std::is_sorted(list_.begin(), list_.end(), Package::name_less);
}

std::shared_ptr<PackageQuery> PackageQuery::package_map(std::shared_ptr<const PackageMap> map, PackageQueryType type) {
  std::vector<PackagePtr> list;
  if (map) {
    list.reserve(map->size());
    for (const auto& [key, record] : *map) {
      if (record) list.push_back(record);
    }
  }
  return std::make_shared<PackageQuery>(Private(), std::move(map), std::move(list), type);
}

std::shared_ptr<PackageQuery> PackageQuery::package_list(const std::vector<PackagePtr>& list, PackageQueryType type) {
  std::vector<PackagePtr> sorted;
  sorted.reserve(list.size());
  for (const auto& record : list) {
    if (record) sorted.push_back(record);
  }
  std::stable_sort(sorted.begin(), sorted.end(), Package::name_less);
  return std::make_shared<PackageQuery>(Private(), nullptr, std::move(sorted), type);
}

int PackageQuery::find_index(std::string_view name) const {
  // The probe is the map's record of that name when there is one.
  std::string_view probe = name;
  if (map_) {
    const auto it = map_->find(name);
    if (it != map_->end() && it->second) probe = name_view(*it->second);
  }
  if (sorted_by_name_) {
    // In name order every name starting with the probe lies in one run that
    // begins where the probe itself would go.
    const auto it = std::lower_bound(list_.begin(), list_.end(), probe,
                                     [](const PackagePtr& p, std::string_view n) { return name_view(*p) < n; });
    if (it != list_.end() && name_view(**it).starts_with(probe)) return static_cast<int>(it - list_.begin());
    return -1;
  }
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (name_view(*list_[i]).starts_with(probe)) return static_cast<int>(i);
  }
  return -1;
}

PackagePtr PackageQuery::find_package(std::string_view name) const {
  if (map_) {
    const auto it = map_->find(name);
    return it != map_->end() ? it->second : nullptr;
  }
  const int i = find_index(name);
  return i < 0 ? nullptr : list_[static_cast<std::size_t>(i)];
}

std::vector<PackagePtr> PackageQuery::find_starts_with(std::string_view name, int count) {
  std::vector<PackagePtr> result;
  const int start = find_index(name);
  if (start < 0) return result;
  const Wide length = static_cast<Wide>(list_.size());
  const Wide wanted = count == -1 ? length - index_.value_or(0) + 1 : count;
  const Wide positions = wanted + 1;
  Wide last = -1;
  for (Wide pos = start, seen = 0; pos < length && seen < positions; ++pos, ++seen) {
    const PackagePtr& record = list_[static_cast<std::size_t>(pos)];
    if (name_view(*record).starts_with(name)) {
      result.push_back(record);
      last = pos;
    } else if (sorted_by_name_ && last >= 0) {
      break;  // past the one run of matching names
    }
  }
  if (last >= 0) index_ = static_cast<int>(last + 1);
  return result;
}

std::vector<PackagePtr> PackageQuery::next(int count) {
  std::vector<PackagePtr> result;
  if (!index_) return result;
  const Wide length = static_cast<Wide>(list_.size());
  // A position before the list (left by previous after it returned record
  // 0) reads from the first record.
  const Wide from = std::max<Wide>(*index_, 0);
  if (from >= length) return result;
  const Wide wanted = count == -1 ? length - from + 1 : count;
  const Wide records = wanted + 1;
  if (records <= 0) return result;
  const Wide to = std::min(length, from + records);
  result.assign(list_.begin() + from, list_.begin() + to);
  index_ = static_cast<int>(to);
  return result;
}

std::vector<PackagePtr> PackageQuery::previous(int count) {
  std::vector<PackagePtr> result;
  if (!index_ || *index_ <= 0) return result;
  const Wide length = static_cast<Wide>(list_.size());
  // A position at or past the end (left by next after it returned the last
  // record) reads from the last record.
  const Wide from = std::min<Wide>(*index_, length - 1);
  if (from < 0) return result;
  const Wide wanted = count == -1 ? length - from + 1 : count;
  const Wide records = wanted + 1;
  if (records <= 0) return result;
  const Wide below = std::max<Wide>(from - records, -1);  // the first position not read
  result.reserve(static_cast<std::size_t>(from - below));
  for (Wide pos = from; pos > below; --pos) result.push_back(list_[static_cast<std::size_t>(pos)]);
  index_ = static_cast<int>(below);
  return result;
}

}  // namespace kest
