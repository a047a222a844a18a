/*
 * Runs the dependency finder over small package maps built in memory and checks the exact names,
 * their order, the provided names and the console text it produces. Short records are turned into
 * packages and filed in the available, installed and provided maps of a fixture, which hands out
 * finders that share those maps. A helper then runs a copy of such a finder and gathers everything
 * it gave into one result for the checks. Records are added and changed before the finder that
 * should see them is made, because a finder starts preparing its tables in the background. Later
 * tests call the finder directly where they need their own list, repeated runs or several threads.
 */
#include "core/dependency_finder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "debian/debian_compare.h"

namespace kest {
namespace {

using Status = PackageStatusType;
using ProvidesMap = std::unordered_map<std::string, DependencyItem>;

// One record of a fixture. Empty texts stay absent.
struct Rec {
  // The key in the maps, with its architecture for a foreign record, as in "libc6:i386". The tests
  // set these members with designated initializers, which C++ accepts only in the order of
  // declaration, so moving a member can stop existing records from compiling.
  std::string name;
  // The version that can be fetched. It has a default because most records don't care, so a
  // dependency such as "a (>= 5)" fails against any record that leaves it out.
  std::string version = "1.0";
  std::string depends;
  std::string provides;
  // INSTALLED and UPGRADABLE also put the record into the installed map. An empty optional is a
  // case of its own: a package whose status was never set.
  std::optional<Status> status = Status::AVAILABLE;
  // Goes into the package apart from its "Version" field, so one record can describe both sides of
  // an upgrade, for instance 1.0 installed and 2.0 available.
  std::string installed_version;
  std::string pre_depends;
  std::string recommends;
  std::string reverse_depends;
  MultiArch multi_arch = MultiArch::no;
  // Fields of the installed version when it differs from the candidate
  // (an installed or upgradable record then gets an installed-map record
  // of its own, as a scan of the status file makes).
  std::string installed_depends;
  std::string installed_breaks;
  std::string installed_recommends;
  std::string breaks;
  std::string conflicts;
  std::string source;
  std::string installed_source;
  // Ends up as a numeric rank and not as a text field of the package, unlike the other texts here.
  std::string priority;
};

// Sets a field only when the record has text for it, so the finder meets a field that is absent
// and not one that is empty. Name, status and architecture marking are set in any case.
PackagePtr make_package(const Rec& r) {
  auto p = std::make_shared<Package>();
  p->set_value("Package", r.name);
  if (!r.version.empty()) p->set_value("Version", r.version);
  if (!r.depends.empty()) p->set_value("Depends", r.depends);
  if (!r.provides.empty()) p->set_value("Provides", r.provides);
  if (!r.pre_depends.empty()) p->set_value("Pre-Depends", r.pre_depends);
  if (!r.recommends.empty()) p->set_value("Recommends", r.recommends);
  if (!r.installed_version.empty()) p->set_installed_version(r.installed_version);
  if (!r.reverse_depends.empty()) p->set_reverse_depends(r.reverse_depends);
  if (!r.breaks.empty()) p->set_value("Breaks", r.breaks);
  if (!r.conflicts.empty()) p->set_value("Conflicts", r.conflicts);
  if (!r.source.empty()) p->set_value("Source", r.source);
  if (!r.priority.empty()) p->set_priority_rank(priority_rank_of(r.priority));
  p->set_status(r.status);
  p->set_multi_arch(r.multi_arch);
  return p;
}

// Small package maps built per test, the provided map filled from the
// records' "Provides" the way a scan does (names joined by ",", in the
// order the records are added; a foreign record's virtual names qualified
// with its architecture).
class Fixture {
 public:
  // The order of the records matters: it decides the order of the names in the provided map, and
  // with it which of two equal providers wins.
  explicit Fixture(const std::vector<Rec>& recs) {
    for (const Rec& r : recs) add(r);
  }

  // Files one record in up to three maps. A second record of the same name takes the place of the
  // first in the available map, which lets a test add its own "top" to a shared set.
  void add(const Rec& r) {
    PackagePtr p = make_package(r);
    (*available_)[r.name] = p;
    if (p->status() == Status::INSTALLED || p->status() == Status::UPGRADABLE) {
      // With no fields of its own for the installed version, one and the same object stands in
      // both maps, so the installed side shows the candidate's fields as well. A test in which the
      // two versions differ has to set at least one of the installed_ texts to get a separate
      // record.
      if (r.installed_depends.empty() && r.installed_breaks.empty() && r.installed_recommends.empty() &&
          r.installed_source.empty()) {
        (*installed_)[r.name] = p;
      } else {
        // The installed version stands in the "Version" field here, since this record describes
        // what is on the computer. Its Provides are those of the candidate, so a test can't give
        // the two versions different virtual names.
        auto installed = make_package({.name = r.name,
                                       .version = r.installed_version,
                                       .depends = r.installed_depends,
                                       .provides = r.provides,
                                       .status = r.status,
                                       .recommends = r.installed_recommends,
                                       .breaks = r.installed_breaks,
                                       .source = r.installed_source});
        (*installed_)[r.name] = installed;
      }
    }
    if (r.provides.empty()) return;
    const std::size_t colon = r.name.find(':');
    // Keeps the colon, so it can simply be added: "exim:i386" with "mta, exim-mta" is filed under
    // "mta:i386" and "exim-mta:i386", while a native record adds nothing to its names.
    const std::string qualifier = colon == std::string::npos ? "" : r.name.substr(colon);
    for (const std::string& part : split(r.provides, ",")) {
      // Only the name is used as the key. "mta (= 2.0)" is filed under "mta", and the version has
      // to be read from the provider's own field.
      const std::string virt = *DependencyListParser::convert_to_dependency_item(trim(part)).package_name + qualifier;
      std::string& entry = (*provided_)[virt];
      // Two providers of one name give an entry such as "exim,postfix", in the order they were
      // added.
      entry += entry.empty() ? r.name : "," + r.name;
    }
  }

  // A misspelt name throws and so fails the test at once; it can't pass on a null package. The
  // pointer is the one in the map, so a change made through it is a change to the fixture.
  PackagePtr at(const std::string& name) const { return available_->at(name); }
  DependencyFinder::ProvidedMap& provided() { return *provided_; }

  // The finder gets the shared pointers and not copies of the maps. The reverse check is on unless
  // a test turns it off, although a plain finder starts with it off, because most expected lists
  // count on it. An empty architecture leaves qualified names as they are written.
  DependencyFinder finder(bool reverse_check = true, bool downloaded_as_installed = false,
                          std::string native_architecture = "") const {
    DependencyFinder f(available_, installed_, provided_, std::move(native_architecture));
    f.set_enable_reverse_dependency_check(reverse_check);
    f.set_treat_downloaded_as_installed(downloaded_as_installed);
    return f;
  }

