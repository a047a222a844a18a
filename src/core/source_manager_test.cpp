/*
 * Writes source lists, deb822 files and preference files into temporary directories, lets a
 * SourceManager scan them and compares the sources, their order and their pins with what apt's
 * files ask for. Most tests go through scan_capturing, because a scan reports trouble on standard
 * output and not by its result, and then reduce the sources to short strings with order_of or
 * all_lists_of. The manager sees the directory only as of its last scan, so a file written later
 * counts after another one. The PPA tests share a fixture that has already scanned, and they look
 * at the directory itself to prove what was or was not written.
 */
#include "core/source_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "os/test_support.h"
#include "util/text.h"

namespace kest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using testing_support::list_names;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// "origin:release/component" of every source, "status" for the status
// source. The "all" list of each component follows its architecture's and
// is left out here; all_lists_of and the multi-architecture tests show it.
std::vector<std::string> order_of(const SourceManager& manager) {
  std::vector<std::string> order;
  for (const SourcePtr& s : manager.get_sources()) {
    if (s->architecture() == "all") continue;
    // An empty link marks the status source, which belongs to no repository, so its file name
    // stands in for the parts: "host:trusty/main" for one, "status" for the other.
    order.push_back(s->link().empty() ? s->filename() : s->origin() + ":" + s->release() + "/" + s->component());
  }
  return order;
}

// "origin:release/component/architecture" of every source but the status.
std::vector<std::string> all_lists_of(const SourceManager& manager) {
  std::vector<std::string> lists;
  for (const SourcePtr& s : manager.get_sources())
    if (!s->link().empty())
      lists.push_back(s->origin() + ":" + s->release() + "/" + s->component() + "/" + s->architecture());
  return lists;
}

// Runs a scan with standard output captured and returns what it printed.
std::string scan_capturing(SourceManager& manager) {
  ::testing::internal::CaptureStdout();
  // scan_sources returns true even when files could not be read, so the captured text is what
  // tells a good scan from a bad one. The check is non-fatal, so the capture is ended whatever
  // happens.
  EXPECT_TRUE(manager.scan_sources());
  return ::testing::internal::GetCapturedStdout();
}

TEST(SourceManagerTest, UpdatesFirstThenOthersThenStatus) {
  TempDir dir;
  // The comment, the empty line and the deb-src line yield no source. The last line has no newline
  // and must be read all the same. Of the suites, trusty-updates and trusty-proposed-updates
  // contain "updates" and move ahead; within each group the order of the lines is kept.
  write_file(dir / "sources.list",
             "# captured lists\n"
             "deb http://host/ubuntu/ trusty main universe\n"
             "deb-src http://host/ubuntu/ trusty main\n"
             "deb http://host/ubuntu/ trusty-updates main\n"
             "deb http://sec/ubuntu/ trusty-security main\n"
             "\n"
             "deb http://host/ubuntu/ trusty-backports main\n"
             "deb http://host/ubuntu/ trusty-proposed-updates main");
  // A name has to end in "list" to be read as a one-line source list; this one ends in "save" and
  // the next in "txt", so neither host may appear below.
  write_file(dir / "sources.list.save", "deb http://saved/ubuntu/ trusty main\n");
  write_file(dir / "notes.txt", "deb http://notes/ubuntu/ trusty main\n");
  SourceManager manager(dir.path(), "binary-amd64");
  EXPECT_EQ(scan_capturing(manager), "");
  EXPECT_THAT(order_of(manager),
              ElementsAre("host:trusty-updates/main", "host:trusty-proposed-updates/main", "host:trusty/main",
                          "host:trusty/universe", "sec:trusty-security/main", "host:trusty-backports/main", "status"));
  // Compares pointers: the scan appends the very object that get_status_source returns, not an
  // equal copy.
  EXPECT_EQ(manager.get_sources().back(), manager.get_status_source());
  EXPECT_THAT(manager.get_constraints(), IsEmpty());
  for (const SourcePtr& s : manager.get_sources()) EXPECT_EQ(s->constraint(), nullptr);
  EXPECT_EQ(manager.get_sources()[0]->link(), "http://host/ubuntu/dists/trusty-updates/main/binary-amd64/Packages.gz");

  // Each "all" list moves with its component's list.
  EXPECT_THAT(all_lists_of(manager),
              ElementsAre("host:trusty-updates/main/amd64", "host:trusty-updates/main/all",
                          "host:trusty-proposed-updates/main/amd64", "host:trusty-proposed-updates/main/all",
                          "host:trusty/main/amd64", "host:trusty/main/all", "host:trusty/universe/amd64",
                          "host:trusty/universe/all", "sec:trusty-security/main/amd64", "sec:trusty-security/main/all",
                          "host:trusty-backports/main/amd64", "host:trusty-backports/main/all"));

  // A rescan rebuilds the lists instead of adding to them.
  EXPECT_EQ(scan_capturing(manager), "");
  // Six pairs of suite and component, each with an amd64 and an "all" list, make 12, and the
  // status source is the 13th. A scan that did not clear its lists first would end with more.
  EXPECT_EQ(manager.get_sources().size(), 13u);
}

