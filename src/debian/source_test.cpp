/*
 * Tests the path from a one-line apt source entry to the Source objects made of it: the line is
 * parsed into a SourceEntry, which yields one source per component and architecture plus an "all"
 * list, or a single source for a flat repository. The links already produced travel in a `seen`
 * vector that the caller owns, so a test either starts a fresh one per row or shares one to check
 * that duplicates are dropped. Further tests cover the names derived from a link, the choice of
 * sources by pins, and the conversion between the list names a project stores and those apt uses.
 * The last test asks an installed apt-get for its own names and compares them with the same table.
 */
#include "debian/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "os/process_manager.h"
#include "os/test_support.h"

namespace kest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Words = std::vector<std::string>;

// The project's architectures as handed to read_source_line. With a single one, each component
// gives just two lists, its own and "all".
const std::vector<std::string> kI386 = {"i386"};
const std::vector<std::string> kAmd64 = {"amd64"};

// Keeps the order of the sources, so the result can be compared element by element with `seen`.
std::vector<std::string> links_of(const std::vector<SourcePtr>& sources) {
  std::vector<std::string> links;
  for (const SourcePtr& s : sources) links.push_back(s->link());
  return links;
}

// The links of the architecture lists, without the "all" lists that follow
// every component's (those have a test of their own).
std::vector<std::string> arch_links_of(const std::vector<SourcePtr>& sources) {
  std::vector<std::string> links;
  // A flat repository's source has an empty architecture, not "all", so it passes this filter; the
  // flat rows of the line table rely on that.
  for (const SourcePtr& s : sources)
    if (s->architecture() != "all") links.push_back(s->link());
  return links;
}

// Two components, each with an i386 and an "all" list, make four sources, grouped by component
// with "all" last in each group.
TEST(SourceTest, ReadsTheExampleLine) {
  std::vector<std::string> seen;
  const auto sources = read_source_line("  deb http://host/ubuntu/ trusty main restricted  ", kI386, seen);
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0]->link(), "http://host/ubuntu/dists/trusty/main/binary-i386/Packages.gz");
  EXPECT_EQ(sources[1]->link(), "http://host/ubuntu/dists/trusty/main/binary-all/Packages.gz");
  EXPECT_EQ(sources[2]->link(), "http://host/ubuntu/dists/trusty/restricted/binary-i386/Packages.gz");
  EXPECT_EQ(sources[3]->link(), "http://host/ubuntu/dists/trusty/restricted/binary-all/Packages.gz");
  for (const SourcePtr& s : sources) {
    // The blanks around the line are gone, but the text is otherwise the one that was read, and
    // all sources of the line carry it.
    EXPECT_EQ(s->source_entry_line(), "deb http://host/ubuntu/ trusty main restricted");
    EXPECT_EQ(s->url(), "http://host/ubuntu/");
    EXPECT_EQ(s->release(), "trusty");
    EXPECT_EQ(s->release_filename(), "rel.ReleaseFilename");
    EXPECT_EQ(s->origin(), "host");
    // A host that is no PPA gets its plain name for both PPA forms.
    EXPECT_EQ(s->ppa(), "host");
    EXPECT_EQ(s->ppa_short(), "host");
    EXPECT_EQ(s->constraint(), nullptr);
    EXPECT_EQ(s->signed_by(), std::nullopt);
  }
  EXPECT_EQ(sources[0]->component(), "main");
  EXPECT_EQ(sources[1]->component(), "main");
  EXPECT_EQ(sources[2]->component(), "restricted");
  EXPECT_EQ(sources[0]->architecture(), "i386");
  EXPECT_EQ(sources[1]->architecture(), "all");
  EXPECT_EQ(sources[0]->filename(), "host_ubuntu_dists_trusty_main_binary-i386_Packages");
  EXPECT_EQ(sources[1]->filename(), "host_ubuntu_dists_trusty_main_binary-all_Packages");
  // `seen` was empty before the call, so afterwards it must hold exactly the links returned, in
  // the same order.
  EXPECT_THAT(seen, ElementsAreArray(links_of(sources)));
}

