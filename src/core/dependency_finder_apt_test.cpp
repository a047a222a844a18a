// The dependency finder measured against apt itself: each case is a tiny
// repository (a flat Packages list) and a dpkg status file, written at test
// time; `apt-get -s install NAME` computes apt's installation over them,
// with no root and no lock, and every package apt would install or upgrade
// (name and version) must be in the finder's list, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "os/base_manager.h"
#include "os/test_support.h"
#include "core/dependency_finder.h"
#include "os/process_manager.h"
#include "core/repository_manager.h"
#include "debian/source.h"
#include "core/source_manager.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;  // "name version"

// Written for apt and for the finder alike, so both look for the same repository. The option in
// brackets makes apt accept a list that has no signed Release file beside it, which matters
// because the fixture writes only the Packages lists. The .invalid domain is reserved and never
// resolves, so no case can depend on the network.
constexpr const char* kSourceLine = "deb [trusted=yes] http://fixture.invalid/repo bookworm main\n";
// The start of the name apt gives a downloaded list: host and path without the scheme, then dists,
// suite, component and architecture, with each slash turned into an underscore. The constructor
// adds "amd64_Packages" or "i386_Packages" to it. It has to change together with kSourceLine,
// otherwise the lists no longer belong to the source apt reads.
constexpr const char* kListPrefix = "fixture.invalid_repo_dists_bookworm_main_binary-";

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// can be read by the next step. Binary mode keeps the "\n" line ends as they are, and an existing
// file of that name is replaced.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One repository and status file in a scratch directory, asked of apt and
// of the finder.
class AptFixture {
 public:
  // Lays out one tree for two readers. Both take the package lists and the status file from
  // "lists", so a difference in the results can't come from different input. The "etc" and "cache"
  // parts serve the apt command, while "sources", "data" and "projects" serve the managers that
  // feed the finder.
  AptFixture(const std::string& packages, const std::string& status) {
    // apt refuses to work when the "partial" directories below its lists and archives are absent,
    // so they are made although nothing is ever put there. The empty sources.list.d and
    // preferences.d stand in for those of the computer running the test, whose extra sources or
    // pins would otherwise change apt's answer.
    for (const char* sub : {"lists/partial", "cache/archives/partial", "etc/sources.list.d", "etc/preferences.d",
                            "etc/apt.conf.d", "sources", "data", "projects"}) {
      fs::create_directories(dir_.path() + "/" + sub);
    }
    write_file(dir_.path() + "/etc/sources.list", kSourceLine);
    write_file(dir_.path() + "/sources/sources.list", kSourceLine);
    // One list per architecture; "all" packages are in both.
    std::string amd64, i386;
    // pkg() ends each paragraph with an empty line, so splitting there gives whole paragraphs and
    // possibly an empty rest, which the next line drops. The split takes the separator away, which
    // is why "\n\n" is added again when a paragraph is copied to a list.
    for (const std::string& paragraph : split(packages, "\n\n")) {
      if (trim(paragraph).empty()) continue;
      // The searches include the line end, so they match the whole value. pkg() always writes
      // Priority after Architecture, which guarantees that line end even after the split.
      const bool foreign = paragraph.find("Architecture: i386\n") != std::string::npos;
      const bool all = paragraph.find("Architecture: all\n") != std::string::npos;
      // An amd64 paragraph is neither foreign nor "all" and goes to the first list only; an i386
      // one goes to the second only; an "all" one passes both tests and goes to both.
      if (!foreign || all) amd64 += paragraph + "\n\n";
      if (foreign || all) i386 += paragraph + "\n\n";
    }
    write_file(dir_.path() + "/lists/" + kListPrefix + "amd64_Packages", amd64);
    write_file(dir_.path() + "/lists/" + kListPrefix + "i386_Packages", i386);
    write_file(dir_.path() + "/lists/status", status);
  }

  // What `apt-get -s install` would install or upgrade; nullopt when apt
  // cannot install the package.
  std::optional<Names> apt(const std::string& name, bool recommends) const { return apt(split(name, " "), recommends); }

