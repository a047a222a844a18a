/*
 * Exercises FileManager against real files in a temporary directory: single copies, filtered
 * directory copies, and whole-file reads and writes. The tests of failing copies capture standard
 * output, because part of the contract is which failures print an error line and which stay
 * silent. The directory tests share a fixture that makes a filled source directory and an empty
 * destination before each test.
 */
#include "os/file_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::list_names;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(FileManagerTest, CopyReplacesAnExistingDestination) {
  TempDir dir;
  write_file(dir / "a", "new");
  // The old content is 14 bytes against 3, so a copy that did not truncate would leave a tail
  // behind.
  write_file(dir / "b", "old and longer");
  EXPECT_TRUE(FileManager::copy(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "new");
  EXPECT_EQ(read_file(dir / "a"), "new");
}

TEST(FileManagerTest, CopyFailures) {
  TempDir dir;
  write_file(dir / "a", "x");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(FileManager::copy(dir / "missing", dir / "b"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a missing source is silent";

  testing::internal::CaptureStdout();
  // The source exists here, so the call gets past the silent check and fails in the copy itself,
  // for want of the parent directory.
  EXPECT_FALSE(FileManager::copy(dir / "a", dir / "no-such-dir/b"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::StartsWith("Error : "));
  EXPECT_THAT(out, testing::EndsWith("\n"));
}

class CopyDirectoryFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory sub.list matches *.list by name, so the pattern alone does not keep it out of
    // the results.
    fs::create_directories(dir_ / "from/sub.list");
    fs::create_directories(dir_ / "to");
    // Each file holds its own name, which lets the test check that the right content arrived under
    // each name.
    for (const char* name : {"main.list", "main.list.save", "extra.list", "stable.pref", "x_Packages"})
      write_file(dir_ / (std::string("from/") + name), name);
  }
  TempDir dir_;
};

TEST_F(CopyDirectoryFilesTest, CopiesTheMatchingRegularFiles) {
  struct Case {
    OptString pattern;
    std::vector<std::string> copied;
  } cases[] = {
      {"*.list", {"extra.list", "main.list"}},
      {"*.pref", {"stable.pref"}},
      {"*Packages", {"x_Packages"}},
      {std::nullopt, {"extra.list", "main.list", "main.list.save", "stable.pref", "x_Packages"}},
      {"*.none", {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "to");
    fs::create_directory(dir_ / "to");
    EXPECT_TRUE(FileManager::copy_directory_files(dir_ / "from", dir_ / "to", c.pattern));
    EXPECT_EQ(list_names(dir_ / "to"), c.copied) << c.pattern.value_or("<absent>");
    for (const std::string& name : c.copied) EXPECT_EQ(read_file(dir_ / ("to/" + name)), name);
  }
}

TEST_F(CopyDirectoryFilesTest, MissingSourceFailsAndMissingDestinationOnlyReports) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(FileManager::copy_directory_files(dir_ / "absent", dir_ / "to", std::nullopt));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Error : "));
  EXPECT_THAT(list_names(dir_ / "to"), IsEmpty());

  testing::internal::CaptureStdout();
  // Only stable.pref matches and its copy fails, yet the result is true because the source could
  // be listed.
  EXPECT_TRUE(FileManager::copy_directory_files(dir_ / "from", dir_ / "absent", "*.pref"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Error : "));
}

TEST(FileManagerTest, WholeFilesAreReadAndWrittenAsBytes) {
  TempDir dir;
  // The length is given because the string holds a NUL at index 1, where the plain constructor
  // would stop; the CR LF pair would show any text-mode translation.
  const std::string bytes("a\0b\r\n\xff", 6);
  ASSERT_TRUE(FileManager::write_file(dir / "f", bytes));
  std::string error;
  EXPECT_EQ(FileManager::read_file(dir / "f", &error), bytes);
  EXPECT_THAT(error, IsEmpty());
  ASSERT_TRUE(FileManager::write_file(dir / "f", "shorter"));
  EXPECT_EQ(FileManager::read_file(dir / "f"), "shorter") << "the writer truncates";
  ASSERT_TRUE(FileManager::write_file(dir / "empty", ""));
  EXPECT_EQ(FileManager::read_file(dir / "empty"), "");

  // Failures say why where asked, and never need to be asked.
  EXPECT_EQ(FileManager::read_file(dir / "missing", &error), std::nullopt);
  EXPECT_TRUE(error.starts_with("Failed to open file '" + (dir / "missing") + "': ")) << error;
  EXPECT_EQ(FileManager::read_file(dir / "missing"), std::nullopt);
  error.clear();
  // Some systems open a directory and fail only on the read, others refuse the open, so just a
  // non-empty message is required.
  EXPECT_EQ(FileManager::read_file(dir.path(), &error), std::nullopt) << "a directory is no file";
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(FileManager::write_file(dir / "no-such-dir/f", "x", &error));
  EXPECT_TRUE(error.starts_with("Failed to create file '")) << error;
  EXPECT_FALSE(FileManager::write_file(dir / "no-such-dir/f", "x"));
}

}  // namespace
}  // namespace kest