// Each row gives a line and the amd64 links expected from it; an empty list means that the line is
// passed over without an error. Several rows spell the same entry differently (final slash,
// quotes, comment, options) and must all arrive at main_link.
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
      // Options come before the address.
      {"deb [arch=amd64] http://host/ubuntu trusty main", {main_link}},
      {"deb [ trusted=yes ] http://host/ubuntu trusty main", {main_link}},
      {"deb [trusted=yes http://host/ubuntu trusty main", {}},  // never closed
      {"deb [arch=i386] http://host/ubuntu trusty main", {}},   // not an architecture of the project
      // Other schemes are kept.
      {"deb https://host/ubuntu trusty main", {"https://host/ubuntu/dists/trusty/main/binary-amd64/Packages.gz"}},
      {"deb [signed-by=/k.gpg] cdrom:[Debian 12]/ bookworm main", {}},
      // A flat repository has one list and no components.
      {"deb http://host/repo ./", {"http://host/repo/./Packages.gz"}},
      {"deb http://host/repo ./ main", {"http://host/repo/./Packages.gz"}},
      // Any non-comment line is read the same way, "deb " or not.
      {"http://host/ubuntu trusty main", {main_link}},
  };
  for (const Case& c : cases) {
    // Fresh for each row: many rows expect the same main_link, which a shared vector would
    // suppress after the first.
    std::vector<std::string> seen;
    EXPECT_THAT(arch_links_of(read_source_line(c.line, kAmd64, seen)), ElementsAreArray(c.links)) << c.line;
  }
}

// Duplicates are judged by the finished link, not by the text of the line, so a final slash or a
// comment does not make an entry new.
TEST(SourceTest, SuppressesLinksSeenBefore) {
  // The calls below share this vector and depend on their order: each one expects the links of
  // those before it to be present.
  std::vector<std::string> seen;
  EXPECT_EQ(read_source_line("deb http://host/ubuntu trusty main", kI386, seen).size(), 2u);
  EXPECT_THAT(read_source_line("deb http://host/ubuntu/ trusty main # again", kI386, seen), IsEmpty());
  // The two "main" links are known from the first call, so only the two of "universe" come back.
  EXPECT_THAT(links_of(read_source_line("deb http://host/ubuntu trusty main universe", kI386, seen)),
              ElementsAre("http://host/ubuntu/dists/trusty/universe/binary-i386/Packages.gz",
                          "http://host/ubuntu/dists/trusty/universe/binary-all/Packages.gz"));
  // Two links from the first call, none from the second and two from the third.
  EXPECT_EQ(seen.size(), 4u);
  // Another architecture names other lists; the "all" list is the same.
  EXPECT_EQ(read_source_line("deb http://host/ubuntu trusty main", kAmd64, seen).size(), 1u);
}

// Parsing alone knows nothing of architectures or earlier links; those come in when sources are
// made from the entry.
TEST(SourceTest, ParsesEntryBeforeMakingSources) {
  const auto entry = parse_source_line("deb http://host/ubuntu trusty main universe # c");
  ASSERT_TRUE(entry.has_value());
  // The entry line keeps its comment, while the components below stop before the "#".
  EXPECT_EQ(entry->entry_line, "deb http://host/ubuntu trusty main universe # c");
  // The address has lost its scheme and gained a final slash, so a release path can be appended
  // directly.
  EXPECT_EQ(entry->address, "host/ubuntu/");
  EXPECT_EQ(entry->release, "trusty");
  EXPECT_THAT(entry->components, ElementsAre("main", "universe"));
  // An ordinary release needs at least one component; the flat repositories tested further down do
  // not.
  EXPECT_FALSE(parse_source_line("deb http://host/ubuntu trusty").has_value());
}

// The file name is the link without scheme, login and ".gz", with "/" turned into "_". In these
// rows the PPA name ends before "/ubuntu" where the path has it, and is otherwise everything after
// scheme and login. A "file:" link has no host, so its origin is empty and its file name starts
// with the "_" of the leading slash.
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
      // Scheme and login are not part of the names.
      {"https://user:pw@ppa.launchpad.net/owner/name/ubuntu/dists/trusty/main/binary-amd64/Packages.gz",
       "ppa.launchpad.net_owner_name_ubuntu_dists_trusty_main_binary-amd64_Packages", "ppa.launchpad.net",
       "ppa.launchpad.net/owner/name", "ppa:owner/name"},
      {"file:/srv/repo/dists/stable/main/binary-amd64/Packages.gz", "_srv_repo_dists_stable_main_binary-amd64_Packages",
       "", "/srv/repo/dists/stable/main/binary-amd64/Packages.gz",
       "/srv/repo/dists/stable/main/binary-amd64/Packages.gz"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // All arguments but the link are the same for every row, so any difference in the names below
    // must come from the link.
    const Source s("line", c.link, "url", "trusty", "main", "rel.ReleaseFilename");
    EXPECT_EQ(s.filename(), c.filename) << c.link;
    EXPECT_EQ(s.origin(), c.origin) << c.link;
    EXPECT_EQ(s.ppa(), c.ppa) << c.link;
    EXPECT_EQ(s.ppa_short(), c.ppa_short) << c.link;
  }
}