TEST(SourceManagerTest, PinnedSourcesFirstAndTheStrongestPinWins) {
  TempDir dir;
  write_file(dir / "sources.list",
             "deb http://host/ubuntu/ trusty main universe\n"
             "deb http://other/ubuntu/ trusty-updates main\n"
             "deb http://host/ubuntu/ trusty-backports main\n"
             "deb http://ppa.launchpad.net/owner/name/ubuntu trusty main\n");
  // This pin also fits the backports source on the same host. The scan hands out pins from the
  // highest priority down and takes a source out once it is pinned, so 1001 reaches that source
  // before 500 does.
  write_file(dir / "preferences",
             "Package: *\n"
             "Pin: origin host\n"
             "Pin-Priority: 500\n");
  write_file(dir / "backports.pref",
             "Package: *\n"
             "Pin: release a=trusty-backports\n"
             "Pin-Priority: 1001\n"
             "\n"
             "Package: firefox*\n"
             "Pin: release o=LP-PPA-owner-name\n"
             "Pin-Priority: 700\n"
             "\n"
             "Package: *\n"
             "Pin: release n=trusty\n"
             "Pin-Priority: 900\n");
  // Neither "preferences" nor a name ending in ".pref", so it is skipped. If it were read, its
  // 2000 would lead the priorities below.
  write_file(dir / "ignored.pref.bak", "Package: *\nPin: release a=trusty\nPin-Priority: 2000\n");
  SourceManager manager(dir.path(), "binary-i386");
  EXPECT_EQ(scan_capturing(manager), "");

  std::vector<int> priorities;
  for (const AptConstraintPtr& c : manager.get_constraints()) priorities.push_back(c->get_priority());
  // Sorted across both files: 500 comes from "preferences", which is read last here, and the other
  // three from backports.pref, where they stand as 1001, 700, 900.
  EXPECT_THAT(priorities, ElementsAre(1001, 900, 700, 500));

  // Pins outrank the updates rule: the unpinned trusty-updates source comes after all pinned ones,
  // and ahead of nothing but the status source. The PPA, last in sources.list, rises to second
  // place through its 700.
  EXPECT_THAT(order_of(manager),
              ElementsAre("host:trusty-backports/main", "ppa.launchpad.net:trusty/main", "host:trusty/main",
                          "host:trusty/universe", "other:trusty-updates/main", "status"));
  std::vector<SourcePtr> sources;
  for (const SourcePtr& s : manager.get_sources())
    if (s->architecture() != "all") sources.push_back(s);
  std::vector<int> attached;
  // -1 stands for no pin. The status source has none because it is appended after the pins are
  // handed out. The pin of 900, n=trusty, is attached to no source, although several lines name
  // trusty as their suite.
  for (const SourcePtr& s : sources) attached.push_back(s->constraint() ? s->constraint()->get_priority() : -1);
  // The backports source is also on host, but keeps the higher pin.
  EXPECT_THAT(attached, ElementsAre(1001, 700, 500, 500, -1, -1));
  // An "all" list follows its component's list, with the same pin.
  const auto& every = manager.get_sources();
  // Starts at 1 because each "all" list is compared with the source before it.
  for (std::size_t i = 1; i < every.size(); ++i) {
    if (every[i]->architecture() != "all") continue;
    EXPECT_EQ(every[i]->link(), replace_all(every[i - 1]->link(), "binary-i386", "binary-all"));
    EXPECT_EQ(every[i]->constraint(), every[i - 1]->constraint()) << every[i]->link();
  }
  // A source takes a pin by its origin or release alone; which packages the pin covers stays with
  // the constraint. So this source carries the firefox pin although it holds for no other package.
  EXPECT_TRUE(sources[1]->constraint()->selects_package("firefox-locale-de"));
  EXPECT_FALSE(sources[1]->constraint()->selects_package("thunderbird"));
}

