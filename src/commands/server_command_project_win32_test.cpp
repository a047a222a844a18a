// Project creation on Windows: there is no apt, dpkg or package state to
// capture, so the route refuses at once, whatever the name, saying where
// a project made at home goes, and leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/base_manager.h"
#include "os/test_support.h"
#include "core/kest_system.h"
#include "commands/json_answer.h"
#include "commands/server_command_project.h"
#include "state/kest_server_system.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::list_names;
using testing_support::TempDir;

TEST(ServerCommandProjectWin32Test, CreationIsRefusedAtOnceSayingWhatToDo) {
  TempDir dir;
  auto css = std::make_shared<KestServerSystem>();
  ASSERT_TRUE(css->initialize_kest_system(dir / "data", dir / "projects"));
  const std::string projects = css->kest()->base_manager()->get_projects_directory();
  const std::string hidden = css->kest()->base_manager()->get_hidden_directory();
  const std::vector<std::string> hidden_before = list_names(hidden);
  const std::string refusal =
      " { \"success\" : \"false\" , \"message\" : \"This computer is not a Debian-family Linux system: a project "
      "captures the computer it is made on. Create the project with Kest on its home computer, then copy the "
      "project's folder into " +
      json::escape_text(projects) + " here and open it\" } ";
  std::vector<RequestData> requests = {{{"project", "winpc"}}, {}, {{"project", "a b"}}};
  for (RequestData& data : requests) {
    const auto answer = ServerCommandProject::cmd_create_project(*css, data);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_data(), refusal);
  }
  EXPECT_EQ(list_names(projects), std::vector<std::string>{});
  EXPECT_EQ(list_names(hidden), hidden_before) << "no computer marker";
  EXPECT_FALSE(css->get_status(StatusFlag::PROJECT_CREATING));
  EXPECT_FALSE(css->get_status(StatusFlag::PROJECT_CREATED));
  // The core refuses as well, for any other caller.
  std::string why;
  EXPECT_FALSE(css->kest()->create_project("winpc", &why));
  EXPECT_EQ(why, css->kest()->capture_refusal().value_or(""));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(list_names(projects), std::vector<std::string>{});
}

}  // namespace
}  // namespace kest
