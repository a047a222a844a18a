#include "core/linux_information.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing_support::TempDir;
using testing_support::write_file;

TEST(LinuxInformationTest, ArchitectureMapping) {
  // Only "x86_64" and "i686" are renamed; "amd64" and "i386" reach the same results through the
  // plain "binary-" prefix.
  const std::pair<OptString, std::string> cases[] = {
      {"x86_64", "binary-amd64"}, {"i686", "binary-i386"},   {"amd64", "binary-amd64"},
      {"i386", "binary-i386"},    {"armhf", "binary-armhf"}, {std::nullopt, "binary-unknown"},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(LinuxInformation::map_architecture(output), expected);
}

TEST(LinuxInformationTest, LsbValue) {
  const std::pair<OptString, OptString> cases[] = {
      {"Release:\t14.04", "14.04"},
      {"Codename:  trusty  ", "trusty"},
      {"Description:\tUbuntu 14.04: LTS", "Ubuntu 14.04: LTS"},
      {"no colon at all", "no colon at all"},
      {std::nullopt, std::nullopt},
      // A notice without a colon arriving before the value leaves it clean;
      // one arriving after stays at the end of the value.
      {"No LSB modules are available.\nDistributor ID:\tUbuntu", "Ubuntu"},
      {"Distributor ID:\tUbuntu\nNo LSB modules are available.", "Ubuntu\nNo LSB modules are available."},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(LinuxInformation::lsb_value(output), expected);
}

TEST(LinuxInformationTest, UpstreamFileKeepsKeysAndValuesAsWritten) {
  TempDir root;
  fs::create_directories(root / "etc/upstream-release");
  // The last line has no newline and must still be read: it turns the 12.04 stored earlier into
  // 14.04. The spaced " DISTRIB_RELEASE " is a key of its own and does not touch that entry.
  write_file(root / "etc/upstream-release/lsb-release",
             "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=12.04\nDISTRIB_CODENAME=precise\n"
             "DISTRIB_DESCRIPTION=\"Ubuntu 14.04 LTS\"\nA=b=c\nno equals sign\n DISTRIB_RELEASE = 14.04\n"
             "DISTRIB_RELEASE=14.04");
  std::map<std::string, std::string> expected = {
      {"DISTRIB_ID", "Ubuntu"},
      {"DISTRIB_RELEASE", "14.04"},
      {"DISTRIB_CODENAME", "precise"},
      {"DISTRIB_DESCRIPTION", "\"Ubuntu 14.04 LTS\""},
      {"A", "b"},
      {" DISTRIB_RELEASE ", " 14.04"},
  };
  EXPECT_EQ(LinuxInformation::get_all_upstream_lsb_release_data(root.path()), expected);
}

TEST(LinuxInformationTest, UpstreamFileMissingOrUnreadable) {
  TempDir root;
  EXPECT_TRUE(LinuxInformation::get_all_upstream_lsb_release_data(root.path()).empty());

  fs::create_directories(root / "etc/upstream-release/lsb-release");  // a directory: reading fails
  // The path exists, so the early return for a missing file is passed and the read error is
  // printed; capturing has to start before the call to see it.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(LinuxInformation::get_all_upstream_lsb_release_data(root.path()).empty());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Error : "));
}

// Answers the tools from a table and records the calls.
struct FakeTools {
  std::map<std::vector<std::string>, OptString> answers;
  std::vector<std::vector<std::string>> calls;
  // The returned function keeps a pointer to this object, so the FakeTools must outlive every use
  // of it and stay where it is.
  LinuxInformation::ToolRunner runner() {
    return [this](const std::vector<std::string>& arguments) -> OptString {
      calls.push_back(arguments);
      auto it = answers.find(arguments);
      // A command missing from the table answers like a tool that printed nothing, so an empty
      // table stands for a computer where all tools are silent.
      return it == answers.end() ? std::nullopt : it->second;
    };
  }
};

TEST(LinuxInformationTest, ConstructorGathersEveryField) {
  TempDir root;
  fs::create_directories(root / "etc/upstream-release");
  write_file(root / "etc/upstream-release/lsb-release",
             "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=14.04\nDISTRIB_CODENAME=trusty\n");
  const std::string issue = root / "etc/issue.net";
  FakeTools tools;
  tools.answers = {
      {{"dpkg", "--print-architecture"}, "i386"},  {{"dpkg", "--print-foreign-architectures"}, "amd64\narmhf"},
      {{"cat", issue}, "Linux Mint 17 Qiana"},     {{"whoami"}, "user"},
      {{"lsb_release", "-r"}, "Release:\t17"},     {{"lsb_release", "-i"}, "Distributor ID:\tLinuxMint"},
      {{"lsb_release", "-c"}, "Codename:\tqiana"},
  };

  LinuxInformation info(root.path(), tools.runner());

  EXPECT_EQ(info.get_architecture(), "binary-i386");
  EXPECT_EQ(info.get_operating_system(), "Linux Mint 17 Qiana");
  EXPECT_EQ(info.get_computer_name(), "user");
  EXPECT_EQ(info.get_release(), "17");
  EXPECT_EQ(info.get_distribution(), "LinuxMint");
  EXPECT_EQ(info.get_codename(), "qiana");
  EXPECT_EQ(info.get_upstream_distribution(), "Ubuntu");
  EXPECT_EQ(info.get_upstream_release(), "14.04");
  EXPECT_EQ(info.get_upstream_codename(), "trusty");
  EXPECT_THAT(info.get_foreign_architectures(), ElementsAre("amd64", "armhf"));
  EXPECT_THAT(tools.calls, ElementsAre(ElementsAre("dpkg", "--print-architecture"),
                                       ElementsAre("dpkg", "--print-foreign-architectures"), ElementsAre("cat", issue),
                                       ElementsAre("whoami"), ElementsAre("lsb_release", "-r"),
                                       ElementsAre("lsb_release", "-i"), ElementsAre("lsb_release", "-c")));
}

TEST(LinuxInformationTest, SilentToolsAndNoUpstreamFileLeaveFieldsAbsent) {
  TempDir root;
  FakeTools tools;
  LinuxInformation info(root.path(), tools.runner());
  EXPECT_EQ(info.get_architecture(), "binary-unknown");
  for (const OptString* field : {&info.get_operating_system(), &info.get_computer_name(), &info.get_release(),
                                 &info.get_distribution(), &info.get_codename(), &info.get_upstream_distribution(),
                                 &info.get_upstream_release(), &info.get_upstream_codename()}) {
    EXPECT_EQ(*field, std::nullopt);
  }
  EXPECT_TRUE(info.get_foreign_architectures().empty());
}

TEST(LinuxInformationTest, MissingRootGathersNothing) {
  TempDir dir;
  FakeTools tools;
  // The temporary directory exists but "absent" inside it does not, so the constructor returns
  // before its first tool call and even the architecture has no value.
  LinuxInformation info(dir / "absent", tools.runner());
  EXPECT_TRUE(tools.calls.empty());
  EXPECT_EQ(info.get_architecture(), std::nullopt);
}

TEST(LinuxInformationTest, RunsTheRealToolsOnThisComputer) {
  LinuxInformation info;
  // Holds when dpkg answers nothing too, since "binary-unknown" has the same prefix; ASSERT ends
  // the test before the dereference below if there is no value.
  ASSERT_TRUE(info.get_architecture().has_value());
  EXPECT_THAT(*info.get_architecture(), testing::StartsWith("binary-"));
  EXPECT_TRUE(info.get_computer_name().has_value());
}

}  // namespace
}  // namespace kest