TEST(SourceManagerTest, SameLineInTwoFilesYieldsOneSetOfSources) {
  TempDir dir;
  const std::string line = "deb http://host/ubuntu trusty main universe\n";
  write_file(dir / "sources.list", line);
  // Differs from the first line by a closing slash and a comment, and must still count as the same
  // repository. Known sources are remembered across the files of a scan, not within a single file.
  write_file(dir / "copy.list", "deb http://host/ubuntu/ trusty main universe # again\n");
  // The bare name "list" qualifies too, as the scan asks for the ending without a dot.
  write_file(dir / "list", line);
  SourceManager manager(dir.path(), "binary-i386");
  EXPECT_EQ(scan_capturing(manager), "");
  EXPECT_EQ(manager.get_sources().size(), 5u);  // main, universe, each with its "all" list, and status
  EXPECT_EQ(manager.get_sources()[0]->component(), "main");
  // Index 2, not 1, because the "all" list of main comes in between.
  EXPECT_EQ(manager.get_sources()[2]->component(), "universe");
}

TEST(SourceManagerTest, MissingDirectoryLeavesOnlyTheStatusSource) {
  TempDir dir;
  SourceManager manager(dir / "absent", "binary-i386");
  // The directory cannot be listed for the sources nor for the preferences, but neither failure
  // stops the scan: the status source is appended in any case.
  const std::string printed = scan_capturing(manager);
  EXPECT_THAT(printed, StartsWith("Error : "));
  EXPECT_THAT(printed, HasSubstr("absent"));
  EXPECT_THAT(order_of(manager), ElementsAre("status"));
}

TEST(SourceManagerTest, UnreadableFilesAreReportedAndTheScanGoesOn) {
  TempDir dir;
  // Directories with list and preference names cannot be read as files.
  std::filesystem::create_directory(dir / "broken.list");
  // This directory fails the scan of the preferences, and broken.list the scan of the lists. The
  // two run one after the other with an error text each, so the first failure does not hide the
  // second and both names are printed.
  std::filesystem::create_directory(dir / "preferences");
  SourceManager manager(dir.path(), "binary-i386");
  const std::string printed = scan_capturing(manager);
  EXPECT_THAT(printed, StartsWith("Error : "));
  EXPECT_THAT(printed, HasSubstr("broken.list"));
  EXPECT_THAT(printed, HasSubstr("preferences"));
  EXPECT_THAT(order_of(manager), ElementsAre("status"));
}

// The constructor only stores the path and makes the status source, so the directory need not
// exist. The list of sources stays empty until a scan puts the status source into it.
TEST(SourceManagerTest, StatusSourceExistsBeforeTheFirstScan) {
  SourceManager manager("unused", "binary-i386");
  ASSERT_NE(manager.get_status_source(), nullptr);
  EXPECT_EQ(manager.get_status_source()->filename(), "status");
  EXPECT_THAT(manager.get_sources(), IsEmpty());
  EXPECT_EQ(manager.get_sources_dir_path(), "unused");
  EXPECT_EQ(manager.get_architecture(), "binary-i386");
}

