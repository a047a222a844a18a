/*
 * Exercises the project list, the name rule and the delete and rename operations on real folders
 * in a temporary directory. The first fixture writes small information files by hand and reads the
 * list back as name and folder pairs. The second builds on it with fuller projects, a folder
 * outside the projects directory and, where the system permits, a link to it. Changes are judged
 * by what is then on disk and by a fresh read, and the outside folder shows whether a link was
 * followed.
 */
#include "core/project_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "os/base_manager.h"
#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::IsEmpty;
using testing::StartsWith;
using testing::UnorderedElementsAre;
using testing_support::TempDir;
using testing_support::write_file;

// A projects directory filled by hand with information files; opening
// needs no computer facts.
class ProjectManagerTest : public testing::Test {
 protected:
  // Each member uses the ones declared before it: the temporary directory gives the projects path,
  // which the base manager and the manager under test both take. Reordering the declarations would
  // use members before they are built.
  ProjectManagerTest()
      : projects_(dir_ / "projects"),
        base_(std::make_shared<BaseManager>(dir_ / "data", projects_)),
        manager_(projects_, base_, dir_ / "computer") {
    fs::create_directories(projects_);
  }

  // Folder and project name are separate arguments because the list takes the name from the file
  // and the paths from the folder; some tests need them to differ.
  void add_project(const std::string& directory, const std::string& name) {
    fs::create_directories(projects_ + "/" + directory);
    write_file(projects_ + "/" + directory + "/info.kest", "#Melvora Kest Project Information File\nProject Name : " +
                                                               name + "\nProject Version : 2\nComputer Name : pc1\n");
  }
  // (project name, project directory) of every listed project.
  std::vector<std::pair<std::string, std::string>> listed() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& project : manager_.get_all_projects())
      out.emplace_back(project->project_name(), project->project_directory());
    return out;
  }

  TempDir dir_;
  std::string projects_;
  std::shared_ptr<BaseManager> base_;
  ProjectManager manager_;
};

// Neither extra entry opens: "empty" has no information file, and "stray.txt" is a plain file, so
// no info.kest can lie inside it, though its text looks like one. The order of the listing is up
// to the file system, hence the unordered match.
TEST_F(ProjectManagerTest, ListsEveryOpenableProject) {
  add_project("one", "one");
  add_project("two", "two");
  fs::create_directories(projects_ + "/empty");
  write_file(projects_ + "/stray.txt", "Project Name : stray\n");

  EXPECT_TRUE(manager_.get_projects());
  EXPECT_THAT(listed(), UnorderedElementsAre(std::pair{std::string("one"), projects_ + "/one"},
                                             std::pair{std::string("two"), projects_ + "/two"}));
  EXPECT_EQ(manager_.get_all_projects()[0]->project_version(), "2");
}

// Project names are not unique in the list: "first" and "second" both appear as "same", told apart
// by their folders.
TEST_F(ProjectManagerTest, SameNameTwiceAndRenamedDirectories) {
  add_project("first", "same");
  add_project("second", "same");
  // Renamed by hand: the name comes from the file, the paths from the directory.
  add_project("renamed", "original");

  EXPECT_TRUE(manager_.get_projects());
  EXPECT_THAT(listed(), UnorderedElementsAre(std::pair{std::string("same"), projects_ + "/first"},
                                             std::pair{std::string("same"), projects_ + "/second"},
                                             std::pair{std::string("original"), projects_ + "/renamed"}));
  for (const auto& project : manager_.get_all_projects()) {
    if (project->project_name() == "original") {
      EXPECT_EQ(project->sources_list_file(), projects_ + "/renamed/data/sources/sources.list");
    }
  }
}

TEST_F(ProjectManagerTest, ReReadingReplacesTheList) {
  add_project("one", "one");
  ASSERT_TRUE(manager_.get_projects());
  // This copies the shared pointer, so the object outlives the list entry that the next read
  // drops.
  const auto before = manager_.get_all_projects().at(0);
  fs::remove_all(projects_ + "/one");
  add_project("two", "two");

  EXPECT_TRUE(manager_.get_projects());
  ASSERT_EQ(manager_.get_all_projects().size(), 1u);
  EXPECT_EQ(manager_.get_all_projects()[0]->project_name(), "two");
  EXPECT_EQ(before->project_name(), "one") << "a project taken earlier lives on";
}

