/*
 * Feeds literal deb822 texts to parse_deb822_sources and checks the entries that come back, mostly
 * through their rebuilt one-line form and, where that form hides something, through the separate
 * fields. Two of the tests pass the parsed entries on to sources_from_entry and compare the
 * resulting file names, so the parser's output is also checked as input to the next step. The
 * tests share only a constant text and the helper that collects entry lines, and none relies on
 * another having run.
 */
#include "debian/deb822_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Words = std::vector<std::string>;

// Keeps the entries' order and any duplicates, so a comparison with the result checks sequence and
// count too. The parser builds entry_line from the parsed fields instead of copying it from the
// text, so one string covers the options, URI, suite and components together.
Words lines_of(const std::vector<SourceEntry>& entries) {
  Words lines;
  for (const SourceEntry& e : entries) lines.push_back(e.entry_line);
  return lines;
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

// The first stanza has one URI and two suites, the second one of each, which makes 2 + 1 = 3
// entries. The comment line between Types and URIs must neither end the stanza nor become part of
// a value.
TEST(Deb822SourceTest, ReadsTheDebianSourcesFile) {
  const std::vector<SourceEntry> entries = parse_deb822_sources(kDebianSources);
  EXPECT_THAT(
      lines_of(entries),
      ElementsAre(
          "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main",
          "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian "
          "bookworm-updates main",
          "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security "
          "bookworm-security main"));
  // Stops the test on a wrong count, because the checks below index entries[2] directly.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].scheme, "http://");
  // The address is the URI without its scheme and with a closing slash, which the text does not
  // have; entry_line above keeps the URI as it was written.
  EXPECT_EQ(entries[2].address, "deb.debian.org/debian-security/");
  EXPECT_EQ(entries[2].release, "bookworm-security");
  EXPECT_THAT(entries[2].components, ElementsAre("main"));
  EXPECT_THAT(entries[2].architectures, IsEmpty());
  EXPECT_EQ(entries[2].signed_by, "/usr/share/keyrings/debian-archive-keyring.gpg");

  // The lists get the names apt gives them in /var/lib/apt/lists.
  std::vector<std::string> seen;
  Words names;
  // An entry can also give sources of other architectures, such as the binary-all ones expected in
  // EntriesCarryTheStanzaFields. Keeping amd64 alone leaves one name for each of these
  // single-component entries.
  for (const SourceEntry& entry : entries)
    for (const SourcePtr& s : sources_from_entry(entry, {"amd64"}, seen))
      if (s->architecture() == "amd64") names.push_back(s->filename());
  EXPECT_THAT(names, ElementsAre("deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages",
                                 "deb.debian.org_debian_dists_bookworm-updates_main_binary-amd64_Packages",
                                 "deb.debian.org_debian-security_dists_bookworm-security_main_binary-amd64_Packages"));
}

// Each case is a whole file text with the entry lines it must give. Order counts: URIs form the
// outer loop and suites the inner one, so two URIs with two suites give both suites of the first
// URI, then both of the second. A URI that cannot be read ends only its own suite loop, which is
// why the cdrom case still expects entries for the two URIs after it.
TEST(Deb822SourceTest, StanzaTable) {
  struct Case {
    // Printed when the case fails; one assertion serves the whole table, so its line number alone
    // would not tell the cases apart.
    const char* name;
    const char* text;
    // Left empty for a text that must give no entries at all, as when the stanza is disabled or
    // lacks a needed field.
    Words lines;
  } cases[] = {
      {"URIs x suites, every component",
       "Types: deb\n"
       "URIs: http://a/debian https://b/debian/\n"
       "Suites: stable testing\n"
       "Components: main contrib\n",
       {"deb http://a/debian stable main contrib", "deb http://a/debian testing main contrib",
        "deb https://b/debian/ stable main contrib", "deb https://b/debian/ testing main contrib"}},
      {"values continued on further lines",
       "Types: deb\n"
       "URIs:\n"
       " http://a/debian\n"
       "\thttp://b/debian\n"
       "Suites: stable\n"
       "Components: main\n"
       "  contrib\n",
       {"deb http://a/debian stable main contrib", "deb http://b/debian stable main contrib"}},
      {"two stanzas, extra blank lines, a blank-only separator",
       "\n\nTypes: deb\nURIs: http://a/debian\nSuites: stable\nComponents: main\n \t \n\n"
       "Types: deb\nURIs: http://b/debian\nSuites: stable\nComponents: main\n\n\n",
       {"deb http://a/debian stable main", "deb http://b/debian stable main"}},
      {"Enabled: no", "Types: deb\nURIs: http://a/debian\nSuites: stable\nComponents: main\nEnabled: no\n", {}},
      {"Enabled: No, name in capitals",
       "ENABLED: No\nTypes: deb\nURIs: http://a/debian\nSuites: stable\nComponents: main\n",
       {}},
      {"Enabled: yes",
       "Enabled: yes\nTypes: deb\nURIs: http://a/debian\nSuites: stable\nComponents: main\n",
       {"deb http://a/debian stable main"}},
      {"only deb-src", "Types: deb-src\nURIs: http://a/debian\nSuites: stable\nComponents: main\n", {}},
      {"deb and deb-src",
       "Types: deb deb-src\nURIs: http://a/debian\nSuites: stable\nComponents: main\n",
       {"deb http://a/debian stable main"}},
      {"deb-src then deb",
       "Types: deb-src deb\nURIs: http://a/debian\nSuites: stable\nComponents: main\n",
       {"deb http://a/debian stable main"}},
      {"no Types", "URIs: http://a/debian\nSuites: stable\nComponents: main\n", {}},
      {"no URIs", "Types: deb\nSuites: stable\nComponents: main\n", {}},
      {"no Suites", "Types: deb\nURIs: http://a/debian\nComponents: main\n", {}},
      {"empty Suites", "Types: deb\nURIs: http://a/debian\nSuites:\nComponents: main\n", {}},
      {"no Components", "Types: deb\nURIs: http://a/debian\nSuites: stable\n", {}},
      {"flat suites take no components",
       "Types: deb\nURIs: http://a/repo\nSuites: stable ./ sub/\nComponents: main\n",
       {"deb http://a/repo stable main", "deb http://a/repo ./", "deb http://a/repo sub/"}},
      {"flat suite without Components", "Types: deb\nURIs: http://a/repo\nSuites: ./\n", {"deb http://a/repo ./"}},
      {"field names in any case",
       "types: deb\nuris: http://a/debian\nSUITES: stable\ncomponents: main\narchitectures: amd64\n",
       {"deb [arch=amd64] http://a/debian stable main"}},
      {"comments anywhere, a stanza commented out",
       "# Types: deb\n# URIs: http://old/debian\n# Suites: stable\n# Components: main\n\n"
       "#first\nTypes: deb\n# URIs: http://old/debian\nURIs: http://a/debian\nSuites: stable\n#\nComponents: main\n",
       {"deb http://a/debian stable main"}},
      {"trailing blanks and CRLF line ends",
       "Types: deb  \r\nURIs: http://a/debian \t\r\nSuites: stable   \r\nComponents: main contrib  \r\n\r\n",
       {"deb http://a/debian stable main contrib"}},
      {"architectures and several keys",
       "Types: deb\nURIs: http://a/debian\nSuites: stable\nComponents: main\nArchitectures: amd64 i386\n"
       "Signed-By: /a.gpg /b.gpg\n",
       {"deb [arch=amd64,i386 signed-by=/a.gpg,/b.gpg] http://a/debian stable main"}},
      {"other fields are read and left",
       "X-Repolib-Name: Debian\nTypes: deb\nURIs: http://a/debian\nSuites: stable\nComponents: main\n"
       "Languages: de\nTargets: Packages\nTrusted: yes\nArchitectures-Add: i386\nPDiffs: no\n",
       {"deb http://a/debian stable main"}},
      {"a line that is no field is skipped, and nothing continues it",
       "Types: deb\nnonsense\n http://x/debian\nURIs: http://a/debian\nSuites: stable\nComponents: main\n",
       {"deb http://a/debian stable main"}},
      {"a repeated field replaces the first",
       "Types: deb\nURIs: http://a/debian\nURIs: http://b/debian\nSuites: stable\nComponents: main\n",
       {"deb http://b/debian stable main"}},
      {"cdrom URIs are skipped, other schemes kept",
       "Types: deb\nURIs: cdrom:[Debian]/ file:/srv/repo tor+https://onion.example/debian\nSuites: stable\n"
       "Components: main\n",
       {"deb file:/srv/repo stable main", "deb tor+https://onion.example/debian stable main"}},
      {"empty text", "", {}},
  };
  // The expected lines are a vector known only at run time, hence ElementsAreArray. An EXPECT lets
  // the remaining cases run after one fails.
  for (const Case& c : cases) EXPECT_THAT(lines_of(parse_deb822_sources(c.text)), ElementsAreArray(c.lines)) << c.name;
}

// One URI with a normal and a flat suite: both entries must share the address, architectures and
// key, and differ in release and components.
TEST(Deb822SourceTest, EntriesCarryTheStanzaFields) {
  const std::vector<SourceEntry> entries = parse_deb822_sources(
      "Types: deb\n"
      "URIs: https://user:pw@host:8080/debian\n"
      "Suites: stable ./\n"
      "Components: main contrib\n"
      "Architectures: i386\n"
      "Signed-By: /etc/apt/keyrings/host.gpg\n");
  ASSERT_EQ(entries.size(), 2u);
  for (const SourceEntry& e : entries) {
    EXPECT_EQ(e.scheme, "https://");
    // User, password and port all stay in the address; only the scheme is split off.
    EXPECT_EQ(e.address, "user:pw@host:8080/debian/");
    EXPECT_THAT(e.architectures, ElementsAre("i386"));
    EXPECT_EQ(e.signed_by, "/etc/apt/keyrings/host.gpg");
  }
  EXPECT_EQ(entries[0].release, "stable");
  EXPECT_THAT(entries[0].components, ElementsAre("main", "contrib"));
  EXPECT_EQ(entries[1].release, "./");
  // The stanza lists main and contrib, but they apply to "stable" alone.
  EXPECT_THAT(entries[1].components, IsEmpty());

  // Through to the sources, as for one-line entries.
  std::vector<std::string> seen;
  Words links;
  // Both architectures are offered, yet the entry's own "i386" must keep amd64 out of the result.
  for (const SourcePtr& s : sources_from_entry(entries[0], {"amd64", "i386"}, seen)) links.push_back(s->filename());
  // Two components, each with i386 and then all, give four names. The user and password do not
  // appear in them, and the port's colon is written as %3a.
  EXPECT_THAT(links, ElementsAre("host%3a8080_debian_dists_stable_main_binary-i386_Packages",
                                 "host%3a8080_debian_dists_stable_main_binary-all_Packages",
                                 "host%3a8080_debian_dists_stable_contrib_binary-i386_Packages",
                                 "host%3a8080_debian_dists_stable_contrib_binary-all_Packages"));
}

// The key's text starts on the line after "Signed-By:", and a lone " ." stands for the blank line
// within it. A truly blank line there would end the stanza and cut off the key.
TEST(Deb822SourceTest, KeepsAnInlineKey) {
  const std::vector<SourceEntry> entries = parse_deb822_sources(
      "Types: deb\n"
      "URIs: https://deb.debian.org\n"
      "Suites: stable\n"
      "Components: main contrib non-free non-free-firmware\n"
      "Signed-By:\n"
      " -----BEGIN PGP PUBLIC KEY BLOCK-----\n"
      " .\n"
      " mDMEYCQjIxYJKwYBBAHaRw8BAQdAD/P5Nvvnvk66SxBBHDbhRml9ORg1WV5CvzKY\n"
      " CuMfoIS0BmFiY2RlZoiQBBMWCgA4FiEErCIG1VhKWMWo2yfAREZd5NfO31cFAmAk\n"
      " =IE0r\n"
      " -----END PGP PUBLIC KEY BLOCK-----\n"
      "Architectures: amd64\n");
  ASSERT_EQ(entries.size(), 1u);
  // Six lines joined by five newlines: the empty text after the colon is not stored, so there is
  // no leading newline, and the join adds none at the end. The indentation is gone and the " ."
  // line is empty.
  EXPECT_EQ(entries[0].signed_by,
            "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
            "\n"
            "mDMEYCQjIxYJKwYBBAHaRw8BAQdAD/P5Nvvnvk66SxBBHDbhRml9ORg1WV5CvzKY\n"
            "CuMfoIS0BmFiY2RlZoiQBBMWCgA4FiEErCIG1VhKWMWo2yfAREZd5NfO31cFAmAk\n"
            "=IE0r\n"
            "-----END PGP PUBLIC KEY BLOCK-----");
  // A key of several lines cannot fit the one-line form, so a placeholder stands in for it; the
  // key itself is found only in signed_by.
  EXPECT_EQ(entries[0].entry_line,
            "deb [arch=amd64 signed-by=(inline key)] https://deb.debian.org stable main contrib non-free "
            "non-free-firmware");
  // Architectures follows the key without indentation, so it must start a new field and not be
  // taken as more key text.
  EXPECT_THAT(entries[0].architectures, ElementsAre("amd64"));
}

}  // namespace
}  // namespace kest
