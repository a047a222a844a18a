/*
 * Checks how source-list lines become sources, which names a source derives from its link, and
 * which sources a pin selects. Most tests go through read_source_line and compare links, since a
 * link holds the address, release, component and architecture directory together. The list of seen
 * links carries state from call to call, so each test decides whether to share it or start with an
 * empty one. Larger sets of inputs are tables whose rows are run by a loop at the end of the test.
 */
#include "repository/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Keeps the order of the sources, so the comparisons below check order as well as content.
std::vector<std::string> links_of(const std::vector<SourcePtr>& sources) {
  std::vector<std::string> links;
  for (const SourcePtr& s : sources) links.push_back(s->link());
  return links;
}

// Follows one line with two components through to every derived name.
TEST(SourceTest, ReadsTheExampleLine) {
  std::vector<std::string> seen;
  const auto sources = read_source_line("  deb http://host/ubuntu/ trusty main restricted  ", "binary-i386", seen);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]->link(), "http://host/ubuntu/dists/trusty/main/binary-i386/Packages.gz");
  EXPECT_EQ(sources[1]->link(), "http://host/ubuntu/dists/trusty/restricted/binary-i386/Packages.gz");
  for (const SourcePtr& s : sources) {
    // Only the outer white space is gone; "deb " and the scheme are stripped from a working copy,
    // not from the stored line.
    EXPECT_EQ(s->source_entry_line(), "deb http://host/ubuntu/ trusty main restricted");
    EXPECT_EQ(s->url(), "http://host/ubuntu/");
    EXPECT_EQ(s->release(), "trusty");
    EXPECT_EQ(s->release_filename(), "rel.ReleaseFilename");
    EXPECT_EQ(s->origin(), "host");
    // In this link "/ubuntu/dists" follows the host directly, so cutting there leaves the host
    // alone. It is not the PPA host, so the short form is the same.
    EXPECT_EQ(s->ppa(), "host");
    EXPECT_EQ(s->ppa_short(), "host");
    EXPECT_EQ(s->constraint(), nullptr);
  }
  EXPECT_EQ(sources[0]->component(), "main");
  EXPECT_EQ(sources[1]->component(), "restricted");
  EXPECT_EQ(sources[0]->filename(), "host_ubuntu_dists_trusty_main_binary-i386_Packages");
  // New links are added in component order, so the list equals the links of the sources.
  EXPECT_THAT(seen, ElementsAreArray(links_of(sources)));
}

TEST(SourceTest, LineReadingTable) {
  const std::string main_link = "http://host/ubuntu/dists/trusty/main/binary-amd64/Packages.gz";
  struct Case {
    const char* line;
    std::vector<std::string> links;
  } cases[] = {
      {"deb http://host/ubuntu trusty main", {main_link}},
      {"deb http://host/ubuntu/ trusty main", {main_link}},
      {"deb http://host/ubuntu trusty main # note", {main_link}},
      {"deb http://host/ubuntu trusty main#note", {main_link}},
      {"deb \"http://host/ubuntu\" trusty main", {main_link}},
      {"deb http://host/ubuntu trusty main main", {main_link}},  // the second is a duplicate
      {"deb http://host/ubuntu", {}},
      {"deb http://host/ubuntu trusty", {}},
      {"deb http://host/ubuntu trusty # main", {}},
      {"deb-src http://host/ubuntu trusty main", {}},
      {"deb cdrom:[Ubuntu 14.04 _Trusty_]/ trusty main", {}},
      {"# deb http://host/ubuntu trusty main", {}},
      {"#", {}},
      {"", {}},
      {"   \t", {}},
      {"deb http://", {}},
      // Two spaces give an empty component, which still yields a source.
      {"deb http://host/ubuntu trusty main  universe",
       {main_link, "http://host/ubuntu/dists/trusty//binary-amd64/Packages.gz",
        "http://host/ubuntu/dists/trusty/universe/binary-amd64/Packages.gz"}},
      // Options are not interpreted: the bracket text is the address.
      {"deb [arch=amd64] http://host/ubuntu trusty main",
       {"http://[arch=amd64]/dists/host/ubuntu/trusty/binary-amd64/Packages.gz",
        "http://[arch=amd64]/dists/host/ubuntu/main/binary-amd64/Packages.gz"}},
      // Another scheme stays inside the link.
      {"deb https://host/ubuntu trusty main", {"http://https://host/ubuntu/dists/trusty/main/binary-amd64/Packages.gz"}},
      // Any non-comment line is read the same way, "deb " or not.
      {"http://host/ubuntu trusty main", {main_link}},
  };
  for (const Case& c : cases) {
    // Must be new for each row: many rows expect main_link, and a shared list would suppress it
    // after the first.
    std::vector<std::string> seen;
    EXPECT_THAT(links_of(read_source_line(c.line, "binary-amd64", seen)), ElementsAreArray(c.links)) << c.line;
  }
}

