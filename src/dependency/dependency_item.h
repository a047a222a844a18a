// Dependency fields ("Depends", "Pre-Depends", "Recommends", "Provides" and
// the reverse-dependency text): comma-separated entries, each a name with
// an optional relation and version in parentheses, or alternatives joined
// by "|". The parser only splits on characters; it never fails. Stateless.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace kest {

struct DependencyItem {
  OptString package_name;
  OptString equality_operator;
  OptString required_version;

  static DependencyItem has_params(OptString package_name, OptString required_version, OptString equality_operator) {
    return {std::move(package_name), std::move(equality_operator), std::move(required_version)};
  }
  bool operator==(const DependencyItem&) const = default;
};

class DependencyListParser {
 public:
  // Plain entries go to `and_dependencies` in text order, groups of
  // alternatives to `or_dependencies` in text order.
  static void parse_dependency_string(std::string_view dependency_string,
                                      std::vector<std::vector<DependencyItem>>& or_dependencies,
                                      std::vector<DependencyItem>& and_dependencies);
  // A plain comma list ("Provides"): one item per entry.
  static std::vector<DependencyItem> convert_string_list_to_dependency_item_list(std::string_view string_list);
  // One trimmed entry: "foo (>= 1.2)" gives foo, ">=", "1.2".
  static DependencyItem convert_to_dependency_item(std::string_view dependency_string_item);
};

}  // namespace kest
