// Folders whose names hold characters outside ASCII, and paths longer than
// Windows' old limit of 260 characters: the program's own file operations
// (settings saved through a temporary file, whole files, copies, a move
// into place, directory listings, the projects list) work in them. The
// same cases run on Linux and, in the cross build, under wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/project_manager.h"
#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/file_manager.h"
#include "os/file_safety.h"
#include "os/platform.h"
#include "os/test_support.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

const std::string kAccents = "Mes paquets \xc3\xa9 \xc3\xbc";  // é ü
const std::string kCjk = "\xe9\xa0\x85\xe7\x9b\xae";           // 項目
const std::string kProjectName = "paquets-\xc3\xa9";           // paquets-é

struct FolderCase {
  const char* label;
  std::vector<std::string> components;  // below the temporary directory
};

class UnicodePathsTest : public testing::TestWithParam<FolderCase> {
 protected:
  UnicodePathsTest() {
    folder_ = dir_.path();
    for (const std::string& part : GetParam().components) folder_ = build_path({folder_, part});
    EXPECT_TRUE(fs::create_directories(fs_path(folder_)));
  }
  // The names in a directory, as the program reads them back.
  std::set<std::string> names_in(const std::string& directory) const {
    const auto names = platform::directory_entries(directory);
    EXPECT_TRUE(names) << directory;
    return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>();
  }

  TempDir dir_;
  std::string folder_;
};

TEST_P(UnicodePathsTest, FilesAreWrittenReadCopiedAndMoved) {
  const std::string file = build_path({folder_, kCjk + ".txt"});
  std::string error;
  ASSERT_TRUE(FileManager::write_file(file, "one", &error)) << error;
  EXPECT_EQ(FileManager::read_file(file), "one");
  ASSERT_TRUE(FileManager::replace_file(file, "two", &error)) << error;
  EXPECT_EQ(FileManager::read_file(file), "two");

  const std::string copies = build_path({folder_, "copies \xc3\xbc"});
  ASSERT_TRUE(fs::create_directory(fs_path(copies)));
  EXPECT_TRUE(FileManager::copy_directory_files(folder_, copies, std::nullopt, &error)) << error;
  EXPECT_EQ(names_in(copies), std::set<std::string>{kCjk + ".txt"});
  EXPECT_EQ(FileManager::read_file(build_path({copies, kCjk + ".txt"})), "two");

  const std::string moved = build_path({folder_, "d\xc3\xa9plac\xc3\xa9.txt"});
  EXPECT_EQ(file_safety::move_into_place(file, moved), std::nullopt);
  EXPECT_EQ(FileManager::read_file(moved), "two");
  EXPECT_EQ(names_in(folder_), (std::set<std::string>{"copies \xc3\xbc", "d\xc3\xa9plac\xc3\xa9.txt"}));
}

TEST_P(UnicodePathsTest, SettingsAreSavedAndReadBack) {
  {
    ConfigurationFile config("config.kest", folder_);
    auto map = std::make_shared<ConfigurationFile::Map>();
    (*map)["server-port"] = "8080";
    ASSERT_TRUE(config.create_configuration({"#Melvora Kest Configuration File"}, map));
  }
  ConfigurationFile again("config.kest", folder_);
  ASSERT_TRUE(again.open_configuration());
  EXPECT_EQ(again.get_value("server-port"), "8080");
  again.set_value("server-port", "8081");
  ASSERT_TRUE(again.save_configuration());
  // Nothing but the file itself is left: the temporary file took its place.
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"config.kest"});
}

TEST_P(UnicodePathsTest, ProjectsAreListedUnderTheirNames) {
  const std::string projects = build_path({folder_, "projects"});
  for (const std::string& name : {kProjectName, kCjk}) {
    const std::string dir = build_path({projects, name});
    ASSERT_TRUE(fs::create_directories(fs_path(dir)));
    ASSERT_TRUE(FileManager::write_file(build_path({dir, "info.kest"}),
                                        "#Melvora Kest Project Information File\nProject Name : " + name +
                                            "\nProject Version : 2\nComputer Name : pc1\n"));
  }
  auto base = std::make_shared<BaseManager>(build_path({folder_, "data"}), projects);
  ProjectManager manager(projects, base, build_path({folder_, "computer"}));
  ASSERT_TRUE(manager.get_projects());
  std::set<std::string> listed;
  for (const auto& project : manager.get_all_projects()) {
    listed.insert(project->project_name());
    EXPECT_EQ(project->project_directory(), build_path({projects, project->project_name()}));
  }
  EXPECT_EQ(listed, (std::set<std::string>{kProjectName, kCjk}));
}

INSTANTIATE_TEST_SUITE_P(Folders, UnicodePathsTest,
                         testing::Values(FolderCase{"NonAscii", {kAccents, kCjk}},
                                         // Well over 260 characters in all, each name within the
                                         // 255 a file system allows.
                                         FolderCase{"Long",
                                                    {std::string(120, 'a'), std::string(120, 'b') + " \xc3\xa9",
                                                     std::string(120, 'c')}}),
                         [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.label); });

TEST(UnicodePathTextTest, Utf8TextSurvivesTheRoundTrip) {
  for (const std::string& text : {kAccents, kCjk, kProjectName, std::string("plain")})
    EXPECT_EQ(path_text(fs_path(text)), text);
}

}  // namespace
}  // namespace kest
