/*
 * Checks the choice of languages, the list names and the table's look-ups, using small texts held
 * in memory and an environment faked by a map. The table tests go through read_text, so no file is
 * needed. They cover look-up by md5 and by name, the ranking of languages, incomplete or overlong
 * paragraphs, and reading in parts, whose result is compared with that of a single pass.
 */
#include "debian/translation_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kest {
namespace {

// Each case gives a whole environment and the exact list expected, so order and the absence of
// duplicates are checked too.
TEST(TranslationListTest, LanguagesComeFromTheFirstLocaleVariableSetAndEndWithEnglish) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* what;
    Env env;
    std::vector<std::string> languages;
  } cases[] = {
      {"nothing set", {}, {"en"}},
      {"LANG with encoding", {{"LANG", "de_DE.UTF-8"}}, {"de_DE", "de", "en"}},
      {"a modifier", {{"LANG", "ca_ES.UTF-8@valencia"}}, {"ca_ES", "ca", "en"}},
      {"C means English", {{"LANG", "C.UTF-8"}}, {"en"}},
      {"POSIX means English", {{"LC_ALL", "POSIX"}, {"LANG", "fr_FR"}}, {"en"}},
      {"LC_ALL before LC_MESSAGES and LANG",
       {{"LC_ALL", "fr_FR"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}},
       {"fr_FR", "fr", "en"}},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "it"}, {"LANG", "de_DE"}}, {"it", "en"}},
      {"LANGUAGE lists several", {{"LANGUAGE", "pt_BR:pt:en_GB"}, {"LANG", "de_DE"}}, {"pt_BR", "pt", "en_GB", "en"}},
      {"English named already", {{"LANG", "en_US.UTF-8"}}, {"en_US", "en"}},
      {"no code: a path is never a language", {{"LANG", "../../etc"}}, {"en"}},
  };
  for (const auto& c : cases) {
    // A variable missing from the map comes back as an absent value, which is how the process's
    // own environment reports one that is unset.
    const auto languages = translation_languages([&](const char* name) -> OptString {
      const auto it = c.env.find(name);
      return it == c.env.end() ? OptString() : OptString(it->second);
    });
    EXPECT_EQ(languages, c.languages) << c.what;
  }
}

TEST(TranslationListTest, NamesFollowTheComponentsPackageList) {
  EXPECT_EQ(translation_name_prefix("deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages"),
            "deb.debian.org_debian_dists_bookworm_main_i18n_Translation-");
  EXPECT_EQ(translation_name_prefix("status"), "");
  EXPECT_EQ(translation_name_prefix("host_repo_Packages"), "") << "a flat repository has no component";
  EXPECT_EQ(translation_path("main", "en"), "main/i18n/Translation-en");
  EXPECT_TRUE(is_translation_list_name("host_debian_dists_bookworm_main_i18n_Translation-en"));
  // The marker alone is not enough: a language has to follow it.
  EXPECT_FALSE(is_translation_list_name("host_debian_dists_bookworm_main_i18n_Translation-"));
  EXPECT_FALSE(is_translation_list_name("host_debian_dists_bookworm_main_binary-amd64_Packages"));
}

// Holds the awkward shapes in one text: an md5 in mixed case, a line with trailing blanks, one
// package name with two md5s, a record without md5, and a last paragraph with no empty line after
// it.
constexpr const char* kEnglish =
    "Package: gimp\n"
    "Description-md5: 0123456789ABCDEF0123456789abcdef\n"
    "Description-en: GNU Image Manipulation Program\n"
    " GIMP is an advanced picture editor.   \n"
    " .\n"
    " It can be used as a simple paint program.\n"
    "\n"
    "Package: gimp\n"
    "Description-md5: ffffffffffffffffffffffffffffffff\n"
    "Description-en: GNU Image Manipulation Program (older)\n"
    " An older text.\n"
    "\n"
    "Package: nomd5\n"
    "Description-en: found by name\n"
    " Long text of nomd5.\n";