// Such a source stands for a file that was not downloaded from a repository: it has a file name,
// and the fields that describe a repository are empty.
TEST(SourceTest, OnlyFilenameHasNothingElse) {
  const SourcePtr status = Source::only_filename("status");
  EXPECT_EQ(status->filename(), "status");
  EXPECT_EQ(status->link(), "");
  EXPECT_EQ(status->release(), "");
  EXPECT_EQ(status->origin(), "");
  EXPECT_EQ(status->ppa_short(), "");
  EXPECT_EQ(status->constraint(), nullptr);
}

// Each row lists the positions in `sources` that a pin must select. The near misses matter as much
// as the hits: "a=trusty" must not take "trusty-backports" (0), and "origin host" must not take
// "hostx" (5), so both are whole comparisons, while "o=" looks for a part of the origin.
TEST(SourceTest, PinsSelectSources) {
  const char* lines[] = {
      "deb http://host/ubuntu trusty-backports main",                // 0
      "deb http://host/ubuntu trusty main",                          // 1
      "deb http://ppa.launchpad.net/owner/name/ubuntu trusty main",  // 2
      "deb http://ppa.launchpad.net/other/name/ubuntu trusty main",  // 3
      "deb http://Mirror.Example.org/ubuntu trusty main",            // 4
      "deb http://hostx/ubuntu trusty main",                         // 5
  };
  // The "all" lists are left out, so that each line adds exactly one source and its position
  // equals the number noted beside the line.
  std::vector<SourcePtr> sources;
  std::vector<std::string> seen;
  for (const char* line : lines)
    for (SourcePtr& s : read_source_line(line, kI386, seen))
      if (s->architecture() != "all") sources.push_back(std::move(s));
  // Guards the numbering: if a line gave no source or two, every expected position after it would
  // be off.
  ASSERT_EQ(sources.size(), 6u);
  // Its release and origin are empty. A pin with an empty value, such as "release a=" or a bare
  // "origin", would select it if empty strings were simply compared, and the rows expect that it
  // does not.
  sources.push_back(Source::only_filename("status"));  // 6

  struct Case {
    const char* pin;
    std::vector<int> selected;
  } cases[] = {
      {"release a=trusty-backports", {0}},
      {"release a=trusty", {1, 2, 3, 4, 5}},
      {"release o=LP-PPA-owner-name", {2}},
      {"release o=example", {4}},  // contained in the lower-cased origin
      {"release o=Example", {}},   // the value is taken as written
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
    // Only the pin text changes between rows; the first and last arguments are fixed.
    const AptConstraint constraint("*", c.pin, "500");
    std::vector<int> selected;
    for (int i = 0; i < static_cast<int>(sources.size()); ++i)
      if (sources[i]->is_selected_by(constraint)) selected.push_back(i);
    // The message shows the pin as given and as the constraint reports it, which helps to tell a
    // parsing failure from a matching one.
    EXPECT_THAT(selected, ElementsAreArray(c.selected)) << c.pin << " -> " << constraint.get_pin();
  }
}

// "scheme address release [components]", then " arch=..." and " keys=..."
// when the entry has them.
std::string describe(const SourceEntry& e) {
  std::string text = e.scheme + " " + e.address + " " + e.release + " [" + join(e.components, ",") + "]";
  // Left out when no architecture is named, so "[arch=,]" must describe the same as an entry
  // without the option.
  if (!e.architectures.empty()) text += " arch=" + join(e.architectures, ",");
  if (e.signed_by) text += " keys=" + *e.signed_by;
  return text;
}

