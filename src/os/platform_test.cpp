/*
 * Checks program_directory and directory_entries against the real file system, using the test
 * program's own location and a temporary directory.
 */
#include "os/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "os/test_support.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// The Windows program finds its data tree beside itself through this.
TEST(PlatformTest, ProgramDirectoryHoldsTheRunningProgram) {
  const std::string directory = platform::program_directory();
  ASSERT_FALSE(directory.empty());
#ifdef _WIN32
  const char* program = "kest-tests.exe";
#else
  const char* program = "kest-tests";
#endif
  std::error_code ec;
  EXPECT_TRUE(fs::is_regular_file(fs_path(build_path({directory, program})), ec)) << directory;
}

TEST(PlatformTest, DirectoryEntriesNameEveryEntryButNothingOfAMissingDirectory) {
  testing_support::TempDir dir;
  // An empty directory gives a present but empty list, which must stay distinct from the nullopt
  // of an unreadable one.
  EXPECT_EQ(platform::directory_entries(dir.path()), std::vector<std::string>{});
  testing_support::write_file(build_path({dir.path(), "f"}), "x");
  fs::create_directory(fs_path(build_path({dir.path(), "d"})));
  auto names = platform::directory_entries(dir.path());
  ASSERT_TRUE(names);
  // Entries come in no set order, so they are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"d", "f"}));
  EXPECT_EQ(platform::directory_entries(build_path({dir.path(), "absent"})), std::nullopt);
  // A regular file is no directory, so opening it as one must also give nullopt.
  EXPECT_EQ(platform::directory_entries(build_path({dir.path(), "f"})), std::nullopt);
}

}  // namespace
}  // namespace kest