// In the third case "binary-amd64" loses its prefix and gives "amd64", " i386 " is trimmed, the
// empty name is dropped, and the second "amd64" and "armhf" are ignored as known. An empty native
// name adds nothing, so the first foreign one moves to the front.
TEST(SourceManagerTest, ArchitecturesAreNativeFirstEachOnce) {
  struct Case {
    const char* native;
    std::vector<std::string> foreign;
    std::vector<std::string> architectures;
  } cases[] = {
      {"binary-amd64", {}, {"amd64"}},
      {"binary-amd64", {"i386", "armhf"}, {"amd64", "i386", "armhf"}},
      {"binary-amd64", {"armhf", " i386 ", "", "amd64", "armhf"}, {"amd64", "armhf", "i386"}},
      {"", {"i386"}, {"i386"}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    const SourceManager manager("unused", c.native, c.foreign);
    // The stored form is handed back unchanged, prefix included; only the list of architectures
    // holds the short names.
    EXPECT_EQ(manager.get_architecture(), c.native);
    EXPECT_THAT(manager.get_architectures(), ElementsAreArray(c.architectures)) << c.native;
  }
}

// This machine's /etc/apt/sources.list.d/debian.sources.
constexpr const char* kDebianSources =
    "Types: deb\n"
    "# http://snapshot.debian.org/archive/debian/20250520T000000Z\n"
    "URIs: http://deb.debian.org/debian\n"
    "Suites: bookworm bookworm-updates\n"
    "Components: main\n"
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
    "\n"
    "Types: deb\n"
    "# http://snapshot.debian.org/archive/debian-security/20250520T000000Z\n"
    "URIs: http://deb.debian.org/debian-security\n"
    "Suites: bookworm-security\n"
    "Components: main\n"
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n";

TEST(SourceManagerTest, ReadsListAndSourcesFilesForEveryArchitecture) {
  TempDir dir;
  write_file(dir / "sources.list", "deb http://host/ubuntu trusty main\n");
  // The arch option keeps i386 out for this repository but not the "all" list, so it yields two
  // sources where the others yield three. The flat repository has no components and gives a single
  // list.
  write_file(dir / "extra.list",
             "deb [arch=amd64 signed-by=/etc/apt/keyrings/k.gpg] https://secure/debian stable main\n"
             "deb http://flat/repo ./\n");
  write_file(dir / "debian.sources", kDebianSources);
  // Complete but for "Enabled: no", so that line alone keeps its host out of the names below.
  write_file(dir / "off.sources",
             "Types: deb\nURIs: http://off/debian\nSuites: stable\nComponents: main\nEnabled: no\n");
  // The same repository as in sources.list gives no second set of lists.
  write_file(dir / "again.sources", "Types: deb\nURIs: http://host/ubuntu/\nSuites: trusty\nComponents: main\n");
  // Ends in "save", so it is read neither as a deb822 file nor as a one-line list.
  write_file(dir / "old.sources.save", "Types: deb\nURIs: http://saved/debian\nSuites: stable\nComponents: main\n");
  SourceManager manager(dir.path(), "binary-amd64", {"i386"});
  EXPECT_EQ(scan_capturing(manager), "");

  std::vector<std::string> names;
  for (const SourcePtr& s : manager.get_sources()) names.push_back(s->filename());
  // The order is left open here and checked afterwards. The 16 names are three for host, two for
  // secure, one for the flat repository, nine for the three Debian suites and the status. The "./"
  // of the flat repository shows up as "._" in its name.
  EXPECT_THAT(names, UnorderedElementsAreArray(std::vector<std::string>{
                         "host_ubuntu_dists_trusty_main_binary-amd64_Packages",
                         "host_ubuntu_dists_trusty_main_binary-i386_Packages",
                         "host_ubuntu_dists_trusty_main_binary-all_Packages",
                         "secure_debian_dists_stable_main_binary-amd64_Packages",
                         "secure_debian_dists_stable_main_binary-all_Packages",
                         "flat_repo_._Packages",
                         "deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages",
                         "deb.debian.org_debian_dists_bookworm_main_binary-i386_Packages",
                         "deb.debian.org_debian_dists_bookworm_main_binary-all_Packages",
                         "deb.debian.org_debian_dists_bookworm-updates_main_binary-amd64_Packages",
                         "deb.debian.org_debian_dists_bookworm-updates_main_binary-i386_Packages",
                         "deb.debian.org_debian_dists_bookworm-updates_main_binary-all_Packages",
                         "deb.debian.org_debian-security_dists_bookworm-security_main_binary-amd64_Packages",
                         "deb.debian.org_debian-security_dists_bookworm-security_main_binary-i386_Packages",
                         "deb.debian.org_debian-security_dists_bookworm-security_main_binary-all_Packages",
                         "status",
                     }));
  // Updates first, status last, whatever the listing order of the files.
  EXPECT_EQ(manager.get_sources()[0]->release(), "bookworm-updates");
  EXPECT_EQ(manager.get_sources().back(), manager.get_status_source());

  for (const SourcePtr& s : manager.get_sources()) {
    // The deb822 stanzas must come out as if they had been one-line entries: the Signed-By value
    // is kept, and the entry line carries it as an option in brackets.
    if (s->origin() == "deb.debian.org") {
      EXPECT_EQ(s->signed_by(), "/usr/share/keyrings/debian-archive-keyring.gpg");
      EXPECT_THAT(s->source_entry_line(),
                  StartsWith("deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "));
    } else if (s->origin() == "secure") {
      EXPECT_EQ(s->signed_by(), "/etc/apt/keyrings/k.gpg");
      // The closing slash is added while reading; the line in extra.list has none.
      EXPECT_EQ(s->url(), "https://secure/debian/");
    } else if (s->origin() == "flat") {
      EXPECT_EQ(s->architecture(), "");
      EXPECT_EQ(s->release(), "./");
    } else {
      // Covers the host repository and the status source. No key means an absent value, not an
      // empty text.
      EXPECT_EQ(s->signed_by(), std::nullopt) << s->filename();
    }
  }
}

TEST(SourceManagerTest, UnreadableSourcesFileIsReported) {
  TempDir dir;
  std::filesystem::create_directory(dir / "broken.sources");
  SourceManager manager(dir.path(), "binary-amd64");
  // A .sources file is parsed only after it was read to its end, so a failed read contributes no
  // source and leaves just the message.
  const std::string printed = scan_capturing(manager);
  EXPECT_THAT(printed, StartsWith("Error : "));
  EXPECT_THAT(printed, HasSubstr("broken.sources"));
  EXPECT_THAT(order_of(manager), ElementsAre("status"));
}

// Gives each test a directory with one plain repository and one PPA of two components, already
// scanned. The members depend on each other in the order they are declared: the path needs the
// directory, and the manager needs the path.
class SourceManagerPpaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager exists by now, before its directory does. That works because it first touches
    // the path in the scan at the end of this method.
    std::filesystem::create_directory(sources_);
    write_file(sources_ + "/sources.list",
               "deb http://host/ubuntu trusty main\n"
               "deb http://ppa.launchpad.net/owner/name/ubuntu trusty main universe\n");
    scan_capturing(manager_);
  }

  TempDir dir_;
  const std::string sources_ = dir_ / "sources";
  SourceManager manager_{sources_, "binary-i386"};
};

