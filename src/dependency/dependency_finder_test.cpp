/*
 * Runs the dependency finder over small package maps built in memory and compares the ordered
 * names, the console text and the collected provided names with expected values. Fixture turns Rec
 * values into records and hands its maps, shared and not copied, to the finders it creates, so a
 * record added or changed before a run is seen by that run. Most tests then go through resolve(),
 * which captures standard output around one call and returns everything as an Outcome. Tables of
 * hand-traced cases pin single rules, while RecursiveReference repeats the walk as plain recursion
 * and is compared with the finder on random graphs. The last tests cover a very long chain and
 * print a timing.
 */
#include "dependency/dependency_finder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "package/debian_compare.h"

namespace kest {
namespace {

using Status = PackageStatusType;
using ProvidesMap = std::unordered_map<std::string, DependencyItem>;

// One record of a fixture. Empty texts stay absent.
struct Rec {
  std::string name;
  std::string version = "1.0";
  std::string depends;
  std::string provides;
  // Set apart from installed_version, and neither is derived from the other. A case for an
  // installed package has to give both, since the status decides whether the package counts as
  // installed and the version decides whether a constraint is met.
  std::optional<Status> status = Status::AVAILABLE;
  std::string installed_version;
  std::string pre_depends;
  std::string recommends;
  // Read from the other side than "Depends": in "user (>= 2.0)" the name is the package that needs
  // this record, and the constraint applies to this record's own version.
  std::string reverse_depends;
  MultiArch multi_arch = MultiArch::no;
};

// The status is handed over even when it is nullopt, which yields a record without a status; the
// finder has to cope with those too. The other optional texts are skipped when empty, so a test
// cannot create a present but empty field through Rec.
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
  explicit Fixture(const std::vector<Rec>& recs) {
    for (const Rec& r : recs) add(r);
  }

  // The order of calls matters: it fixes the order of the names in a provided entry, and with it
  // which provider is found first. Adding a name twice replaces the record but appends the name to
  // its provided entries again.
  void add(const Rec& r) {
    PackagePtr p = make_package(r);
    (*available_)[r.name] = p;
    // DOWNLOADED and NEWER records are left out of this map; whether a downloaded one counts as
    // installed is decided by the finder's flag.
    if (p->status() == Status::INSTALLED || p->status() == Status::UPGRADABLE) (*installed_)[r.name] = p;
    if (r.provides.empty()) return;
    // For "exim:i386" the qualifier is ":i386", colon included, so its provided "mta" is stored as
    // "mta:i386". A bare name gives an empty qualifier and "mta" stays as it is.
    const std::size_t colon = r.name.find(':');
    const std::string qualifier = colon == std::string::npos ? "" : r.name.substr(colon);
    for (const std::string& part : split(r.provides, ",")) {
      // Only the name is kept as the key; a version such as the one in "virt (= 1.0)" does not
      // reach the provided map, so provider lookups cannot compare it.
      const std::string virt = *DependencyListParser::convert_to_dependency_item(trim(part)).package_name + qualifier;
      std::string& entry = (*provided_)[virt];
      entry += entry.empty() ? r.name : "," + r.name;
    }
  }

  PackagePtr at(const std::string& name) const { return available_->at(name); }
  DependencyFinder::ProvidedMap& provided() { return *provided_; }

