// What the details panel shows beyond a record's stored fields: the names
// of its relation fields, the records that need it, and fields the scan does
// not keep (read from the record's own list when asked for).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "debian/package.h"

namespace kest {

namespace package_details {

// One entry of a relation field ("a (>= 1) | b:any"): its text as written,
// trimmed, and the package names of its alternatives ("a", "b"), without
// version, architecture qualifier, architecture list or build profile.
// `alternatives` holds every alternative in order as written ("a (>= 1)",
// "b:any") with its package name, so a name named twice with two
// constraints shows each constraint once.
struct RelationAlternative {
  std::string text;
  std::string name;
};
struct RelationEntry {
  std::string text;
  std::vector<std::string> names;
  std::vector<RelationAlternative> alternatives;
};

// The entries of a relation field's value, in order; empty entries skipped.
std::vector<RelationEntry> relation_entries(std::string_view value);

// Whether a relation field's value names `name` in any alternative.
bool relation_names(std::string_view value, std::string_view name);

// The names of the records of `packages` whose Depends or Pre-Depends name
// `name` (a foreign record's name "name:arch" is sought as "name"), in map
// order, the record itself left out.
std::vector<std::string> needed_by(const PackageMap& packages, std::string_view name);

// The values of `keys` in the paragraph of the list at `path` whose
// "Package" is `name` and whose "Version" is `version` (the first paragraph
// of the name when `version` is empty); continuation lines are joined with
// line breaks. Keys the paragraph lacks are missing from the answer; a list
// that cannot be read, or no such paragraph, gives an empty map.
std::map<std::string, std::string> list_fields(const std::string& path, std::string_view name, std::string_view version,
                                               const std::vector<std::string>& keys);

}  // namespace package_details
}  // namespace kest