// The short form is compared as a whole, so another name of the same owner does not match, nor
// does the address of the same PPA.
TEST_F(SourceManagerPpaTest, FindsSourcesByShortForm) {
  EXPECT_TRUE(manager_.check_ppa_exists("ppa:owner/name"));
  EXPECT_FALSE(manager_.check_ppa_exists("ppa:owner/other"));
  EXPECT_FALSE(manager_.check_ppa_exists("ppa.launchpad.net/owner/name"));
  const auto found = manager_.get_sources_from_ppa("ppa:owner/name");
  // Fatal, because the indexes below would run past the end of a shorter list.
  ASSERT_EQ(found.size(), 4u);  // main and universe, each with its "all" list
  EXPECT_EQ(found[0]->component(), "main");
  EXPECT_EQ(found[2]->component(), "universe");
  EXPECT_THAT(manager_.get_sources_from_ppa("ppa:nobody/none"), IsEmpty());
}

TEST_F(SourceManagerPpaTest, CreatesListFile) {
  const std::string contents =
      "deb http://ppa.launchpad.net/new/one/ubuntu trusty main\n"
      "deb-src http://ppa.launchpad.net/new/one/ubuntu trusty main";
  // The file name comes from the short form: "ppa:" is dropped, the slash becomes a hyphen and the
  // release is added, so "ppa:new/one" with "trusty" gives new-one-trusty.list.
  EXPECT_TRUE(manager_.create_ppa_source_list("ppa:new/one", contents, "trusty"));
  EXPECT_EQ(read_file(sources_ + "/new-one-trusty.list"), contents);
  // Accepted although a list for this PPA was just written: the manager asks its last scan, not
  // the directory, and without a release the name is a different one. Empty contents are no
  // failure and leave an empty file.
  EXPECT_TRUE(manager_.create_ppa_source_list("ppa:new/one", "", ""));
  EXPECT_EQ(read_file(sources_ + "/new-one.list"), "");

  // The new list is read by the next scan.
  EXPECT_FALSE(manager_.check_ppa_exists("ppa:new/one"));
  scan_capturing(manager_);
  EXPECT_TRUE(manager_.check_ppa_exists("ppa:new/one"));
}