 private:
  std::shared_ptr<PackageMap> available_ = std::make_shared<PackageMap>();
  std::shared_ptr<PackageMap> installed_ = std::make_shared<PackageMap>();
  std::shared_ptr<DependencyFinder::ProvidedMap> provided_ = std::make_shared<DependencyFinder::ProvidedMap>();
};

// Keeps the order and any repeated name, so the comparisons also notice a package in the wrong
// place or one that was added twice.
std::vector<std::string> names_of(const std::vector<PackagePtr>& list) {
  std::vector<std::string> names;
  for (const PackagePtr& p : list) names.push_back(p->name().value_or("<absent>"));
  return names;
}

struct Outcome {
  std::vector<std::string> names;
  std::string console;
  ProvidesMap provides;
};

// Runs the finder the way the facade does: the package first in the list,
// then its dependencies.
Outcome resolve(const DependencyFinder& finder_template, const PackagePtr& pkg, bool seed = true) {
  // Works on a copy, so a test can keep one constant finder and run it several times. The map of
  // provided names starts empty on each run and the list holds at most the package itself.
  DependencyFinder finder = finder_template;
  std::vector<PackagePtr> list;
  if (seed) list.push_back(pkg);
  Outcome out;
  // GoogleTest allows one capture at a time, so this helper can't be called from several threads
  // or while a test has a capture of its own running.
  testing::internal::CaptureStdout();
  finder.get_dependencies(pkg, list, out.provides);
  out.console = testing::internal::GetCapturedStdout();
  out.names = names_of(list);
  return out;
}

using Names = std::vector<std::string>;

TEST(DependencyFinderTest, NothingToFetchWhenEverythingIsInstalled) {
  // Each dependency is met by what is installed: libc 2.5 satisfies ">= 2.0", and doc counts
  // although its installed version 4 is newer than the listed 3. Nothing is added and nothing is
  // printed.
  Fixture fx({
      {.name = "top", .depends = "libc (>= 2.0), tool", .recommends = "doc"},
      {.name = "libc", .version = "2.5", .status = Status::INSTALLED, .installed_version = "2.5"},
      {.name = "tool", .status = Status::INSTALLED, .installed_version = "1.0"},
      {.name = "doc", .version = "3", .status = Status::INSTALLED, .installed_version = "4"},
  });
  const Outcome out = resolve(fx.finder(), fx.at("top"));
  EXPECT_EQ(out.names, Names{"top"});
  EXPECT_EQ(out.console, "");
}

TEST(DependencyFinderTest, PackageWithoutDependenciesIsAppendedOnce) {
  Fixture fx({{.name = "lone"}, {.name = "blank", .depends = "  "}});
  // Whether the caller has put the package in the list or not, it must be there exactly once. The
  // record with blanks as its Depends goes through the same check, since such a field has to read
  // as no dependency at all.
  EXPECT_EQ(resolve(fx.finder(), fx.at("lone"), /*seed=*/false).names, Names{"lone"});
  EXPECT_EQ(resolve(fx.finder(), fx.at("lone"), /*seed=*/true).names, Names{"lone"});
  EXPECT_EQ(resolve(fx.finder(), fx.at("blank"), /*seed=*/false).names, Names{"blank"});
}

TEST(DependencyFinderTest, InstalledDependencyThatFailsItsConstraint) {
  // Each row is one state of d against the same "d (>= 2.0)". Installed 1.0 with 2.1 available is
  // fetched; installed 1.0 with 1.5 available can't be helped and is reported; installed 3.0 is
  // enough even though the list offers only 1.0. With downloaded packages counted as installed, it
  // is the downloaded version that is judged: 2.1 meets the constraint and 1.5 is reported.
  const struct {
    const char* label;
    Rec dep;
    bool downloaded_as_installed;
    bool fetched;
    bool unmet = false;  // reported on the console
  } cases[] = {
      {"installed, too old",
       {.name = "d", .version = "1.0", .status = Status::INSTALLED, .installed_version = "1.0"},
       false,
       false,
       true},
      {"upgradable, new version fits",
       {.name = "d", .version = "2.1", .status = Status::UPGRADABLE, .installed_version = "1.0"},
       false,
       true},
      {"upgradable, new version too old",
       {.name = "d", .version = "1.5", .status = Status::UPGRADABLE, .installed_version = "1.0"},
       false,
       false,
       true},
      {"installed newer than listed",
       {.name = "d", .version = "1.0", .status = Status::INSTALLED, .installed_version = "3.0"},
       false,
       false},
      {"downloaded counts as not installed",
       {.name = "d", .version = "2.1", .status = Status::DOWNLOADED, .installed_version = "1.0"},
       false,
       true},
      {"downloaded new version counts as installed",
       {.name = "d", .version = "2.1", .status = Status::DOWNLOADED, .installed_version = "1.0"},
       true,
       false},
      {"downloaded new version too old",
       {.name = "d", .version = "1.5", .status = Status::DOWNLOADED, .installed_version = "1.0"},
       true,
       false,
       true},
      {"downloaded, nothing installed", {.name = "d", .version = "2.1", .status = Status::DOWNLOADED}, true, false},
      {"available, fits", {.name = "d", .version = "2.0"}, false, true},
      {"available, too old", {.name = "d", .version = "1.9"}, false, false, true},
      {"newer status is not installed", {.name = "d", .version = "2.0", .status = Status::NEWER}, false, true},
      {"no status", {.name = "d", .version = "2.0", .status = std::nullopt}, false, true},
  };
  for (const auto& c : cases) {
    Fixture fx({{.name = "top", .depends = "d (>= 2.0)"}, c.dep});
    const Outcome out = resolve(fx.finder(true, c.downloaded_as_installed), fx.at("top"));
    EXPECT_EQ(out.names, (c.fetched ? Names{"top", "d"} : Names{"top"})) << c.label;
    // The console is compared as a whole, so an extra or repeated message fails the row as well.
    EXPECT_EQ(out.console,
              c.unmet ? "AND Dependency Not Satisfied for top. Provided package d not found :( Panic!!\n" : "")
        << c.label;
  }
}

// Constraints are judged as dpkg orders versions, where the designed
// ordering differs from it ("2.0a1" is newer than "2.0a" for dpkg).
TEST(DependencyFinderTest, ConstraintsAreJudgedInDpkgsOrder) {
  // In dpkg's order a digit part that is missing counts as zero. "2.0a1" is therefore newer than
  // "2.0a" and d is fetched, and "6.2.1+dfsg1" is newer than "6.2.1+dfsg", so the installed e is
  // enough and stays out of the list.
  Fixture fx({
      {.name = "top", .depends = "d (>= 2.0a), e (>= 6.2.1+dfsg)"},
      {.name = "d", .version = "2.0a1"},
      {.name = "e", .version = "6.2.1+dfsg1-1.1", .status = Status::INSTALLED, .installed_version = "6.2.1+dfsg1-1.1"},
  });
  const Outcome out = resolve(fx.finder(), fx.at("top"));
  EXPECT_EQ(out.names, (Names{"top", "d"}));
  EXPECT_EQ(out.console, "");
}

TEST(DependencyFinderTest, DownloadedPackagesCountAsInstalledOnlyWhenAsked) {
  // The two runs differ in one switch only. With it on, dl-lib disappears together with dl, since
  // the dependencies of a package that is already there are not followed, and the group "x | y" is
  // met by its downloaded second alternative.
  Fixture fx({
      {.name = "top", .depends = "dl, x | y"},
      {.name = "dl", .depends = "dl-lib", .status = Status::DOWNLOADED},
      {.name = "dl-lib"},
      {.name = "x"},
      {.name = "y", .status = Status::DOWNLOADED},
  });
  // Not installed: the downloaded package is part of the result, and the
  // group takes its first alternative, as apt would.
  EXPECT_EQ(resolve(fx.finder(true, false), fx.at("top")).names, (Names{"top", "dl", "dl-lib", "x"}));
  // Installed: they are met where they are.
  EXPECT_EQ(resolve(fx.finder(true, true), fx.at("top")).names, Names{"top"});
}

TEST(DependencyFinderTest, VirtualDependencies) {
  // The last row looks like an exception to the rule that the provider read last wins. Here
  // postfix is read last, but it provides mta without a version and so can't meet "mta (>= 1)";
  // only exim with "mta (= 2.0)" is left to choose.
  const struct {
    const char* label;
    std::vector<Rec> recs;
    Names expected;
  } cases[] = {
      {"installed provider adds nothing, whatever the order",
       {{.name = "top", .depends = "mta"},
        {.name = "exim", .provides = "mta"},
        {.name = "postfix", .provides = "mta", .status = Status::INSTALLED, .installed_version = "1.0"}},
       {"top"}},
      {"only available providers of one priority: the one read last",
       {{.name = "top", .depends = "mta"},
        {.name = "exim", .depends = "exim-base", .provides = "mta"},
        {.name = "exim-base"},
        {.name = "postfix", .provides = "mta"}},
       {"top", "postfix"}},
      {"upgradable provider is preferred and met by its installed version",
       {{.name = "top", .depends = "mta"},
        {.name = "exim", .provides = "mta"},
        {.name = "postfix",
         .version = "2.0",
         .provides = "mta",
         .status = Status::UPGRADABLE,
         .installed_version = "1.0"}},
       {"top"}},
      {"provider names missing from the available map are skipped",
       {{.name = "top", .depends = "mta"}, {.name = "postfix", .provides = "ghost-mta, mta"}},
       {"top", "postfix"}},
      {"a provided name that an appended package provides is covered",
       {{.name = "top", .depends = "exim, mta"}, {.name = "exim", .provides = "mta"}, {.name = "postfix"}},
       {"top", "exim"}},
      {"a versioned provide meets a versioned dependency",
       {{.name = "top", .depends = "mta (>= 1)"},
        {.name = "exim", .provides = "mta (= 2.0)"},
        {.name = "postfix", .provides = "mta"}},
       {"top", "exim"}},
  };
  for (const auto& c : cases) {
    Fixture fx(c.recs);
    const Outcome out = resolve(fx.finder(), fx.at("top"));
    EXPECT_EQ(out.names, c.expected) << c.label;
    EXPECT_EQ(out.console, "") << c.label;
  }
}

TEST(DependencyFinderTest, UnversionedProvidesNeverMeetAVersionedDependency) {
  // exim is fetched first and provides mta without a version: that covers
  // "mta" but not "mta (>= 1)", which only postfix's versioned provide meets.
  const std::vector<Rec> recs = {
      {.name = "top", .depends = "exim, mta"},
      {.name = "postfix", .provides = "mta (= 1.5)"},
      {.name = "exim", .provides = "mta"},
  };
  Fixture plain(recs);
  EXPECT_EQ(resolve(plain.finder(), plain.at("top")).names, (Names{"top", "exim"}));

  Fixture versioned(recs);
  // Changes the record before any finder exists for this fixture, so the new text is what the
  // finder reads. exim still comes first and still provides mta, but without a version, so postfix
  // has to be added for the constraint.
  versioned.at("top")->set_value("Depends", "exim, mta (>= 1)");
  EXPECT_EQ(resolve(versioned.finder(), versioned.at("top")).names, (Names{"top", "exim", "postfix"}));

  Fixture too_new(recs);
  // No provider is good enough now: postfix offers 1.5 where 2 is asked for. The message names the
  // wanted virtual package and not one of its providers.
  too_new.at("top")->set_value("Depends", "exim, mta (>= 2)");
  const Outcome out = resolve(too_new.finder(), too_new.at("top"));
  EXPECT_EQ(out.names, (Names{"top", "exim"}));
  EXPECT_EQ(out.console, "AND Dependency Not Satisfied for top. Provided package mta not found :( Panic!!\n");
}

TEST(DependencyFinderTest, FirstProviderKeepsTheProvidedName) {
  // Both packages are needed by name and both provide virt. a comes first, so its version 1.0
  // stays in the map and b's 2.0 doesn't replace it. The caller thus gets two entries, virt and
  // other, even though three were declared.
  Fixture fx({
      {.name = "top", .depends = "a, b"},
      {.name = "a", .provides = "virt (= 1.0), other"},
      {.name = "b", .provides = "virt (= 2.0)"},
  });
  const Outcome out = resolve(fx.finder(), fx.at("top"));
  EXPECT_EQ(out.names, (Names{"top", "a", "b"}));
  ASSERT_EQ(out.provides.size(), 2u);
  EXPECT_EQ(out.provides.at("virt"), DependencyItem::has_params("virt", "1.0", "="));
  EXPECT_EQ(out.provides.at("other"), DependencyItem::has_params("other", std::nullopt, std::nullopt));
}

TEST(DependencyFinderTest, AlternativeGroups) {
  // A first alternative that is too old can end in two ways. When a is only available as 1.0, "a
  // (>= 5) | b" moves on to b. When a is installed as 4.0 and 5.1 can be fetched, a is upgraded,
  // and b is not touched.
  const struct {
    const char* label;
    std::vector<Rec> recs;
    Names expected;
  } cases[] = {
      {"installed second alternative is taken and adds nothing",
       {{.name = "top", .depends = "a | b"},
        {.name = "a"},
        {.name = "b", .status = Status::INSTALLED, .installed_version = "1.0"}},
       {"top"}},
      {"both only available: the first is added",
       {{.name = "top", .depends = "a | b"}, {.name = "a"}, {.name = "b"}},
       {"top", "a"}},
      {"an alternative already in the result is taken",
       {{.name = "top", .depends = "b, mid"}, {.name = "mid", .depends = "a | b"}, {.name = "a"}, {.name = "b"}},
       {"top", "b", "mid"}},
      {"entries are met in text order: a group after its alternative is met",
       {{.name = "top", .depends = "b, a | b"}, {.name = "a"}, {.name = "b"}},
       {"top", "b"}},
      {"an installed second alternative beats a virtual first one",
       {{.name = "top", .depends = "virt | b"},
        {.name = "prov", .provides = "virt"},
        {.name = "b", .status = Status::INSTALLED, .installed_version = "1.0"}},
       {"top"}},
      {"a virtual first alternative's provider",
       {{.name = "top", .depends = "virt | b"}, {.name = "prov", .provides = "virt"}, {.name = "b"}},
       {"top", "prov"}},
      {"no provider lookup once an alternative is kept",
       {{.name = "top", .depends = "a | virt"}, {.name = "a"}, {.name = "prov", .provides = "virt"}},
       {"top", "a"}},
      {"unknown alternatives are passed over", {{.name = "top", .depends = "ghost | b"}, {.name = "b"}}, {"top", "b"}},
      {"a too old first alternative gives way to the next",
       {{.name = "top", .depends = "a (>= 5) | b"}, {.name = "a"}, {.name = "b"}},
       {"top", "b"}},
      {"an installed, too old first alternative is upgraded",
       {{.name = "top", .depends = "a (>= 5) | b"},
        {.name = "a", .version = "5.1", .status = Status::UPGRADABLE, .installed_version = "4.0"},
        {.name = "b"}},
       {"top", "a"}},
      {"an alternative whose own dependencies cannot be had is passed over",
       {{.name = "top", .depends = "a | b"}, {.name = "a", .depends = "ghost"}, {.name = "b"}},
       {"top", "b"}},
  };
  for (const auto& c : cases) {
    Fixture fx(c.recs);
    const Outcome out = resolve(fx.finder(), fx.at("top"));
    EXPECT_EQ(out.names, c.expected) << c.label;
    // An alternative that was passed over must leave no message behind as long as the group is met
    // in the end.
    EXPECT_EQ(out.console, "") << c.label;
  }
}

TEST(DependencyFinderTest, GroupMetByANameProvidedEarlierInTheRun) {
  // c is appended (providing b) before mid's groups are walked.
  Fixture fx({
      {.name = "top", .depends = "c, mid"},
      {.name = "c", .provides = "b"},
      {.name = "mid", .depends = "a | b"},
      {.name = "a"},
  });
  const Outcome out = resolve(fx.finder(), fx.at("top"));
  // The a record could be fetched and stands first in "a | b", so it would be in this list if the
  // finder ignored the names that c had brought in before.
  EXPECT_EQ(out.names, (Names{"top", "c", "mid"}));
  EXPECT_EQ(out.console, "");
}

TEST(DependencyFinderTest, ResultIsDepthFirstInFieldOrder) {
  // top is upgraded: its clashes first, then its Pre-Depends, Depends and
  // Recommends in text order, each with its whole subtree, then the
  // installed packages the upgrade leaves broken.
  Fixture fx({
      {.name = "top",
       .version = "2.0",
       .depends = "a | b, c",
       .status = Status::UPGRADABLE,
       .installed_version = "1.0",
       .pre_depends = "d",
       .recommends = "e",
       .breaks = "old (<< 2)"},
      {.name = "old",
       .version = "2.0",
       .status = Status::UPGRADABLE,
       .installed_version = "1.0",
       .installed_depends = "old-lib"},
      {.name = "old-lib", .status = Status::INSTALLED, .installed_version = "1.0"},
      {.name = "r",
       .version = "2.0",
       .depends = "top (= 2.0), r1",
       .status = Status::UPGRADABLE,
       .installed_version = "1.0",
       .installed_depends = "top (= 1.0)"},
      {.name = "r1"},
      {.name = "a", .depends = "a1"},
      {.name = "a1"},
      {.name = "b"},
      {.name = "c", .depends = "c1"},
      {.name = "c1", .depends = "top"},  // back to the selected package
      {.name = "d"},
      {.name = "e", .depends = "ghost | e2"},
      {.name = "e2"},
  });
  const Outcome out = resolve(fx.finder(), fx.at("top"));
  // Read from the left: old gives way to the Breaks, d is the Pre-Depends, a and c come with their
  // own dependencies, and e follows with e2 because ghost doesn't exist. r closes the list with
  // r1, since its installed version asks for exactly top 1.0. old-lib stays out because only the
  // installed version of old names it.
  EXPECT_EQ(out.names, (Names{"top", "old", "d", "a", "a1", "c", "c1", "e", "e2", "r", "r1"}));
  EXPECT_EQ(out.console, "");
}

TEST(DependencyFinderTest, InstalledPackagesThatAnUpgradeLeavesBroken) {
  // top needs lib 2.1; the installed "user" depends on lib as shown.
  const struct {
    const char* label;
    std::string user_installed_depends;
    Status user_status;
    Names expected;
  } cases[] = {
      {"still met by the new version: nothing more", "lib (>= 2.0)", Status::UPGRADABLE, {"top", "lib"}},
      {"broken by the new version: user upgraded with its dependencies",
       "lib (= 1.0)",
       Status::UPGRADABLE,
       {"top", "lib", "user", "user-dep"}},
      {"broken, but no new version of user: nothing to fetch (apt removes it)",
       "lib (= 1.0)",
       Status::INSTALLED,
       {"top", "lib"}},
      {"an alternative still met", "lib (= 1.0) | other", Status::UPGRADABLE, {"top", "lib"}},
  };
  for (const auto& c : cases) {
    Fixture fx({
        {.name = "top", .depends = "lib (>= 2.1)"},
        {.name = "lib", .version = "2.1", .status = Status::UPGRADABLE, .installed_version = "1.0"},
        {.name = "user",
         .version = c.user_status == Status::INSTALLED ? "4.0" : "5.0",
         .depends = "lib (>= 2.0), user-dep",
         .status = c.user_status,
         .installed_version = "4.0",
         .installed_depends = c.user_installed_depends},
        {.name = "user-dep"},
        {.name = "other", .status = Status::INSTALLED, .installed_version = "1.0"},
    });
    const Outcome out = resolve(fx.finder(), fx.at("top"));
    EXPECT_EQ(out.names, c.expected) << c.label;
    EXPECT_EQ(out.console, "") << c.label;
  }
}

TEST(DependencyFinderTest, BrokenInstalledPackagesAreLeftWhenTheCheckIsOff) {
  Fixture fx({
      {.name = "lib", .version = "2.1", .status = Status::UPGRADABLE, .installed_version = "1.0"},
      {.name = "user",
       .version = "5.0",
       .status = Status::UPGRADABLE,
       .installed_version = "4.0",
       .installed_depends = "lib (<< 2)"},
  });
  // lib 2.1 violates the installed user's "lib (<< 2)". The same fixture is run with the check off
  // and on, so the switch is the only thing that can add user.
  EXPECT_EQ(resolve(fx.finder(/*reverse_check=*/false), fx.at("lib")).names, Names{"lib"});
  EXPECT_EQ(resolve(fx.finder(/*reverse_check=*/true), fx.at("lib")).names, (Names{"lib", "user"}));
}

// An upgrade that breaks an installed package's exact requirement brings
// that package's upgrade with what it needs; a package nothing installed
// depends on brings no dependents.
TEST(DependencyFinderTest, ReverseCheckBringsDependentsWithTheirDependencies) {
  Fixture fx({
      {.name = "lib", .version = "2.1", .depends = "lib-dep", .status = Status::UPGRADABLE, .installed_version = "1.0"},
      {.name = "user",
       .version = "5.0",
       .depends = "user-dep",
       .status = Status::UPGRADABLE,
       .installed_version = "4.0",
       .installed_depends = "lib (= 1.0)"},
      {.name = "user-dep"},
      {.name = "lib-dep"},
  });
  const DependencyFinder finder = fx.finder(/*reverse_check=*/true);
  // Dependents come after the whole subtree of the upgraded package: lib-dep precedes user, and
  // user then brings user-dep.
  EXPECT_EQ(resolve(finder, fx.at("lib")).names, (Names{"lib", "lib-dep", "user", "user-dep"}));
  // The same finder is used a second time, so this also shows that nothing of the first run's
  // result carries over.
  EXPECT_EQ(resolve(finder, fx.at("user-dep")).names, Names{"user-dep"});
}

TEST(DependencyFinderTest, ClashesWithInstalledPackagesForceUpgrades) {
  // An upgrade is only worth fetching if the new version escapes the clash. "sys (<< 2)" hits the
  // installed 1.0 but not 2.0, so sys is upgraded. A plain "sys" hits 2.0 as well, and a conflict
  // with virt hits every version of sys that provides it, so in those rows nothing is added.
  const struct {
    const char* label;
    Rec top;
    Rec installed;
    Names expected;
  } cases[] = {
      {"Breaks of the new package upgrade the installed one",
       {.name = "top", .breaks = "sys (<< 2)"},
       {.name = "sys", .version = "2.0", .status = Status::UPGRADABLE, .installed_version = "1.0"},
       {"top", "sys"}},
      {"Conflicts likewise",
       {.name = "top", .conflicts = "sys (<= 1.0)"},
       {.name = "sys", .version = "2.0", .status = Status::UPGRADABLE, .installed_version = "1.0"},
       {"top", "sys"}},
      {"no version escapes the clash: apt removes it, nothing to fetch",
       {.name = "top", .breaks = "sys"},
       {.name = "sys", .version = "2.0", .status = Status::UPGRADABLE, .installed_version = "1.0"},
       {"top"}},
      {"the installed version is not hit",
       {.name = "top", .breaks = "sys (<< 1)"},
       {.name = "sys", .version = "2.0", .status = Status::UPGRADABLE, .installed_version = "1.0"},
       {"top"}},
      {"the installed package's own Breaks hit the new one",
       {.name = "top", .version = "3.0"},
       {.name = "sys",
        .version = "2.0",
        .status = Status::UPGRADABLE,
        .installed_version = "1.0",
        .installed_breaks = "top (>= 3)"},
       {"top", "sys"}},
      {"a Conflicts on a virtual name the installed package provides",
       {.name = "top", .conflicts = "virt"},
       {.name = "sys",
        .version = "2.0",
        .provides = "virt",
        .status = Status::UPGRADABLE,
        .installed_version = "1.0",
        .installed_depends = "libc"},
       {"top"}},
  };
  for (const auto& c : cases) {
    // libc is in every fixture so that the requirement of the installed sys in the last row names
    // a known package. It must never be in the result, because nothing asks for it to be fetched.
    Fixture fx({c.top, c.installed, {.name = "libc"}});
    const Outcome out = resolve(fx.finder(), fx.at("top"));
    EXPECT_EQ(out.names, c.expected) << c.label;
  }
}

TEST(DependencyFinderTest, PackagesOfOneSourceStayInStep) {
  // A Source without a version in parentheses stands for the package's own version, so new-member
  // and the candidate of member both come from mesa 1.1 and go together. other-version comes from
  // mesa 0.9 and stranger names no source, so both stay behind although upgrades for them are
  // available.
  Fixture fx({
      {.name = "new-member", .version = "1.1", .source = "mesa"},
      {.name = "member",
       .version = "1.1",
       .status = Status::UPGRADABLE,
       .installed_version = "1.0",
       .source = "mesa",
       .installed_source = "mesa"},
      {.name = "other-version",
       .version = "0.9-2",
       .status = Status::UPGRADABLE,
       .installed_version = "0.9-1",
       .source = "mesa (0.9)",
       .installed_source = "mesa (0.9)"},
      {.name = "stranger", .version = "2.0", .status = Status::UPGRADABLE, .installed_version = "1.0"},
  });
  EXPECT_EQ(resolve(fx.finder(), fx.at("new-member")).names, (Names{"new-member", "member"}));
}

TEST(DependencyFinderTest, RecommendsFollowTheSwitchAndAptsRulesForUpgrades) {
  const struct {
    const char* label;
    bool install_recommends;
    std::string installed_recommends;
    Names expected;
  } cases[] = {
      {"followed by default", true, "", {"top", "rec"}},
      {"off: left out", false, "", {"top"}},
      {"an upgrade follows a Recommends that is new", true, "", {"top", "rec"}},
      {"an upgrade leaves out one its installed version had unmet", true, "rec", {"top"}},
  };
  for (const auto& c : cases) {
    // The wording of the label decides the set-up: a row whose label contains "upgrade" gets an
    // installed version 1.0. A new or reworded label therefore has to use that word exactly when
    // it describes an upgrade.
    const bool upgrade = std::string(c.label).find("upgrade") != std::string::npos;
    Fixture fx({
        {.name = "top",
         .version = "2.0",
         .status = upgrade ? Status::UPGRADABLE : Status::AVAILABLE,
         .installed_version = upgrade ? "1.0" : "",
         .recommends = "rec",
         .installed_recommends =
             upgrade ? (c.installed_recommends.empty() ? "unrelated" : c.installed_recommends) : ""},
        {.name = "rec"},
        {.name = "unrelated", .status = Status::INSTALLED, .installed_version = "1.0"},
    });
    DependencyFinder finder = fx.finder();
    // The switch is set after the finder was made and must still hold for the run that follows.
    finder.set_install_recommends(c.install_recommends);
    EXPECT_EQ(resolve(finder, fx.at("top")).names, c.expected) << c.label;
  }
}

TEST(DependencyFinderTest, ProvidersAreRankedAsAptRanksThem) {
  // Three rules in falling order of weight. The package that really has the name beats one that
  // only provides it; then "standard" beats "optional", so p1 wins although p2 was added later;
  // with equal priorities the later one, p2, wins.
  const struct {
    const char* label;
    std::vector<Rec> providers;
    std::string chosen;
  } cases[] = {
      {"the real package before providers", {{.name = "virt"}, {.name = "p1", .provides = "virt"}}, "virt"},
      {"a more important priority first",
       {{.name = "p1", .provides = "virt", .priority = "standard"},
        {.name = "p2", .provides = "virt", .priority = "optional"}},
       "p1"},
      {"one priority: the one read last",
       {{.name = "p1", .provides = "virt", .priority = "optional"},
        {.name = "p2", .provides = "virt", .priority = "optional"}},
       "p2"},
  };
  for (const auto& c : cases) {
    // The providers are added one by one after top, so the order of the row is the order of the
    // names in the provided entry.
    Fixture fx(std::vector<Rec>{{.name = "top", .depends = "virt"}});
    for (const Rec& r : c.providers) fx.add(r);
    EXPECT_EQ(resolve(fx.finder(), fx.at("top")).names, (Names{"top", c.chosen})) << c.label;
  }
}

// Lists of thousands of records: the order in which the lists first name
// each provider is gathered over the whole map, whatever part of the names
// (and so whatever helper thread) holds the providers and their mentions.
TEST(DependencyFinderTest, ProvidersMetLastInLargeListsWin) {
  // The provider met last wins, and a mention counts as meeting it. In the third row zzz-prov has
  // the later record, 9000, but mmm-first names it at position 1, so it is met before aaa-prov at
  // 5000 and loses. The fourth row is the mirror image, so a fixed preference for one of the names
  // can't pass.
  const struct {
    const char* label;
    std::uint32_t early_order, late_order;  // read_order of aaa-prov, zzz-prov
    std::string mentioned_early;            // named by a record read first
    std::string chosen;
  } cases[] = {
      {"the last name sorts last", 10, 9000, "", "zzz-prov"},
      {"the last name sorts first", 9000, 10, "", "aaa-prov"},
      {"a mention read first counts before the record", 5000, 9000, "zzz-prov", "aaa-prov"},
      {"a mention of the other one", 9000, 5000, "aaa-prov", "zzz-prov"},
  };
  for (const auto& c : cases) {
    Fixture fx(std::vector<Rec>{{.name = "top", .depends = "virt"},
                                {.name = "aaa-prov", .provides = "virt"},
                                {.name = "zzz-prov", .provides = "virt"},
                                {.name = "mmm-first", .depends = c.mentioned_early}});
    // The fillers take the positions 100 to 12099. An order of 10 therefore lies before all of
    // them, while 5000 and 9000 fall in their midst, so the providers are found among many other
    // records.
    for (int i = 0; i < 12000; ++i) fx.add({.name = "filler-" + std::to_string(i), .depends = "libfiller"});
    for (int i = 0; i < 12000; ++i) fx.at("filler-" + std::to_string(i))->set_read_order(100 + i);
    // Reads this record before everything else, including top, so a provider it mentions is the
    // first one met. In rows without a mention its Depends field is absent and the record has no
    // effect.
    fx.at("mmm-first")->set_read_order(1);
    fx.at("top")->set_read_order(2);
    fx.at("aaa-prov")->set_read_order(c.early_order);
    fx.at("zzz-prov")->set_read_order(c.late_order);
    EXPECT_EQ(resolve(fx.finder(), fx.at("top")).names, (Names{"top", c.chosen})) << c.label;
  }
}

// A choice that gives way to a later package makes the finder work the
// selection out again: the caller's list and map start over from what the
// caller gave, nothing the first attempt added stays, and each message is
// printed once.
TEST(DependencyFinderTest, ASelectionWorkedOutAgainStartsFromTheCallersListOnce) {
  Fixture fx({
      {.name = "top", .depends = "m, y, ghost:amd64"},
      {.name = "m", .depends = "x | y"},
      {.name = "x", .depends = "xd", .conflicts = "y"},
      {.name = "xd"},
      {.name = "y", .provides = "why"},
      {.name = "other"},
  });
  DependencyFinder finder = fx.finder();
  // The helper is not used here because the list has to hold a package the run knows nothing
  // about. "other" must keep its place in front even though the work is started over.
  std::vector<PackagePtr> list{fx.at("other"), fx.at("top")};
  ProvidesMap provides;
  testing::internal::CaptureStdout();
  finder.get_dependencies(fx.at("top"), list, provides);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(names_of(list), (Names{"other", "top", "m", "y"}));
  // y is part of the final result, so the name it provides has to be in the caller's map after the
  // repeated work too.
  EXPECT_EQ(provides.count("why"), 1u);
  EXPECT_EQ(console, "AND Dependency Not Satisfied for top. Provided package ghost:amd64 not found :( Panic!!\n");
}

TEST(DependencyFinderTest, ConsoleMessagesForUnmetDependencies) {
  // No native architecture is given, so "ghost:amd64" is not reduced to the existing ghost and
  // counts as unknown. The unmet entries don't end the run: ok comes after both of them and is
  // still added. The message for a group names only the package that asked, while the one for a
  // single dependency also names what was wanted.
  Fixture fx({
      {.name = "top", .depends = "ghost:amd64, ghost-a | ghost-b, ok"},
      {.name = "ghost"},
      {.name = "ok"},
  });
  const Outcome out = resolve(fx.finder(), fx.at("top"));
  EXPECT_EQ(out.names, (Names{"top", "ok"}));
  EXPECT_EQ(out.console,
            "AND Dependency Not Satisfied for top. Provided package ghost:amd64 not found :( Panic!!\n"
            "OR Dependency Not Satisfied for top :( Panic!!\n");
}

// A computer of amd64 with i386 added: native and arch:all records bare,
// i386 ones qualified, as the scan names them.
TEST(DependencyFinderTest, ArchitectureQualifiers) {
  // The installed libc6 is native only. It serves "libbar", but "libbar:i386" has to fetch
  // "libc6:i386", which is what tells the architectures apart in most rows. perl has no i386
  // record and tool has both, so the rows can show when the native one is taken.
  const std::vector<Rec> recs = {
      {.name = "libc6", .version = "2.36", .status = Status::INSTALLED, .installed_version = "2.36"},
      {.name = "libc6:i386", .version = "2.36"},
      {.name = "libbar", .version = "2.0", .depends = "libc6 (>= 2.30)"},
      {.name = "libbar:i386", .version = "2.0", .depends = "libc6 (>= 2.30), data"},
      {.name = "data", .version = "1.0"},
      {.name = "tool", .multi_arch = MultiArch::foreign},
      {.name = "tool:i386", .multi_arch = MultiArch::foreign},
      {.name = "perl", .version = "5.36"},
      {.name = "postfix", .provides = "mta"},
      {.name = "exim:i386", .provides = "mta, exim-mta"},
  };
  // A bare name in an i386 package means i386 first: "libbar" leads to "libbar:i386". The native
  // record is taken when it is the only one, as with perl and data, when it is marked foreign, as
  // with tool, or when the entry says ":any", ":native" or ":amd64". In "ghost | libc6 (>= 2.36)"
  // the installed native libc6 is not enough, so the i386 one is fetched.
  const struct {
    const char* label;
    Rec top;
    Names expected;
    std::string console;
  } cases[] = {
      {"native, bare", {.name = "top", .depends = "libbar"}, {"top", "libbar"}},
      {"native, :any", {.name = "top", .depends = "libbar:any (>= 2.0)"}, {"top", "libbar"}},
      {"native, :native", {.name = "top", .depends = "libbar:native"}, {"top", "libbar"}},
      {"native, :amd64", {.name = "top", .depends = "libbar:amd64"}, {"top", "libbar"}},
      {"native, :i386", {.name = "top", .depends = "libbar:i386"}, {"top", "libbar:i386", "libc6:i386", "data"}},
      {"native, :i386 too old",
       {.name = "top", .depends = "libbar:i386 (>= 3)"},
       {"top"},
       "AND Dependency Not Satisfied for top. Provided package libbar:i386 not found :( Panic!!\n"},
      {"native, installed libc6 meets it", {.name = "top", .depends = "libc6 (>= 2.36)"}, {"top"}},
      {"native, a virtual name", {.name = "top", .depends = "mta"}, {"top", "postfix"}},
      {"foreign, own architecture first",
       {.name = "top:i386", .depends = "libbar (>= 2.0)"},
       {"top:i386", "libbar:i386", "libc6:i386", "data"}},
      {"foreign, arch:all under the bare name", {.name = "top:i386", .depends = "data"}, {"top:i386", "data"}},
      {"foreign, only a native one", {.name = "top:i386", .depends = "perl (>= 5)"}, {"top:i386", "perl"}},
      {"foreign, Multi-Arch: foreign takes the native one",
       {.name = "top:i386", .depends = "tool"},
       {"top:i386", "tool"}},
      {"foreign, :any", {.name = "top:i386", .depends = "perl:any, libc6:any"}, {"top:i386", "perl"}},
      {"foreign, :native", {.name = "top:i386", .depends = "libbar:native"}, {"top:i386", "libbar"}},
      {"foreign, :amd64", {.name = "top:i386", .depends = "libbar:amd64"}, {"top:i386", "libbar"}},
      {"foreign, alternatives",
       {.name = "top:i386", .depends = "ghost | libc6 (>= 2.36), ghost:any | perl:any (>= 5) | data"},
       {"top:i386", "libc6:i386", "perl"}},
      {"foreign, a virtual name of its architecture",
       {.name = "top:i386", .depends = "mta"},
       {"top:i386", "exim:i386"}},
      {"foreign, a name provided by a record fetched before",
       {.name = "top:i386", .depends = "exim:i386, exim-mta"},
       {"top:i386", "exim:i386"}},
      {"foreign, not found",
       {.name = "top:i386", .depends = "ghost"},
       {"top:i386"},
       "AND Dependency Not Satisfied for top:i386. Provided package ghost:i386 not found :( Panic!!\n"},
  };
  for (const auto& c : cases) {
    Fixture fx(recs);
    // Added last, so each row gets the common records first and its own package on top of them, in
    // a fixture that no other row has changed.
    fx.add(c.top);
    const Outcome out = resolve(fx.finder(true, false, "amd64"), fx.at(c.top.name));
    EXPECT_EQ(out.names, c.expected) << c.label;
    EXPECT_EQ(out.console, c.console) << c.label;
  }
  // A foreign record provides names of its architecture.
  Fixture fx(recs);
  const Outcome out = resolve(fx.finder(true, false, "amd64"), fx.at("exim:i386"), /*seed=*/false);
  EXPECT_EQ(out.names, Names{"exim:i386"});
  // The record goes in after the first finder was used, so a new finder is made for the next run
  // to see it.
  fx.add({.name = "top:i386", .depends = "exim:i386"});
  const Outcome top = resolve(fx.finder(true, false, "amd64"), fx.at("top:i386"));
  // Provided names are kept apart by architecture. A bare "mta" here would let an i386 package
  // meet a native dependency on that name.
  EXPECT_EQ(top.provides.count("mta:i386"), 1u);
  EXPECT_EQ(top.provides.count("mta"), 0u);
  EXPECT_EQ(top.provides.at("exim-mta:i386").package_name, "exim-mta:i386");
}

TEST(DependencyFinderTest, CyclesEnd) {
  Fixture fx({
      {.name = "x", .depends = "y"},
      {.name = "y", .depends = "x, z | x"},
      {.name = "z", .depends = "z, y"},
  });
  // y asks for x, which is already there, and its group "z | x" is met by x too, so z is never
  // fetched. Starting from z instead, its dependency on itself adds nothing, and y then brings x.
  EXPECT_EQ(resolve(fx.finder(), fx.at("x")).names, (Names{"x", "y"}));
  // Without the package in the list, it is appended first all the same.
  EXPECT_EQ(resolve(fx.finder(), fx.at("x"), /*seed=*/false).names, (Names{"x", "y"}));
  EXPECT_EQ(resolve(fx.finder(), fx.at("z")).names, (Names{"z", "y", "x"}));
}

TEST(DependencyFinderTest, PackagesAlreadyInTheCallersListAreNotFollowed) {
  Fixture fx({
      {.name = "top", .depends = "c, d"},
      {.name = "c", .depends = "c1"},
      {.name = "c1"},
      {.name = "d"},
  });
  DependencyFinder finder = fx.finder();
  // c is in the list beforehand, so the finder treats it as dealt with and c1 stays out, although
  // c depends on it. Only d is new.
  std::vector<PackagePtr> list{fx.at("top"), fx.at("c")};
  ProvidesMap provides;
  finder.get_dependencies(fx.at("top"), list, provides);
  EXPECT_EQ(names_of(list), (Names{"top", "c", "d"}));
  // A second run over the same list adds nothing.
  finder.get_dependencies(fx.at("top"), list, provides);
  EXPECT_EQ(names_of(list), (Names{"top", "c", "d"}));
}

TEST(DependencyFinderTest, MissingMapsAndRecordsAreReadAsEmpty) {
  PackagePtr top = make_package({.name = "top", .depends = "x | y, z"});
  // All three maps are missing, so every dependency is unknown and gets its message, in the order
  // of the text. The package itself comes from the caller and is listed all the same. The checks
  // in between fix the defaults of a new finder: both switches off.
  DependencyFinder finder(nullptr, nullptr, nullptr);
  EXPECT_EQ(finder.available_packages(), nullptr);
  EXPECT_FALSE(finder.treat_downloaded_as_installed());
  EXPECT_FALSE(finder.enable_reverse_dependency_check());
  const Outcome out = resolve(finder, top);
  EXPECT_EQ(out.names, Names{"top"});
  EXPECT_EQ(out.console,
            "OR Dependency Not Satisfied for top :( Panic!!\n"
            "AND Dependency Not Satisfied for top. Provided package z not found :( Panic!!\n");

  std::vector<PackagePtr> list;
  ProvidesMap provides;
  // Without a package there is nothing to resolve, and the caller's list has to stay as it was.
  finder.get_dependencies(nullptr, list, provides);
  EXPECT_TRUE(list.empty());
}

// The fields are cut from the text directly in the usual forms; every form
// must read as the general parser reads each alternative.
TEST(DependencyFinderTest, FieldsReadAsTheGeneralParserReadsThem) {
  // These texts mix the usual spelling with odd blanks, empty entries, line breaks and incomplete
  // relations. " a ,, b |  | c (> 1) ," for example has two groups, a alone and then b with c,
  // because empty entries and empty alternatives are dropped.
  const std::vector<std::string> texts = {
      "a",
      "a, b (>= 1.0), c (<< 2:1.0-1~b1)",
      "a | b (= 1) | c:any (>= 3)",
      " a ,, b |  | c (> 1) ,",
      "a (>=1.0), b( >= 1), c  (>= 1), d (>=  1), e (>= 1 ), f ( >= 1)",
      "a (>= 1.0 extra), b (>=), c (), d (1.0), e (>= 1.0) [amd64], f (>= 1))",
      "a\n (>= 1.0),\n b\t(<= 2)",
      "perl:any, libc6 (>= 2.36) | libc6.1",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The expected groups are put together with the general parser, one alternative at a time, so
    // the fast reading is held to the same result. This includes broken relations such as "b
    // (>=)", whatever that parser makes of them.
    std::vector<std::vector<DependencyItem>> expected;
    for (const std::string& entry : split(text, ",")) {
      std::vector<DependencyItem> group;
      for (const std::string& alternative : split(entry, "|")) {
        const std::string trimmed = trim(alternative);
        if (!trimmed.empty()) group.push_back(DependencyListParser::convert_to_dependency_item(trimmed));
      }
      if (!group.empty()) expected.push_back(group);
    }
    EXPECT_EQ(parse_dependency_groups(text), expected);
  }
}

// Runs of one finder and of its copies share the records' parsed fields:
// side by side (under TSan) and again afterwards they give the same lists
// as a fresh finder.
TEST(DependencyFinderTest, RunsOnSeveralThreadsShareTheParsedFields) {
  Fixture fx({
      {.name = "top", .depends = "a (>= 1.0), v | b", .recommends = "r", .breaks = "old (<< 2)"},
      {.name = "a", .depends = "c, libx:any", .provides = "v (= 1.0)"},
      {.name = "b", .conflicts = "a"},
      {.name = "c", .pre_depends = "libx (>= 1)"},
      {.name = "libx"},
      {.name = "r", .depends = "a"},
      {.name = "old", .version = "2.0", .status = Status::UPGRADABLE, .installed_version = "1.0"},
  });
  const Names expected = resolve(fx.finder(), fx.at("top")).names;
  // Fixes the list itself before the threads compare with it, so they can't all agree on a wrong
  // one. a provides v, which settles "v | b" without b, and b would conflict with a. libx comes
  // through c, so the "libx:any" of a adds nothing more.
  ASSERT_EQ(expected, (Names{"top", "old", "a", "c", "libx", "r"}));
  const DependencyFinder shared = fx.finder();
  // Sized before the threads start and not changed afterwards, so each thread can write to its own
  // element without a lock.
  std::vector<Names> results(4);
  {
    // The threads join when this vector is destroyed at the end of the block. Without the inner
    // block the results would be read while they are still being written.
    std::vector<std::jthread> threads;
    for (Names& result : results) {
      // Every dependency is met, so nothing is printed (the console is not
      // captured here: one capture at a time).
      threads.emplace_back([&shared, &fx, &result] {
        // Each thread copies the shared finder itself, so copying at the same time is part of the
        // test, and the list and the map belong to one thread only.
        DependencyFinder copy = shared;
        std::vector<PackagePtr> list{fx.at("top")};
        ProvidesMap provides;
        copy.get_dependencies(fx.at("top"), list, provides);
        result = names_of(list);
      });
    }
  }
  for (const Names& result : results) EXPECT_EQ(result, expected);
  EXPECT_EQ(resolve(shared, fx.at("top")).names, expected);
}

// Declared ahead of its definition because a test above it needs the names.
std::string chain_name(int i);

// The finder reads each entry's relation once, from its own cut of the
// text; whatever the form, an entry must judge a version as the general
// parser's item does in dpkg's ordering.
TEST(DependencyFinderTest, EntriesJudgeVersionsAsTheGeneralParsersItems) {
  // b is installed as 1.0 and available as 2.0, so each form falls into one of three outcomes. "b
  // (>= 1.5)" is met only by the new version, "b (<< 1.5)" by the installed one, and "b (>=
  // 1:0.1)" by neither, since an epoch of 1 outranks both.
  const std::vector<std::string> forms = {
      "b",           "b (>= 1.5)",  "b (>=1.5)",    "b ( >= 1.5)", "b  (>= 1.5)",  "b (= 2.0)",
      "b (= 1.0)",   "b (<< 1.5)",  "b (> 1.5)",    "b (< 1.5)",   "b (>> 1.0)",   "b (<= 1.0)",
      "b (== 1.0)",  "b (>= 3)",    "b ()",         "b (1.0)",     "b (>= 1.5 x)", "b (>=)",
      "b (>= 1.5))", "b\t(>= 1.5)", "b (>= 1:0.1)", "b (<< 2.0~)",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    Fixture fx({
        {.name = "top", .depends = form},
        {.name = "b", .version = "2.0", .status = Status::UPGRADABLE, .installed_version = "1.0"},
    });
    const DependencyItem item = DependencyListParser::convert_to_dependency_item(form);
    const auto meets = [&](std::string_view version) {
      // An entry without an operator or without a version puts no limit on the version and is met
      // by any.
      if (!item.equality_operator || !item.required_version) return true;
      return DebianCompare::satisfies(version, DebianCompare::parse_relation(*item.equality_operator),
                                      *item.required_version);
    };
    const bool installed_meets = meets("1.0");
    const bool candidate_meets = meets("2.0");
    const Outcome out = resolve(fx.finder(), fx.at("top"));
    // The installed version is asked first: if it is enough, nothing is fetched, even when the new
    // version would do as well. If neither fits, the list stays the same as in that first case,
    // and only the console tells the two apart.
    if (installed_meets) {
      EXPECT_EQ(out.names, Names{"top"});
    } else if (candidate_meets) {
      EXPECT_EQ(out.names, (Names{"top", "b"}));
    } else {
      EXPECT_EQ(out.names, Names{"top"});
      EXPECT_NE(out.console, "");
    }
  }
}

// A caller may pass its own copy of a record: its own fields are followed,
// and the map's record of that name is a package apart.
TEST(DependencyFinderTest, ACallersOwnRecordIsFollowedByItsOwnFields) {
  Fixture fx({
      {.name = "top", .depends = "a"},
      {.name = "a"},
      {.name = "b", .depends = "top"},
  });
  PackagePtr own = make_package({.name = "top", .depends = "b"});
  const Outcome out = resolve(fx.finder(), own);
  // The name top is listed twice because they are two objects. The caller's own record leads to b,
  // b asks for top and gets the one from the map, and that one brings a. The finder thus goes by
  // the record and not by its name when it decides what is already in the list.
  EXPECT_EQ(out.names, (Names{"top", "b", "top", "a"}));
  EXPECT_EQ(out.console, "");
}

// Installed records may name many packages that no list has; the finder's
// name table makes room for all of them and still finds every other name.
TEST(DependencyFinderTest, InstalledRecordsNamingManyUnknownPackages) {
  std::string ghosts;
  // Each name ends with a comma and a blank, so "lib (<< 2)" can follow directly. It comes after
  // all 300 unknown names, which means that it must still be found once the table has grown. lib
  // 2.0 then breaks it and user is upgraded.
  for (int i = 0; i < 300; ++i) ghosts += "ghost" + std::to_string(i) + " (>= 1), ";
  Fixture fx({
      {.name = "lib", .version = "2.0", .status = Status::UPGRADABLE, .installed_version = "1.0"},
      {.name = "user",
       .version = "2.0",
       .depends = "lib",
       .status = Status::UPGRADABLE,
       .installed_version = "1.0",
       .installed_depends = ghosts + "lib (<< 2)"},
  });
  EXPECT_EQ(resolve(fx.finder(), fx.at("lib")).names, (Names{"lib", "user"}));
}

// The finder makes its tables on a thread of its own; dropping it, or
// keeping only a copy, while they are made must leave nothing behind.
TEST(DependencyFinderTest, FindersDroppedWhileTheirTablesAreMade) {
  Fixture fx({});
  constexpr int kCount = 10000;  // enough for the tables to be made on several threads
  for (int i = 0; i < kCount; ++i) {
    // The records form a ring, each naming the next one, and all provide the same name v. "alt"
    // doesn't exist, so every group has just one way to go.
    fx.add({.name = chain_name(i), .depends = chain_name((i + 1) % kCount) + " | alt", .provides = "v"});
  }
  for (int i = 0; i < 3; ++i) {
    // Destroyed at the end of each pass, most likely while its tables are still being made. The
    // work in the background must not outlive what it uses.
    DependencyFinder dropped = fx.finder();
  }
  auto original = std::make_unique<DependencyFinder>(fx.finder());
  DependencyFinder copy = *original;
  // From here on the copy is the only finder left. It has to hold on to everything that both of
  // them shared, including work that was not yet complete when the original went away.
  original.reset();
  std::vector<PackagePtr> list{fx.at(chain_name(0))};
  ProvidesMap provides;
  copy.get_dependencies(fx.at(chain_name(0)), list, provides);
  // The ring passes through every record once, so a table that was only partly made would show as
  // a shorter list.
  EXPECT_EQ(list.size(), static_cast<std::size_t>(kCount));
}

std::string chain_name(int i) {
  // Room for "p", up to eleven characters of any int and the final zero. The padding to seven
  // digits gives names of equal length, as in "p0000042", so they sort in the order of their
  // numbers for all the counts used here.
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%07d", i);
  return buf;
}

// The finder prepares every record's fields on a thread of its own; a run
// that comes while it does, and one after, give the same list.
TEST(DependencyFinderTest, RunsDuringAndAfterThePreparationAgree) {
  Fixture fx({});
  constexpr int kCount = 12000;  // enough for the preparation to run on several threads
  for (int i = 0; i < kCount; ++i) {
    Rec r{.name = chain_name(i), .version = "2.0"};
    const std::string next = chain_name((i + 1) % kCount);
    // Four kinds of record take turns, so the preparation meets groups, Pre-Depends on virtual
    // names, Recommends, Breaks and installed versions with fields of their own. The count is a
    // multiple of four, so the pattern also fits where the ring closes. Every kind leads to the
    // next record, which keeps the whole ring connected.
    switch (i % 4) {
      case 0:
        r.depends = next + " (>= 2.0) | alt";
        break;
      case 1:
        r.pre_depends = "virt-" + std::to_string(i % 7) + ", " + next;
        r.recommends = "rec-" + std::to_string(i % 5);
        break;
      case 2:
        r.depends = next + " (>= 2.0)";  // the installed 1.0 is too old
        r.breaks = chain_name((i + 3) % kCount) + " (<< 2.0)";
        r.provides = "virt-" + std::to_string(i % 7);
        break;
      case 3:
        r.depends = next;
        r.status = Status::UPGRADABLE;
        r.installed_version = "1.0";
        r.installed_depends = chain_name((i + 5) % kCount) + " (= 1.0)";
        break;
    }
    fx.add(r);
  }
  // These are the targets of the Recommends above. They also provide virt-6, so that name has
  // providers from outside the ring as well.
  for (int i = 0; i < 5; ++i) fx.add({.name = "rec-" + std::to_string(i), .version = "1.0", .provides = "virt-6"});
  const PackagePtr first = fx.at(chain_name(0));
  // This run starts as soon as its finder is made, without waiting, so it may have to work with
  // records whose fields are not prepared yet.
  const Outcome during = resolve(fx.finder(), first);
  DependencyFinder prepared = fx.finder();
  // Blocks until the tables are complete, which makes the second run a clear case of "after".
  prepared.wait_until_made();
  const Outcome after = resolve(prepared, first);
  // Guards the comparisons below: two runs that both stopped early would agree as well, so more
  // than 6000 names are asked for.
  EXPECT_GT(during.names.size(), static_cast<std::size_t>(kCount) / 2);
  EXPECT_EQ(during.names, after.names);
  EXPECT_EQ(during.console, after.console);
  EXPECT_EQ(during.provides.size(), after.provides.size());
}

TEST(DependencyFinderTest, DeepChainsDoNotExhaustTheStack) {
  // Following a dependency by a recursive call would need 200000 nested calls here, far more than
  // a usual thread stack holds. The finder has to keep its own account of where it is.
  constexpr int kLength = 200000;
  Fixture fx({});
  for (int i = 0; i < kLength; ++i) {
    // The last one closes the chain into a cycle.
    fx.add({.name = chain_name(i), .depends = chain_name((i + 1) % kLength) + " (>= 1.0)"});
  }
  const Outcome out = resolve(fx.finder(), fx.at(chain_name(0)));
  ASSERT_EQ(out.names.size(), static_cast<std::size_t>(kLength));
  // Looks at every 9973rd name, 21 in all, which is enough to notice a shift in the order without
  // thousands of checks. The size and the last name cover the end of the chain.
  for (int i = 0; i < kLength; i += 9973) EXPECT_EQ(out.names[i], chain_name(i));
  EXPECT_EQ(out.names.back(), chain_name(kLength - 1));
  EXPECT_EQ(out.console, "");
}

// Not a speed assertion: prints how long a run over a thousand packages
// with a dense dependency graph takes.
TEST(DependencyFinderBenchmark, ThousandPackages) {
  constexpr int kCount = 1000;
  Fixture fx({});
  auto name = [](int i) { return "pkg" + std::to_string(i); };
  std::uint32_t seed = 12345;
  // A small generator with a fixed start value, so the graph stays the same from run to run and
  // the times can be compared. The unsigned arithmetic wraps around by rule, and the lowest eight
  // bits are dropped because they repeat quickly in a generator of this kind.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffffff; };
  for (int i = 0; i < kCount; ++i) {
    // The link to the next record makes all thousand packages reachable from the first, whatever
    // the random ones are. The size check at the end depends on that.
    std::string depends = name((i + 1) % kCount) + " (>= 1.0)";
    for (int k = 0; k < 8; ++k) depends += ", " + name(next() % kCount) + " (<< 9)";
    // Each record also has a group whose first alternative doesn't exist and a virtual name with
    // 20 providers, so the slower ways of meeting a dependency are part of the measured time.
    depends += ", ghost" + std::to_string(i) + " | " + name(next() % kCount) + ", virt" + std::to_string(next() % 50);
    fx.add({.name = name(i),
            .depends = depends,
            .provides = "virt" + std::to_string(i % 50),
            .recommends = name(next() % kCount)});
  }
  DependencyFinder finder = fx.finder();
  constexpr int kRuns = 20;
  std::size_t size = 0;
  // The clock starts after the finder was made, and the list and the map are new on every pass, so
  // a later run can't profit from packages an earlier one had already listed.
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < kRuns; ++run) {
    std::vector<PackagePtr> list{fx.at(name(0))};
    ProvidesMap provides;
    finder.get_dependencies(fx.at(name(0)), list, provides);
    size = list.size();
  }
  // The total is divided by the number of runs. The time is only printed, because a limit would
  // make the test depend on the speed of the computer.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRuns;
  EXPECT_EQ(size, static_cast<std::size_t>(kCount));
  std::printf("[ BENCH    ] %zu packages resolved in %.3f ms per run\n", size, ms);
}

}  // namespace
}  // namespace kest