TEST(SourceTest, ReadsOptionsAndSchemes) {
  struct Case {
    const char* line;
    const char* entry;
  } cases[] = {
      {"deb [arch=amd64,i386] http://host/debian bookworm main",
       "http:// host/debian/ bookworm [main] arch=amd64,i386"},
      {"deb [ arch=amd64 ] http://host/debian bookworm main", "http:// host/debian/ bookworm [main] arch=amd64"},
      {"deb [arch=amd64 signed-by=/usr/share/keyrings/x.gpg trusted=yes] https://host/debian bookworm main contrib",
       "https:// host/debian/ bookworm [main,contrib] arch=amd64 keys=/usr/share/keyrings/x.gpg"},
      {"deb [signed-by=/a.gpg,/b.gpg] http://host/debian bookworm main",
       "http:// host/debian/ bookworm [main] keys=/a.gpg,/b.gpg"},
      // Options this reader has no use for are read and left.
      {"deb [lang=de target=Packages arch+=i386 check-valid-until=no by-hash] http://host/debian bookworm main",
       "http:// host/debian/ bookworm [main]"},
      {"deb [arch=,] http://host/debian bookworm main", "http:// host/debian/ bookworm [main]"},
      {"deb\t[arch=amd64]\thttp://host/debian\tbookworm\tmain", "http:// host/debian/ bookworm [main] arch=amd64"},
      // The scheme as written.
      {"deb ftp://ftp.host/debian/ bookworm main", "ftp:// ftp.host/debian/ bookworm [main]"},
      {"deb tor+https://onion.example/debian bookworm main", "tor+https:// onion.example/debian/ bookworm [main]"},
      {"deb file:/srv/repo stable main", "file: /srv/repo/ stable [main]"},
      {"deb file:///srv/repo stable main", "file:// /srv/repo/ stable [main]"},
      {"deb https://user:pw@host:8080/debian stable main", "https:// user:pw@host:8080/debian/ stable [main]"},
      // Without a scheme the address is read as an http one; a port is no scheme.
      {"deb host:8080/debian stable main", "http:// host:8080/debian/ stable [main]"},
      // Flat repositories.
      {"deb http://host/repo ./", "http:// host/repo/ ./ []"},
      {"deb [signed-by=/k.gpg] http://host/repo subdir/", "http:// host/repo/ subdir/ [] keys=/k.gpg"},
      {"deb http://host/repo /", "http:// host/repo/ / []"},
  };
  for (const Case& c : cases) {
    const std::optional<SourceEntry> entry = parse_source_line(c.line);
    // A fatal assertion, because the lines below dereference the entry.
    ASSERT_TRUE(entry.has_value()) << c.line;
    // Only the ends are trimmed; tabs and options inside the line stay as they were written.
    EXPECT_EQ(entry->entry_line, trim(c.line));
    EXPECT_EQ(describe(*entry), c.entry) << c.line;
  }
  // Lines that must give no entry: options never closed, a cdrom address, nothing after the
  // options, no release, no component, and a "deb-src" line.
  for (const char* line :
       {"deb [arch=amd64 http://host/debian bookworm main", "deb [arch=amd64] cdrom:[x]/ stable main",
        "deb [arch=amd64]", "deb [arch=amd64] http://host/debian", "deb http://host/debian stable",
        "deb-src [arch=amd64] http://host/debian stable main"})
    EXPECT_FALSE(parse_source_line(line).has_value()) << line;
}