  // Runs one simulated installation of all targets together and reads the result from apt's
  // output. The two handlers are connected before run(), since they are the only way the output
  // and the exit code get here. The options replace the state, cache and source paths of the
  // computer, so an ordinary user can run it and the installed system has no part in the answer.
  std::optional<Names> apt(const std::vector<std::string>& targets, bool recommends) const {
    const std::string d = dir_.path();
    ProcessManager process;
    std::vector<std::string> lines;
    std::optional<int> status;
    process.output_changed.connect([&lines](const std::string& line) { lines.push_back(line); });
    process.finished.connect([&status](int code) { status = code; });
    // Both architectures are set here, not taken from the computer, so a case with "top:i386"
    // gives the same answer on a host that has no foreign architecture. The extended_states path
    // names a file the fixture doesn't write, so apt has no record of automatically installed
    // packages and treats those in the status file as chosen by hand.
    std::vector<std::string> args{"apt-get",
                                  "-s",
                                  "-q",
                                  "-o",
                                  "Dir::State::status=" + d + "/lists/status",
                                  "-o",
                                  "Dir::State::Lists=" + d + "/lists",
                                  "-o",
                                  "Dir::State::extended_states=" + d + "/extended_states",
                                  "-o",
                                  "Dir::Etc::SourceList=" + d + "/etc/sources.list",
                                  "-o",
                                  "Dir::Etc::SourceParts=" + d + "/etc/sources.list.d",
                                  "-o",
                                  "Dir::Etc::Preferences=" + d + "/etc/preferences",
                                  "-o",
                                  "Dir::Etc::PreferencesParts=" + d + "/etc/preferences.d",
                                  "-o",
                                  "Dir::Cache=" + d + "/cache",
                                  "-o",
                                  "Dir::Cache::pkgcache=" + d + "/cache/pkgcache.bin",
                                  "-o",
                                  "Dir::Cache::srcpkgcache=" + d + "/cache/srcpkgcache.bin",
                                  "-o",
                                  "Dir::Cache::archives=" + d + "/cache/archives",
                                  "-o",
                                  "Debug::NoLocking=1",
                                  "-o",
                                  "APT::Architecture=amd64",
                                  "-o",
                                  "APT::Architectures=amd64,i386",
                                  "-o",
                                  std::string("APT::Install-Recommends=") + (recommends ? "true" : "false"),
                                  "-o",
                                  "APT::Install-Suggests=false",
                                  "install"};
    // The targets follow "install" in one command, so apt has to find a single solution for all of
    // them. The case "top gnutls-dev" depends on this: installed one after the other, the two
    // could end differently.
    args.insert(args.end(), targets.begin(), targets.end());
    process.run(args, d);
    // An empty status means that the finished signal never came, which counts as a failure just
    // like a non-zero exit code. Each line apt printed is added to the test report, because apt's
    // own explanation of an impossible installation is the quickest way to see what is wrong with
    // a fixture.
    if (!status || *status != 0) {
      for (const std::string& line : lines) ADD_FAILURE() << "apt-get: " << line;
      return std::nullopt;
    }
    Names names;
    for (const std::string& raw : lines) {
      // "Inst NAME [OLD] (VERSION ORIGIN [ARCH])"
      const std::string line = trim(raw);
      // Only "Inst" lines count. apt also prints a "Conf" line for packages it configures, which
      // would name them again, and "Remv" lines for removals, which the finder's list is not meant
      // to hold.
      if (!line.starts_with("Inst ")) continue;
      const std::vector<std::string> words = split(line, " ");
      if (words.size() < 3) continue;
      std::size_t v = 2;
      // An upgrade has the old version in brackets before the new one, a new installation doesn't.
      // "Inst sys [1.0] (2.0 ..." moves v from 2 to 3 and gives "sys 2.0"; "Inst a (1 ..." stays
      // at 2 and gives "a 1". Dropping the first character removes the opening parenthesis.
      if (words[v].starts_with("[")) ++v;
      if (v >= words.size() || !words[v].starts_with("(")) continue;
      names.insert(words[1] + " " + words[v].substr(1));
    }
    return names;
  }

