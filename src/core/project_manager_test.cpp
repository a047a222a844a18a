#include "core/project_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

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
  ProjectManagerTest()
      : projects_(dir_ / "projects"),
        base_(std::make_shared<BaseManager>(dir_ / "data", projects_)),
        manager_(projects_, base_, dir_ / "computer") {
    fs::create_directories(projects_);
  }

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

  write_file(projects_, "a file, not a directory");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(manager_.get_projects());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("Error : "));
  EXPECT_THAT(out, testing::EndsWith("\n"));
  EXPECT_THAT(manager_.get_all_projects(), IsEmpty());
}

}  // namespace
}  // namespace kest