// The link and the URL keep the address as written, login included, since they are used to reach
// the repository; quoting applies to the file name alone. As "/" becomes "_" there, a "_" in the
// path has to become "%5f" to stay distinct: "host:8080/de_b~x" gives "host%3a8080_de%5fb%7ex".
// "a%20b" is decoded to a blank first and quoted again, and so does not turn into "a%2520b".
TEST(SourceTest, NamesListsAsAptDoes) {
  struct Case {
    const char* line;
    const char* link;
    const char* url;
    const char* filename;
    const char* origin;
  } cases[] = {
      {"deb https://user:pw@host:8080/de_b~x stable main",
       "https://user:pw@host:8080/de_b~x/dists/stable/main/binary-amd64/Packages.gz",
       "https://user:pw@host:8080/de_b~x/", "host%3a8080_de%5fb%7ex_dists_stable_main_binary-amd64_Packages",
       "host:8080"},
      {"deb http://user@host/debian stable main", "http://user@host/debian/dists/stable/main/binary-amd64/Packages.gz",
       "http://user@host/debian/", "host_debian_dists_stable_main_binary-amd64_Packages", "host"},
      {"deb tor+https://onion.example/debian bookworm main",
       "tor+https://onion.example/debian/dists/bookworm/main/binary-amd64/Packages.gz",
       "tor+https://onion.example/debian/", "onion.example_debian_dists_bookworm_main_binary-amd64_Packages",
       "onion.example"},
      {"deb ftp://ftp.host/debian bookworm main", "ftp://ftp.host/debian/dists/bookworm/main/binary-amd64/Packages.gz",
       "ftp://ftp.host/debian/", "ftp.host_debian_dists_bookworm_main_binary-amd64_Packages", "ftp.host"},
      {"deb file:/srv/repo stable main", "file:/srv/repo/dists/stable/main/binary-amd64/Packages.gz", "file:/srv/repo/",
       "_srv_repo_dists_stable_main_binary-amd64_Packages", ""},
      {"deb file:///srv/repo stable main", "file:///srv/repo/dists/stable/main/binary-amd64/Packages.gz",
       "file:///srv/repo/", "_srv_repo_dists_stable_main_binary-amd64_Packages", ""},
      // Percent quoting: "%XX" read first, then the listed characters, blanks and bytes past ASCII.
      {"deb http://host/a%20b stable main", "http://host/a%20b/dists/stable/main/binary-amd64/Packages.gz",
       "http://host/a%20b/", "host_a%20b_dists_stable_main_binary-amd64_Packages", "host"},
      {"deb http://host/x=y!z{1}|^&*$@ stable main",
       "http://host/x=y!z{1}|^&*$@/dists/stable/main/binary-amd64/Packages.gz", "http://host/x=y!z{1}|^&*$@/",
       "host_x%3dy%21z%7b1%7d%7c%5e%26%2a%24%40_dists_stable_main_binary-amd64_Packages", "host"},
      {"deb http://host/d\xc3\xa9p\x7f stable main",
       "http://host/d\xc3\xa9p\x7f/dists/stable/main/binary-amd64/Packages.gz", "http://host/d\xc3\xa9p\x7f/",
       "host_d%c3%a9p%7f_dists_stable_main_binary-amd64_Packages", "host"},
      // ".gz" elsewhere than at the end stays.
      {"deb http://x.gzip.org/debian stable main",
       "http://x.gzip.org/debian/dists/stable/main/binary-amd64/Packages.gz", "http://x.gzip.org/debian/",
       "x.gzip.org_debian_dists_stable_main_binary-amd64_Packages", "x.gzip.org"},
      // Flat repositories.
      {"deb http://host/repo ./", "http://host/repo/./Packages.gz", "http://host/repo/", "host_repo_._Packages",
       "host"},
      {"deb http://host/repo subdir/", "http://host/repo/subdir/Packages.gz", "http://host/repo/",
       "host_repo_subdir_Packages", "host"},
      {"deb http://host/repo /", "http://host/repo/Packages.gz", "http://host/repo/", "host_repo_Packages", "host"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    const auto sources = read_source_line(c.line, kAmd64, seen);
    // Fatal, because the checks below read the first source.
    ASSERT_FALSE(sources.empty()) << c.line;
    // The first source is the amd64 list of the first component or, for a flat repository, its
    // only list.
    EXPECT_EQ(sources[0]->link(), c.link) << c.line;
    EXPECT_EQ(sources[0]->url(), c.url) << c.line;
    EXPECT_EQ(sources[0]->filename(), c.filename) << c.line;
    // The origin drops the login but keeps the port, with a plain ":" where the file name has
    // "%3a".
    EXPECT_EQ(sources[0]->origin(), c.origin) << c.line;
  }
}

// Packages with any of the endings tried here must get the same name as the uncompressed list, and
// a name without such an ending, like InRelease, stays whole. Unlike Source::filename(),
// list_file_name keeps the ":" of a port, as the last row shows.
TEST(SourceTest, ListFileNamesDropTheCompression) {
  struct Case {
    const char* link;
    const char* name;
  } cases[] = {
      {"http://host/debian/dists/stable/main/binary-amd64/Packages",
       "host_debian_dists_stable_main_binary-amd64_Packages"},
      {"http://host/debian/dists/stable/main/binary-amd64/Packages.gz",
       "host_debian_dists_stable_main_binary-amd64_Packages"},
      {"http://host/debian/dists/stable/main/binary-amd64/Packages.xz",
       "host_debian_dists_stable_main_binary-amd64_Packages"},
      {"http://host/debian/dists/stable/main/binary-amd64/Packages.lz4",
       "host_debian_dists_stable_main_binary-amd64_Packages"},
      {"http://host/debian/dists/stable/InRelease", "host_debian_dists_stable_InRelease"},
      {"https://u:p@host:8080/de_b~x/dists/stable/main/binary-amd64/Packages",
       "host:8080_de%5fb%7ex_dists_stable_main_binary-amd64_Packages"},
  };
  for (const Case& c : cases) EXPECT_EQ(list_file_name(c.link), c.name) << c.link;
}

// A flat repository's list is not divided by architecture. Two project architectures and an
// "arch=" option therefore still give one source, and no "all" list follows it.
TEST(SourceTest, FlatRepositoryHasOneSourceWithoutArchitecture) {
  std::vector<std::string> seen;
  const auto sources =
      read_source_line("deb [signed-by=/k.gpg arch=i386] http://host/repo ./", {"amd64", "i386"}, seen);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]->link(), "http://host/repo/./Packages.gz");
  EXPECT_EQ(sources[0]->url(), "http://host/repo/");
  // The release keeps its final slash, which in apt's format is what marks a flat repository.
  EXPECT_EQ(sources[0]->release(), "./");
  EXPECT_EQ(sources[0]->component(), "");
  EXPECT_EQ(sources[0]->architecture(), "");
  EXPECT_EQ(sources[0]->signed_by(), "/k.gpg");
  // The link is the same as before, so the line gives nothing, although it lacks the options of
  // the first; options play no part in finding duplicates.
  EXPECT_THAT(read_source_line("deb http://host/repo ./", {"amd64", "i386"}, seen), IsEmpty());
}

