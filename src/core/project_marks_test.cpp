// The marks file of a project: what a file in the folder reads as, and
// that a save is read back the same and leaves nothing else behind.
#include "core/project_marks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;
using Names = std::vector<std::string>;

TEST(ProjectMarksTest, ReadsEachKnownLineOnceAndSkipsTheRest) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file
    Names download;
    Names install;
  } cases[] = {
      {"no file", nullptr, {}, {}},
      {"empty file", "", {}, {}},
      {"both kinds, in order", "# comment\ndownload b\ninstall x\ndownload a\n", {"b", "a"}, {"x"}},
      {"Windows line ends", "download a\r\ninstall b\r\n", {"a"}, {"b"}},
      {"a name repeated", "install a\ninstall a\ndownload a\n", {"a"}, {"a"}},
      {"no last line end", "download libc6:i386", {"libc6:i386"}, {}},
      {"unknown kind, no name, a name with a blank, a bare word",
       "remove a\ndownload \ninstall a b\ninstall\ndownload ok\n",
       {"ok"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.text) write_file(dir / ProjectMarks::kFileName, c.text);
    const ProjectMarks marks = ProjectMarks::load(dir.path());
    EXPECT_EQ(marks.to_download, c.download);
    EXPECT_EQ(marks.to_install, c.install);
  }
}

TEST(ProjectMarksTest, ASaveIsReadBackAndReplacesTheOldFileWhole) {
  TempDir dir;
  write_file(dir / ProjectMarks::kFileName, "download old\n");
  ProjectMarks marks{.to_download = {"vim", "g++"}, .to_install = {"libc6:i386"}};
  ASSERT_TRUE(marks.save(dir.path()));
  const ProjectMarks read = ProjectMarks::load(dir.path());
  EXPECT_EQ(read.to_download, marks.to_download);
  EXPECT_EQ(read.to_install, marks.to_install);
  // Only the file itself is left: the temporary one was renamed.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, Names{ProjectMarks::kFileName});
  // Clearing everything leaves a file that reads as no marks.
  ASSERT_TRUE(ProjectMarks{}.save(dir.path()));
  const ProjectMarks cleared = ProjectMarks::load(dir.path());
  EXPECT_TRUE(cleared.to_download.empty());
  EXPECT_TRUE(cleared.to_install.empty());
}

TEST(ProjectMarksTest, AFolderThatCannotBeWrittenFailsTheSave) {
  TempDir dir;
  testing::internal::CaptureStdout();
  EXPECT_FALSE((ProjectMarks{.to_download = {"a"}}).save(dir / "no-such-folder"));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error : Failed to write file"), std::string::npos);
}

}  // namespace
}  // namespace kest
