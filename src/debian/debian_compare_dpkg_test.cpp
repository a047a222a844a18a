// Checks DebianCompare against `dpkg --compare-versions`, which must agree
// on every pair: a table of hard cases, and every version of this machine's
// package lists. For the lists, the versions are sorted in our order and
// dpkg judges each neighbouring pair; dpkg's order being total, agreement on
// all neighbours means agreement on every pair of those versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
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
constexpr const char* kDpkgStatus = "/var/lib/dpkg/status";
constexpr const char* kAptHelper = "/usr/lib/apt/apt-helper";

bool dpkg_runs() { return ProcessManager::run_get_status({"dpkg", "--version"}, "").value_or(1) == 0; }

// Whether dpkg holds "a relation b" (relation "lt", "eq" or "gt"); absent
// when dpkg failed or rejected a version.
std::optional<bool> dpkg_holds(const std::string& a, const char* relation, const std::string& b) {
  const std::optional<int> status = ProcessManager::run_get_status({"dpkg", "--compare-versions", a, relation, b}, "");
  if (!status || *status > 1) return std::nullopt;
  return *status == 0;
}

// dpkg's order of a and b as -1, 0 or 1; absent when dpkg rejected one.
std::optional<int> dpkg_compare(const std::string& a, const std::string& b) {
  const std::optional<bool> less = dpkg_holds(a, "lt", b);
  if (!less) return std::nullopt;
  if (*less) return -1;
  const std::optional<bool> equal = dpkg_holds(a, "eq", b);
  if (!equal) return std::nullopt;
  return *equal ? 0 : 1;
}

// Runs job(k) for k in [0, count) on a few threads; dpkg is a process per
// question, so the questions go in parallel.
void run_parallel(std::size_t count, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned thread_count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned t = 0; t < thread_count; ++t) {
    workers.emplace_back([&] {
      for (std::size_t k; (k = next++) < count;) job(k);
    });
  }
  for (auto& worker : workers) worker.join();
}

// The package lists and the dpkg status file.
std::vector<fs::path> find_version_sources() {
  std::vector<fs::path> lists;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kListsDirectory, ec)) {
    if (entry.is_regular_file(ec) && contains(entry.path().filename().string(), "_Packages"))
      lists.push_back(entry.path());
  }
  std::sort(lists.begin(), lists.end());
  if (fs::exists(kDpkgStatus, ec)) lists.emplace_back(kDpkgStatus);
  return lists;
}

// Streams the decompressed list (apt-helper reads the status file as it is) and keeps the "Version:"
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

// The cases where an order that is almost dpkg's goes wrong. A case dpkg
// rejects as bad syntax is not judged, when it is marked so.
struct HardCase {
  const char* a;
  const char* b;
  bool dpkg_may_reject = false;
};
constexpr HardCase kHardCases[] = {
    // Epochs above 10 and of several digits.
    {"11:1", "9:1"},
    {"100:1", "11:1"},
    {"100:1", "9:1"},
    {"11:1.0", "11:2.0"},
    {"10:2", "11:1"},
    {"00011:1", "9:1"},
    {"2147483647:1", "2147483646:2"},
    {"99999999999999999999:1", "99999999999999999998:2", true},  // past dpkg's limit
    {"0:1.0", "1.0"},
    {"1:1.0", "2.0"},
    // Several hyphens: the revision starts after the last one.
    {"1.0-2-3", "1.0-2-4"},
    {"1.0-2-3", "1.0-10"},
    {"1.0-beta-1", "1.0-1"},
    {"1.0-2-1", "1.0-10"},
    {"1.2-3-4", "1.2-3"},
    // Tildes.
    {"1.0~rc1", "1.0"},
    {"1.0~rc1", "1.0~rc2"},
    {"1.0~~", "1.0~"},
    {"1.0~~a", "1.0~~"},
    {"1.0~a", "1.0~~"},
    {"1.0~rc", "1.0~rc1"},
    {"1.0-1~", "1.0-1"},
    // Letters against digits and other bytes, runs that end.
    {"1.0a", "1.0.1"},
    {"1.0a", "1.0a1"},
    {"1.0.", "1.0.1"},
    {"1.0.", "1.0.a"},
    {"1.0+", "1.0+."},
    {"1.0a.1", "1.0ab"},
    {"1.0A", "1.0a"},
    {"1.0+b1", "1.0.1"},
    {"1.0z", "1.0+"},
    // Leading zeros and long digit runs.
    {"1.01", "1.1"},
    {"1.01a", "1.1b"},
    {"1.001.5", "1.1.4"},
    {"1.0", "1.00"},
    {"1.99999999999999999999", "1.100000000000000000000"},
    // Empty and absent revisions, a second colon.
    {"1.0", "1.0-0"},
    {"1.0-", "1.0", true},
    {"1.0-", "1.0-0", true},
    {"1:2.0:3-1", "1:2.0"},
};