// For each component the project's architectures come first, in the project's order, then "all":
// two components and three architectures make 2 x (3 + 1) = 8 sources. The "all" list depends on
// the others: where "arch=" names none of the project's architectures, or the project has none, no
// source is made. An empty architecture name is skipped.
TEST(SourceTest, OneSourcePerArchitectureThenAll) {
  const Words project = {"amd64", "i386", "armhf"};
  // "component/architecture" of every source.
  struct Case {
    const char* line;
    Words architectures;
    Words sources;
  } cases[] = {
      {"deb http://host/debian stable main contrib",
       project,
       {"main/amd64", "main/i386", "main/armhf", "main/all", "contrib/amd64", "contrib/i386", "contrib/armhf",
        "contrib/all"}},
      // arch= keeps the project's architectures it names, in the project's order.
      {"deb [arch=armhf,amd64] http://host/debian stable main", project, {"main/amd64", "main/armhf", "main/all"}},
      {"deb [arch=i386,arm64] http://host/debian stable main", project, {"main/i386", "main/all"}},
      {"deb [arch=arm64] http://host/debian stable main", project, {}},
      {"deb http://host/debian stable main", {"amd64"}, {"main/amd64", "main/all"}},
      {"deb http://host/debian stable main", {}, {}},
      {"deb http://host/debian stable main", {"", "amd64"}, {"main/amd64", "main/all"}},
  };
  for (const Case& c : cases) {
    // A new vector for each row, as the rows repeat the same repository.
    std::vector<std::string> seen;
    Words got;
    for (const SourcePtr& s : read_source_line(c.line, c.architectures, seen)) {
      got.push_back(s->component() + "/" + s->architecture());
      const std::string list = s->architecture() == "all" ? "binary-all" : "binary-" + s->architecture();
      // Link and file name are rebuilt from the source's own component and architecture, so a
      // source that mixes up two lists fails even if the sequence in `got` is right.
      EXPECT_EQ(s->link(), "http://host/debian/dists/stable/" + s->component() + "/" + list + "/Packages.gz");
      EXPECT_EQ(s->filename(), "host_debian_dists_stable_" + s->component() + "_" + list + "_Packages");
    }
    EXPECT_THAT(got, ElementsAreArray(c.sources)) << c.line;
  }
}

// Builds the entry by hand, which tests sources_from_entry without the line parser.
TEST(SourceTest, EverySourceOfAnEntryCarriesItsKeys) {
  SourceEntry entry;
  entry.entry_line = "deb [signed-by=/k.gpg] https://host/debian stable main";
  // The scheme includes its slashes; the URL expected below is scheme and address joined with
  // nothing between them.
  entry.scheme = "https://";
  entry.address = "host/debian/";
  entry.release = "stable";
  entry.components = {"main"};
  entry.signed_by = "/k.gpg";
  std::vector<std::string> seen;
  const auto sources = sources_from_entry(entry, {"amd64", "i386"}, seen);
  // One source for each of the two architectures and one for "all"; the loop below then requires
  // the key on all three.
  ASSERT_EQ(sources.size(), 3u);
  for (const SourcePtr& s : sources) {
    EXPECT_EQ(s->signed_by(), "/k.gpg");
    EXPECT_EQ(s->source_entry_line(), entry.entry_line);
    EXPECT_EQ(s->url(), "https://host/debian/");
  }
  EXPECT_THAT(seen, ElementsAreArray(links_of(sources)));
}

