/*
 * Runs Compressor::decompress with the real gzip on small files in a temporary directory, covering
 * the normal move, leftovers, gzip and move failures, and where gzip is looked for. Most tests
 * compress their own input first, which needs gzip on the PATH, so the tests that narrow the PATH
 * do it afterwards.
 */
#include "base/compressor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base_manager.h"
#include "base/test_support.h"
#include "base/which.h"
#include "process/process_manager.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

class CompressorTest : public testing::Test {
 protected:
  CompressorTest() : base_(dir_ / "data", dir_ / "projects") {
    fs::create_directories(dir_ / "data/bin");
    fs::create_directories(dir_ / "lists");
  }
  // Skipping here keeps the test bodies from running, so they may dereference the result of Which.
  void SetUp() override {
    if (!Which::which("gzip", base_)) GTEST_SKIP() << "gzip is not installed";
  }
  // Writes `content` to <name> and compresses it with the real gzip into
  // <name>.gz; returns that path.
  std::string make_gzip_file(const std::string& name, const std::string& content) {
    const std::string plain = dir_ / name;
    write_file(plain, content);
    // gzip replaces the plain file with the .gz, so only the compressed one is left. EXPECT is
    // used because the fatal ASSERT forms cannot stand in a function that returns a value.
    EXPECT_EQ(ProcessManager::run_get_status({"gzip", "-n", plain}, ""), 0);
    EXPECT_TRUE(fs::exists(plain + ".gz"));
    return plain + ".gz";
  }
  // Declared before base_, whose paths are built from it in the constructor.
  TempDir dir_;
  BaseManager base_;
};

TEST_F(CompressorTest, DecompressesIntoTheDestination) {
  const std::string content = "Package: a\nVersion: 1\n\nPackage: b\nVersion: 2\n";
  const std::string source = make_gzip_file("x_Packages", content);
  const std::string destination = dir_ / "lists/x_Packages";
  write_file(destination, "an older list to be replaced");

  EXPECT_TRUE(Compressor::decompress(source, destination, base_));
  EXPECT_EQ(read_file(destination), content);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_FALSE(fs::exists(dir_ / "x_Packages")) << "moved, not copied";
}

TEST_F(CompressorTest, AFileLeftByAnInterruptedRunDoesNotBlockTheNext) {
  const std::string source = make_gzip_file("x_Packages", "Package: new\n");
  // Written after compressing, since gzip has just taken the plain file of this name away.
  write_file(dir_ / "x_Packages", "stale output of an earlier run");
  const std::string destination = dir_ / "lists/x_Packages";
  EXPECT_TRUE(Compressor::decompress(source, destination, base_));
  EXPECT_EQ(read_file(destination), "Package: new\n");
}

TEST_F(CompressorTest, GzipFailureIsReportedWithItsStatus) {
  const std::string source = dir_ / "x_Packages.gz";
  write_file(source, "this is not gzip data");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(Compressor::decompress(source, dir_ / "lists/x_Packages", base_));
  // The whole output is compared, so any extra line on stdout fails the test; gzip's own complaint
  // goes to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "External Error : GZIP : 1\n");
  EXPECT_FALSE(fs::exists(dir_ / "lists/x_Packages"));
}

TEST_F(CompressorTest, FailedMoveIsReported) {
  const std::string source = make_gzip_file("y_Packages", "Package: y\n");
  testing::internal::CaptureStdout();
  // The missing parent directory makes the rename fail after gzip has succeeded. The rest of the
  // message is the system's wording, so only its start is checked.
  EXPECT_FALSE(Compressor::decompress(source, dir_ / "no-such-dir/y_Packages", base_));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Error : "));
}

TEST_F(CompressorTest, GzipFromTheBinDirectoryWhenNotOnThePath) {
  const std::string source = make_gzip_file("z_Packages", "Package: z\n");
  // The link is made while gzip can still be found on the old PATH.
  fs::create_symlink(*Which::which("gzip", base_), dir_ / "data/bin/gzip");
  ScopedEnv path("PATH", dir_ / "lists");  // a search path without gzip

  EXPECT_TRUE(Compressor::decompress(source, dir_ / "lists/z_Packages", base_));
  EXPECT_EQ(read_file(dir_ / "lists/z_Packages"), "Package: z\n");
}

TEST_F(CompressorTest, NoGzipAnywhereFailsQuietly) {
  const std::string source = make_gzip_file("w_Packages", "Package: w\n");
  // Here data/bin stays empty, so neither place has a gzip.
  ScopedEnv path("PATH", dir_ / "lists");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(Compressor::decompress(source, dir_ / "lists/w_Packages", base_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // decompress gives up before running anything, so the download is still there.
  EXPECT_TRUE(fs::exists(source));
}

}  // namespace
}  // namespace kest
