// Whether a package name or a version is one that Debian allows. Records
// from lists that break these rules are refused when the lists are read,
// so that such a value never reaches a listing, a download or a command
// line. Stateless; safe from any thread.
#pragma once

#include <string_view>

namespace kest {

// A package name: lower-case letters, digits, "+", "-" and ".", starting
// with a letter or a digit (one character is enough, as for dpkg). One ":arch" qualifier (lower-case
// letters, digits, "-") may follow, as this system names records of a
// foreign architecture.
bool is_valid_package_name(std::string_view name);

// A version: [epoch:]upstream[-revision]. The epoch is digits; the
// upstream part starts with a digit and holds letters, digits, ".", "+",
// "~", "-" (only when a revision follows) and ":" (only after an epoch);
// the revision holds letters, digits, ".", "+" and "~".
bool is_valid_version(std::string_view version);

}  // namespace kest