// The names a list has in a project and in apt's lists directory, for
// addresses with a port, a login, an IPv6 host, and "%" or "_" in the path.
struct ListNameCase {
  // Each row is read on its own by read_source_line and also written into one sources.list for
  // apt-get. A new row therefore has to be a line apt accepts, with names for the amd64 list of
  // "main".
  const char* line;
  const char* stored;  // in the project: nothing NTFS or FAT refuses
  const char* apt;     // what apt calls it in /var/lib/apt/lists
};
const ListNameCase kListNameCases[] = {
    {"deb http://127.0.0.1:18480/debian bookworm main",
     "127.0.0.1%3a18480_debian_dists_bookworm_main_binary-amd64_Packages",
     "127.0.0.1:18480_debian_dists_bookworm_main_binary-amd64_Packages"},
    {"deb http://user:pw@host.example:3142/a_b%25c/deb bookworm main",
     "host.example%3a3142_a%5fb%25c_deb_dists_bookworm_main_binary-amd64_Packages",
     "host.example:3142_a%5fb%25c_deb_dists_bookworm_main_binary-amd64_Packages"},
    {"deb http://user@host.example/debian bookworm main",
     "host.example_debian_dists_bookworm_main_binary-amd64_Packages",
     "host.example_debian_dists_bookworm_main_binary-amd64_Packages"},
    {"deb http://[::1]:8080/debian bookworm main", "%3a%3a1%3a8080_debian_dists_bookworm_main_binary-amd64_Packages",
     "::1:8080_debian_dists_bookworm_main_binary-amd64_Packages"},
    {"deb http://[::1]/debian bookworm main", "%3a%3a1_debian_dists_bookworm_main_binary-amd64_Packages",
     "::1_debian_dists_bookworm_main_binary-amd64_Packages"},
    {"deb http://host.example/debian bookworm main", "host.example_debian_dists_bookworm_main_binary-amd64_Packages",
     "host.example_debian_dists_bookworm_main_binary-amd64_Packages"},
    // A ":" and a "?" that apt leaves in the path.
    {"deb http://h/x%3ay bookworm main", "h_x%3ay_dists_bookworm_main_binary-amd64_Packages",
     "h_x:y_dists_bookworm_main_binary-amd64_Packages"},
    {"deb http://h:81/q?x*y bookworm main", "h%3a81_q%3fx%2ay_dists_bookworm_main_binary-amd64_Packages",
     "h:81_q?x%2ay_dists_bookworm_main_binary-amd64_Packages"},
    // A literal "%3a" in the path is apt's "%253a": never read as ":".
    {"deb http://h/x%253ay bookworm main", "h_x%253ay_dists_bookworm_main_binary-amd64_Packages",
     "h_x%253ay_dists_bookworm_main_binary-amd64_Packages"},
    // A "%" without two hex digits is a "%".
    {"deb http://h/a%zzb/c%2 bookworm main", "h_a%25zzb_c%252_dists_bookworm_main_binary-amd64_Packages",
     "h_a%25zzb_c%252_dists_bookworm_main_binary-amd64_Packages"},
};

// Whether `name` can be a file name on NTFS and on FAT.
bool windows_safe(const std::string& name) {
  // The cast matters where char is signed: a byte past ASCII would be negative there and count as
  // a control character.
  for (const char ch : name)
    if (static_cast<unsigned char>(ch) < 0x20 || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos)
      return false;
  // Windows drops a dot or blank at the end of a name, so such a name would not be found again as
  // written.
  return !name.empty() && name.back() != '.' && name.back() != ' ';
}

// Checks the names of each row from both sides: derived from the link, and converted from one form
// into the other.
TEST(SourceTest, ListNamesInAProjectAreSafeOnWindowsAndMapBackToAptsOwn) {
  for (const ListNameCase& c : kListNameCases) {
    // Adds the source line to every failure in this round, since the checks themselves show just
    // the names.
    SCOPED_TRACE(c.line);
    std::vector<std::string> seen;
    const auto sources = read_source_line(c.line, kAmd64, seen);
    ASSERT_FALSE(sources.empty());
    // list_file_name and apt_filename() must agree on apt's form, while filename() gives the
    // stored one.
    EXPECT_EQ(list_file_name(sources[0]->link()), c.apt);
    EXPECT_EQ(sources[0]->filename(), c.stored);
    EXPECT_EQ(sources[0]->apt_filename(), c.apt);
    EXPECT_TRUE(windows_safe(sources[0]->filename()));
    // Both ways, and a name already in either form left as it is.
    EXPECT_EQ(stored_list_name(c.apt), c.stored);
    // The way back must restore ":" and "?" but leave the other quotes alone: "h_x%253ay" stays as
    // it is, because its "%25" stands for a literal "%" and the "3a" after it is ordinary text.
    EXPECT_EQ(apt_list_name(c.stored), c.apt);
    EXPECT_EQ(apt_list_name(c.apt), c.apt) << "an older project's name is apt's already";
    // Converting twice must change nothing. If the "%" were quoted again, "h%3a81" would become
    // "h%253a81" and no longer lead back to apt's name.
    EXPECT_EQ(stored_list_name(c.stored), c.stored);
  }
  // "%3A" in upper case has to be read like "%3a".
  EXPECT_EQ(apt_list_name("h%3A81_x"), "h:81_x") << "Windows keeps names in any case";
}

