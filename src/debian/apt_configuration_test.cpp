/*
 * Checks the settings reader at three levels: one text held in memory, the yes/no words, and real
 * files in a temporary directory. The file test builds up a single directory step by step, so each
 * expectation depends on the writes before it and the steps cannot be reordered.
 */
#include "debian/apt_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

TEST(AptConfigurationTest, SettingsInOneText) {
  // Each text is searched for the same key. "Another name" shows that the whole name is compared,
  // not a prefix, and "a list" that a value inside braces needs a name of its own.
  const struct {
    const char* label;
    const char* text;
    OptString value;
  } cases[] = {
      {"a full name", "APT::Install-Recommends \"false\";\n", "false"},
      {"names ignore case", "apt::install-recommends \"0\";", "0"},
      {"a scope", "APT {\n  Install-Recommends \"false\";\n  Get::Assume-Yes \"true\";\n};", "false"},
      {"nested scopes", "APT { Install { x \"1\"; }; Install-Recommends \"no\"; };", "no"},
      {"a later setting wins", "APT::Install-Recommends \"false\"; APT::Install-Recommends \"true\";", "true"},
      {"an unquoted value", "APT::Install-Recommends false;", "false"},
      {"comments",
       "// APT::Install-Recommends \"false\";\n# APT::Install-Recommends \"0\";\n"
       "/* APT::Install-Recommends \"no\"; */ APT::Install-Suggests \"1\";",
       std::nullopt},
      {"another name", "APT::Install-Recommends-Sections \"false\";", std::nullopt},
      {"a list", "APT::Install-Recommends { \"false\"; };", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apt_setting_in_text(c.text, "APT::Install-Recommends"), c.value) << c.label;
  }
}

TEST(AptConfigurationTest, Booleans) {
  for (const char* word : {"true", "YES", "on", "with", "enable", "1"}) EXPECT_EQ(apt_boolean(word), true) << word;
  for (const char* word : {"false", "No", "off", "without", "disable", "0"})
    EXPECT_EQ(apt_boolean(word), false) << word;
  EXPECT_EQ(apt_boolean("maybe"), std::nullopt);
}

// The parts directory in name order, then the main file; files apt skips
// are skipped.
TEST(AptConfigurationTest, FilesAsAptReadsThem) {
  testing_support::TempDir dir;
  const std::string parts = dir.path() + "/apt.conf.d";
  fs::create_directories(parts);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read. Opening it truncates, so a second write to a path replaces the first.
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  const std::string main_file = dir.path() + "/apt.conf";

  EXPECT_TRUE(apt_installs_recommends(main_file, parts));  // nothing there: apt's default
  EXPECT_TRUE(apt_installs_recommends(dir.path() + "/missing", dir.path() + "/missing.d"));

  write(parts + "/10norecommends", "APT::Install-Recommends \"false\";\n");
  EXPECT_FALSE(apt_installs_recommends(main_file, parts));
  write(parts + "/05first.conf", "APT::Install-Recommends \"true\";\n");
  EXPECT_FALSE(apt_installs_recommends(main_file, parts));  // 10norecommends comes later
  // Both names sort after 10norecommends and say "true", so reading either one would flip the
  // result. The first fails on its extension, the second on the "~".
  write(parts + "/99skipped.bak", "APT::Install-Recommends \"true\";\n");
  write(parts + "/99skipped~", "APT::Install-Recommends \"true\";\n");
  EXPECT_FALSE(apt_installs_recommends(main_file, parts));
  write(main_file, "APT { Install-Recommends \"yes\"; };\n");
  EXPECT_TRUE(apt_installs_recommends(main_file, parts));  // the main file last
  // The unreadable value still replaces the "false" from 10norecommends, which is why the answer
  // is the default and not false.
  write(main_file, "APT::Install-Recommends \"sometimes\";\n");
  EXPECT_TRUE(apt_installs_recommends(main_file, parts));  // not a yes/no: apt's default
}

}  // namespace
}  // namespace kest