TEST(DebianCompareDpkgTest, HardCasesAgreeWithDpkg) {
  if (!dpkg_runs()) GTEST_SKIP() << "dpkg cannot be run";
  for (const HardCase& c : kHardCases) {
    for (const auto& [a, b] : {std::pair<std::string, std::string>(c.a, c.b), {c.b, c.a}}) {
      const std::optional<int> dpkg = dpkg_compare(a, b);
      if (!dpkg) {
        if (!c.dpkg_may_reject) ADD_FAILURE() << "dpkg could not compare \"" << a << "\" and \"" << b << "\"";
        continue;
      }
      EXPECT_EQ(DebianCompare::compare(a, b), *dpkg) << "\"" << a << "\" vs \"" << b << "\"";
    }
  }
}

TEST(DebianCompareDpkgTest, EveryVersionOfTheListsInDpkgsOrder) {
  if (!fs::exists(kAptHelper)) GTEST_SKIP() << kAptHelper << " not found: not a Debian-family system";
  if (!dpkg_runs()) GTEST_SKIP() << "dpkg cannot be run";
  const std::vector<fs::path> sources = find_version_sources();
  if (sources.empty()) GTEST_SKIP() << "no package lists (\"*_Packages*\") in " << kListsDirectory;

  std::set<std::string> unique;
  for (const auto& source : sources) EXPECT_TRUE(read_versions(source, unique)) << "cannot read " << source;
  ASSERT_GT(unique.size(), 1u) << "no versions in the package lists";
  std::vector<std::string> versions(unique.begin(), unique.end());
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return DebianCompare::compare(a, b) < 0; });

  // For each neighbouring pair, whether dpkg holds what we hold: "lt" or,
  // for versions we find equal, "eq".
  std::vector<std::optional<bool>> agrees(versions.size() - 1);
  run_parallel(agrees.size(), [&](std::size_t k) {
    const bool equal = DebianCompare::compare(versions[k], versions[k + 1]) == 0;
    agrees[k] = dpkg_holds(versions[k], equal ? "eq" : "lt", versions[k + 1]);
  });

  std::size_t disagreements = 0;
  for (std::size_t k = 0; k < agrees.size(); ++k) {
    const std::string& a = versions[k];
    const std::string& b = versions[k + 1];
    if (!agrees[k]) {
      ADD_FAILURE() << "dpkg could not compare \"" << a << "\" and \"" << b << "\"";
    } else if (!*agrees[k]) {
      ++disagreements;
      ADD_FAILURE() << "disagreement: \"" << a << "\" vs \"" << b << "\": ours " << DebianCompare::compare(a, b)
                    << ", dpkg " << dpkg_compare(a, b).value_or(2);
    }
  }
  std::cout << format("DebianCompare vs dpkg: %zu versions, %zu neighbouring pairs, %zu disagreements", versions.size(),
                      agrees.size(), disagreements)
            << std::endl;
}

}  // namespace
}  // namespace kest
