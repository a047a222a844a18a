// The install commands: which selections start an installation, and how
// its outcome reaches the result command.
#include "commands/server_command_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/platform.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "core/source_manager.h"
#include "commands/server_command_test_support.h"

namespace kest {
namespace {

using namespace testing_support;

class ServerCommandInstallTest : public CommandTest {
 protected:
  // ready and needs are downloaded; needs depends on missing, which is not;
  // inst is installed.
  void make_home() {
    make_project(silent_.port(),
                 paragraph("inst", "i") + paragraph("missing", "m") + paragraph("needs", "n", "Depends: missing\n") +
                     paragraph("ready", "r"),
                 installed("inst"), {{"needs", "n"}, {"ready", "r"}});
    auto lock = system_->read_repository();
    ASSERT_EQ(system_->kest()->find_package("ready")->status(), PackageStatusType::DOWNLOADED);
    ASSERT_EQ(system_->kest()->find_package("needs")->status(), PackageStatusType::DOWNLOADED);
    ASSERT_EQ(system_->kest()->find_package("missing")->status(), PackageStatusType::AVAILABLE);
    ASSERT_EQ(system_->kest()->find_package("inst")->status(), PackageStatusType::INSTALLED);
  }

  SilentServer silent_;
};

const char kStarted[] = " { \"success\" : \"true\" , \"message\" : \"Installation Started\" } ";
const char kAborted[] =
    " { \"success\" : \"false\" , \"message\" : \"Installation Aborted. There are still packages to download\" } ";
const char kNoResult[] = " { \"success\" : \"\" , \"message\" : \"\" } ";

TEST_F(ServerCommandInstallTest, ResultBeforeAnyInstallation) {
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_install_package_result), kNoResult);
  KestServerSystem fresh;
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_install_package_result, fresh), kNoResult);
  EXPECT_EQ(call(ServerCommandInstall::cmd_install_package, fresh, {{"package", "x"}}),
            " { \"success\" : \"false\" , \"message\" : \"The program has not started its work yet\" } ")
      << "no facade";
  // No web terminal runs: its address is empty.
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_web_terminal), " { \"address\" : \"\" } ");
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_web_terminal, fresh), " { \"address\" : \"\" } ");
}

TEST_F(ServerCommandInstallTest, PrivilegeSaysWhatWillBeAsked) {
  KestServerSystem fresh;
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_privilege, fresh),
            "{ \"method\" : \"\", \"terminal\" : \"window\", \"text\" : \"The privilege wrapper in the program's bin "
            "directory asks for root in its own way.\" }");
  make_project(9, "", "");
  // The program's own wrapper tells; under root (as in CI) it is "root".
  const std::string answer = call(ServerCommandInstall::cmd_get_privilege);
  EXPECT_NE(answer.find("\"terminal\" : \"window\""), std::string::npos) << answer;
  if (platform::is_superuser()) {
    EXPECT_EQ(answer, "{ \"method\" : \"root\", \"terminal\" : \"window\", \"text\" : \"The program runs as root: "
                      "nothing is asked.\" }");
  }
  system_->kest()->base_manager()->get_main_configuration_file()->set_value("enable-shellinabox", "true");
  EXPECT_NE(call(ServerCommandInstall::cmd_get_privilege).find("\"terminal\" : \"web\""), std::string::npos);
}

TEST_F(ServerCommandInstallTest, StartsOnlyWhenEverythingNeededIsDownloaded) {
  make_home();
  struct Case {
    const char* what;
    RequestData data;
    const char* expected;
  } cases[] = {
      {"downloaded, needs nothing", {{"package", "ready"}}, kStarted},
      {"repeated and empty names", {{"package", "ready;;ready"}}, kStarted},
      {"a dependency still to download", {{"package", "needs"}}, kAborted},
      {"one of two still needs a download", {{"package", "ready;needs"}}, kAborted},
      {"not downloaded itself", {{"package", "missing"}}, kAborted},
      {"installed only", {{"package", "inst"}}, kAborted},
      {"not available", {{"package", "no-such-package"}}, kAborted},
      {"empty value", {{"package", ""}}, kAborted},
      {"no package key", {}, kAborted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(ServerCommandInstall::cmd_install_package, c.data), c.expected) << c.what;
    // One installation at a time: the next case comes once this one ended.
    system_->wait_until_idle();
  }
  // On a computer other than the project's the installation refuses to
  // run, and the result says why.
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_install_package_result),
            " { \"success\" : \"false\" , \"message\" : \"Installation refused: this is not the project's home "
            "computer\" } ");
  EXPECT_FALSE(system_->get_status(StatusFlag::PACKAGE_INSTALLING));
}

TEST_F(ServerCommandInstallTest, RefusedWhileAnInstallationRuns) {
  make_home();
  system_->change_system_status(StatusFlag::PACKAGE_INSTALLING, true);
  EXPECT_EQ(call(ServerCommandInstall::cmd_install_package, {{"package", "ready"}}),
            " { \"success\" : \"false\" , \"message\" : \"Ongoing Installation\" } ");
  EXPECT_EQ(call(ServerCommandInstall::cmd_install_package, {{"package", "needs"}}),
            " { \"success\" : \"false\" , \"message\" : \"Ongoing Installation\" } ");
}

TEST_F(ServerCommandInstallTest, OutcomeOnTheHomeComputerReachesTheResult) {
  // A project captured here, given one source and a downloaded package.
  ASSERT_TRUE(system_->create_project("captured"));
  ASSERT_TRUE(system_->open_project("captured"));
  auto project = system_->kest()->project();
  std::filesystem::remove_all(project->sources_directory());
  std::filesystem::create_directories(project->sources_directory());
  write_file(project->sources_directory() + "/sources.list",
             "deb http://127.0.0.1:" + std::to_string(silent_.port()) + "/ubuntu bookworm main\n");
  ASSERT_TRUE(system_->open_project("captured"));
  std::string list_file;
  for (const auto& s : system_->kest()->source_manager()->get_sources())
    if (s->filename() != "status") list_file = s->filename();
  ASSERT_FALSE(list_file.empty());
  write_file(project->list_directory() + "/" + list_file, paragraph("kest-test-ready", "r"));
  write_file(project->packages_directory() + "/kest-test-ready_1_amd64.deb", "r");
  write_home_sources("deb [trusted=yes] http://127.0.0.1:" + std::to_string(silent_.port()) +
                     "/ubuntu bookworm main\n");
  scan_and_wait();
  {
    auto lock = system_->read_repository();
    ASSERT_EQ(system_->kest()->find_package("kest-test-ready")->status(), PackageStatusType::DOWNLOADED);
  }
  // No terminal to run it in: the installation fails at once.
  system_->kest()->base_manager()->get_main_configuration_file()->set_value("terminals", "kest-no-such-terminal");

  testing::internal::CaptureStdout();
  EXPECT_EQ(call(ServerCommandInstall::cmd_install_package, {{"package", "kest-test-ready"}}), kStarted);
  ASSERT_TRUE(eventually([&] { return system_->get_result(ResultKey::INSTALL_MESSAGE) != ""; }));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(call(ServerCommandInstall::cmd_get_install_package_result),
            " { \"success\" : \"false\" , \"message\" : \"Unable to find terminal\" } ");
  EXPECT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_INSTALLING); }));
}

}  // namespace
}  // namespace kest