  // The finder's list for the package, after a scan and marking as the
  // facade does them.
  Names kest(const std::string& name, bool recommends) const {
    // A target text with a blank in it holds several names and goes to the overload below, which
    // passes them to the finder as one selection. A single name takes the other form of
    // get_dependencies, so the table covers both entry points.
    const std::vector<std::string> targets = split(name, " ");
    if (targets.size() > 1) return kest(targets, recommends);
    const std::string d = dir_.path();
    auto base = std::make_shared<BaseManager>(d + "/data", d + "/projects");
    // The directories and configuration files have to be there before initialize_base(), and the
    // base has to be ready before the RepositoryManager scans with it. The marking comes after the
    // scan, since it works on the records the scan has read, and before the finder is made, since
    // the finder relies on their status.
    base->create_directories();
    base->create_configuration_files();
    base->initialize_base();
    auto sources = std::make_shared<SourceManager>(d + "/sources", "binary-amd64", std::vector<std::string>{"i386"});
    RepositoryManager repo(base, sources, d + "/lists");
    repo.scan_repositories();
    repo.reset_mark_packages();
    repo.mark_packages();
    DependencyFinder finder(repo.available_packages(), repo.installed_packages(), repo.provided_packages(),
                            repo.native_architecture());
    finder.set_enable_reverse_dependency_check(true);
    finder.set_install_recommends(recommends);
    Names names;
    // A foreign package is looked up under its qualified name, such as "top:i386". A name the scan
    // didn't find gives an empty set, so the comparison then reports everything apt installs as
    // missing.
    auto it = repo.available_packages()->find(name);
    if (it == repo.available_packages()->end()) return names;
    // The requested package is put into the list by the caller, so it is part of the compared
    // names just as apt's own "Inst" line for it is.
    std::vector<PackagePtr> list{it->second};
    std::unordered_map<std::string, DependencyItem> provides;
    // The finder prints a message for each unmet dependency. The capture keeps these out of the
    // test output; the text is dropped because only the packages are compared here.
    testing::internal::CaptureStdout();
    finder.get_dependencies(it->second, list, provides);
    testing::internal::GetCapturedStdout();
    // Name and version together form the entry, so the right package in the wrong version shows up
    // twice in the report: once as lacking and once as added.
    for (const PackagePtr& p : list) names.insert(p->name().value_or("") + " " + p->version().value_or(""));
    return names;
  }

  // The finder's list for several packages selected together, in one run
  // as the dependency answer makes it.
  Names kest(const std::vector<std::string>& targets, bool recommends) const {
    const std::string d = dir_.path();
    auto base = std::make_shared<BaseManager>(d + "/data", d + "/projects");
    base->create_directories();
    base->create_configuration_files();
    base->initialize_base();
    auto sources = std::make_shared<SourceManager>(d + "/sources", "binary-amd64", std::vector<std::string>{"i386"});
    RepositoryManager repo(base, sources, d + "/lists");
    repo.scan_repositories();
    repo.reset_mark_packages();
    repo.mark_packages();
    DependencyFinder finder(repo.available_packages(), repo.installed_packages(), repo.provided_packages(),
                            repo.native_architecture());
    finder.set_enable_reverse_dependency_check(true);
    finder.set_install_recommends(recommends);
    std::vector<PackagePtr> selection;
    // The order of the targets is kept, because a choice made for an earlier package may have to
    // give way to a later one. A name that was not scanned is left out here and then shows up as
    // lacking in the comparison.
    for (const std::string& name : targets) {
      auto it = repo.available_packages()->find(name);
      if (it != repo.available_packages()->end()) selection.push_back(it->second);
    }
    // Unlike in the run for one package, the list starts empty: the selected packages themselves
    // have to be added by the finder.
    std::vector<PackagePtr> list;
    std::unordered_map<std::string, DependencyItem> provides;
    testing::internal::CaptureStdout();
    finder.get_dependencies(selection, list, provides);
    testing::internal::GetCapturedStdout();
    Names names;
    for (const PackagePtr& p : list) names.insert(p->name().value_or("") + " " + p->version().value_or(""));
    return names;
  }

