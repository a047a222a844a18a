// Checks DebianCompare against `dpkg --compare-versions` on the versions of
// this machine's package lists. The two orderings differ on purpose in a few
// known ways; every disagreement must be one of them, and anything else fails
// with the pair that showed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "debian/debian_compare.h"
#include "os/process_manager.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kListsDirectory = "/var/lib/apt/lists";
constexpr const char* kAptHelper = "/usr/lib/apt/apt-helper";
constexpr std::size_t kPrefixPairs = 2000;
constexpr std::size_t kRandomPairs = 1000;
constexpr std::uint32_t kSeed = 20240611;

std::vector<fs::path> find_package_lists() {
  std::vector<fs::path> lists;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kListsDirectory, ec)) {
    if (entry.is_regular_file(ec) && contains(entry.path().filename().string(), "_Packages"))
      lists.push_back(entry.path());
  }
  std::sort(lists.begin(), lists.end());
  return lists;
}

// Streams the decompressed list through apt-helper and keeps the "Version:"
// values only; the lists are far too large to hold whole.
bool read_versions(const fs::path& list, std::set<std::string>& versions) {
  const std::string command = std::string(kAptHelper) + " cat-file " + shell_quote(list.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  char* line = nullptr;
  std::size_t capacity = 0;
  constexpr std::string_view kField = "Version:";
  while (::getline(&line, &capacity, pipe) >= 0) {
    const std::string_view text(line);
    if (text.starts_with(kField)) versions.insert(trim(text.substr(kField.size())));
  }
  std::free(line);
  return ::pclose(pipe) == 0;
}

std::size_t common_prefix(const std::string& a, const std::string& b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// Neighbours in byte order share a long prefix, so their first difference
// lies deep in the text where the run rules matter; random pairs cover the
// plain cases. std::mt19937 yields the same numbers everywhere.
std::vector<std::pair<std::string, std::string>> make_pairs(const std::vector<std::string>& versions) {
  std::mt19937 rng(kSeed);
  std::vector<std::pair<std::string, std::string>> pairs;

  std::vector<std::size_t> neighbours;
  for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
    const std::size_t shorter = std::min(versions[i].size(), versions[i + 1].size());
    const std::size_t prefix = common_prefix(versions[i], versions[i + 1]);
    if (prefix >= 3 && prefix * 2 >= shorter) neighbours.push_back(i);
  }
  for (std::size_t k = 0; k < neighbours.size() && k < kPrefixPairs; ++k) {
    std::swap(neighbours[k], neighbours[k + rng() % (neighbours.size() - k)]);
    pairs.emplace_back(versions[neighbours[k]], versions[neighbours[k] + 1]);
  }
  for (std::size_t k = 0; versions.size() > 1 && k < kRandomPairs; ++k) {
    const std::size_t i = rng() % versions.size(), j = rng() % versions.size();
    if (i != j) pairs.emplace_back(versions[i], versions[j]);
  }
  return pairs;
}

// dpkg's answer as -1, 0 or 1, with at most two calls; absent when dpkg
// failed or rejected a version.
std::optional<int> dpkg_compare(const std::string& a, const std::string& b) {
  auto holds = [&](const char* relation) {
    return ProcessManager::run_get_status({"dpkg", "--compare-versions", a, relation, b}, "");
  };
  const std::optional<int> less = holds("lt");
  if (!less || *less > 1) return std::nullopt;
  if (*less == 0) return -1;
  const std::optional<int> equal = holds("eq");
  if (!equal || *equal > 1) return std::nullopt;
  return *equal == 0 ? 0 : 1;
}

// The known ways in which our ordering departs from dpkg's.
enum class Kind {
  kRunEndBeforeDigit,   // "1.0a" vs "1.0a1", "~rc" vs "~rc1": the end (a space) outweighs a digit
  kDelimiterRunAtEnd,   // "1.0." vs "1.0.1": ". " against "." byte-wise
  kTildeRunLength,      // "~~" vs "~": tilde runs compare byte-wise
  kLetterRunPrefix,     // "git.1" vs "gitab": the run "git" is a prefix of "gitab", so smaller,
                        // where dpkg weighs the '.' above the letter
  kUnreadEpoch,         // both epochs above 10: neither part is read
  kFirstHyphenSplit,    // the revision starts after the first hyphen, dpkg's after the last
};
constexpr std::pair<Kind, const char*> kKindNames[] = {
    {Kind::kRunEndBeforeDigit, "run-end-before-digit"},
    {Kind::kDelimiterRunAtEnd, "delimiter-run-at-end"},
    {Kind::kTildeRunLength, "tilde-run-length"},
    {Kind::kLetterRunPrefix, "letter-run-prefix"},
    {Kind::kUnreadEpoch, "unread-epoch"},
    {Kind::kFirstHyphenSplit, "first-hyphen-split"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view body_of(std::string_view version) {
  if (const std::size_t colon = version.find(':'); colon != std::string_view::npos) version.remove_prefix(colon + 1);
  return version.substr(0, version.find(':'));
}

// Our ordering with the revision split at the last hyphen, as dpkg splits it.
int compare_split_at_last_hyphen(const std::string& a, const std::string& b) {
  const int epoch_a = DebianCompare::VersionData(a).epoch(), epoch_b = DebianCompare::VersionData(b).epoch();
  if (epoch_a != epoch_b) return epoch_a > epoch_b ? 1 : -1;
  auto split = [](std::string_view body) -> std::pair<OptString, OptString> {
    const std::size_t hyphen = body.rfind('-');
    if (hyphen == std::string_view::npos) return {std::string(body), std::nullopt};
    return {std::string(body.substr(0, hyphen)), std::string(body.substr(hyphen + 1))};
  };
  const auto [version_a, revision_a] = split(body_of(a));
  const auto [version_b, revision_b] = split(body_of(b));
  if (const int r = DebianCompare::compare_version_string(version_a, version_b); r != 0) return r;
  return DebianCompare::compare_version_string(revision_a, revision_b);
}

// Finds which known rule made us disagree with dpkg: first the splitting,
// then the characters where the deciding parts first differ.
std::optional<Kind> classify(const std::string& a, const std::string& b, int dpkg_result) {
  const DebianCompare::VersionData da(a), db(b);
  if (da.epoch() == db.epoch() && (da.epoch() < 0 || da.epoch() > 10)) return Kind::kUnreadEpoch;
  if (da.epoch() != db.epoch()) return std::nullopt;

  const std::string_view body_a = body_of(a), body_b = body_of(b);
  const bool several_hyphens =
      std::count(body_a.begin(), body_a.end(), '-') > 1 || std::count(body_b.begin(), body_b.end(), '-') > 1;
  if (several_hyphens && compare_split_at_last_hyphen(a, b) == dpkg_result) return Kind::kFirstHyphenSplit;

  const bool versions_decide = DebianCompare::compare_version_string(da.version(), db.version()) != 0;
  const OptString& part_a = versions_decide ? da.version() : da.revision();
  const OptString& part_b = versions_decide ? db.version() : db.revision();
  if (!part_a || !part_b) return std::nullopt;
  const std::string& s1 = *part_a;
  const std::string& s2 = *part_b;

  // Walk to the first difference; digit runs of equal value ("01", "1") are
  // equal in both orderings and are stepped over whole.
  std::size_t i = 0, j = 0;
  while (i < s1.size() && j < s2.size()) {
    if (is_digit(s1[i]) && is_digit(s2[j])) {
      std::size_t end_i = i, end_j = j;
      while (end_i < s1.size() && is_digit(s1[end_i])) ++end_i;
      while (end_j < s2.size() && is_digit(s2[end_j])) ++end_j;
      auto value = [](std::string_view run) { return run.substr(std::min(run.find_first_not_of('0'), run.size())); };
      if (value(std::string_view(s1).substr(i, end_i - i)) != value(std::string_view(s2).substr(j, end_j - j))) break;
      i = end_i;
      j = end_j;
    } else if (s1[i] == s2[j]) {
      ++i;
      ++j;
    } else {
      break;
    }
  }
  const bool end1 = i == s1.size(), end2 = j == s2.size();
  if (end1 && end2) return std::nullopt;
  const char before = i > 0 ? s1[i - 1] : '\0';  // the same in both texts
  const char c1 = end1 ? '\0' : s1[i], c2 = end2 ? '\0' : s2[j];
  const char other = end1 ? c2 : c1;  // the character the end meets
  auto is_delimiter = [](char c) { return c != '\0' && !is_letter(c) && !is_digit(c) && c != '~'; };

  if (end1 || end2) {
    if (is_digit(other) && (before == '\0' || is_letter(before) || before == '~')) return Kind::kRunEndBeforeDigit;
    if ((is_digit(other) || is_letter(other)) && is_delimiter(before)) return Kind::kDelimiterRunAtEnd;
  }
  if (before == '~' && (c1 == '~' || c2 == '~')) return Kind::kTildeRunLength;
  if (is_letter(before) && ((is_letter(c1) && is_delimiter(c2)) || (is_delimiter(c1) && is_letter(c2))))
    return Kind::kLetterRunPrefix;
  return std::nullopt;
}

TEST(DebianCompareDpkgTest, AgreesWithDpkgExceptForTheKnownDifferences) {
  if (!fs::exists(kAptHelper)) GTEST_SKIP() << kAptHelper << " not found: not a Debian-family system";
  if (!ProcessManager::run_get_status({"dpkg", "--version"}, "")) GTEST_SKIP() << "dpkg cannot be run";
  const std::vector<fs::path> lists = find_package_lists();
  if (lists.empty()) GTEST_SKIP() << "no package lists (\"*_Packages*\") in " << kListsDirectory;

  std::set<std::string> unique;
  for (const auto& list : lists) EXPECT_TRUE(read_versions(list, unique)) << "cannot read " << list;
  ASSERT_GT(unique.size(), 1u) << "no versions in the package lists";
  const std::vector<std::string> versions(unique.begin(), unique.end());
  const auto pairs = make_pairs(versions);

  std::vector<std::optional<int>> dpkg_results(pairs.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned thread_count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned t = 0; t < thread_count; ++t) {
    workers.emplace_back([&] {
      for (std::size_t k; (k = next++) < pairs.size();) dpkg_results[k] = dpkg_compare(pairs[k].first, pairs[k].second);
    });
  }
  for (auto& worker : workers) worker.join();

  std::size_t agreements = 0;
  std::map<Kind, std::size_t> per_kind;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto& [a, b] = pairs[k];
    if (!dpkg_results[k]) {
      ADD_FAILURE() << "dpkg could not compare \"" << a << "\" and \"" << b << "\"";
      continue;
    }
    const int ours = DebianCompare::compare(a, b);
    if (ours == *dpkg_results[k]) {
      ++agreements;
      continue;
    }
    if (const auto kind = classify(a, b, *dpkg_results[k])) {
      ++per_kind[*kind];
    } else {
      ADD_FAILURE() << "unexplained disagreement: \"" << a << "\" vs \"" << b << "\": ours " << ours << ", dpkg "
                    << *dpkg_results[k];
    }
  }

  std::string summary = format("DebianCompare vs dpkg: %zu pairs checked, %zu agree; disagreements:", pairs.size(),
                               agreements);
  for (const auto& [kind, name] : kKindNames) summary += format(" %s %zu", name, per_kind[kind]);
  std::cout << summary << std::endl;
}

}  // namespace
}  // namespace kest
