/*
 * Tests the ownership and mode checks on real files in a temporary directory. The fixture builds a
 * tree that passes, and each test then spoils one part and compares the exact message, so the path
 * named and the reason are both fixed. Some expectations depend on whether the tests run as root,
 * since only root can give files away and root is not held back by directory modes.
 */
#include "os/file_safety.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// home/data/bin/root: a wrapper in a tree as the program makes it, with
// the temporary directory standing in for the home directory.
class FileSafetyTest : public testing::Test {
 public:
  // Modes are set with chmod after creation because the process's umask would otherwise influence
  // them. The table test calls this again for each case, so it has to work on a tree that already
  // exists.
  void SetUp() override {
    ::chmod(home_.path().c_str(), 0755);
    fs::create_directories(bin_);
    ::chmod(data_.c_str(), 0700);
    ::chmod(bin_.c_str(), 0700);
    write_file(wrapper_, "#!/bin/sh\n");
    ::chmod(wrapper_.c_str(), 0700);
  }
  // A directory at fault is named by its resolved path, so the comparisons with bin_ or data_ hold
  // only when the temporary path contains no links.
  std::optional<std::string> check() { return file_safety::unsafe_for_root({wrapper_}, home_.path()); }

  // The paths below are built from one another, so the members must stay declared in this order.
  TempDir home_;
  std::string data_ = home_ / "data";
  std::string bin_ = data_ + "/bin";
  std::string wrapper_ = bin_ + "/root";
};

TEST_F(FileSafetyTest, ATreeOnlyItsOwnerCanChangeIsSafe) {
  EXPECT_EQ(check(), std::nullopt);
  // Read and execute rights for others change nothing.
  ::chmod(wrapper_.c_str(), 0755);
  ::chmod(bin_.c_str(), 0755);
  EXPECT_EQ(check(), std::nullopt);
}

// The modes set the group and the others bit separately: 0770 gives write to the group alone, 0702
// and 0757 to others alone. A check that lost one of the two bits would fail here.
TEST_F(FileSafetyTest, WhatAnotherUserCouldChangeIsNamed) {
  struct Case {
    const char* what;
    std::function<std::string(FileSafetyTest&)> spoil;  // returns the path at fault
    const char* why;
  } cases[] = {
      {"group-writable wrapper",
       [](FileSafetyTest& t) {
         ::chmod(t.wrapper_.c_str(), 0770);
         return t.wrapper_;
       },
       " is writable by other users"},
      {"world-writable wrapper",
       [](FileSafetyTest& t) {
         ::chmod(t.wrapper_.c_str(), 0702);
         return t.wrapper_;
       },
       " is writable by other users"},
      {"group-writable bin",
       [](FileSafetyTest& t) {
         ::chmod(t.bin_.c_str(), 0770);
         return t.bin_;
       },
       " is writable by other users"},
      {"world-writable data",
       [](FileSafetyTest& t) {
         ::chmod(t.data_.c_str(), 0707);
         return t.data_;
       },
       " is writable by other users"},
      {"world-writable home",
       [](FileSafetyTest& t) {
         ::chmod(t.home_.path().c_str(), 0757);
         return t.home_.path();
       },
       " is writable by other users"},
      {"wrapper is a link",
       [](FileSafetyTest& t) {
         // The real file keeps its mode 0700 and its owner, so only the link itself can cause the
         // refusal.
         fs::rename(t.wrapper_, t.data_ + "/real");
         fs::create_symlink(t.data_ + "/real", t.wrapper_);
         return t.wrapper_;
       },
       " is not a regular file"},
      {"wrapper missing from a shared directory",
       [](FileSafetyTest& t) {
         // With the file gone only the directory can be at fault, which shows that a missing file
         // does not end the check early.
         fs::remove(t.wrapper_);
         ::chmod(t.bin_.c_str(), 0777);
         return t.bin_;
       },
       " is writable by other users"},
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string path = c.spoil(*this);
    EXPECT_EQ(check(), path + c.why) << c.what;
    ::chmod(home_.path().c_str(), 0755);
    ::chmod(data_.c_str(), 0700);
    ::chmod(bin_.c_str(), 0700);
    // The wrapper has to go before the next SetUp: in the link case, writing to it would follow
    // the link and leave the link in place.
    fs::remove(wrapper_);
    fs::remove(data_ + "/real");
  }
}