 private:
  testing_support::TempDir dir_;
};

// A paragraph of the list.
std::string pkg(const std::string& name, const std::string& version, const std::string& fields = "",
                const std::string& arch = "amd64") {
  // The extra fields go between Priority and Filename, so every one of them must end with "\n", or
  // the next field would be glued to its value. The .deb named here doesn't exist, which is enough
  // for a simulation. A case that needs another priority writes its paragraph by hand, as the one
  // with postfix does.
  return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch + "\nPriority: optional\n" + fields +
         "Filename: pool/" + name + "_" + version + "_" + arch + ".deb\nSize: 100\nDescription: " + name + "\n\n";
}

// A paragraph of the status file.
std::string installed(const std::string& name, const std::string& version, const std::string& fields = "",
                      const std::string& state = "install ok installed") {
  // The last "\n" makes the empty line that separates paragraphs, so the extra fields must bring
  // their own line ends here too. The three words of the state are dpkg's wanted action, error
  // flag and current state; "deinstall ok config-files", for instance, describes a removed package
  // whose configuration files remain.
  return "Package: " + name + "\nStatus: " + state + "\nVersion: " + version + "\nArchitecture: amd64\n" + fields +
         "\n";
}

// One row of a table. The target is usually the package "top", but may be a qualified name or
// several names separated by blanks, which are then installed in one run.
struct Case {
  const char* label;
  std::string packages;
  std::string status;
  std::string target = "top";
  bool recommends = true;
};

// Looks for the one usual path and not through PATH. Without apt there is nothing to compare with,
// so the tests skip themselves on other systems and don't fail.
bool apt_get_available() { return fs::exists("/usr/bin/apt-get"); }

// Declared here because the first table uses it before its definition.
void expect_as_apt(std::span<const Case> cases);

