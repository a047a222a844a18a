/*
 * Runs the search against real files in a temporary directory, so the platform's file checks take
 * part. The fixture puts the same program name in several directories, in forms that must be
 * skipped and one that must be found. The first test passes its search paths directly; the others
 * go through which() and the PATH variable, and check that it wins over the bin directory.
 */
#include "os/which.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "os/base_manager.h"
#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

void make_program(const std::string& path, bool executable) {
  write_file(path, "#!/bin/sh\n");
  // Replaces the whole mode, so the execute bits do not depend on the umask.
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

class WhichTest : public testing::Test {
 protected:
  WhichTest() : base_(dir_ / "data", dir_ / "projects") {
    for (const char* sub : {"data/bin", "p1", "p2", "p3/tool"}) fs::create_directories(dir_ / sub);
    make_program(dir_ / "p1/tool", false);  // not executable: skipped
    make_program(dir_ / "p2/tool", true);
    make_program(dir_ / "p2/other", true);
  }
  // Must stay declared before base_, whose constructor arguments are built from it.
  TempDir dir_;
  BaseManager base_;
};

TEST_F(WhichTest, SearchPathFindsTheFirstExecutableRegularFile) {
  const std::string p1 = dir_ / "p1", p2 = dir_ / "p2", p3 = dir_ / "p3";
  struct Case {
    std::string name;
    std::string search_path;
    OptString found;
  } cases[] = {
      {"tool", p1 + ":" + p2, dir_ / "p2/tool"},
      {"tool", p3 + ":" + p2, dir_ / "p2/tool"},  // a directory of that name is skipped
      {"tool", p1, std::nullopt},
      {"other", p2 + ":" + p1, dir_ / "p2/other"},
      {"tool", "", std::nullopt},
      {dir_ / "p2/tool", p1, dir_ / "p2/tool"},  // a name with a separator is taken as it is
      {dir_ / "p1/tool", p2, std::nullopt},
      {"", p2, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Which::find_in_path(c.name, c.search_path), c.found) << c.name << " in " << c.search_path;
}

TEST_F(WhichTest, SearchPathComesBeforeTheBinDirectory) {
  make_program(dir_ / "data/bin/tool", true);
  // Has no execute bit, so finding it shows that the bin directory is checked for existence alone.
  make_program(dir_ / "data/bin/only-here", false);  // anything that exists there counts
  // Hides the machine's real PATH until the test ends, leaving p2 as the single directory
  // searched.
  ScopedEnv path("PATH", dir_ / "p2");

  EXPECT_EQ(Which::which("tool", base_), dir_ / "p2/tool");
  EXPECT_EQ(Which::which("only-here", base_), dir_ / "data/bin/only-here");
  EXPECT_EQ(Which::which("nowhere", base_), std::nullopt);
  EXPECT_EQ(Which::which("", base_), std::nullopt) << "the bin directory itself is no program";
}

TEST_F(WhichTest, FindsTheInstalledGzip) {
  OptString installed = Which::find_in_path("gzip", std::getenv("PATH") ? std::getenv("PATH") : "/bin:/usr/bin");
  if (!installed) GTEST_SKIP() << "gzip is not installed";
  // A second gzip in the bin directory, which which() would return if it looked there first.
  make_program(dir_ / "data/bin/gzip", true);
  EXPECT_EQ(Which::which("gzip", base_), installed);
  EXPECT_TRUE(fs::path(*installed).is_absolute());
}

}  // namespace
}  // namespace kest