TEST_F(ProjectManagerTest, DirectoryMissingOrNotListable) {
  add_project("one", "one");
  ASSERT_TRUE(manager_.get_projects());

  fs::remove_all(projects_);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(manager_.get_projects());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(manager_.get_all_projects(), IsEmpty());

  // A file in the directory's place does exist, so the read passes the first check and fails at
  // the listing, which prints the error line.
  write_file(projects_, "a file, not a directory");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(manager_.get_projects());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("Error : "));
  EXPECT_THAT(out, testing::EndsWith("\n"));
  EXPECT_THAT(manager_.get_all_projects(), IsEmpty());
}

TEST(ProjectNameRule, LettersDigitsDotsDashesUnderscoresOnly) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // Both sides of the limits are here: 100 and 101 characters, "com0" and "Com1", "console" and
  // "con". The literal for "über" is split because a hex escape takes all hex digits after it and
  // would swallow the "be".
  const Case cases[] = {
      {"my-pc_1.0", true},
      {"office", true},
      {"A9", true},
      {"x.y", true},
      {"console", true},
      {"com0", true},
      {"x.", false},
      {"con", false},
      {"NUL.txt", false},
      {"Com1", false},
      {"lpt9.a.b", false},
      {"a-", true},
      {"_x", true},
      {std::string(ProjectManager::kMaxNameLength, 'a'), true},
      {"\xc3\xbc"
       "ber",
       false},  // "über"
      {"-x", false},
      {".x", false},
      {"..", false},
      {".", false},
      {"a b", false},
      {" a", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a\"b", false},
      {"a*b", false},
      {"", false},
      {std::string(ProjectManager::kMaxNameLength + 1, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!ProjectManager::name_problem(c.name).has_value(), c.accepted) << '"' << c.name << '"';
  }
  // The reason says what the rule is.
  EXPECT_THAT(ProjectManager::name_problem("\xc3\xbc"
                                           "ber")
                  .value_or(""),
              testing::HasSubstr("letters a-z"));
  // "-x" holds only allowed characters, so it gets past the character loop and reaches the rule on
  // the first one.
  EXPECT_THAT(ProjectManager::name_problem("-x").value_or(""), testing::HasSubstr("start with a dash or a dot"));
  EXPECT_THAT(ProjectManager::name_problem("a b").value_or(""), testing::HasSubstr("No blanks"));
}

