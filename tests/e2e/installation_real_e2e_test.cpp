// The installation manager with the real apt-get and dpkg over real
// package files, apt reading a private package list. It installs into this
// computer's dpkg database, so it runs only as the superuser (as in CI),
// with the end-to-end tests (one at a time, under the machine-wide lock),
// and removes its packages again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "core/installation_manager_test_fixture.h"
#include "os/md5sum.h"
#include "os/platform.h"
#include "os/process_manager.h"
#include "os/which.h"

namespace kest {
namespace {

using namespace installation_testing;
using testing::ElementsAre;
using testing_support::read_file;

class InstallationManagerRealTest : public InstallationManagerTest {
 protected:
  void SetUp() override {
    if (!platform::is_superuser()) GTEST_SKIP() << "installs packages: needs the superuser";
    for (const char* tool : {"apt-get", "dpkg", "dpkg-deb"})
      if (!Which::find_in_path(tool, std::getenv("PATH"))) GTEST_SKIP() << tool << " is not installed";
    purge();

    const std::string apt = dir_ / "apt";
    for (const char* sub : {"debs", "lists/partial", "cache", "parts"}) fs::create_directories(apt + "/" + sub);
    std::string list;
    for (const auto& [name, postinst] : {std::pair<std::string, std::string>{"kest-fixture-ok", ""},
                                         {"kest-fixture-fail", "#!/bin/sh\nexit 1\n"},
                                         {"kest-fixture-missing", ""},
                                         {"kest-fixture-epoch", ""}}) {
      const std::string version = name == "kest-fixture-epoch" ? "1:1.0" : "1.0";
      const std::string tree = apt + "/" + name;
      fs::create_directories(tree + "/DEBIAN");
      write_file(tree + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                               "\nArchitecture: all\nMaintainer: Kest Tests "
                                               "<tests@localhost>\nDescription: installation test fixture\n");
      if (!postinst.empty()) {
        write_file(tree + "/DEBIAN/postinst", postinst);
        fs::permissions(tree + "/DEBIAN/postinst", fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec | fs::perms::others_read |
                                                       fs::perms::others_exec);
      }
      const std::string deb = apt + "/debs/" + name + "_1.0_all.deb";
      ASSERT_EQ(ProcessManager::run_get_status({"dpkg-deb", "--build", "--root-owner-group", tree, deb}, ""), 0)
          << ProcessManager::run_get_output({"dpkg-deb", "--build", "--root-owner-group", tree, deb}, "").value_or("");
      list += "Package: " + name + "\nVersion: " + version +
              "\nArchitecture: all\nMaintainer: Kest Tests <tests@localhost>\n" + "Filename: pool/" + name +
              "_1.0_all.deb\nSize: " + std::to_string(fs::file_size(deb)) +
              "\nMD5sum: " + MD5Sum::get_md5(deb).value_or("") + "\nDescription: installation test fixture\n\n";
      if (name != "kest-fixture-missing")
        fs::copy_file(deb, project_->packages_directory() + "/" + fs::path(deb).filename().string());
    }
    // A repository apt never contacts (nothing is downloaded); its list is
    // written in place of "apt-get update".
    write_file(apt + "/sources.list", "deb [trusted=yes] http://127.0.0.1:9/ ./\n");
    write_file(apt + "/lists/127.0.0.1:9_._Packages", list);
    // Another run on this machine may hold dpkg's lock for a moment.
    set("apt-get-parameters", kDefaultAptParameters + " -o DPkg::Lock::Timeout=120 -o Dir::Etc::SourceList=" + apt +
                                  "/sources.list -o Dir::Etc::SourceParts=" + apt +
                                  "/parts -o Dir::State::Lists=" + apt + "/lists -o Dir::Cache=" + apt +
                                  "/cache -o Dir::State::extended_states=" + apt + "/extended_states");
  }
  void TearDown() override {
    if (platform::is_superuser()) purge();
  }
  static void purge() {
    ProcessManager::run_get_output(
        {"dpkg", "--purge", "kest-fixture-ok", "kest-fixture-fail", "kest-fixture-missing", "kest-fixture-epoch"}, "");
  }
  // A record as the lists give it: its pool path names the file.
  static PackagePtr real(const std::string& name, const std::string& version = "1.0") {
    return package(name, version, "pool/" + name + "_1.0_all.deb");
  }
  static bool installed(const std::string& name) {
    return ProcessManager::run_get_output({"dpkg-query", "-W", "-f=${Status}", name}, "") == "install ok installed";
  }
};

// One test for both tools: two at once would contend for dpkg's lock.
TEST_F(InstallationManagerRealTest, RealPackageTools) {
  EXPECT_EQ(install({real("kest-fixture-ok")}), InstallationResultType::SUCCESS)
      << read_file(temp("install-log.txt")).value_or("");
  EXPECT_THAT(events_, ElementsAre("started", "finished"));
  EXPECT_TRUE(installed("kest-fixture-ok"));
  EXPECT_FALSE(fs::exists(project_->packages_directory() + "/lock"));
  // A version with an epoch: the pool file name has none, apt's name has
  // it quoted.
  EXPECT_EQ(install({real("kest-fixture-epoch", "1:1.0")}), InstallationResultType::SUCCESS)
      << read_file(temp("install-log.txt")).value_or("");
  EXPECT_TRUE(installed("kest-fixture-epoch"));

  EXPECT_EQ(install({real("kest-fixture-fail")}), InstallationResultType::FAILED);
  // The result says why, in the package tools' own words.
  EXPECT_THAT(events_, ElementsAre("started", testing::AllOf(testing::StartsWith("failed: Installation Failed: "),
                                                             testing::HasSubstr("dpkg: error processing package "
                                                                                "kest-fixture-fail"))));
  EXPECT_EQ(read_file(temp("install-result.txt")), "Result: 100\nError\n");

  EXPECT_EQ(install({real("kest-fixture-missing")}), InstallationResultType::INCOMPLETE);
  EXPECT_THAT(events_, ElementsAre("started",
                                   "failed: Installation Incomplete: E: Unable to fetch some archives, "
                                   "maybe run apt-get update or try with --fix-missing?"));
  EXPECT_EQ(read_file(temp("install-result.txt")), "Result: 100\nIncomplete\n");
  EXPECT_FALSE(installed("kest-fixture-missing"));

  purge();
  set("default-installer", "dpkg");
  EXPECT_EQ(install({package("kest-fixture-ok", "1.0", "pool/kest-fixture-ok_1.0_all.deb")}),
            InstallationResultType::SUCCESS);
  EXPECT_TRUE(installed("kest-fixture-ok"));
  EXPECT_EQ(install({package("kest-fixture-fail", "1.0", "pool/kest-fixture-fail_1.0_all.deb")}),
            InstallationResultType::FAILED);
  EXPECT_EQ(read_file(temp("install-result.txt")), "Result: 1\n");
}

}  // namespace
}  // namespace kest