TEST_F(SourceManagerPpaTest, RefusesExistingPpaOrFile) {
  // Already among the sources: refused without a word.
  ::testing::internal::CaptureStdout();
  // The known PPA is found before any file is opened, so there is neither a message nor a new
  // file.
  EXPECT_FALSE(manager_.create_ppa_source_list("ppa:owner/name", "deb x trusty main\n", "trusty"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(list_names(sources_), ElementsAre("sources.list"));

  // A file of that name already exists: reported and left unchanged.
  write_file(sources_ + "/other-name-trusty.list", "keep me\n");
  ::testing::internal::CaptureStdout();
  // The scan does not know this PPA, so the call gets as far as creating the file. The exclusive
  // mode then fails on the existing name instead of emptying it.
  EXPECT_FALSE(manager_.create_ppa_source_list("ppa:other/name", "deb y trusty main\n", "trusty"));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), StartsWith("Error : "));
  EXPECT_EQ(read_file(sources_ + "/other-name-trusty.list"), "keep me\n");
}

// Slashes are replaced in the PPA text but not in the release, and backslashes in neither. So
// "ppa:a/b" with "../x" becomes "a-b-../x.list", still holds a separator and is refused, while
// "ppa:../x" becomes the harmless single name "..-x.list".
TEST_F(SourceManagerPpaTest, KeepsNewFilesInsideTheSourcesDirectory) {
  struct Case {
    const char* ppa;
    const char* release;
    const char* created;  // nullptr: refused
  } cases[] = {
      {"ppa:a/b", "../x", nullptr},
      {"ppa:a/b", "a/b", nullptr},
      {"ppa:a/b", "a\\b", nullptr},
      {"ppa:a\\b", "trusty", nullptr},
      {"ppa:../x", "", "..-x.list"},  // slashes of the ppa text become hyphens
      {"ppa:owner/name2", "trusty", "owner-name2-trusty.list"},
  };
  for (const Case& c : cases) {
    const auto before = list_names(sources_);
    const bool created = manager_.create_ppa_source_list(c.ppa, "deb z trusty main\n", c.release);
    EXPECT_EQ(created, c.created != nullptr) << c.ppa << " " << c.release;
    // For a refused case the expected listing is the one from before, which proves that nothing
    // was written under another name either.
    auto expected = before;
    if (c.created) {
      expected.push_back(c.created);
      // The new name was put at the end, while the listing is compared in sorted order.
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_THAT(list_names(sources_), ElementsAreArray(expected)) << c.ppa << " " << c.release;
  }
  // Without the check this name would climb out through an existing
  // directory and land next to the sources directory.
  std::filesystem::create_directory(sources_ + "/a-b-");
  // The name would be "a-b-/../../x.list": into the directory just made, up to the sources
  // directory and up once more, to x.list beside it. Without that directory the path could fail to
  // open for its own reasons and the test would prove nothing.
  EXPECT_FALSE(manager_.create_ppa_source_list("ppa:a/b", "deb z trusty main\n", "/../../x"));
  EXPECT_THAT(list_names(dir_.path()), ElementsAre("sources"));
}

TEST(SourceManagerTest, CreateFailsWithoutSourcesDirectory) {
  TempDir dir;
  SourceManager manager(dir / "absent", "binary-i386");
  ::testing::internal::CaptureStdout();
  // No scan has run, so the PPA counts as unknown and the call goes on to open the file. Opening
  // creates no directories, so it fails, is reported, and the missing directory stays missing.
  EXPECT_FALSE(manager.create_ppa_source_list("ppa:a/b", "deb z trusty main\n", "trusty"));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), StartsWith("Error : "));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

}  // namespace
}  // namespace kest
