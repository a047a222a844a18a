/*
 * Checks ReleaseFile mostly with tables of small release texts: each row is parsed and then asked
 * for its fields, architectures, digests, suite or dates. Two helpers build the texts, one the
 * plain fields and one the PGP armour around them, so the same expectations can run on both forms.
 * Only one test touches the disk, in a temporary directory, and one builds Source objects to check
 * addresses and local names. Moments in time are fixed numbers passed in, so no result depends on
 * the clock.
 */
#include "debian/release_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/test_support.h"

namespace kest {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing_support::TempDir;
using testing_support::write_file;

// The fields of a Release file as Debian's archive writes them, with the
// two fields that tell about architecture "all" given by the case.
std::string release_text(const std::string& architectures_line, const std::string& no_support_line) {
  // The two lines given by the case are pasted in without separators, so each must end in a
  // newline or be empty. Without its newline, the architectures line would swallow "Components:".
  return "Origin: Debian\n"
         "Label: Debian\n"
         "Suite: stable\n"
         "Codename: bookworm\n" +
         architectures_line + "Components: main contrib non-free-firmware\n" + no_support_line +
         "Description: Debian 12.5 Released 10 February 2024\n"
         "MD5Sum:\n"
         " 0ed6d4c8891eb86358b94bb35d9e4da4  1484322 contrib/Contents-all\n"
         " d0a0325a97c42fd5f66a8c3e29bcea64    98581 contrib/Contents-all.gz\n"
         "SHA256:\n"
         " 3957f28db16e3f28c7b34ae84f1c929c567de6970f3f1b95dac9b498dd80fe63   738242 contrib/Contents-all\n";
}

// The same fields in a clear-signed InRelease file.
std::string in_release_text(const std::string& fields) {
  // The blank line after "Hash:" ends the armour's headers, and the signed text starts behind it.
  // The fields must end in a newline, or the signature's begin line would be glued to the last
  // field and no longer stand on a line of its own.
  return "-----BEGIN PGP SIGNED MESSAGE-----\n"
         "Hash: SHA512\n"
         "\n" +
         fields +
         "-----BEGIN PGP SIGNATURE-----\n"
         "\n"
         "iQIzBAEBCgAdFiEEpyNohvPMyq0Uiif4DphATThvodkFAmXHeXQACgkQDphATThv\n"
         "=ZmIn\n"
         "-----END PGP SIGNATURE-----\n";
}

TEST(ReleaseFileTest, ArchitectureAllListsTable) {
  const std::string debian_archs = "Architectures: all amd64 arm64 armel armhf i386 mips64el mipsel ppc64el s390x\n";
  const std::string no_support = "No-Support-for-Architecture-all: Packages\n";
  struct Case {
    // Printed when a check fails, to tell which row it was.
    const char* what;
    // A whole line with its newline, or empty when the release lacks the field.
    std::string architectures_line;
    std::string no_support_line;
    std::vector<std::string> architectures;
    // False has two separate causes in the rows: "all" is not among the architectures, or the
    // no-support field names Packages. Naming Contents alone does not count, and with both words
    // on the line Packages must still be found.
    bool all_lists;
  } cases[] = {
      {"Debian's archive: the architecture lists hold arch:all",
       debian_archs,
       no_support,
       {"all", "amd64", "arm64", "armel", "armhf", "i386", "mips64el", "mipsel", "ppc64el", "s390x"},
       false},
      {"all without the field: lists of their own", "Architectures: amd64 all\n", "", {"amd64", "all"}, true},
      {"the field names other index types only",
       "Architectures: all amd64\n",
       "No-Support-for-Architecture-all: Contents\n",
       {"all", "amd64"},
       true},
      {"the field among others",
       "Architectures: all amd64\n",
       "No-Support-for-Architecture-all: Contents Packages\n",
       {"all", "amd64"},
       false},
      {"no all (Ubuntu)",
       "Architectures: amd64 arm64 armhf i386 ppc64el riscv64 s390x\n",
       "",
       {"amd64", "arm64", "armhf", "i386", "ppc64el", "riscv64", "s390x"},
       false},
      {"no Architectures field", "", "", {}, false},
      {"blanks and tabs between the words", "Architectures:  amd64\t all \n", "", {"amd64", "all"}, true},
      {"field names in any case",
       "architectures: all\n",
       "no-support-for-architecture-all: Packages\n",
       {"all"},
       false},
  };
  for (const Case& c : cases) {
    const std::string fields = release_text(c.architectures_line, c.no_support_line);
    // Every row runs twice, plain and inside the armour, and must give the same answers. The list
    // holds its own copies of both texts for as long as the loop runs.
    for (const std::string& text : {fields, in_release_text(fields)}) {
      const ReleaseFile release = ReleaseFile::parse(text);
      // Compares order as well as content, since the words must come back as the file lists them.
      EXPECT_THAT(release.architectures(), ElementsAreArray(c.architectures)) << c.what;
      EXPECT_EQ(release.has_architecture_all_lists(), c.all_lists) << c.what;
      // A field outside the case's own lines must be readable in every row, including those where
      // the lines are empty.
      EXPECT_EQ(release.field("Codename"), "bookworm") << c.what;
      // The text differs from the plain fields only in the armoured round, so this expects true
      // exactly there.
      EXPECT_EQ(release.clear_signed(), text != fields) << c.what;
    }
  }
}

TEST(ReleaseFileTest, FieldsAndTheirLimits) {
  // Puts several limits into one text: a line ending in CR LF, a dash-escaped line, continuation
  // lines that start with a space or a tab, blanks around a value, and a blank line followed by
  // more text inside the signature.
  const ReleaseFile release =
      ReleaseFile::parse(in_release_text("Origin: Example Repo\r\n"
                                         "- -Dashed: escaped by the signature\n"
                                         "Date: Sat, 10 Feb 2024 10:00:00 UTC\n"
                                         "MD5Sum:\n"
                                         " aaa 1 main/binary-amd64/Packages\n"
                                         "\t bbb 2 main/binary-amd64/Packages.xz\n"
                                         "Codename:   trixie  \n"
                                         "\n"
                                         "Later: a second paragraph is not read\n"));
  // The CR before the line feed must not stay at the end of the value.
  EXPECT_EQ(release.field("Origin"), "Example Repo");
  // Clear-signing puts "- " before a line that starts with a dash. Parsing takes those two
  // characters off again, which leaves the name "-Dashed".
  EXPECT_EQ(release.field("-Dashed"), "escaped by the signature");
  // Asked for in another case than the file's. Each continuation line loses its leading blanks and
  // the lines are joined by one newline; since nothing follows the colon, the value starts
  // directly with the first of them.
  EXPECT_EQ(release.field("md5sum"), "aaa 1 main/binary-amd64/Packages\nbbb 2 main/binary-amd64/Packages.xz");
  EXPECT_EQ(release.field("Codename"), "trixie");
  // The first blank line ends the paragraph, even though the text after it is still inside the
  // signed part.
  EXPECT_EQ(release.field("Later"), std::nullopt);
  EXPECT_EQ(release.field("Hash"), std::nullopt) << "an armour header is not a field";
  // The body of the signature must not turn up as a field either.
  EXPECT_EQ(release.field("iQIzBAEBCgAdFiEEpyNohvPMyq0Uiif4DphATThvodkFAmXHeXQACgkQDphATThv"), std::nullopt);

  // Texts that a failed or empty download may leave behind, among them an error page and an armour
  // with nothing in it. Parsing has no error result, so a caller notices them only by the fields
  // that are missing.
  const std::string without_fields[] = {"", "\n\n", "<html>Not Found</html>\n", in_release_text("")};
  for (const std::string& text : without_fields) {
    const ReleaseFile empty = ReleaseFile::parse(text);
    EXPECT_THAT(empty.architectures(), IsEmpty()) << text;
    EXPECT_FALSE(empty.has_architecture_all_lists()) << text;
    EXPECT_EQ(empty.field("Origin"), std::nullopt) << text;
  }
}

TEST(ReleaseFileTest, ReadsAFile) {
  TempDir dir;
  write_file(dir / "InRelease", in_release_text("Architectures: amd64 all\n"));
  const std::optional<ReleaseFile> release = ReleaseFile::read(dir / "InRelease");
  // Must stop the test when the file was not read, because the next line looks inside the result.
  ASSERT_TRUE(release);
  EXPECT_THAT(release->architectures(), ElementsAre("amd64", "all"));
  // This name was never written to the directory. An unreadable file gives no ReleaseFile at all,
  // unlike a readable one without fields, which gives an empty ReleaseFile.
  EXPECT_FALSE(ReleaseFile::read(dir / "Release").has_value());
}

TEST(ReleaseFileTest, WhereASourcesReleaseFileIsAndItsLocalName) {
  // The first two rows differ in component and architecture but expect the same directory and
  // prefix, because all lists of a release share one release file. In the row with "dists" in the
  // host's path, the prefix must run past that first "dists" to the one before the release, and
  // the slash in "stable/updates" becomes an underscore. The colon before a port is written %3a.
  struct Case {
    std::string url, release, architecture, link;
    std::string directory, prefix;
  } cases[] = {
      {"http://deb.debian.org/debian/", "bookworm", "amd64",
       "http://deb.debian.org/debian/dists/bookworm/main/binary-amd64/Packages.gz",
       "http://deb.debian.org/debian/dists/bookworm/", "deb.debian.org_debian_dists_bookworm_"},
      {"http://deb.debian.org/debian/", "bookworm", "all",
       "http://deb.debian.org/debian/dists/bookworm/contrib/binary-all/Packages.gz",
       "http://deb.debian.org/debian/dists/bookworm/", "deb.debian.org_debian_dists_bookworm_"},
      {"http://security.debian.org/debian-security/", "bookworm-security", "amd64",
       "http://security.debian.org/debian-security/dists/bookworm-security/main/binary-amd64/Packages.gz",
       "http://security.debian.org/debian-security/dists/bookworm-security/",
       "security.debian.org_debian-security_dists_bookworm-security_"},
      // A release with a slash, and a host whose path holds "dists" too.
      {"http://h/dists/", "stable/updates", "i386", "http://h/dists/dists/stable/updates/main/binary-i386/Packages.gz",
       "http://h/dists/dists/stable/updates/", "h_dists_dists_stable_updates_"},
      {"http://127.0.0.1:8080/debian/", "bookworm", "amd64",
       "http://127.0.0.1:8080/debian/dists/bookworm/main/binary-amd64/Packages.gz",
       "http://127.0.0.1:8080/debian/dists/bookworm/",
       "127.0.0.1%3a8080_debian_dists_bookworm_"},  // the project's name
      // Flat repositories: the suite is a directory.
      {"http://h/repo/", "./", "", "http://h/repo/./Packages.gz", "http://h/repo/./", "h_repo_._"},
      {"http://h/repo/", "sub/dir/", "", "http://h/repo/sub/dir/Packages.gz", "http://h/repo/sub/dir/",
       "h_repo_sub_dir_"},
      {"http://h/repo/", "/", "", "http://h/repo/Packages.gz", "http://h/repo/", "h_repo_"},
  };
  for (const Case& c : cases) {
    // The link is the address of the source's package list. It varies with component and
    // architecture, while the expected directory does not.
    Source source("deb " + c.url + " " + c.release, c.link, c.url, c.release, "main", "");
    // The constructor does not take the architecture, so it must be set before the calls below.
    // Left empty, it marks the source as flat: the directory is then url and release joined
    // without "dists/", and a release of "/" adds no second slash.
    source.set_architecture(c.architecture);
    EXPECT_EQ(ReleaseFile::directory_link(source), c.directory) << c.link;
    EXPECT_EQ(ReleaseFile::local_name_prefix(source), c.prefix) << c.link;
  }
}

TEST(ReleaseFileTest, Sha256EntriesByPath) {
  // The entries include two that must be refused: a size of "3x", which may not be read as 3, and
  // a line with a fourth word. The .xz list appears only under "MD5Sum:", so its digest must never
  // be handed out as a SHA-256.
  const ReleaseFile release =
      ReleaseFile::parse(in_release_text("MD5Sum:\n"
                                         " 0123 10 main/binary-amd64/Packages.xz\n"
                                         "SHA256:\n"
                                         " AAAA 10 main/binary-amd64/Packages\n"
                                         " bbbb   200 main/binary-amd64/Packages.gz\n"
                                         " cccc 3x main/binary-i386/Packages.gz\n"
                                         " dddd 4 main/binary-arm64/Packages.gz extra\n"));
  struct Case {
    std::string path;
    // Digest and size, or absent when the lookup must find nothing. The digest is expected in
    // lower case although the file has "AAAA".
    std::optional<std::pair<std::string, std::uint64_t>> entry;
  } cases[] = {
      {"main/binary-amd64/Packages", std::pair<std::string, std::uint64_t>{"aaaa", 10}},
      {"main/binary-amd64/Packages.gz", std::pair<std::string, std::uint64_t>{"bbbb", 200}},
      {"main/binary-amd64/Packages.xz", std::nullopt},  // only an MD5 entry
      {"main/binary-i386/Packages.gz", std::nullopt},   // a damaged size
      {"main/binary-arm64/Packages.gz", std::nullopt},  // a damaged line
      {"binary-amd64/Packages.gz", std::nullopt},       // whole paths only
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entry = release.sha256_entry(c.path);
    // Stops at a mismatch, so that past this line both sides are present or both are absent, and
    // the dereferences of c.entry below are valid.
    ASSERT_EQ(entry.has_value(), c.entry.has_value()) << c.path;
    if (entry) {
      EXPECT_EQ(entry->sha256, c.entry->first) << c.path;
      EXPECT_EQ(entry->size, c.entry->second) << c.path;
    }
  }
  // Without a "SHA256:" field the lookup is simply absent, as it is for an unknown path.
  EXPECT_FALSE(ReleaseFile::parse("Origin: x\n").sha256_entry("main/binary-amd64/Packages.gz"));
}

TEST(ReleaseFileTest, DatesAsReleaseFilesWriteThem) {
  // Several rows write this one moment in different ways. An offset is taken off the written time:
  // 11:30 at +0130 and 08:00 at -0200 are both 10:00 UTC.
  const std::int64_t feb_10_2024 = 1707559200;  // Sat, 10 Feb 2024 10:00:00 UTC
  struct Case {
    const char* text;
    // The first second of 1970 must give 0, a present value, which is not the same as absent.
    // Absent is expected for an unknown month, hour 25, a time without seconds, a missing zone, a
    // zone name such as CET and the ISO form. The month's case and extra blanks do not matter, and
    // 29 February is accepted in the leap year 2028.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sat, 10 Feb 2024 10:00:00 UTC", feb_10_2024},   {"10 Feb 2024 10:00:00 GMT", feb_10_2024},
      {"Sat, 10 Feb 2024 11:30:00 +0130", feb_10_2024}, {"Sat, 10 Feb 2024 08:00:00 -0200", feb_10_2024},
      {"Sat,  10 feb 2024 10:00:00 Z", feb_10_2024},    {"Thu, 01 Jan 1970 00:00:00 UTC", 0},
      {"Tue, 29 Feb 2028 23:59:59 UTC", 1835481599},    {"Sat, 10 Feb 2024 10:00 UTC", std::nullopt},
      {"Sat, 10 Foo 2024 10:00:00 UTC", std::nullopt},  {"Sat, 10 Feb 2024 25:00:00 UTC", std::nullopt},
      {"Sat, 10 Feb 2024 10:00:00 CET", std::nullopt},  {"Sat, 10 Feb 2024 10:00:00", std::nullopt},
      {"2024-02-10T10:00:00Z", std::nullopt},           {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseFile::parse_date(c.text), c.seconds) << c.text;
}

TEST(ReleaseFileTest, TheReleaseMustBeTheSourcesSuite) {
  // One match is enough, so both "stable" and "bookworm" accept the same release. The comparison
  // is exact: "Bookworm" fails on its capital letter, and "bookworm-security" is not accepted for
  // starting with "bookworm".
  struct Case {
    std::string fields;
    std::string suite;
    // Absent means the release fits the source. Otherwise the message lists just the names the
    // release has, so one with only a codename is reported without a suite.
    OptString problem;
  } cases[] = {
      {"Suite: stable\nCodename: bookworm\n", "bookworm", std::nullopt},
      {"Suite: stable\nCodename: bookworm\n", "stable", std::nullopt},
      {"Suite: stable-updates\nCodename: bookworm-updates\n", "bookworm-updates", std::nullopt},
      {"Suite: stable\nCodename: bookworm\n", "trixie",
       "the release is for suite stable, codename bookworm, not trixie"},
      {"Suite: stable\nCodename: bookworm\n", "bookworm-security",
       "the release is for suite stable, codename bookworm, not bookworm-security"},
      {"Suite: stable\nCodename: bookworm\n", "Bookworm",
       "the release is for suite stable, codename bookworm, not Bookworm"},
      {"Codename: trixie\n", "bookworm", "the release is for codename trixie, not bookworm"},
      {"Suite: testing\n", "bookworm", "the release is for suite testing, not bookworm"},
      // Nothing to compare with; a flat repository has no suite of its own.
      {"Origin: x\n", "bookworm", std::nullopt},
      {"Suite: stable\n", "./", std::nullopt},
      {"Suite: stable\n", "sub/dir/", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReleaseFile::parse(c.fields).suite_problem(c.suite), c.problem) << c.fields << c.suite;
}

TEST(ReleaseFileTest, ValidityAtAMoment) {
  // The moment passed to every row. The dates in the rows are chosen around it to sit on or just
  // past a limit.
  const std::int64_t now = 1707559200;  // Sat, 10 Feb 2024 10:00:00 UTC
  // Both limits include their last second. A release valid until exactly now still counts and one
  // that ended a second ago does not; a date of 10:05:00 is 300 seconds ahead, just what
  // kMaxFutureSeconds allows, while 11:00:00 is 3600 ahead and too far. The unreadable cases
  // differ: a bad "Valid-Until" is a problem, a bad "Date" is passed over.
  struct Case {
    const char* what;
    std::string fields;
    // The message quotes the field as the file wrote it, not a date formatted anew, so even an
    // unreadable value such as "next week" can be shown.
    OptString problem;
  } cases[] = {
      {"no dates", "Origin: x\n", std::nullopt},
      {"dated now, valid a week", "Date: Sat, 10 Feb 2024 10:00:00 UTC\nValid-Until: Sat, 17 Feb 2024 10:00:00 UTC\n",
       std::nullopt},
      {"valid until this very second", "Valid-Until: Sat, 10 Feb 2024 10:00:00 UTC\n", std::nullopt},
      {"expired a second ago", "Valid-Until: Sat, 10 Feb 2024 09:59:59 UTC\n",
       "expired (valid until Sat, 10 Feb 2024 09:59:59 UTC)"},
      {"an unreadable end", "Valid-Until: next week\n", "invalid Valid-Until (next week)"},
      {"dated a few minutes ahead: clocks differ", "Date: Sat, 10 Feb 2024 10:05:00 UTC\n", std::nullopt},
      {"dated an hour ahead", "Date: Sat, 10 Feb 2024 11:00:00 UTC\n",
       "not valid yet (dated Sat, 10 Feb 2024 11:00:00 UTC)"},
      {"an unreadable date is not checked", "Date: someday\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseFile::parse(c.fields).date_problem(now), c.problem) << c.what;
}

}  // namespace
}  // namespace kest
