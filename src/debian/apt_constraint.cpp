#include "debian/apt_constraint.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "util/simple_regex.h"
#include "util/text.h"

namespace kest {
namespace {

constexpr std::string_view kOriginMarker = "release o=";
constexpr std::string_view kReleaseMarker = "release a=";
constexpr std::string_view kOriginUrlMarker = "origin";

// Brings the three pin forms the source matching understands to one shape,
// "<kind> <value>"; any other pin is kept as it is and selects no source.
std::string normalise_pin(std::string_view pin) {
  if (contains(pin, kOriginMarker)) {
    std::string normalised = "Origin " + trim(replace_all(pin, kOriginMarker, ""));
    // A PPA's origin label is "LP-PPA-owner-name"; with the archive host in
    // its place it equals the PPA address with its slashes turned to hyphens.
    return replace_all(normalised, "LP-PPA", kPpaArchiveHost);
  }
  if (contains(pin, kReleaseMarker)) return "Release " + trim(replace_all(pin, kReleaseMarker, ""));
  if (contains(pin, kOriginUrlMarker)) return "Origin-URL " + trim(replace_all(pin, kOriginUrlMarker, ""));
  return std::string(pin);
}

int parse_priority(std::string_view priority) {
  const std::int64_t value = parse_leading_int(trim(priority));
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

AptConstraint::AptConstraint(std::string_view package, std::string_view pin, std::string_view priority)
    : pin_(normalise_pin(pin)), priority_(parse_priority(priority)) {
  const std::string stripped = trim(package);
  if (contains(stripped, " ")) {
    for (const std::string& part : split(stripped, " ")) packages_.push_back(trim(part));
  } else {
    packages_.push_back(stripped);
  }
}

bool AptConstraint::selects_package(std::string_view package_name) const {
  return std::any_of(packages_.begin(), packages_.end(), [&](const std::string& pattern) {
    const std::string stripped = trim(pattern);
    // Two spaces in a row leave an empty pattern; it stands for no package.
    return !stripped.empty() && SimpleRegex::check(stripped, package_name);
  });
}

std::vector<std::shared_ptr<AptConstraint>> AptConstraint::parse_stanzas(std::string_view text) {
  std::vector<std::shared_ptr<AptConstraint>> constraints;
  std::optional<std::string> package, pin, priority;
  auto flush = [&] {
    if (package && pin && priority) constraints.push_back(std::make_shared<AptConstraint>(*package, *pin, *priority));
  };
  for (const std::string& line : split(text, "\n")) {
    if (contains(line, "Package: ")) {
      package = trim(replace_all(line, "Package: ", ""));
    } else if (starts_with(line, "Pin: ")) {
      pin = trim(std::string_view(line).substr(5));
    } else if (starts_with(line, "Pin-Priority: ")) {
      priority = trim(std::string_view(line).substr(14));
    } else if (trim(line).empty()) {
      flush();
      package.reset();
      pin.reset();
      priority.reset();
    }
    // Anything else (Explanation lines, comments) carries nothing we use.
  }
  flush();
  return constraints;
}

void AptConstraintSorter::sort(std::vector<AptConstraintPtr>& list) {
  std::stable_sort(list.begin(), list.end(), [](const AptConstraintPtr& a, const AptConstraintPtr& b) {
    return a->get_priority() > b->get_priority();
  });
}

}  // namespace kest
