/*
 * Splits dependency text into items and turns the names in them into package map keys. Parsing
 * cuts at commas, then at "|", and hands each trimmed piece to one converter, which takes out
 * name, relation and version as plain text without checking them. Resolving is a separate step:
 * resolve() passes over items that need no change, key_of() works out the candidate keys, and
 * first_known() chooses between two of them by looking in the available and provided maps.
 */
#include "debian/dependency_item.h"

namespace kest {

void DependencyListParser::parse_dependency_string(std::string_view dependency_string,
                                                   std::vector<std::vector<DependencyItem>>& or_dependencies,
                                                   std::vector<DependencyItem>& and_dependencies) {
  or_dependencies.clear();
  and_dependencies.clear();

  std::vector<std::string> entries;
  // Blank text gives no entries at all, but "," gives two, which become items with empty names.
  if (contains(dependency_string, ",")) {
    entries = split(dependency_string, ",");
  } else if (!trim(dependency_string).empty()) {
    entries.emplace_back(dependency_string);
  }

  for (const std::string& entry : entries) {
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
  // Blank text is not skipped here as it is in parse_dependency_string(): it gives one item with
  // an empty name.
  if (!contains(string_list, ",")) {
    items.push_back(convert_to_dependency_item(trim(string_list)));
    return items;
  }
  for (const std::string& part : split(string_list, ",")) items.push_back(convert_to_dependency_item(trim(part)));
  return items;
}

DependencyItem DependencyListParser::convert_to_dependency_item(std::string_view dependency_string_item) {
  DependencyItem item;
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
  // There is a first part even for "(", whose text is empty once the parenthesis is dropped. "foo
  // ()" trims to "foo" and so has one part, which leaves operator and version absent rather than
  // empty.
  item.package_name = trim(parts[0]);
  if (parts.size() > 1) item.equality_operator = trim(parts[1]);
  if (parts.size() > 2) item.required_version = trim(parts[2]);
  return item;
}

std::string_view name_architecture(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(colon + 1);
}

std::string DependencyNameResolver::key_of(std::string_view name, std::string_view dependent) const {
  const std::size_t colon = name.find(':');
  const std::string_view bare = name.substr(0, colon);
  if (bare.empty()) return std::string(name);
  const std::string_view own = name_architecture(dependent);
  auto own_key = [&] { return std::string(bare) + ':' + std::string(own); };
  if (colon == std::string_view::npos) {
    if (own.empty()) return std::string(bare);
    const auto found = available_.find(bare);
    const bool foreign_ok =
        found != available_.end() && found->second && found->second->multi_arch() == MultiArch::foreign;
    if (foreign_ok) return first_known(std::string(bare), own_key());
    return first_known(own_key(), std::string(bare));
  }
  const std::string_view arch = name.substr(colon + 1);
  // The test for an empty native_ keeps "foo:", whose architecture is empty, from matching an
  // unknown native architecture.
  if (arch == "native" || arch == "all" || (!native_.empty() && arch == native_)) return std::string(bare);
  if (arch == "any") {
    if (own.empty()) return std::string(bare);
    return first_known(std::string(bare), own_key());
  }
  return std::string(name);
}

void DependencyNameResolver::resolve(DependencyItem& item, std::string_view dependent) const {
  if (!item.package_name) return;
  // key_of() would return such a name unchanged, so this only saves the lookup and the copy.
  if (item.package_name->find(':') == std::string::npos && name_architecture(dependent).empty()) return;
  item.package_name = key_of(*item.package_name, dependent);
}

bool DependencyNameResolver::known(std::string_view key) const {
  if (available_.find(key) != available_.end()) return true;
  // A versioned provided name is kept with its version: "foo (= 1.0)"
  // sorts right after "foo".
  const auto it = provided_.lower_bound(key);
  // The blank sorts before every character a package name may hold, so "foo (= 1.0)" comes ahead
  // of "foo-bar" and looking at one entry is enough. Requiring " (" after the key keeps "foo-bar"
  // from counting as "foo".
  if (it == provided_.end()) return false;
  const std::string_view found = it->first;
  return found == key || (found.starts_with(key) && found.substr(key.size()).starts_with(" ("));
}

std::string DependencyNameResolver::first_known(std::string first, std::string second) const {
  // The second key wins only when it alone is known.
  if (known(first) || !known(second)) return first;
  return second;
}

}  // namespace kest