TEST(TranslationListTest, DescriptionsAreFoundByMd5ElseByName) {
  TranslationTable table;
  // Helpers are allowed, but the text is far below 4 MiB, so it stays one part and none is
  // started.
  table.read_text(kEnglish, 0, 2);
  // The case of the digits is the reverse of the list's; both parse to the same 128 bits.
  const OptString gimp = table.find("0123456789abcdef0123456789ABCDEF", "gimp");
  ASSERT_TRUE(gimp);
  EXPECT_EQ(*gimp,
            "GNU Image Manipulation Program\n GIMP is an advanced picture editor.\n .\n It can be used as a simple "
            "paint program.");
  const OptString older = table.find("ffffffffffffffffffffffffffffffff", "gimp");
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, "GNU Image Manipulation Program (older)\n An older text.");
  EXPECT_EQ(table.find("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "gimp"), std::nullopt)
      << "a record's md5 names its own description; another version's is not taken";
  const OptString by_name = table.find("", "nomd5");
  ASSERT_TRUE(by_name) << "a record without md5 takes its name's";
  EXPECT_EQ(*by_name, "found by name\n Long text of nomd5.");
  EXPECT_EQ(table.find("", "unknown"), std::nullopt);
}

// The two orders take different ways through Data::add. With German first, the English record of
// rank 1 meets a better entry and is dropped; with English first, the German record of rank 0
// overwrites the entry.
TEST(TranslationListTest, TheMostWantedLanguageWinsWhicheverIsReadFirst) {
  const std::string german =
      "Package: gimp\nDescription-md5: 0123456789abcdef0123456789abcdef\nDescription-de: GNU-Bildbearbeitung\n"
      " Ein Bildbearbeitungsprogramm.\n";
  for (const bool german_first : {true, false}) {
    TranslationTable table;
    if (german_first) table.read_text(german, 0);
    table.read_text(kEnglish, 1);
    if (!german_first) table.read_text(german, 0);
    const OptString text = table.find("0123456789abcdef0123456789abcdef", "gimp");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "GNU-Bildbearbeitung\n Ein Bildbearbeitungsprogramm.") << german_first;
    // English still gives the ones German lacks.
    EXPECT_TRUE(table.find("ffffffffffffffffffffffffffffffff", "gimp"));
  }
}

TEST(TranslationListTest, ParagraphsWithoutNameOrTextAndOverlongTextsAreHandled) {
  TranslationTable table;
  // 70 KiB is 71680 bytes, so this one line exceeds the limit of 65536 by itself.
  const std::string huge(70 * 1024, 'x');
  // Three paragraphs: one without a name, one without a description, and one with CR LF line ends
  // whose last line is too long. The extra empty lines at the end must not add a record.
  table.read_text(
      "Description-md5: 11111111111111111111111111111111\nDescription-en: no package line\n\n"
      "Package: empty\nDescription-md5: 22222222222222222222222222222222\n\n"
      "Package: big\r\nDescription-md5: 33333333333333333333333333333333\r\nDescription-en: big\r\n first\r\n " +
          huge + "\n\n\n",
      0);
  EXPECT_EQ(table.find("11111111111111111111111111111111", ""), std::nullopt);
  EXPECT_EQ(table.find("22222222222222222222222222222222", "empty"), std::nullopt) << "no description in it";
  const OptString big = table.find("33333333333333333333333333333333", "big");
  ASSERT_TRUE(big) << "lines ending in CR LF are read";
  // "big", a line break and " first" make 10 bytes; the next line would bring the text past the
  // limit, so it is left out whole and not cut in its middle.
  EXPECT_EQ(*big, "big\n first") << "a text is cut before it passes 64 KiB";
}

TEST(TranslationListTest, AListReadInPartsSideBySideGivesWhatItGivesInOneGo) {
  // Over 4 MiB, so that it is read in parts; paragraphs of every shape.
  std::string text;
  std::vector<std::string> md5s;
  // Each seventh record has a short line only. The others have a blank at the end of a long line,
  // so both the direct copy and the line-by-line rebuilding in description_of are used.
  for (int i = 0; text.size() < (std::size_t{9} << 20); ++i) {
    char md5[33];
    // Zero-padded to 32 digits, which with the closing null fills the 33 bytes; each record gets
    // its own md5.
    std::snprintf(md5, sizeof md5, "%032x", i);
    md5s.push_back(md5);
    text += "Package: p" + std::to_string(i) + "\nDescription-md5: " + md5 + "\nDescription-en: short " +
            std::to_string(i) + "\n" + (i % 7 == 0 ? std::string() : " " + std::string(60, 'x') + " \n .\n last\n") +
            "\n";
  }
  TranslationTable whole, parts;
  whole.read_text(text, 0, 0);
  // The text of just over 9 MiB falls into three parts here, read by two helpers and the calling
  // thread; with 0 threads above it stays one part.
  parts.read_text(text, 0, 3);
  // No md5 repeats, so no record may be lost or merged.
  ASSERT_EQ(whole.size(), md5s.size());
  EXPECT_EQ(parts.size(), whole.size());
  // A sample keeps the test short; 97 is no multiple of 7, so the steps meet records of both
  // shapes.
  for (std::size_t i = 0; i < md5s.size(); i += 97) {
    EXPECT_EQ(parts.find(md5s[i], ""), whole.find(md5s[i], "")) << i;
    // Names are unique here, so a look-up by name has to give the same text as the md5 of that
    // record.
    EXPECT_EQ(parts.find("", "p" + std::to_string(i)), whole.find(md5s[i], "")) << i;
  }
  // Compares with literal texts as well, since the two tables could agree on a wrong result.
  // Record 1 loses the blank after its x's; record 7 has just its short line.
  EXPECT_EQ(*whole.find(md5s[1], ""), "short 1\n " + std::string(60, 'x') + "\n .\n last");
  EXPECT_EQ(*whole.find(md5s[7], ""), "short 7");
}

}  // namespace
}  // namespace kest