#if !defined(_WIN32)
// apt's own names, as `apt-get --print-uris update` gives them for the
// same sources, with every apt directory in a temporary one.
TEST(SourceTest, ListNamesAreTheOnesAptGives) {
  // The test needs the real program, so a machine without apt-get skips it instead of failing.
  if (!std::filesystem::exists("/usr/bin/apt-get")) GTEST_SKIP() << "apt-get is not installed";
  testing_support::TempDir dir;
  const std::string root = dir.path();
  // All rows go into one sources.list, so a single run of apt-get covers the whole table.
  std::string lines;
  for (const ListNameCase& c : kListNameCases) lines += std::string(c.line) + "\n";
  // The directories that the options below point apt at, including the "partial" ones it expects
  // inside its lists and archives.
  for (const char* sub : {"lists/partial", "parts", "cache/archives/partial", "log"})
    std::filesystem::create_directories(root + "/" + sub);
  testing_support::write_file(root + "/sources.list", lines);
  // An empty package status file: the run does not depend on what is installed on the computer.
  testing_support::write_file(root + "/status", "");
  // apt reads this file before its parts directory: none of the
  // computer's settings (nor an update hook) comes in.
  testing_support::write_file(root + "/apt.conf",
                              "Dir::Etc::parts \"" + root + "/parts\";\nDir::Etc::main \"" + root + "/parts/none\";\n");
  // Has to be set before apt-get starts, as apt reads APT_CONFIG while loading its configuration,
  // ahead of any "-o" option. The object stays in scope until the test ends, past the run.
  testing_support::ScopedEnv config("APT_CONFIG", root + "/apt.conf");
  // "--print-uris" prints what would be fetched instead of fetching it. The "-o" options move
  // state, lists, sources, cache and log below the temporary root, and locking is turned off.
  // Fixing both architecture settings to amd64 makes the names match the table on a computer of
  // another architecture.
  const OptString output = ProcessManager::run_get_output({"apt-get",
                                                           "--print-uris",
                                                           "-q",
                                                           "-o",
                                                           "Dir::State=" + root,
                                                           "-o",
                                                           "Dir::State::Lists=" + root + "/lists",
                                                           "-o",
                                                           "Dir::State::status=" + root + "/status",
                                                           "-o",
                                                           "Dir::Etc::SourceList=" + root + "/sources.list",
                                                           "-o",
                                                           "Dir::Etc::SourceParts=" + root + "/parts",
                                                           "-o",
                                                           "Dir::Cache=" + root + "/cache",
                                                           "-o",
                                                           "Dir::Log=" + root + "/log",
                                                           "-o",
                                                           "Debug::NoLocking=1",
                                                           "-o",
                                                           "APT::Architecture=amd64",
                                                           "-o",
                                                           "APT::Architectures=amd64",
                                                           "update"},
                                                          root);
  // Without output there is nothing to compare, so the test stops here.
  ASSERT_TRUE(output);
  // A set is enough, because only membership is checked: apt may name further files for these
  // sources, and their order does not matter.
  std::set<std::string> apt_names;
  for (const std::string& line : split(*output, "\n")) {
    const std::vector<std::string> words = split(trim(line), " ");
    // A line of interest begins with the URI in single quotes, followed by the file name. The
    // quote test leaves out other messages, and the size test protects words[1].
    if (words.size() >= 2 && starts_with(words[0], "'")) apt_names.insert(words[1]);
  }
  // Every name in the table must appear; names from apt that the table lacks are ignored. The
  // whole output is added to a failure, to show what apt called the list instead.
  for (const ListNameCase& c : kListNameCases) EXPECT_TRUE(apt_names.contains(c.apt)) << c.apt << "\n" << *output;
}
#endif

}  // namespace
}  // namespace kest