// One list is shared by all the calls here, so every result depends on the calls before it.
TEST(SourceTest, SuppressesLinksSeenBefore) {
  std::vector<std::string> seen;
  EXPECT_EQ(read_source_line("deb http://host/ubuntu trusty main", "binary-i386", seen).size(), 1u);
  // The trailing slash and the comment make a different line but the same link, and it is the link
  // that is compared.
  EXPECT_THAT(read_source_line("deb http://host/ubuntu/ trusty main # again", "binary-i386", seen), IsEmpty());
  // "main" was seen in the first call, so only "universe" is new.
  EXPECT_THAT(links_of(read_source_line("deb http://host/ubuntu trusty main universe", "binary-i386", seen)),
              ElementsAre("http://host/ubuntu/dists/trusty/universe/binary-i386/Packages.gz"));
  // One link for "main" and one for "universe"; skipped duplicates add nothing.
  EXPECT_EQ(seen.size(), 2u);
  // Another architecture names other lists.
  EXPECT_EQ(read_source_line("deb http://host/ubuntu trusty main", "binary-amd64", seen).size(), 1u);
}

// Checks the entry by itself, before any architecture or list of seen links plays a part.
TEST(SourceTest, ParsesEntryBeforeMakingSources) {
  const auto entry = parse_source_line("deb http://host/ubuntu trusty main universe # c");
  ASSERT_TRUE(entry.has_value());
  // The comment stays in entry_line although it is cut off before the words are read.
  EXPECT_EQ(entry->entry_line, "deb http://host/ubuntu trusty main universe # c");
  // The address has lost its scheme and gained the closing slash that the link needs.
  EXPECT_EQ(entry->address, "host/ubuntu/");
  EXPECT_EQ(entry->release, "trusty");
  EXPECT_THAT(entry->components, ElementsAre("main", "universe"));
  EXPECT_FALSE(parse_source_line("deb http://host/ubuntu trusty").has_value());
}

