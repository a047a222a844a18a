// One stanza of an apt preferences file: the package patterns it pins, the
// normalised pin that selects repository sources, and its priority; and the
// stable sort that puts the highest priority first. Plain values, safe to
// read from any thread once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

// The host that serves personal package archives; pins on PPA origin labels
// and the short "ppa:" form of a source use it.
inline constexpr std::string_view kPpaArchiveHost = "ppa.launchpad.net";

class AptConstraint {
 public:
  // From the three texts of a stanza, each as read without its key.
  AptConstraint(std::string_view package, std::string_view pin, std::string_view priority);

  const std::vector<std::string>& get_packages() const { return packages_; }
  const std::string& get_pin() const { return pin_; }
  int get_priority() const { return priority_; }

  // Whether one of the package patterns matches the name (wildcard test).
  bool selects_package(std::string_view package_name) const;

  // Reads the stanzas of one preferences file's text, in order.
  static std::vector<std::shared_ptr<AptConstraint>> parse_stanzas(std::string_view text);

 private:
  std::vector<std::string> packages_;
  std::string pin_;
  int priority_ = 0;
};

using AptConstraintPtr = std::shared_ptr<AptConstraint>;

class AptConstraintSorter {
 public:
  // Highest priority first; equal priorities keep their order.
  static void sort(std::vector<AptConstraintPtr>& list);
};

}  // namespace kest