// The same path, whichever separators it was written with.
bool same_path(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// Deleting and renaming work on a projects folder whose projects hold
// files and, inside, a link to a folder outside it.
class ProjectChangesTest : public ProjectManagerTest {
 protected:
  ProjectChangesTest() {
    fs::create_directories(outside_);
    write_file(outside_ + "/keep.txt", "outside");
    fs::create_directories(base_->get_hidden_directory());
  }

  // A project with a downloaded package, its marks and a link out.
  void add_full_project(const std::string& name) {
    fs::create_directories(projects_ + "/" + name);
    // Computer, system and date must equal those in marker(), since the marker's file name is
    // built from them.
    write_file(projects_ + "/" + name + "/info.kest",
               "#Melvora Kest Project Information File\nProject Name : " + name +
                   "\nProject Version : 2\nComputer Name : pc1\nOperating System : Linux\nDate Created : 2026-01-02 "
                   "10:11:12\n");
    fs::create_directories(projects_ + "/" + name + "/data/packages");
    write_file(projects_ + "/" + name + "/data/packages/a_1_all.deb", "deb");
    write_file(projects_ + "/" + name + "/marks.kest", "to-download a\n");
    links_ = link(outside_, projects_ + "/" + name + "/link-out");
  }
  // A link to a folder, where the file system makes one (not every
  // Windows account may).
  static bool link(const std::string& target, const std::string& at) {
    std::error_code ec;
    // The error code form reports a refusal as false instead of throwing, so the tests still run
    // where links cannot be made.
    fs::create_directory_symlink(target, at, ec);
    return !ec;
  }
  std::string marker(const std::string& name) const {
    return base_->get_hidden_directory() + "/" +
           Project::make_system_information_filename(name, "pc1", "Linux", "2026-01-02 10:11:12");
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Reads the directory first, so the names show the disk and not the list left by the last
    // operation.
    manager_.get_projects();
    for (const auto& project : manager_.get_all_projects()) out.push_back(project->project_name());
    return out;
  }
  bool outside_intact() const {
    std::ifstream in(outside_ + "/keep.txt");
    std::stringstream text;
    text << in.rdbuf();
    // One entry and the same text mean that nothing was moved in, removed or rewritten through the
    // link.
    return text.str() == "outside" && std::distance(fs::directory_iterator(outside_), fs::directory_iterator()) == 1;
  }

  std::string outside_ = dir_ / "outside";
  bool links_ = false;
};

TEST_F(ProjectChangesTest, DeleteMovesTheFolderIntoTheTrashInsideTheProjectsFolder) {
  add_full_project("one");
  add_full_project("two");
  std::string error;
  const auto moved = manager_.delete_project("one", &error);
  ASSERT_TRUE(moved) << error;
  EXPECT_TRUE(same_path(*moved, projects_ + "/.trash/one")) << *moved;
  EXPECT_TRUE(same_path(manager_.trash_directory(), projects_ + "/.trash"));
  EXPECT_FALSE(fs::exists(projects_ + "/one"));
  // Moved whole, the link as a link; nothing it leads to is touched.
  EXPECT_TRUE(fs::exists(*moved + "/data/packages/a_1_all.deb"));
  if (links_) {
    EXPECT_TRUE(fs::is_symlink(*moved + "/link-out"));
  }
  EXPECT_TRUE(outside_intact());
  EXPECT_THAT(names(), testing::ElementsAre("two")) << "the trash is no project";

  // A second project of the same folder name gets a name of its own there.
  add_full_project("one");
  // "one" is taken in the trash by now, so the search for a free name moves on to its first
  // suffix, 2. The project deleted earlier must stay as it was.
  const auto again = manager_.delete_project("one", &error);
  ASSERT_TRUE(again) << error;
  EXPECT_TRUE(same_path(*again, projects_ + "/.trash/one-2")) << *again;
  EXPECT_TRUE(fs::exists(projects_ + "/.trash/one/info.kest"));
}

TEST_F(ProjectChangesTest, DeleteRefusesWhatIsNotAProjectFolderOrAnOwnTrash) {
  struct Case {
    const char* what;
    // False when the case cannot be made here (no links).
    std::function<bool(const std::string& projects, const std::string& outside)> arrange;
    std::string name;
    const char* reason;
  };
  // The cases fail at different points: the lookup, the trash check (neither a link nor a plain
  // file is a real directory) and the check on the project's folder.
  const Case cases[] = {
      {"unknown name", [](const std::string&, const std::string&) { return true; }, "nobody",
       "No project named nobody"},
      {"trash is a link out",
       [](const std::string& projects, const std::string& outside) { return link(outside, projects + "/.trash"); },
       "one", "not a folder of its own"},
      {"trash is a file",
       [](const std::string& projects, const std::string&) {
         write_file(projects + "/.trash", "x");
         return true;
       },
       "one", "not a folder of its own"},
      {"project is a link to a folder out",
       [](const std::string& projects, const std::string& outside) {
         // The information file opens through the link, so the lookup finds "linked"; the refusal
         // must come from the check on the folder itself.
         fs::create_directories(outside + "/elsewhere");
         write_file(outside + "/elsewhere/info.kest", "Project Name : linked\n");
         return link(outside + "/elsewhere", projects + "/linked");
       },
       "linked", "is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from fresh folders, as a trash link or file from the one before would
    // change the result. remove_all deletes links without following them.
    fs::remove_all(projects_);
    fs::remove_all(outside_);
    fs::create_directories(projects_);
    fs::create_directories(outside_);
    write_file(outside_ + "/keep.txt", "outside");
    add_full_project("one");
    if (!c.arrange(projects_, outside_)) continue;
    std::string error;
    EXPECT_FALSE(manager_.delete_project(c.name, &error));
    EXPECT_THAT(error, testing::HasSubstr(c.reason));
    EXPECT_TRUE(fs::exists(projects_ + "/one/data/packages/a_1_all.deb"));
    EXPECT_TRUE(fs::exists(outside_ + "/keep.txt"));
    // Had the trash link been followed, the project would have landed here.
    EXPECT_FALSE(fs::exists(outside_ + "/one"));
    EXPECT_FALSE(fs::exists(outside_ + "/elsewhere/linked")) << "nothing moved into the link's folder";
    fs::remove_all(outside_ + "/elsewhere");
  }
}

TEST_F(ProjectChangesTest, RenameMovesFolderNameAndHomeMarkerTogether) {
  add_full_project("old");
  // The marker is renamed along only when a regular file lies at its path, so it must be there
  // beforehand. Its text is its own path, as the manager writes it.
  write_file(marker("old"), marker("old"));
  std::string error;
  ASSERT_TRUE(manager_.rename_project("old", "new-1.0", &error)) << error;

  EXPECT_FALSE(fs::exists(projects_ + "/old"));
  EXPECT_TRUE(fs::exists(projects_ + "/new-1.0/data/packages/a_1_all.deb"));
  EXPECT_TRUE(fs::exists(projects_ + "/new-1.0/marks.kest"));
  if (links_) {
    EXPECT_TRUE(fs::is_symlink(projects_ + "/new-1.0/link-out"));
  }
  EXPECT_TRUE(outside_intact());
  EXPECT_FALSE(fs::exists(marker("old")));
  EXPECT_TRUE(fs::exists(marker("new-1.0"))) << "this computer stays the project's home";
  EXPECT_THAT(names(), testing::ElementsAre("new-1.0"));
  const auto project = manager_.find_project("new-1.0");
  ASSERT_TRUE(project);
  EXPECT_TRUE(same_path(project->project_directory(), projects_ + "/new-1.0"));
  EXPECT_EQ(project->computer_name(), "pc1") << "the other facts stay";
  // The project works out its marker path from its own facts, and this must meet the file name the
  // rename chose.
  EXPECT_TRUE(same_path(project->system_information_file(), marker("new-1.0")));
}

TEST_F(ProjectChangesTest, RenameRefusalsChangeNothing) {
  struct Case {
    std::string from, to;
    const char* reason;
  };
  add_full_project("one");
  // The project "taken" lies in "other-folder", so no folder has that name and the clash shows up
  // only in the list.
  add_project("other-folder", "taken");
  // "stray" has no information file and is missing from the list; only the look at the target
  // folder catches it.
  fs::create_directories(projects_ + "/stray");
  // "../escape" breaks at the slash, before the rule on a leading dot is reached, hence the
  // message about letters.
  const Case cases[] = {
      {"one", "-x", "start with a dash"},
      {"one",
       "\xc3\xbc"
       "ber",
       "letters a-z"},
      {"one", "a b", "No blanks"},
      {"one", "../escape", "letters a-z"},
      {"one", "taken", "A project named taken exists already"},
      {"one", "stray", "holds a stray already"},
      {"one", "one", "named one already"},
      {"nobody", "fine", "No project named nobody"},
  };
  // One set of folders serves all the cases, which works because a refusal changes nothing; a case
  // that did change something could also fail those after it.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(manager_.rename_project(c.from, c.to, &error)) << c.to;
    EXPECT_THAT(error, testing::HasSubstr(c.reason)) << c.to;
    EXPECT_TRUE(fs::exists(projects_ + "/one/data/packages/a_1_all.deb")) << c.to;
  }
  EXPECT_THAT(names(), UnorderedElementsAre("one", "taken"));
  // This is where "../escape" would end up when joined to the projects directory.
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

}  // namespace
}  // namespace kest