// Calls the constructor directly, because links such as the one with "http:/" or the empty one do
// not come out of line reading. The Debian row has no "/ubuntu/dists", so both PPA names hold the
// whole link without its scheme.
TEST(SourceTest, DerivesNamesFromTheLink) {
  struct Case {
    const char* link;
    const char* filename;
    const char* origin;
    const char* ppa;
    const char* ppa_short;
  } cases[] = {
      {"http://host/ubuntu/dists/trusty/main/binary-i386/Packages.gz",
       "host_ubuntu_dists_trusty_main_binary-i386_Packages", "host", "host", "host"},
      {"http:/host/ubuntu/dists/trusty/main/binary-i386/Packages.gz",
       "host_ubuntu_dists_trusty_main_binary-i386_Packages", "host", "host", "host"},
      {"http://ppa.launchpad.net/owner/name/ubuntu/dists/trusty/main/binary-amd64/Packages.gz",
       "ppa.launchpad.net_owner_name_ubuntu_dists_trusty_main_binary-amd64_Packages", "ppa.launchpad.net",
       "ppa.launchpad.net/owner/name", "ppa:owner/name"},
      {"http://ftp.debian.org/debian/dists/stable/main/binary-amd64/Packages.gz",
       "ftp.debian.org_debian_dists_stable_main_binary-amd64_Packages", "ftp.debian.org",
       "ftp.debian.org/debian/dists/stable/main/binary-amd64/Packages.gz",
       "ftp.debian.org/debian/dists/stable/main/binary-amd64/Packages.gz"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // The url and release given here do not fit the links, which shows that the four names come
    // from the link alone.
    const Source s("line", c.link, "url", "trusty", "main", "rel.ReleaseFilename");
    EXPECT_EQ(s.filename(), c.filename) << c.link;
    EXPECT_EQ(s.origin(), c.origin) << c.link;
    EXPECT_EQ(s.ppa(), c.ppa) << c.link;
    EXPECT_EQ(s.ppa_short(), c.ppa_short) << c.link;
  }
}

// The empty origin and release matter to pin matching: no pin value can equal them, since
// is_selected_by refuses an empty value first.
TEST(SourceTest, OnlyFilenameHasNothingElse) {
  const SourcePtr status = Source::only_filename("status");
  EXPECT_EQ(status->filename(), "status");
  EXPECT_EQ(status->link(), "");
  EXPECT_EQ(status->release(), "");
  EXPECT_EQ(status->origin(), "");
  EXPECT_EQ(status->ppa_short(), "");
  EXPECT_EQ(status->constraint(), nullptr);
}

// The numbers beside the lines are the indexes the rows expect. Release values must be equal, so
// "trusty" leaves out "trusty-backports", and "origin host" leaves out "hostx". The "o=" rows show
// both ways to match: a full PPA name selects source 2 alone, while "launchpad" is contained in
// the origins of both 2 and 3.
TEST(SourceTest, PinsSelectSources) {
  const char* lines[] = {
      "deb http://host/ubuntu trusty-backports main",                // 0
      "deb http://host/ubuntu trusty main",                          // 1
      "deb http://ppa.launchpad.net/owner/name/ubuntu trusty main",  // 2
      "deb http://ppa.launchpad.net/other/name/ubuntu trusty main",  // 3
      "deb http://Mirror.Example.org/ubuntu trusty main",            // 4
      "deb http://hostx/ubuntu trusty main",                         // 5
  };
  std::vector<SourcePtr> sources;
  // Shared by all six lines, whose links all differ, so none is dropped and each line keeps its
  // index.
  std::vector<std::string> seen;
  for (const char* line : lines)
    for (SourcePtr& s : read_source_line(line, "binary-i386", seen)) sources.push_back(std::move(s));
  // Stops here if a line gave no source or more than one, since every expected index would then be
  // off.
  ASSERT_EQ(sources.size(), 6u);
  // Takes part in every row but is expected in none: a source with only a file name must not be
  // picked by a pin.
  sources.push_back(Source::only_filename("status"));  // 6

  struct Case {
    const char* pin;
    std::vector<int> selected;
  } cases[] = {
      {"release a=trusty-backports", {0}},
      {"release a=trusty", {1, 2, 3, 4, 5}},
      {"release o=LP-PPA-owner-name", {2}},
      {"release o=example", {4}},   // contained in the lower-cased origin
      {"release o=Example", {}},    // the value is taken as written
      {"release o=launchpad", {2, 3}},
      {"origin host", {0, 1}},
      {"origin mirror.example.org", {}},  // origins are compared as written
      {"version 1.2*", {}},
      {"release n=trusty", {}},
      {"release o=", {}},  // an empty value names no repository
      {"release a=", {}},
      {"origin", {}},
  };
  for (const Case& c : cases) {
    // The package "*" and the "500" are the same for every row, because is_selected_by reads only
    // the pin.
    const AptConstraint constraint("*", c.pin, "500");
    std::vector<int> selected;
    for (int i = 0; i < static_cast<int>(sources.size()); ++i)
      if (sources[i]->is_selected_by(constraint)) selected.push_back(i);
    // Prints the pin as the constraint returns it beside the row's text, as that is the form
    // is_selected_by examines.
    EXPECT_THAT(selected, ElementsAreArray(c.selected)) << c.pin << " -> " << constraint.get_pin();
  }
}

}  // namespace
}  // namespace kest