TEST(DependencyFinderAgainstAptTest, FixtureTable) {
  if (!apt_get_available()) GTEST_SKIP() << "apt-get is not installed";
  // No expected list is written down, since apt supplies it at run time. As an example, the second
  // row has the groups "a | b", "c (>= 5) | d" and "ghost | e": a is there, c exists only as
  // version 4 so d is taken, and ghost is in no list so e is taken.
  const Case cases[] = {
      {"a chain of Depends and Pre-Depends",
       pkg("top", "1.0", "Depends: a\nPre-Depends: pre\n") + pkg("a", "1.0", "Depends: b (>= 2)\n") + pkg("b", "2.1") +
           pkg("pre", "1.0"),
       ""},
      {"alternatives: the first that can be had",
       pkg("top", "1.0", "Depends: a | b, c (>= 5) | d, ghost | e\n") + pkg("a", "1") + pkg("b", "1") + pkg("c", "4") +
           pkg("d", "1") + pkg("e", "1"),
       ""},
      {"alternatives: an installed later one is enough",
       pkg("top", "1.0", "Depends: a | b\n") + pkg("a", "1") + pkg("b", "1"), installed("b", "1")},
      {"an installed, too old first alternative is upgraded",
       pkg("top", "1.0", "Depends: a (>= 5) | b\n") + pkg("a", "5.1") + pkg("b", "1"), installed("a", "4")},
      {"a virtual name without version, two providers by priority",
       pkg("top", "1.0", "Depends: mta\n") + pkg("exim", "1", "Provides: mta\n") +
           "Package: postfix\nVersion: 1\nArchitecture: amd64\nPriority: standard\nProvides: mta\nFilename: "
           "pool/p.deb\n"
           "Size: 1\nDescription: p\n\n",
       ""},
      {"a virtual name an installed package provides",
       pkg("top", "1.0", "Depends: mta\n") + pkg("exim", "1", "Provides: mta\n"),
       installed("postfix", "1", "Provides: mta\n")},
      {"a versioned virtual name",
       pkg("top", "1.0", "Depends: libgcc1 (>= 1:3.0)\n") +
           pkg("libgcc-s1", "12.2.0-14", "Provides: libgcc1 (= 1:12.2.0-14)\n") +
           pkg("libgcc-old", "1", "Provides: libgcc1\n"),
       ""},
      {"a versioned dependency on an installed, too old package",
       pkg("top", "1.0", "Depends: lib (>= 2)\n") + pkg("lib", "2.5"), installed("lib", "1.0")},
      {"Breaks against an installed version force its upgrade",
       pkg("top", "1.0", "Breaks: sys (<< 2)\n") + pkg("sys", "2.0"), installed("sys", "1.0")},
      {"Conflicts likewise", pkg("top", "1.0", "Conflicts: sys (<= 1.0)\n") + pkg("sys", "2.0"),
       installed("sys", "1.0")},
      {"an installed package's Breaks on the new one", pkg("top", "3.0") + pkg("sys", "2.0"),
       installed("top", "2.0") + installed("sys", "1.0", "Breaks: top (>= 3)\n")},
      {"an upgrade leaves an installed package broken: it is upgraded too",
       pkg("top", "1.0", "Depends: lib (>= 2)\n") + pkg("lib", "2.0") + pkg("app", "2.0", "Depends: lib (= 2.0)\n"),
       installed("lib", "1.0") + installed("app", "1.0", "Depends: lib (= 1.0)\n")},
      {"packages of one source stay in step",
       pkg("top", "1.1", "Source: mesa\n") + pkg("libgbm1", "1.1", "Source: mesa\n"),
       installed("libgbm1", "1.0", "Source: mesa\n")},
      {"a cycle",
       pkg("top", "1.0", "Depends: x\n") + pkg("x", "1", "Depends: y\n") + pkg("y", "1", "Depends: x, top\n"), ""},
      {"Recommends are followed", pkg("top", "1.0", "Recommends: r, ghost\n") + pkg("r", "1"), ""},
      {"Recommends are left out on a computer set so", pkg("top", "1.0", "Recommends: r\n") + pkg("r", "1"), "", "top",
       false},
      {"an upgrade follows only new Recommends",
       pkg("top", "2.0", "Recommends: kept, new\n") + pkg("kept", "1") + pkg("new", "1"),
       installed("top", "1.0", "Recommends: kept\n")},
      {"a foreign architecture",
       pkg("top", "1.0", "Depends: libc6, perl:any, data\n", "i386") +
           pkg("libc6", "2.36", "Multi-Arch: same\n", "i386") + pkg("libc6", "2.36", "Multi-Arch: same\n") +
           pkg("perl", "5.36", "Multi-Arch: allowed\n") + pkg("data", "1", "Multi-Arch: foreign\n", "all"),
       installed("libc6", "2.36", "Multi-Arch: same\n"), "top:i386"},
      {"packages that are not installed in dpkg's status",
       pkg("top", "1.0", "Depends: cfg, gone, half\n") + pkg("cfg", "1") + pkg("gone", "1") + pkg("half", "1"),
       installed("cfg", "1", "", "deinstall ok config-files") + installed("gone", "1", "", "install ok not-installed") +
           installed("unpacked", "1", "", "install ok unpacked")},
      {"versions in dpkg's order",
       pkg("top", "1.0", "Depends: d (>= 2.0a), e (>= 6.2.1+dfsg)\n") + pkg("d", "2.0a1") + pkg("e", "6.2.1+dfsg1-1"),
       installed("e", "6.2.1+dfsg1-1")},
  };
  expect_as_apt(cases);
}

