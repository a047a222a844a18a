// The Debian version ordering used for every version decision: which of two
// packages of one name is kept while lists are read, whether an installed
// package is upgradable, the order of package records, and whether a version
// satisfies a dependency's relation.
//
// A version text is "epoch:version-revision" (epoch and revision optional).
// Parts are compared run by run, a run being the longest stretch of
// characters of one class (letters, digits, tildes, other bytes). The end of
// the shorter text counts as trailing spaces. Digit runs compare by numeric
// value; other runs byte by byte, a shorter run that is a prefix of the
// longer one being smaller. The revision starts after the first hyphen, and
// only epochs 0 to 10 have their parts read. This follows dpkg's character
// weights but not in every case its results: "1.0a" sorts after "1.0a1",
// "1.0." after "1.0.1", "1.0~~" after "1.0~".
//
// DebianCompare has no state; everything here is safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"

namespace kest {

class DebianCompare {
 public:
  // One version text split into its parts.
  class VersionData {
   public:
    // Splits at the first ':' (epoch before it: its leading integer, 0 when
    // there is none; no ':' means epoch 0). The body runs to the next ':' or
    // the end; a second ':' and everything after it is ignored. The body's
    // first '-' separates version and revision. For an epoch below 0 or above
    // 10 both parts stay absent.
    explicit VersionData(std::string_view raw_version);

    std::int32_t epoch() const { return epoch_; }
    const OptString& version() const { return version_; }
    const OptString& revision() const { return revision_; }

   private:
    std::int32_t epoch_ = 0;
    OptString version_;
    OptString revision_;
  };

  // One character of a version text with its class and weight.
  class VersionTokenType {
   public:
    explicit VersionTokenType(char token) : token_(token) {}

    char get_token() const { return token_; }
    // "alpha" (ASCII letters), "digit", "tilde" or "delimit" (every other byte).
    const std::string& get_token_type() const;
    // The weight used when characters of different classes meet: '~' -1, a
    // digit 0, a letter or ASCII white space its code, any other byte its
    // code as a signed byte plus 256. Different classes never weigh the same.
    int get_token_order() const;

   private:
    char token_;
  };

  // Orders two complete version texts: -1, 0 or 1. Surrounding white space
  // is ignored. 0 when either is absent.
  static int compare(const OptString& ver1, const OptString& ver2);

  // Orders two version parts (two versions or two revisions) without any
  // splitting: -1, 0 or 1. An absent part is smaller than any present one,
  // the empty one included; two absent parts are equal.
  static int compare_version_string(const OptString& ver1, const OptString& ver2);

  // Whether "ver1 eq_operator ver2" holds for the dependency operators "=",
  // ">>", "<<", ">=" and "<=" (surrounding white space ignored). An absent or
  // empty operator is no constraint: true. Any other operator is false.
  static bool compare_equality_string(const OptString& ver1, const OptString& ver2,
                                      const OptString& eq_operator);

  // dpkg's own ordering of two version texts (`dpkg --compare-versions`):
  // the epoch before the first ":", the revision after the last "-", runs
  // of non-digits by dpkg's character weights (the end of a text weighs
  // as nothing, "~" less), runs of digits by value. -1, 0 or 1; surrounding
  // white space is ignored. The dependency finder judges constraints with
  // it, as apt does.
  static int compare_as_dpkg(std::string_view ver1, std::string_view ver2);
  // Whether "ver1 eq_operator ver2" holds in dpkg's ordering; operators as
  // for compare_equality_string (also "<" and ">", dpkg's old spellings of
  // "<=" and ">="). An absent version on either side, or an absent or
  // empty operator, is true.
  static bool satisfies_as_dpkg(const OptString& ver1, const OptString& ver2, const OptString& eq_operator);
};

}  // namespace kest
