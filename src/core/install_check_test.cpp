/*
 * Checks the two helpers that stand between the project and apt-get: the parser of the printed
 * address lines and the choice of the list directory. The first test works on fixed text alone.
 * The second builds lists in a temporary directory and, where apt-get is installed, also runs it
 * in simulation to show that it finds a package through the linked names but not through the
 * stored ones.
 */
#include "core/install_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "os/process_manager.h"
#include "os/test_support.h"

namespace kest {
namespace {

// Seven lines go in and four come out. The progress line has no opening quote, the broken line has
// no closing one, and "odd.deb" does not split into name, version and architecture.
TEST(InstallCheckTest, UriLinesOfAptGet) {
  const std::vector<std::string> output = {
      "Reading package lists...\n",
      "'http://deb.example/pool/m/mesa/libgbm1_22.3.6-1%2bdeb12u2_amd64.deb' libgbm1_22.3.6-1+deb12u2_amd64.deb "
      "38132 MD5Sum:b346f99cdc30de3f752cd65c5a63b08d\n",
      "'http://deb.example/pool/f/fonts-droid-fallback_6.0.1r16-1.1_all.deb' "
      "fonts-droid-fallback_1%3a6.0.1r16-1.1_all.deb 1806736 SHA256:00\n",
      "'http://deb.example/pool/libc6_2.36-9_i386.deb' libc6_2.36-9_i386.deb 100 \n",
      "'http://deb.example/pool/local_1_none.deb' local_1_none.deb 1 \n",
      "'broken line\n",
      "'http://deb.example/pool/odd.deb' odd.deb 1 \n",
  };
  const auto lines = InstallCheck::parse_uri_lines(output, "amd64");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].name, "libgbm1");
  EXPECT_EQ(lines[0].version, "22.3.6-1+deb12u2");
  // The address keeps its "%2b" as printed, although the version taken from the file name is
  // decoded.
  EXPECT_EQ(lines[0].uri, "http://deb.example/pool/m/mesa/libgbm1_22.3.6-1%2bdeb12u2_amd64.deb");
  // This address has no epoch in its file name; the name and version come from the second field,
  // the name apt would store.
  EXPECT_EQ(lines[1].name, "fonts-droid-fallback");
  EXPECT_EQ(lines[1].version, "1:6.0.1r16-1.1");  // the epoch apt quotes as %3a
  EXPECT_EQ(lines[2].name, "libc6:i386");         // a foreign architecture
  EXPECT_EQ(lines[3].name, "local");              // no architecture
}

#if !defined(_WIN32)
// A list of a source with a port is stored as "127.0.0.1%3a9_...": apt
// finds it only under its own name "127.0.0.1:9_...", which the check's
// list directory gives it.
TEST(InstallCheckTest, AptFindsListsStoredWithoutAColonUnderItsOwnNames) {
  namespace fs = std::filesystem;
  using testing_support::write_file;
  testing_support::TempDir dir;
  const std::string root = dir.path();
  const std::string lists = root + "/project-lists", scratch = root + "/scratch";
  fs::create_directories(scratch);
  // A subdirectory among the lists, to show that only regular files are linked.
  fs::create_directories(lists + "/temp");
  fs::create_directories(root + "/plain-lists");
  // Once "%3a" is read as a colon, the name fits the host, port, suite, component and architecture
  // of the sources line written further down.
  write_file(lists + "/127.0.0.1%3a9_debian_dists_bookworm_main_binary-amd64_Packages",
             "Package: kest-port\nVersion: 1\nArchitecture: amd64\nFilename: pool/kest-port_1_amd64.deb\nSize: 1\n"
             "Description: d\n\n");
  // An empty status file tells apt that nothing is installed. It lies among the lists, so it is
  // linked too, though its name needs no change.
  write_file(lists + "/status", "");

  const std::string seen = InstallCheck::apt_list_directory(lists, scratch);
  EXPECT_EQ(seen, scratch + "/lists");
  // "partial" is made by the call itself, and "temp" does not appear.
  EXPECT_THAT(
      testing_support::list_names(seen),
      testing::ElementsAre("127.0.0.1:9_debian_dists_bookworm_main_binary-amd64_Packages", "partial", "status"));
  // The lists are linked, not copied.
  EXPECT_TRUE(fs::is_symlink(seen + "/status"));

  // Lists all under apt's names are read where they are.
  const std::string plain = root + "/plain-lists";
  write_file(plain + "/host_debian_dists_bookworm_main_binary-amd64_Packages", "");
  // The scratch path given here does not exist, so the next check can show that the call made
  // nothing there.
  EXPECT_EQ(InstallCheck::apt_list_directory(plain, scratch + "/other"), plain);
  EXPECT_FALSE(fs::exists(scratch + "/other"));

  // The checks above need no apt-get and have already run; only the rest is skipped.
  if (!fs::exists("/usr/bin/apt-get")) GTEST_SKIP() << "apt-get is not installed";
  fs::create_directories(root + "/parts");
  fs::create_directories(root + "/cache/archives/partial");
  write_file(root + "/sources.list", "deb [arch=amd64] http://127.0.0.1:9/debian bookworm main\n");
  // Read before apt's parts directory: none of the computer's settings.
  write_file(root + "/apt.conf",
             "Dir::Etc::parts \"" + root + "/parts\";\nDir::Etc::main \"" + root + "/parts/none\";\n");
  // Must stay in scope through both runs below, since apt reads the variable each time it starts.
  testing_support::ScopedEnv config("APT_CONFIG", root + "/apt.conf");
  // Runs a simulated installation ("-s"), so nothing is installed. Only the list directory differs
  // between calls, so a different answer comes from the list names. A run without output gives the
  // empty text.
  auto apt_sees = [&](const std::string& list_directory) {
    return ProcessManager::run_get_output({"apt-get",
                                           "-s",
                                           "-q",
                                           "-o",
                                           "Dir::State=" + root,
                                           "-o",
                                           "Dir::State::Lists=" + list_directory,
                                           "-o",
                                           "Dir::State::status=" + lists + "/status",
                                           "-o",
                                           "Dir::Etc::SourceList=" + root + "/sources.list",
                                           "-o",
                                           "Dir::Etc::SourceParts=" + root + "/parts",
                                           "-o",
                                           "Dir::Cache=" + root + "/cache",
                                           "-o",
                                           "Dir::Log=" + root,
                                           "-o",
                                           "Debug::NoLocking=1",
                                           "-o",
                                           "APT::Architecture=amd64",
                                           "-o",
                                           "APT::Architectures=amd64",
                                           "install",
                                           "kest-port"},
                                          root)
        .value_or("");
  };
  // In a simulation apt prints an "Inst" line with the version for a package it would install.
  // This also proves the setup works, without which the next expectation would say little.
  EXPECT_THAT(apt_sees(seen), testing::HasSubstr("Inst kest-port (1 "));
  EXPECT_THAT(apt_sees(lists), testing::Not(testing::HasSubstr("Inst kest-port"))) << "the stored names alone";
}
#endif

}  // namespace
}  // namespace kest