// Compares the finder's list with apt's for every case.
void expect_as_apt(std::span<const Case> cases) {
  for (const Case& c : cases) {
    // Each case gets a scratch directory of its own, so no list, status file or apt cache from one
    // row can reach the next.
    AptFixture fx(c.packages, c.status);
    const std::optional<Names> apt = fx.apt(c.target, c.recommends);
    // These two checks end the whole function, and with it the rest of the table, because a case
    // apt can't solve gives nothing to compare. An empty answer is refused too: two empty lists
    // would agree without testing anything.
    ASSERT_TRUE(apt.has_value()) << c.label << ": apt cannot install it";
    ASSERT_FALSE(apt->empty()) << c.label;
    const Names kest = fx.kest(c.target, c.recommends);
    Names missing, extra;
    // std::set_difference needs both ranges sorted in the same way, which std::set guarantees.
    // Taking the difference in both directions tells a package the finder forgot from one it added
    // needlessly.
    std::set_difference(apt->begin(), apt->end(), kest.begin(), kest.end(), std::inserter(missing, missing.end()));
    std::set_difference(kest.begin(), kest.end(), apt->begin(), apt->end(), std::inserter(extra, extra.end()));
    EXPECT_TRUE(missing.empty()) << c.label << ": the list lacks " << join({missing.begin(), missing.end()}, ", ");
    EXPECT_TRUE(extra.empty()) << c.label << ": the list adds " << join({extra.begin(), extra.end()}, ", ");
  }
}