  // The reverse check is on by default here, unlike in the finder itself, so a record with
  // reverse_depends takes effect in a test unless the check is switched off.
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

// A record without a name shows up as "<absent>", so it cannot shift the rest of the list
// unnoticed.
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
  // get_dependencies is not const, so the run works on a copy. That lets callers pass the
  // temporary returned by Fixture::finder(); the copy shares the same maps.
  DependencyFinder finder = finder_template;
  std::vector<PackagePtr> list;
  // Without the seed the package is not in the list when the walk starts, so a cycle can bring it
  // in as an ordinary dependency.
  if (seed) list.push_back(pkg);
  Outcome out;
  // The capture has to be ended by GetCapturedStdout before the next one starts, as GoogleTest
  // allows one stdout capturer at a time. It encloses just the finder's call, so out.console holds
  // nothing else.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(finder.get_dependencies(pkg, list, out.provides));
  out.console = testing::internal::GetCapturedStdout();
  out.names = names_of(list);
  return out;
}

using Names = std::vector<std::string>;

TEST(DependencyFinderTest, NothingToFetchWhenEverythingIsInstalled) {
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

// A package with nothing to follow is appended by its own walk, but not when it is already in the
// list. A text made of blanks counts as nothing to follow, as "blank" shows.
TEST(DependencyFinderTest, PackageWithoutDependenciesIsAppendedOnce) {
  Fixture fx({{.name = "lone"}, {.name = "blank", .depends = "  "}});
  EXPECT_EQ(resolve(fx.finder(), fx.at("lone"), /*seed=*/false).names, Names{"lone"});
  EXPECT_EQ(resolve(fx.finder(), fx.at("lone"), /*seed=*/true).names, Names{"lone"});
  EXPECT_EQ(resolve(fx.finder(), fx.at("blank"), /*seed=*/false).names, Names{"blank"});
}

// The dependency is always "d (>= 2.0)". An installed 1.0 fails it, so an upgradable d is fetched
// for its new version 2.1 but not for 1.5, and a plainly installed d has no new version to offer.
// An absent installed version passes the comparison, which is why the downloaded d with nothing
// installed is left out when downloaded packages count as installed.
TEST(DependencyFinderTest, InstalledDependencyThatFailsItsConstraint) {
  const struct {
    const char* label;
    Rec dep;
    bool downloaded_as_installed;
    bool fetched;
  } cases[] = {
      {"installed, too old",
       {.name = "d", .version = "1.0", .status = Status::INSTALLED, .installed_version = "1.0"},
       false,
       false},
      {"upgradable, new version fits",
       {.name = "d", .version = "2.1", .status = Status::UPGRADABLE, .installed_version = "1.0"},
       false,
       true},
      {"upgradable, new version too old",
       {.name = "d", .version = "1.5", .status = Status::UPGRADABLE, .installed_version = "1.0"},
       false,
       false},
      {"installed newer than listed",
       {.name = "d", .version = "1.0", .status = Status::INSTALLED, .installed_version = "3.0"},
       false,
       false},
      {"downloaded counts as not installed",
       {.name = "d", .version = "2.1", .status = Status::DOWNLOADED, .installed_version = "1.0"},
       false,
       true},
      {"downloaded new version fits",
       {.name = "d", .version = "2.1", .status = Status::DOWNLOADED, .installed_version = "1.0"},
       true,
       true},
      {"downloaded new version too old",
       {.name = "d", .version = "1.5", .status = Status::DOWNLOADED, .installed_version = "1.0"},
       true,
       false},
      {"downloaded, nothing installed", {.name = "d", .version = "2.1", .status = Status::DOWNLOADED}, true, false},
      {"available, fits", {.name = "d", .version = "2.0"}, false, true},
      {"available, too old", {.name = "d", .version = "1.9"}, false, false},
      {"newer status is not installed", {.name = "d", .version = "2.0", .status = Status::NEWER}, false, true},
      {"no status", {.name = "d", .version = "2.0", .status = std::nullopt}, false, true},
  };
  for (const auto& c : cases) {
    Fixture fx({{.name = "top", .depends = "d (>= 2.0)"}, c.dep});
    const Outcome out = resolve(fx.finder(true, c.downloaded_as_installed), fx.at("top"));
    EXPECT_EQ(out.names, (c.fetched ? Names{"top", "d"} : Names{"top"})) << c.label;
    EXPECT_EQ(out.console, "") << c.label;  // a failed constraint is left out silently
  }
}

// In the second run dl counts as installed and its entry has no constraint, so it is met and not
// walked; that is why dl-lib disappears together with it.
TEST(DependencyFinderTest, DownloadedPackagesCountAsInstalledOnlyWhenAsked) {
  Fixture fx({
      {.name = "top", .depends = "dl, x | y"},
      {.name = "dl", .depends = "dl-lib", .status = Status::DOWNLOADED},
      {.name = "dl-lib"},
      {.name = "x"},
      {.name = "y", .status = Status::DOWNLOADED},
  });
  // Not installed: both downloaded packages are part of the result; the
  // group takes y, whose status is not "available".
  EXPECT_EQ(resolve(fx.finder(true, false), fx.at("top")).names, (Names{"top", "dl", "dl-lib", "y"}));
  // Installed: they are met where they are.
  EXPECT_EQ(resolve(fx.finder(true, true), fx.at("top")).names, Names{"top"});
}

// Once a provider is chosen, the entry is replaced by the provider's name without a version. An
// upgradable postfix is therefore met by its installed 1.0 and its 2.0 is not fetched. For the
// same reason "mta (>= 1)" is not compared with any version, and resolves to exim, which is
// already in the list.
TEST(DependencyFinderTest, VirtualDependencies) {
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
      {"only available providers: the first listed",
       {{.name = "top", .depends = "mta"},
        {.name = "exim", .depends = "exim-base", .provides = "mta"},
        {.name = "exim-base"},
        {.name = "postfix", .provides = "mta"}},
       {"top", "exim", "exim-base"}},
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
      {"a versioned dependency on a provided name goes through the provider lookup",
       {{.name = "top", .depends = "exim, mta (>= 1)"},
        {.name = "exim", .provides = "mta"},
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

TEST(DependencyFinderTest, VersionedVirtualDependencyIsNeverCoveredByProvides) {
  // exim is appended first and provides mta; postfix comes first in the
  // provided map. Without a version the name is covered; with one, the
  // provider lookup picks postfix.
  const std::vector<Rec> recs = {
      {.name = "top", .depends = "exim, mta"},
      {.name = "postfix", .provides = "mta"},
      {.name = "exim", .provides = "mta"},
  };
  Fixture plain(recs);
  EXPECT_EQ(resolve(plain.finder(), plain.at("top")).names, (Names{"top", "exim"}));

  Fixture versioned(recs);
  // Changing "Depends" after the fixture is built works because the text is read during the run. A
  // changed "Provides" would not reach the provided map, which is filled in add().
  versioned.at("top")->set_value("Depends", "exim, mta (>= 1)");
  EXPECT_EQ(resolve(versioned.finder(), versioned.at("top")).names, (Names{"top", "exim", "postfix"}));
}

TEST(DependencyFinderTest, FirstProviderKeepsTheProvidedName) {
  Fixture fx({
      {.name = "top", .depends = "a, b"},
      {.name = "a", .provides = "virt (= 1.0), other"},
      {.name = "b", .provides = "virt (= 2.0)"},
  });
  // a is appended before b, so "virt" is recorded with version 1.0 and b's 2.0 does not replace
  // it. b itself is still fetched, because it is asked for by its own name.
  const Outcome out = resolve(fx.finder(), fx.at("top"));
  EXPECT_EQ(out.names, (Names{"top", "a", "b"}));
  ASSERT_EQ(out.provides.size(), 2u);
  EXPECT_EQ(out.provides.at("virt"), DependencyItem::has_params("virt", "1.0", "="));
  EXPECT_EQ(out.provides.at("other"), DependencyItem::has_params("other", std::nullopt, std::nullopt));
}

// A group is reduced to one alternative before versions are looked at. With "a (>= 5) | b" the
// available a is kept, its 1.0 then fails the constraint, and b is not tried again. With "b, a |
// b" the choice falls while b is not yet in the list, so a is kept and joins the end of the plain
// entries, giving b before a.
TEST(DependencyFinderTest, AlternativeGroups) {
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
      {"groups are walked before the package's plain entries are fetched",
       {{.name = "top", .depends = "b, a | b"}, {.name = "a"}, {.name = "b"}},
       {"top", "b", "a"}},
      {"a virtual first alternative's provider is taken at once",
       {{.name = "top", .depends = "virt | b"},
        {.name = "prov", .provides = "virt"},
        {.name = "b", .status = Status::INSTALLED, .installed_version = "1.0"}},
       {"top", "prov"}},
      {"no provider lookup once an alternative is kept",
       {{.name = "top", .depends = "a | virt"}, {.name = "a"}, {.name = "prov", .provides = "virt"}},
       {"top", "a"}},
      {"unknown alternatives are passed over", {{.name = "top", .depends = "ghost | b"}, {.name = "b"}}, {"top", "b"}},
      {"the kept alternative is still checked against its constraint",
       {{.name = "top", .depends = "a (>= 5) | b"}, {.name = "a"}, {.name = "b"}},
       {"top"}},
  };
  for (const auto& c : cases) {
    Fixture fx(c.recs);
    const Outcome out = resolve(fx.finder(), fx.at("top"));
    EXPECT_EQ(out.names, c.expected) << c.label;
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
  // When mid is walked, a is kept first because it is available. Then b has no record but is
  // provided by c, which is already appended, so the group is met, a is dropped again and nothing
  // is reported.
  const Outcome out = resolve(fx.finder(), fx.at("top"));
  EXPECT_EQ(out.names, (Names{"top", "c", "mid"}));
  EXPECT_EQ(out.console, "");
}

TEST(DependencyFinderTest, ResultIsDepthFirstWithReversePullsThenPlainItemsThenGroups) {
  Fixture fx({
      {.name = "top",
       .version = "2.0",
       .depends = "a | b, c",
       .status = Status::UPGRADABLE,
       .installed_version = "1.0",
       .pre_depends = "d",
       .recommends = "e",
       .reverse_depends = "r (>= 2.0)"},
      {.name = "r", .depends = "r1"},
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
  // top's installed 1.0 fails ">= 2.0" and its 2.0 fits, so r and r1 come before top's own
  // entries. The three texts are read in the order Depends, Pre-Depends, Recommends, giving c, d,
  // e, and the group's choice a follows last. Each package's subtree is finished before its next
  // sibling, hence c1 directly after c.
  const Outcome out = resolve(fx.finder(), fx.at("top"));
  EXPECT_EQ(out.names, (Names{"top", "r", "r1", "c", "c1", "d", "e", "e2", "a", "a1"}));
  EXPECT_EQ(out.console, "");
}

// top needs lib 2.1, which neither installed version in the table reaches, so lib is fetched in
// every row and its reverse entries are checked. With 1.0 installed and 2.1 offered, "user (>=
// 2.0)" fails on the old version and fits the new one, so user follows. With 2.0 installed the
// entry already fits and user can stay as it is.
TEST(DependencyFinderTest, ReverseDependencyCheck) {
  // "lib" is fetched for top; the upgradable "user" needs lib's new version.
  const struct {
    const char* label;
    std::string installed;
    std::string candidate;
    // The name "user" must match the record below for a pull. An entry that is an alternative
    // group is skipped without a message, as the last row shows.
    std::string reverse;
    Names expected;
    std::string console;
  } cases[] = {
      {"installed version fits: nothing pulled", "2.0", "2.1", "user (>= 2.0)", {"top", "lib"}, ""},
      {"new version fits: user pulled with its dependencies",
       "1.0",
       "2.1",
       "user (>= 2.0)",
       {"top", "lib", "user", "user-dep"},
       ""},
      {"blanks around the versions do not matter",
       "1.0",
       " 2.1 ",
       "user (>=  2.0)",
       {"top", "lib", "user", "user-dep"},
       ""},
      {"no constraint: nothing needed", "1.0", "2.1", "user", {"top", "lib"}, ""},
      {"unknown package named", "1.0", "2.1", "ghost (>= 2.0)", {"top", "lib"}, ""},
      {"neither version fits",
       "1.0",
       "2.1",
       "user (>= 3.0)",
       {"top", "lib"},
       "Reverse Dependency not satisifed for user of lib, 2.1 >= 3.0\n"},
      {"absent required version printed empty",
       "1.0",
       "2.1",
       "user (>>)",
       {"top", "lib"},
       "Reverse Dependency not satisifed for user of lib, 2.1 >> \n"},
      {"unknown operator",
       "1.0",
       "2.1",
       "user (>=2.0)",
       {"top", "lib"},
       "Reverse Dependency not satisifed for user of lib, 2.1 >=2.0 \n"},
      {"only plain entries are read", "1.0", "2.1", "user (>= 2.0) | other", {"top", "lib"}, ""},
  };
  // user's own dependency on lib adds nothing, because lib is appended before its reverse entries
  // are read. Only user-dep comes along as new.
  for (const auto& c : cases) {
    Fixture fx({
        {.name = "top", .depends = "lib (>= 2.1)"},
        {.name = "lib",
         .version = c.candidate,
         .status = Status::UPGRADABLE,
         .installed_version = c.installed,
         .reverse_depends = c.reverse},
        {.name = "user",
         .version = "5.0",
         .depends = "lib (>= 2.0), user-dep",
         .status = Status::UPGRADABLE,
         .installed_version = "4.0"},
        {.name = "user-dep"},
        {.name = "other"},
    });
    const Outcome out = resolve(fx.finder(), fx.at("top"));
    EXPECT_EQ(out.names, c.expected) << c.label;
    EXPECT_EQ(out.console, c.console) << c.label;
  }
}

TEST(DependencyFinderTest, ReverseDependencyTextsAreIgnoredWhenTheCheckIsOff) {
  Fixture fx({
      {.name = "lib",
       .version = "2.1",
       .status = Status::UPGRADABLE,
       .installed_version = "1.0",
       .reverse_depends = "user (>= 2.0), broken (>= 9)"},
      {.name = "user"},
  });
  const Outcome off = resolve(fx.finder(/*reverse_check=*/false), fx.at("lib"));
  EXPECT_EQ(off.names, Names{"lib"});
  EXPECT_EQ(off.console, "");
  // user is merely available here and is still pulled, since the check looks at lib's versions and
  // not at the status of the named package. "broken" has no record, yet it is reported: the
  // versions are compared before the name is looked up, and neither 1.0 nor 2.1 reaches 9.
  const Outcome on = resolve(fx.finder(/*reverse_check=*/true), fx.at("lib"));
  EXPECT_EQ(on.names, (Names{"lib", "user"}));
  EXPECT_EQ(on.console, "Reverse Dependency not satisifed for broken of lib, 2.1 >= 9\n");
}

TEST(DependencyFinderTest, ReverseCheckAloneRunsWhateverTheFlag) {
  Fixture fx({
      {.name = "lib",
       .version = "2.1",
       .depends = "lib-dep",
       .status = Status::UPGRADABLE,
       .installed_version = "1.0",
       .reverse_depends = "user (>= 2.0)"},
      {.name = "user", .depends = "user-dep"},
      {.name = "user-dep"},
      {.name = "lib-dep"},
  });
  // The flag governs the automatic check during a walk, not this direct call. With it off, the
  // walk into user does not start further reverse checks.
  DependencyFinder finder = fx.finder(/*reverse_check=*/false);
  std::vector<PackagePtr> list;
  ProvidesMap provides;
  EXPECT_TRUE(finder.get_reverse_dependencies(fx.at("lib"), list, provides));
  // user comes with its dependencies; lib's own are not followed.
  EXPECT_EQ(names_of(list), (Names{"user", "user-dep"}));

  // A fresh list shows that a package without reverse entries adds nothing, not even itself,
  // unlike get_dependencies for a package without dependencies.
  std::vector<PackagePtr> none;
  EXPECT_TRUE(finder.get_reverse_dependencies(fx.at("user-dep"), none, provides));
  EXPECT_TRUE(none.empty());
}

TEST(DependencyFinderTest, ConsoleMessagesForUnmetDependencies) {
  Fixture fx({
      {.name = "top", .depends = "ghost:amd64, ghost-a | ghost-b, ok"},
      {.name = "ghost"},
      {.name = "ok"},
  });
  // The finder gets no native architecture here, so "ghost:amd64" is not reduced to the existing
  // record "ghost" and is reported under its full name. The group's message comes first because
  // groups are handled before plain entries, and neither miss keeps "ok" from being fetched.
  const Outcome out = resolve(fx.finder(), fx.at("top"));
  EXPECT_EQ(out.names, (Names{"top", "ok"}));
  EXPECT_EQ(out.console,
            "OR Dependency Not Satisfied for top :( Panic!!\n"
            "AND Dependency Not Satisfied for top. Provided package ghost:amd64 not found :( Panic!!\n");
}

// A computer of amd64 with i386 added: native and arch:all records bare,
// i386 ones qualified, as the scan names them.
TEST(DependencyFinderTest, ArchitectureQualifiers) {
  // libc6 is installed for amd64 but only available for i386. A native dependency on it is thus
  // met in place, while an i386 package fetches "libc6:i386". data and perl have no i386 record,
  // so i386 packages fall back to the bare name.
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
  const struct {
    const char* label;
    // Added to a fresh set of records for each row. Its name decides how its entries are read:
    // "libbar" leads to "libbar" from "top" but to "libbar:i386" from "top:i386".
    Rec top;
    Names expected;
    std::string console;
  } cases[] = {
      {"native, bare", {.name = "top", .depends = "libbar"}, {"top", "libbar"}},
      {"native, :any", {.name = "top", .depends = "libbar:any (>= 2.0)"}, {"top", "libbar"}},
      {"native, :native", {.name = "top", .depends = "libbar:native"}, {"top", "libbar"}},
      {"native, :amd64", {.name = "top", .depends = "libbar:amd64"}, {"top", "libbar"}},
      {"native, :i386",
       {.name = "top", .depends = "libbar:i386"},
       {"top", "libbar:i386", "libc6:i386", "data"}},
      {"native, :i386 too old", {.name = "top", .depends = "libbar:i386 (>= 3)"}, {"top"}},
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
  // The message for a foreign record names the qualified key, "ghost:i386", although the entry
  // says "ghost". For "perl:any, libc6:any" the second name leads to the native libc6, whose
  // installed version meets it, so only perl is added.
  for (const auto& c : cases) {
    Fixture fx(recs);
    fx.add(c.top);
    const Outcome out = resolve(fx.finder(true, false, "amd64"), fx.at(c.top.name));
    EXPECT_EQ(out.names, c.expected) << c.label;
    EXPECT_EQ(out.console, c.console) << c.label;
  }
  // A foreign record provides names of its architecture.
  Fixture fx(recs);
  const Outcome out = resolve(fx.finder(true, false, "amd64"), fx.at("exim:i386"), /*seed=*/false);
  EXPECT_EQ(out.names, Names{"exim:i386"});
  // Provided names are collected when a package is fetched as a dependency, so exim:i386 needs a
  // package that depends on it before its names can be checked.
  fx.add({.name = "top:i386", .depends = "exim:i386"});
  const Outcome top = resolve(fx.finder(true, false, "amd64"), fx.at("top:i386"));
  EXPECT_EQ(top.provides.count("mta:i386"), 1u);
  EXPECT_EQ(top.provides.count("mta"), 0u);
  // The stored item carries the qualified name as well, not just the map's key.
  EXPECT_EQ(top.provides.at("exim-mta:i386").package_name, "exim-mta:i386");
}

TEST(DependencyFinderTest, CyclesEnd) {
  Fixture fx({
      {.name = "x", .depends = "y"},
      {.name = "y", .depends = "x, z | x"},
      {.name = "z", .depends = "z, y"},
  });
  // With x in the list, y's group "z | x" passes over the available z and takes x, so z stays out.
  // Without the seed x is not there yet when y's groups are chosen; z is kept, and the plain entry
  // x is fetched before it.
  EXPECT_EQ(resolve(fx.finder(), fx.at("x")).names, (Names{"x", "y"}));
  // Without the package first in the list, the cycle brings it in once.
  EXPECT_EQ(resolve(fx.finder(), fx.at("x"), /*seed=*/false).names, (Names{"y", "x", "z"}));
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
  // Being in the list means a package is already dealt with. c is therefore not walked and c1
  // stays missing; a caller that puts packages in the list beforehand has to add their
  // dependencies itself.
  std::vector<PackagePtr> list{fx.at("top"), fx.at("c")};
  ProvidesMap provides;
  EXPECT_TRUE(finder.get_dependencies(fx.at("top"), list, provides));
  EXPECT_EQ(names_of(list), (Names{"top", "c", "d"}));
  // A second run over the same list adds nothing.
  EXPECT_TRUE(finder.get_dependencies(fx.at("top"), list, provides));
  EXPECT_EQ(names_of(list), (Names{"top", "c", "d"}));
}

TEST(DependencyFinderTest, MissingMapsAndRecordsAreReadAsEmpty) {
  PackagePtr top = make_package({.name = "top", .depends = "x | y, z"});
  DependencyFinder finder(nullptr, nullptr, nullptr);
  // The accessor returns the null pointer it was given. The empty map that stands in for it during
  // a run is not visible to callers.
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
  // A null package is accepted: both calls return true and leave the list alone.
  EXPECT_TRUE(finder.get_dependencies(nullptr, list, provides));
  EXPECT_TRUE(finder.get_reverse_dependencies(nullptr, list, provides));
  EXPECT_TRUE(list.empty());
}

// The walk written as plain recursion, straight from its description, with
// linear list searches. The finder's iterative walk must give the same
// list, messages and provides on any graph.
class RecursiveReference {
 public:
  // Keeps references to both maps, so they have to outlive this object.
  RecursiveReference(const PackageMap& available, const DependencyFinder::ProvidedMap& provided,
                     bool downloaded_as_installed, bool reverse_check)
      : available_(available), provided_(provided), downloaded_(downloaded_as_installed), reverse_(reverse_check) {}

  // Public so that a test can put the package in first, as resolve() does with its seed.
  std::vector<PackagePtr> list;
  ProvidesMap provides;
  std::string console;

  // Follows one package that is not null. It has no architecture handling, so the graphs compared
  // with it must use names without qualifiers. Fetching a dependency leads back here through
  // get_dependencies_one, one level of recursion per package.
  void get_dependencies(const PackagePtr& pkg) {
    // Has to come before the package's own entries: what it appends stands earlier in the list and
    // can decide an alternative group below.
    if (reverse_) get_reverse_dependencies(pkg);
    std::string text = pkg->depends().value_or("");
    for (const OptString* extra : {&pkg->pre_depends(), &pkg->recommends()}) {
      // The comma keeps the last entry of one text apart from the first of the next: "a" and "d"
      // become "a,d". It is left out while the text is still empty.
      if (*extra) text += (text.empty() ? "" : ",") + **extra;
    }
    if (trim(text).empty() && !in_list(pkg.get())) list.push_back(pkg);
    std::vector<std::vector<DependencyItem>> groups;
    std::vector<DependencyItem> items;
    DependencyListParser::parse_dependency_string(text, groups, items);
    // All groups are decided before any plain entry is fetched, so they see the list and the
    // provided names as they stand at this point. The choices are added behind the plain entries
    // and go through the same constraint check.
    for (const auto& group : groups) {
      std::optional<DependencyItem> choice;
      bool met = false;
      for (const DependencyItem& alt : group) {
        if (const PackagePtr p = find(alt.package_name)) {
          // Such a record ends the search at once and replaces an available alternative kept
          // earlier: for "a | b" with b installed, b wins over a. A record without a status wins
          // in the same way.
          if (!p->status() || *p->status() != Status::AVAILABLE || in_list(p.get())) {
            choice = alt;
            break;
          }
          if (covered(alt)) {
            met = true;
            choice.reset();
            break;
          }
          // The first available alternative is only kept for now. The loop goes on, since a later
          // one may be installed, already in the list or provided.
          if (!choice) choice = alt;
        } else if (covered(alt)) {
          met = true;
          choice.reset();
          break;
        } else if (!choice) {
          // Reached only while nothing is kept, so a provider does not displace an available
          // alternative. It does end the search, which is why "virt | b" takes virt's provider
          // even when b is installed.
          if (const PackagePtr provider = get_provider(alt)) {
            choice = DependencyItem::has_params(provider->name(), std::nullopt, std::nullopt);
            break;
          }
        }
      }
      if (choice) {
        items.push_back(*choice);
      } else if (!met) {
        console += "OR Dependency Not Satisfied for " + pkg->name().value_or("") + " :( Panic!!\n";
      }
    }
    for (DependencyItem item : items) {
      // Tested for each item right before it is fetched, because the items before it may have
      // added provided names: in "exim, mta", exim covers mta.
      if (covered(item)) continue;
      if (!find(item.package_name)) {
        if (const PackagePtr provider = get_provider(item)) {
          item = DependencyItem::has_params(provider->name(), std::nullopt, std::nullopt);
        } else {
          console += "AND Dependency Not Satisfied for " + pkg->name().value_or("") + ". Provided package " +
                     item.package_name.value_or("") + " not found :( Panic!!\n";
        }
      }
      // Also called after the message above; the name then has no record and the call returns
      // without effect.
      get_dependencies_one(item);
    }
  }

  void get_reverse_dependencies(const PackagePtr& pkg) {
    if (!pkg->reverse_depends()) return;
    std::vector<std::vector<DependencyItem>> groups;
    std::vector<DependencyItem> items;
    DependencyListParser::parse_dependency_string(*pkg->reverse_depends(), groups, items);
    for (const DependencyItem& item : items) {
      // If the installed version already fits, the other package does not depend on the new one
      // and nothing has to move with it. An absent installed version passes too, so a package that
      // was never installed pulls nothing here.
      if (DebianCompare::compare_equality_string(pkg->installed_version(), item.required_version,
                                                 item.equality_operator)) {
        continue;
      }
      if (DebianCompare::compare_equality_string(pkg->version(), item.required_version, item.equality_operator)) {
        // The package is appended without a check of its status or version, and its provided names
        // are not recorded, unlike in get_dependencies_one. An unknown name or one already in the
        // list is passed over silently.
        const PackagePtr r = find(item.package_name);
        if (r && !in_list(r.get())) {
          list.push_back(r);
          get_dependencies(r);
        }
        continue;
      }
      console += "Reverse Dependency not satisifed for " + item.package_name.value_or("") + " of " +
                 pkg->name().value_or("") + ", " + pkg->version().value_or("") + " " +
                 item.equality_operator.value_or("") + " " + item.required_version.value_or("") + "\n";
    }
  }

 private:
  // Decides whether a named package has to be fetched, and if so appends it and follows it. A
  // failed constraint ends here without a message.
  void get_dependencies_one(const DependencyItem& item) {
    const PackagePtr p = find(item.package_name);
    if (!p) return;
    const auto st = p->status();
    const bool installed =
        st == Status::INSTALLED || st == Status::UPGRADABLE || (st == Status::DOWNLOADED && downloaded_);
    // The states in which the record's version may differ from the installed one, so fetching it
    // can help. For an INSTALLED record a failed constraint is final.
    const bool new_version = st == Status::UPGRADABLE || (st == Status::DOWNLOADED && downloaded_);
    auto fits = [&](const OptString& v) {
      return DebianCompare::compare_equality_string(v, item.required_version, item.equality_operator);
    };
    if (installed && fits(p->installed_version())) return;
    // Example for ">= 2.0" with 1.0 installed: an upgradable 2.1 gets past this line and is
    // fetched, an upgradable 1.5 returns here.
    if (installed && !(new_version && fits(p->version()))) return;
    if (!installed && !fits(p->version())) return;
    if (in_list(p.get())) return;
    if (p->provides()) {
      for (const DependencyItem& v :
           DependencyListParser::convert_string_list_to_dependency_item_list(*p->provides())) {
        // try_emplace keeps the entry of the package appended first; later providers of the same
        // name do not change its version.
        provides.try_emplace(*v.package_name, v);
      }
    }
    // The package must be in the list before its own entries are followed, otherwise a cycle would
    // recurse without end.
    list.push_back(p);
    get_dependencies(p);
  }

  PackagePtr get_provider(const DependencyItem& item) const {
    auto it = provided_.find(*item.package_name);
    if (it == provided_.end()) return nullptr;
    PackagePtr first;
    for (const std::string& name : split(it->second, ",")) {
      const PackagePtr p = find(name);
      if (!p) continue;
      // A record without a status is treated like an available one here, while in an alternative
      // group it wins at once. For "exim,postfix" with only postfix installed, the loop passes
      // exim and returns postfix.
      if (p->status() && *p->status() != Status::AVAILABLE) return p;
      if (!first) first = p;
    }
    return first;
  }

  // An entry with a required version is never covered, whatever version the provider states; it
  // goes on to the lookup by name and then to the provider lookup.
  bool covered(const DependencyItem& item) const {
    return !provides.empty() && !item.required_version && provides.count(*item.package_name);
  }
  bool in_list(const Package* p) const {
    for (const PackagePtr& q : list) {
      // Compares the record itself, not its name, so two records with equal names count as
      // different packages.
      if (q.get() == p) return true;
    }
    return false;
  }
  PackagePtr find(const OptString& name) const {
    // The name must be present; it is dereferenced without a test.
    auto it = available_.find(*name);
    return it == available_.end() ? nullptr : it->second;
  }

  const PackageMap& available_;
  const DependencyFinder::ProvidedMap& provided_;
  bool downloaded_;
  bool reverse_;
};

TEST(DependencyFinderTest, SameResultAsTheRecursiveWalkOnRandomGraphs) {
  std::uint32_t seed = 7;
  // A fixed seed and unsigned wrap-around give a repeatable sequence. The lowest eight bits are
  // dropped because the low bits of such a generator repeat after short periods. Adding or moving
  // a call changes all graphs that follow.
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  constexpr int kPackages = 10;
  // AVAILABLE is listed three times to be drawn in three of seven cases, so that enough packages
  // are left to fetch.
  const Status statuses[] = {Status::AVAILABLE,  Status::AVAILABLE,  Status::AVAILABLE, Status::INSTALLED,
                             Status::UPGRADABLE, Status::DOWNLOADED, Status::NEWER};
  const char* relations[] = {"", " (>= 2)", " (<< 2)", " (= 1)", " (>> 1)"};
  // Names 0..kPackages-1 are packages, the rest virtual or unknown.
  auto any_name = [&] { return "n" + std::to_string(next(kPackages + 4)); };
  // The bound of any_name is 14, so n10 to n13 have no record and turn up as virtual names if some
  // package provides them, else as unknown ones.
  auto entry = [&] { return any_name() + relations[next(5)]; };
  int differences = 0;
  // Stops after five differing graphs, so a broken walk does not flood the log with two thousand
  // failures.
  for (int graph = 0; graph < 2000 && differences < 5; ++graph) {
    Fixture fx({});
    for (int i = 0; i < kPackages; ++i) {
      std::vector<std::string> entries;
      // Zero to three entries per package, each with a one in three chance of being a group of
      // two. Names may repeat or point back to the package itself, which produces cycles.
      for (std::uint32_t k = next(4); k > 0; --k) entries.push_back(next(3) == 0 ? entry() + " | " + entry() : entry());
      std::string reverse;
      for (std::uint32_t k = next(3); k > 0; --k) reverse += (reverse.empty() ? "" : ", ") + entry();
      fx.add({.name = "n" + std::to_string(i),
              .version = std::to_string(1 + next(3)),
              .depends = join(entries, ", "),
              .provides = next(3) == 0 ? any_name() : "",
              .status = statuses[next(7)],
              .installed_version = std::to_string(1 + next(2)),
              .recommends = next(4) == 0 ? entry() : "",
              .reverse_depends = reverse});
    }
    const bool downloaded = next(2) == 1, reverse = next(2) == 1, seed_list = next(2) == 1;
    const PackagePtr top = fx.at("n" + std::to_string(next(kPackages)));

    // The finder is a temporary, but the map it returns belongs to the fixture as well and lives
    // as long as fx does, so the reference held by ref stays valid.
    RecursiveReference ref(*fx.finder().available_packages(), fx.provided(), downloaded, reverse);
    if (seed_list) ref.list.push_back(top);
    ref.get_dependencies(top);

    const Outcome out = resolve(fx.finder(reverse, downloaded), top, seed_list);
    // Order, messages and recorded provided names all have to agree; equal sets of packages in
    // another order count as a difference.
    const bool same = out.names == names_of(ref.list) && out.console == ref.console && out.provides == ref.provides;
    EXPECT_TRUE(same) << "graph " << graph;
    if (!same) ++differences;
  }
}

// Zero padding gives equal lengths, "p0000042" for 42, which keeps name order equal to number
// order. With seven digits the text and its terminator need nine of the sixteen bytes.
std::string chain_name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%07d", i);
  return buf;
}

TEST(DependencyFinderTest, DeepChainsDoNotExhaustTheStack) {
  // A recursive walk would nest one level per package here, 200000 deep. The default version 1.0
  // meets each ">= 1.0", so the whole chain is followed.
  constexpr int kLength = 200000;
  Fixture fx({});
  for (int i = 0; i < kLength; ++i) {
    // The last one closes the chain into a cycle.
    fx.add({.name = chain_name(i), .depends = chain_name((i + 1) % kLength) + " (>= 1.0)"});
  }
  const Outcome out = resolve(fx.finder(), fx.at(chain_name(0)));
  ASSERT_EQ(out.names.size(), static_cast<std::size_t>(kLength));
  // A sample of positions is enough to show the order, next to the full count above and the last
  // name below.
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
  // The comma operator updates the seed first and then returns bits 8 to 31 of it, a value below
  // 2^24.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffffff; };
  for (int i = 0; i < kCount; ++i) {
    // The link to the next package, closed into a ring, makes all thousand reachable from pkg0
    // whatever the random entries say. The size check at the end relies on it.
    std::string depends = name((i + 1) % kCount) + " (>= 1.0)";
    for (int k = 0; k < 8; ++k) depends += ", " + name(next() % kCount) + " (<< 9)";
    // The first alternative has no record and no provider, so the group passes on to the second.
    // Each of the fifty virtual names has twenty providers.
    depends += ", ghost" + std::to_string(i) + " | " + name(next() % kCount) + ", virt" + std::to_string(next() % 50);
    fx.add({.name = name(i),
            .depends = depends,
            .provides = "virt" + std::to_string(i % 50),
            .recommends = name(next() % kCount)});
  }
  DependencyFinder finder = fx.finder();
  constexpr int kRuns = 20;
  std::size_t size = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < kRuns; ++run) {
    // The list and the provided names start afresh in each run; with the previous list there would
    // be nothing left to append and the timing would mean little.
    std::vector<PackagePtr> list{fx.at(name(0))};
    ProvidesMap provides;
    finder.get_dependencies(fx.at(name(0)), list, provides);
    size = list.size();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRuns;
  EXPECT_EQ(size, static_cast<std::size_t>(kCount));
  std::printf("[ BENCH    ] %zu packages resolved in %.3f ms per run\n", size, ms);
}

}  // namespace
}  // namespace kest
