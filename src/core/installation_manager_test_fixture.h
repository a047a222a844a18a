// The installation manager's test fixture, shared by its unit tests and the
// end-to-end test that installs into this machine's dpkg database: an
// application data tree with a privilege wrapper that just runs its
// arguments, terminal programs in the bin directory, a project made on a
// fake computer, and stand-in programs in front of the search path.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/installation_manager.h"
#include "core/linux_information.h"
#include "core/project.h"
#include "core/source_manager.h"
#include "os/root_script_runner.h"
#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/test_support.h"

namespace kest::installation_testing {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Directory names that a shell would read as code if they were not quoted,
// and the way they appear between double quotes in a script.
inline const std::string kData = "data $HOME`x`\"q\"";
inline const std::string kDataEscaped = "data \\$HOME\\`x\\`\\\"q\\\"";
inline const std::string kProject = "home $P`y`\"z\"";
inline const std::string kProjectEscaped = "home \\$P\\`y\\`\\\"z\\\"";

inline const std::string kDefaultAptParameters = "--assume-yes --no-download --allow-unauthenticated";

inline void write_program(const std::string& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

inline PackagePtr package(const std::string& name, const std::string& version, OptString filename = std::nullopt) {
  auto p = std::make_shared<Package>();
  p->set_name(name);
  p->set_version(version);
  p->set_filename(std::move(filename));
  return p;
}

// An application data tree with a privilege wrapper that just runs its
// arguments, terminal programs in the bin directory, a project made on
// this (fake) computer, and a directory of stand-in programs in front of
// the search path.
class InstallationManagerTest : public testing::Test {
 protected:
  InstallationManagerTest()
      : base_(std::make_shared<BaseManager>(dir_ / kData, dir_ / "projects")),
        path_("PATH", (dir_ / "fakebin") + ":" + std::getenv("PATH")) {
    fs::create_directories(dir_ / "fakebin");
    fs::create_directories(dir_ / "computer");
    base_->create_update_base();
    base_->initialize_base();
    // Never lets an install script near this computer's own apt
    // directories: a test that copies lists redirects them first.
    write_program(base_->get_root_command_file(),
                  "#!/bin/bash\ngrep -q '^put .*\"/\\(etc\\|var\\)/' \"$2\" && exit 99\n\"$@\"\n");
    // Runs the command given after -e as a terminal window does (the
    // argument is parsed with shell rules) and stays until it ends.
    write_program(bin("kest-fixture-term"), "#!/bin/bash\n[[ $1 == -e ]] || exit 2\necho \"$2\" > '" +
                                                (dir_ / "terminal-arg") + "'\ncd '" + dir_.path() +
                                                "'\neval \"bash $2\"\nexit 0\n");
    // Hands the command to the background and returns at once, as terminals
    // with a server process do.
    write_program(bin("kest-fixture-term-bg"), "#!/bin/bash\neval \"bash $2\" </dev/null >/dev/null 2>&1 &\nexit 0\n");
    set("terminals", "kest-missing-term;kest-fixture-term");
    // The computer's own apt-mark is never asked, let alone changed.
    fake_tool("apt-mark", "exit 0");

    testing::internal::CaptureStdout();  // capture from an empty computer reports the missing files
    EXPECT_TRUE(make_project()->create_project());
    testing::internal::GetCapturedStdout();
    project_ = make_project();
    EXPECT_TRUE(project_->open_project());
    manager_ = std::make_unique<InstallationManager>(
        base_, std::make_shared<SourceManager>(project_->sources_directory(), "binary-amd64"), project_, runner_);
    manager_->started.connect([this] { events_.push_back("started"); });
    manager_->finished.connect([this] { events_.push_back("finished"); });
    manager_->failed.connect([this](const std::string& message) { events_.push_back("failed: " + message); });
  }

  std::shared_ptr<Project> make_project() {
    return std::make_shared<Project>(kProject, dir_ / "projects", base_, dir_ / "computer", [this] {
      return std::make_shared<LinuxInformation>(dir_ / "computer", [this](const std::vector<std::string>& args) {
        if (args == std::vector<std::string>{"whoami"}) return OptString(user_);
        if (args == std::vector<std::string>{"dpkg", "--print-architecture"}) return OptString("amd64");
        if (args == std::vector<std::string>{"lsb_release", "-i"}) return OptString("Distributor ID:\tDebian");
        if (args == std::vector<std::string>{"lsb_release", "-r"}) return OptString("Release:\t12");
        if (args == std::vector<std::string>{"lsb_release", "-c"}) return OptString("Codename:\tbookworm");
        return OptString();
      });
    });
  }

  std::string bin(const std::string& name) const { return base_->get_bin_directory() + "/" + name; }
  std::string temp(const std::string& name) const { return base_->get_temporary_directory() + "/" + name; }
  void set(const std::string& key, const std::string& value) {
    base_->get_main_configuration_file()->set_value(key, value);
  }
  // A stand-in for a package tool on the search path: it records its
  // arguments, then runs `body`.
  void fake_tool(const std::string& name, const std::string& body) {
    write_program(dir_ / ("fakebin/" + name),
                  "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + (dir_ / (name + "-args")) + "'\n" + body + "\n");
  }
  InstallationResultType install(const std::vector<PackagePtr>& packages = {package("kest-fixture-ok", "1.0")}) {
    events_.clear();
    return manager_->start_installation(packages);
  }

  TempDir dir_;
  std::shared_ptr<BaseManager> base_;
  ScopedEnv path_;
  // A desktop, so that the stand-in terminals are taken.
  ScopedEnv display_{"DISPLAY", ":kest-test"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", ""};
  std::string user_ = "pc1";
  std::shared_ptr<Project> project_;
  std::shared_ptr<RootScriptRunner> runner_ = std::make_shared<RootScriptRunner>(base_);
  std::unique_ptr<InstallationManager> manager_;
  std::vector<std::string> events_;
};

}  // namespace kest::installation_testing
