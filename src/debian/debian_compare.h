// The one Debian version order, dpkg's (`dpkg --compare-versions`), used for
// every version decision: which of two records of one name is kept while
// lists are read, whether an installed package is upgradable, the order of
// package records, and whether a version meets a dependency's relation.
//
// A version text is "[epoch:]upstream[-revision]". The epoch is the text
// before the first ':' (none means 0), a number of any size; the revision is
// the text after the LAST '-' (none means empty), the upstream version what
// lies between. Epochs order first, then upstream versions, then revisions.
// Two parts compare alternately by a run of non-digits, character by
// character in dpkg's weights ('~' below the end of the text, the end below
// letters, letters by their code below every other byte), and by a run of
// digits, as numbers of any size (leading zeros do not count). Surrounding
// white space is ignored.
//
// DebianCompare has no state; everything here is safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace kest {

class DebianCompare {
 public:
  // A dependency relation as dpkg reads its operator. kAny: no operator
  // (absent or blank), which every version meets; kUnknown: an operator
  // dpkg does not know, which no version meets.
  enum class Relation : std::uint8_t { kAny, kEqual, kLater, kEarlier, kLaterOrEqual, kEarlierOrEqual, kUnknown };

  // Orders two version texts in dpkg's order: -1, 0 or 1.
  static int compare(std::string_view ver1, std::string_view ver2);

  // Reads an operator text (surrounding white space ignored): "<<", "<=",
  // "=", ">=", ">>", and the obsolete "<" and ">", which dpkg reads as "<="
  // and ">=".
  static Relation parse_relation(std::string_view op);

  // Whether two versions whose compare() is `order` stand in `relation`
  // (the first version on the left of the operator).
  static bool holds(int order, Relation relation);

  // Whether `version relation required` holds.
  static bool satisfies(std::string_view version, Relation relation, std::string_view required) {
    return relation == Relation::kAny || holds(compare(version, required), relation);
  }
};

}  // namespace kest
