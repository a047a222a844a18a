// Dependency fields ("Depends", "Pre-Depends", "Recommends", "Provides" and
// the reverse-dependency text): comma-separated entries, each a name with
// an optional relation and version in parentheses, or alternatives joined
// by "|". The parser only splits on characters; it never fails. Stateless.
//
// A name may carry an architecture qualifier ("perl:any", "libc6:i386").
// The package maps keep records of the native architecture and of
// "Architecture: all" under bare names and the others under "name:arch";
// DependencyNameResolver turns a dependency's name into such a key.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "debian/package.h"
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

// The architecture of a qualified name ("i386" of "libc6:i386"); empty for
// a bare name.
std::string_view name_architecture(std::string_view name);

// Resolves the names of dependency entries against package maps, for the
// record that has the entries (the dependent, named by its map key):
//   - "name:native", "name:all" and "name:<native architecture>" stand for
//     "name";
//   - "name:any" for "name", or for the dependent's own architecture's
//     "name:arch" when only that one is known;
//   - "name:<other architecture>" for itself;
//   - "name" of a native dependent for itself, exactly as in a project of
//     one architecture;
//   - "name" of a dependent of a foreign architecture for the package of
//     that architecture ("name:arch") first, then for the bare name (an
//     "Architecture: all" package, or one marked "Multi-Arch: foreign").
//     A bare name marked "Multi-Arch: foreign" comes first: any
//     architecture's package satisfies it, and fetching the foreign one
//     would have apt replace the native tool the computer has.
// "Known" means an available record or a provided name (with or without a
// version) under the key; when no candidate is known, the first one is
// kept, so that messages name what was looked for.
//
// The resolver holds references to the maps, which must outlive it; it
// only reads them.
class DependencyNameResolver {
 public:
  using ProvidedMap = std::map<std::string, std::string, std::less<>>;

  // `native_architecture` is a dpkg name ("amd64"); empty when unknown, in
  // which case only "native", "any" and "all" stand for the bare name.
  DependencyNameResolver(std::string_view native_architecture, const PackageMap& available, const ProvidedMap& provided)
      : native_(native_architecture), available_(available), provided_(provided) {}

  // The map key that `name` stands for in the entries of `dependent`.
  std::string key_of(std::string_view name, std::string_view dependent) const;
  // Replaces an item's name by its key; leaves bare names of native
  // dependents (the common case) untouched without copying them.
  void resolve(DependencyItem& item, std::string_view dependent) const;

 private:
  bool known(std::string_view key) const;
  std::string first_known(std::string first, std::string second) const;

  std::string_view native_;
  const PackageMap& available_;
  const ProvidedMap& provided_;
};

}  // namespace kest