// Packages that cannot be installed together ("Conflicts"/"Breaks",
// either way, by name or by a provided name): the finder's list must be
// apt's, which never holds both when it can do without one. "x" is always
// a choice among several that something later clashes with.
TEST(DependencyFinderAgainstAptTest, ClashingChoicesTable) {
  if (!apt_get_available()) GTEST_SKIP() << "apt-get is not installed";
  // The common start of most rows. top names m before n, so the choice below m comes up first and
  // whatever n needs meets it afterwards, which is the order these clashes are about.
  const std::string chain = pkg("top", "1", "Depends: m, n\n");
  // In the row where the earlier choice stays, m takes x from "x | w"; y conflicts with x, but n
  // can do with z, so nothing has to be taken back. In the row where the group takes its next
  // alternative, n needs y itself, so x gives way and m gets w instead.
  const Case cases[] = {
      {"a later plain dependency of the selection wins over an alternative it conflicts with",
       pkg("top", "1", "Depends: m, y\n") + pkg("m", "1", "Depends: x | y\n") + pkg("x", "1", "Conflicts: y\n") +
           pkg("y", "1"),
       ""},
      {"the same when the later package declares the conflict",
       pkg("top", "1", "Depends: m, y\n") + pkg("m", "1", "Depends: x | y\n") + pkg("x", "1") +
           pkg("y", "1", "Conflicts: x\n"),
       ""},
      {"a package that gives way leaves what it brought",
       chain + pkg("m", "1", "Depends: x | y\n") + pkg("x", "1", "Depends: xd\nConflicts: y\n") + pkg("xd", "1") +
           pkg("n", "1", "Depends: y\n") + pkg("y", "1"),
       ""},
      {"the group of the package that gave way takes its next alternative",
       chain + pkg("m", "1", "Depends: x | w\n") + pkg("x", "1") + pkg("w", "1") + pkg("n", "1", "Depends: y\n") +
           pkg("y", "1", "Conflicts: x\n"),
       ""},
      {"breaks on both sides",
       chain + pkg("m", "1", "Depends: x | y\n") + pkg("x", "1", "Breaks: y\n") + pkg("n", "1", "Depends: y\n") +
           pkg("y", "1", "Breaks: x\n"),
       ""},
      {"an alternative that conflicts with a package the selection needs is passed over",
       chain + pkg("m", "1", "Depends: x\n") + pkg("x", "1", "Conflicts: y\n") + pkg("n", "1", "Depends: y | z\n") +
           pkg("y", "1") + pkg("z", "1"),
       ""},
      {"so is a provider, whichever side declares it",
       chain + pkg("m", "1", "Depends: x\n") + pkg("x", "1", "Conflicts: p1\n") + pkg("n", "1", "Depends: v, u\n") +
           pkg("p2", "1", "Provides: v\n") + pkg("p1", "1", "Provides: v\n") + pkg("q2", "1", "Provides: u\n") +
           pkg("q1", "1", "Provides: u\nConflicts: x\n"),
       ""},
      {"a conflict on a provided name",
       chain + pkg("m", "1", "Depends: x\n") + pkg("x", "1", "Provides: mta\n") + pkg("n", "1", "Depends: y | z\n") +
           pkg("y", "1", "Conflicts: mta\n") + pkg("z", "1"),
       ""},
      {"two choices among several: the earlier stays",
       chain + pkg("m", "1", "Depends: x | w\n") + pkg("x", "1") + pkg("w", "1") + pkg("n", "1", "Depends: y | z\n") +
           pkg("y", "1", "Conflicts: x\n") + pkg("z", "1"),
       ""},
      {"a versioned conflict that the candidate escapes is no conflict",
       chain + pkg("m", "1", "Depends: x | w\n") + pkg("x", "2") + pkg("w", "1") + pkg("n", "1", "Depends: y | z\n") +
           pkg("y", "1", "Conflicts: x (<< 2)\n") + pkg("z", "1"),
       ""},
      {"a recommended package that would clash is left out",
       chain + pkg("m", "1", "Depends: x | w\n") + pkg("x", "1") + pkg("w", "1") + pkg("n", "1", "Recommends: y\n") +
           pkg("y", "1", "Conflicts: x\n"),
       ""},
      {"a recommended package whose own dependency would clash is left out",
       chain + pkg("m", "1", "Depends: x\n") + pkg("x", "1", "Conflicts: y\n") + pkg("n", "1", "Recommends: r\n") +
           pkg("r", "1", "Depends: y\n") + pkg("y", "1"),
       ""},
      {"an alternative another package of the list meets is not replaced (as libreoffice-core-nogui | "
       "libreoffice-core)",
       pkg("top", "1", "Depends: common, gnome\n") + pkg("common", "1", "Recommends: uno\n") +
           pkg("uno", "1", "Depends: core-nogui (= 1) | core (= 1)\n") +
           pkg("core-nogui", "1", "Depends: lib\nConflicts: core\nBreaks: gtk3\n") +
           pkg("core", "1", "Depends: lib\nConflicts: core-nogui\n") + pkg("lib", "1") +
           pkg("gnome", "1", "Depends: core (= 1)\nRecommends: gtk3\n") + pkg("gtk3", "1", "Depends: core (= 1)\n"),
       ""},
      {"a later selected package wins over a provider chosen for an earlier one (as libcurl4-gnutls-dev)",
       pkg("top", "1", "Depends: libcurl-dev\n") +
           pkg("gnutls-dev", "1", "Provides: libcurl-dev\nConflicts: openssl-dev\n") +
           pkg("openssl-dev", "1", "Provides: libcurl-dev\nConflicts: gnutls-dev\n"),
       "", "top gnutls-dev"},
      {"a later selected package's only dependency wins over an earlier choice",
       pkg("top", "1", "Depends: x | y\n") + pkg("top2", "1", "Depends: y\n") + pkg("x", "1", "Conflicts: y\n") +
           pkg("y", "1"),
       "", "top top2"},
      {"a recommended package that names an earlier alternative in its Conflicts takes its place",
       chain + pkg("m", "1", "Depends: x | y\n") + pkg("x", "1") + pkg("n", "1", "Recommends: y\n") +
           pkg("y", "1", "Conflicts: x\n"),
       ""},
      {"a clash with an installed package is no reason to pass over an alternative",
       chain + pkg("m", "1", "Depends: x | w\n") + pkg("x", "1", "Conflicts: old\n") + pkg("w", "1") + pkg("n", "1"),
       installed("old", "1")},
  };
  expect_as_apt(cases);
}

}  // namespace
}  // namespace kest
