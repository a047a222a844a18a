/*
 * Splits dependency text into items by cutting on characters alone: commas separate entries, a bar
 * inside an entry makes a group of alternatives, and blanks separate name, relation and version.
 * Both list methods hand their trimmed pieces to convert_to_dependency_item, which does no
 * trimming of the whole text itself when there is no parenthesis.
 */
#include "dependency/dependency_item.h"

namespace kest {

void DependencyListParser::parse_dependency_string(std::string_view dependency_string,
                                                   std::vector<std::vector<DependencyItem>>& or_dependencies,
                                                   std::vector<DependencyItem>& and_dependencies) {
  // Clearing first keeps items of an earlier call out of reused vectors; blank input then leaves
  // both empty.
  or_dependencies.clear();
  and_dependencies.clear();

  std::vector<std::string> entries;
  if (contains(dependency_string, ",")) {
    entries = split(dependency_string, ",");
  } else if (!trim(dependency_string).empty()) {
    entries.emplace_back(dependency_string);
  }

  for (const std::string& entry : entries) {
    // "a, b | c" puts a into and_dependencies and the single group {b, c} into or_dependencies.
    if (contains(entry, "|")) {
      std::vector<DependencyItem> group;
      for (const std::string& alternative : split(entry, "|"))
        group.push_back(convert_to_dependency_item(trim(alternative)));
      or_dependencies.push_back(std::move(group));
    } else {
      and_dependencies.push_back(convert_to_dependency_item(trim(entry)));
    }
  }
}

std::vector<DependencyItem> DependencyListParser::convert_string_list_to_dependency_item_list(
    std::string_view string_list) {
  std::vector<DependencyItem> items;
  // Unlike parse_dependency_string, blank text still gives one item here, with an empty name.
  if (!contains(string_list, ",")) {
    items.push_back(convert_to_dependency_item(trim(string_list)));
    return items;
  }
  for (const std::string& part : split(string_list, ",")) items.push_back(convert_to_dependency_item(trim(part)));
  return items;
}

DependencyItem DependencyListParser::convert_to_dependency_item(std::string_view dependency_string_item) {
  DependencyItem item;
  // Without a parenthesis the whole text becomes the name, inner blanks included, and the other
  // two fields stay unset.
  if (!contains(dependency_string_item, "(")) {
    item.package_name = std::string(dependency_string_item);
    return item;
  }
  std::string bare;
  bare.reserve(dependency_string_item.size());
  for (char c : dependency_string_item) {
    if (c != '(' && c != ')') bare.push_back(c);
  }
  // Every single blank separates; a run of blanks leaves empty parts, so
  // "foo  (>= 1)" gives an empty operator and the version ">= 1".
  const std::vector<std::string> parts = split(trim(bare), " ", 3);
  item.package_name = trim(parts[0]);
  if (parts.size() > 1) item.equality_operator = trim(parts[1]);
  if (parts.size() > 2) item.required_version = trim(parts[2]);
  return item;
}

}  // namespace kest