TEST_F(FileSafetyTest, AMissingFileInASafeTreePasses) {
  fs::remove(wrapper_);
  EXPECT_EQ(check(), std::nullopt);
}

TEST_F(FileSafetyTest, OnlyTheSuperusersStickyDirectoriesMayBeShared) {
  ::chmod(bin_.c_str(), 01777);
  // Run as root, the directory is root's and sticky, so it passes until it is given away. Run as
  // another user, the same mode 01777 is refused.
  if (::geteuid() == 0) {
    EXPECT_EQ(check(), std::nullopt);
    ASSERT_EQ(::chown(bin_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(check(), bin_ + " belongs to another user");
  } else {
    EXPECT_EQ(check(), bin_ + " is writable by other users");
  }
}

TEST_F(FileSafetyTest, FilesAndDirectoriesOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ASSERT_EQ(::chown(wrapper_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(check(), wrapper_ + " belongs to another user");
  // The wrapper goes back to root first; otherwise its own fault would be reported before the
  // directory is reached.
  ASSERT_EQ(::chown(wrapper_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(bin_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(check(), bin_ + " belongs to another user");
}

TEST_F(FileSafetyTest, EveryFileIsCheckedAndTheFirstFaultIsNamed) {
  const std::string script = data_ + "/install.sh";
  write_file(script, "#!/bin/sh\n");
  ::chmod(script.c_str(), 0666);
  // The wrapper comes first and passes, so the message proves that the loop goes on to the second
  // file.
  EXPECT_EQ(file_safety::unsafe_for_root({wrapper_, script}, home_.path()), script + " is writable by other users");
}

TEST_F(FileSafetyTest, OutsideTheHomeTheWalkGoesToTheRootAndPassesTheSystemsStickyTemp) {
  // The temporary directory lies in /tmp (root's, sticky): with a home
  // elsewhere the walk reaches it and the root, and passes.
  EXPECT_EQ(file_safety::unsafe_for_root({wrapper_}, "/nonexistent-home"), std::nullopt);
  // Above the home directory nothing is checked: an unsafe parent of the
  // home passes when the file is inside the home, and not otherwise.
  const std::string outer = home_ / "outer";
  const std::string inner_home = outer + "/home";
  fs::create_directories(inner_home);
  ::chmod(outer.c_str(), 0777);
  ::chmod(inner_home.c_str(), 0700);
  const std::string file = inner_home + "/root";
  write_file(file, "x");
  ::chmod(file.c_str(), 0700);
  // The walk goes no higher than inner_home, so the 0777 directory above it is not examined.
  EXPECT_EQ(file_safety::unsafe_for_root({file}, inner_home), std::nullopt);
  // An empty home removes that stop: inner_home passes with 0700, then outer fails, being writable
  // by all without the sticky bit.
  EXPECT_EQ(file_safety::unsafe_for_root({file}, ""), outer + " is writable by other users");
}

TEST(FileSafetyCreateTest, CreatingNeedsAWritableExistingAncestorDirectory) {
  TempDir dir;
  EXPECT_TRUE(file_safety::can_create_in(dir.path()));
  // None of the three levels exists, so the climb ends at the temporary directory, which is
  // writable.
  EXPECT_TRUE(file_safety::can_create_in(dir / "not/yet/there"));
  write_file(dir / "file", "x");
  EXPECT_FALSE(file_safety::can_create_in(dir / "file"));
  // The climb from the missing name stops at the plain file, which exists but can hold nothing.
  EXPECT_FALSE(file_safety::can_create_in(dir / "file/below"));
  if (::geteuid() == 0) return;  // the superuser writes anywhere
  fs::create_directories(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  EXPECT_FALSE(file_safety::can_create_in(dir / "locked"));
  EXPECT_FALSE(file_safety::can_create_in(dir / "locked/data"));
}

}  // namespace
}  // namespace kest
