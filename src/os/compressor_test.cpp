/*
 * Runs Compressor::decompress() against the real gzip, xz and lz4 programs and judges it by its
 * return value, its printed text and the files left on disk. The fixture builds a temporary tree
 * whose lists directory receives the results, and most inputs are made on the spot by compressing
 * known text. A test is skipped when the program its fixture asks for is not found. The
 * parameterized suite repeats its tests for the three formats. The expected "External Error" lines
 * and quiet failures belong to the external-program path, so they hold where no built-in
 * decompressor takes the extension.
 */
#include "os/compressor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "os/base_manager.h"
#include "os/test_support.h"
#include "os/which.h"
#include "os/process_manager.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::StartsWith;
using testing_support::list_names;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

class CompressorTest : public testing::Test {
 protected:
  CompressorTest() : base_(dir_ / "data", dir_ / "projects") {
    fs::create_directories(dir_ / "data/bin");
    // decompress() creates no directories; its work files and its result go here, so this one must
    // exist first.
    fs::create_directories(dir_ / "lists");
  }
  void SetUp() override {
    if (!Which::which("gzip", base_)) GTEST_SKIP() << "gzip is not installed";
  }
  // Writes `content` to <name> and compresses it with the real gzip into
  // <name>.gz; returns that path.
  std::string make_gzip_file(const std::string& name, const std::string& content) {
    const std::string plain = dir_ / name;
    write_file(plain, content);
    // gzip replaces the plain file by the .gz one; -n keeps the name and time out of its header. A
    // program that could not start gives an absent status, which also differs from 0.
    EXPECT_EQ(ProcessManager::run_get_status({"gzip", "-n", plain}, ""), 0);
    EXPECT_TRUE(fs::exists(plain + ".gz"));
    return plain + ".gz";
  }
  // Declared before base_, whose initializer already uses it.
  TempDir dir_;
  BaseManager base_;
};

// The source is moved to lists/x_Packages.part.gz, gzip turns that into x_Packages.part, and a
// rename puts this over the older list.
TEST_F(CompressorTest, DecompressesIntoTheDestination) {
  const std::string content = "Package: a\nVersion: 1\n\nPackage: b\nVersion: 2\n";
  const std::string source = make_gzip_file("x_Packages", content);
  const std::string destination = dir_ / "lists/x_Packages";
  write_file(destination, "an older list to be replaced");

  EXPECT_TRUE(Compressor::decompress(source, destination, base_));
  EXPECT_EQ(read_file(destination), content);
  EXPECT_FALSE(fs::exists(source));
  // gzip run directly on the source would have left its output here.
  EXPECT_FALSE(fs::exists(dir_ / "x_Packages")) << "moved, not copied";
}

TEST_F(CompressorTest, AFileLeftByAnInterruptedRunDoesNotBlockTheNext) {
  const std::string source = make_gzip_file("x_Packages", "Package: new\n");
  // Sits beside the source, where decompress() does no work, so it must not get in the way.
  write_file(dir_ / "x_Packages", "stale output of an earlier run");
  // The work files beside the destination, as a run that ended half way leaves them.
  write_file(dir_ / "lists/x_Packages.part", "stale output");
  write_file(dir_ / "lists/x_Packages.part.gz", "stale input");
  const std::string destination = dir_ / "lists/x_Packages";
  EXPECT_TRUE(Compressor::decompress(source, destination, base_));
  EXPECT_EQ(read_file(destination), "Package: new\n");
  // An exact listing, because a leftover .part or .part.gz would not show in the checks above.
  EXPECT_THAT(list_names(dir_ / "lists"), ElementsAre("x_Packages"));
}

// The name alone selects gzip, which then rejects the content with status 1, so nothing is renamed
// into place.
TEST_F(CompressorTest, GzipFailureIsReportedWithItsStatus) {
  const std::string source = dir_ / "x_Packages.gz";
  write_file(source, "this is not gzip data");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(Compressor::decompress(source, dir_ / "lists/x_Packages", base_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "External Error : GZIP : 1\n");
  EXPECT_FALSE(fs::exists(dir_ / "lists/x_Packages"));
}

// Without the directory, moving the source to its work name already fails, so gzip is not started
// and the message comes from the caught filesystem exception.
TEST_F(CompressorTest, FailedMoveIsReported) {
  const std::string source = make_gzip_file("y_Packages", "Package: y\n");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Compressor::decompress(source, dir_ / "no-such-dir/y_Packages", base_));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), StartsWith("Error : "));
}

TEST_F(CompressorTest, GzipFromTheBinDirectoryWhenNotOnThePath) {
  // Compressing the file and looking up the link's target come before PATH is replaced, since both
  // need to find gzip.
  const std::string source = make_gzip_file("z_Packages", "Package: z\n");
  fs::create_symlink(*Which::which("gzip", base_), dir_ / "data/bin/gzip");
  ScopedEnv path("PATH", dir_ / "lists");  // a search path without gzip

  EXPECT_TRUE(Compressor::decompress(source, dir_ / "lists/z_Packages", base_));
  EXPECT_EQ(read_file(dir_ / "lists/z_Packages"), "Package: z\n");
}

// The lookup fails before the source is moved, so the source survives although the default mode is
// kRemove.
TEST_F(CompressorTest, NoGzipAnywhereFailsQuietly) {
  const std::string source = make_gzip_file("w_Packages", "Package: w\n");
  ScopedEnv path("PATH", dir_ / "lists");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(Compressor::decompress(source, dir_ / "lists/w_Packages", base_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::exists(source));
}

// The three formats, each file made by its own program.
struct FormatCase {
  std::string extension;
  std::string program;
  // Expected in the "External Error" line.
  std::string label;
};

// Written out apart from the table in compressor.cpp, so a changed extension or label there makes
// a test fail instead of being followed.
const FormatCase kFormats[] = {
    {".gz", "gzip", "GZIP"},
    {".xz", "xz", "XZ"},
    {".lz4", "lz4", "LZ4"},
};

class CompressorFormatTest : public CompressorTest, public testing::WithParamInterface<FormatCase> {
 protected:
  // Replaces the base class's check, so the xz and lz4 cases do not depend on gzip being
  // installed.
  void SetUp() override {
    if (!Which::which(GetParam().program, base_)) GTEST_SKIP() << GetParam().program << " is not installed";
  }
  // Writes `content` to <name> and compresses it with the real program into
  // <name><extension> (the plain file goes); returns that path.
  std::string make_compressed(const std::string& name, const std::string& content) {
    const std::string plain = dir_ / name;
    const std::string compressed = plain + GetParam().extension;
    write_file(plain, content);
    // Fits xz as it stands: xz writes <name>.xz and deletes the plain file. lz4 keeps its input by
    // default, hence --rm below.
    std::vector<std::string> command = {GetParam().program, plain};
    if (GetParam().program == "gzip") command = {"gzip", "-n", plain};
    if (GetParam().program == "lz4") command = {"lz4", "-q", "--rm", plain, compressed};
    EXPECT_EQ(ProcessManager::run_get_status(command, ""), 0);
    EXPECT_TRUE(fs::exists(compressed));
    EXPECT_FALSE(fs::exists(plain));
    return compressed;
  }
};

// The generator ends each test's name in its program, such as "/gzip"; GoogleTest needs these
// suffixes to be unique.
INSTANTIATE_TEST_SUITE_P(Formats, CompressorFormatTest, testing::ValuesIn(kFormats),
                         [](const auto& info) { return info.param.program; });

TEST_P(CompressorFormatTest, DecompressesByExtensionUsingOrKeepingTheSource) {
  std::string content;
  // Adds up to 87,780 bytes: 22 fixed characters per entry plus its number twice.
  for (int i = 0; i < 3000; ++i) content += format("Package: p%d\nVersion: %d\n\n", i, i);
  const std::string source = make_compressed("x_Packages", content);
  EXPECT_EQ(Compressor::plain_name(source), dir_ / "x_Packages");

  const std::string kept = dir_ / "lists/kept_Packages";
  // kKeep goes first because the kRemove call below uses the source up.
  EXPECT_TRUE(Compressor::decompress(source, kept, base_, SourceFile::kKeep));
  EXPECT_EQ(read_file(kept), content);
  EXPECT_TRUE(fs::exists(source));

  const std::string used = dir_ / "lists/used_Packages";
  write_file(used, "an older list to be replaced");
  EXPECT_TRUE(Compressor::decompress(source, used, base_, SourceFile::kRemove));
  EXPECT_EQ(read_file(used), content);
  // Gone by two routes: for gzip and xz it was moved to the work name, while lz4 read it where it
  // was and clean_up() deleted it.
  EXPECT_FALSE(fs::exists(source));
  EXPECT_THAT(list_names(dir_ / "lists"), ElementsAre("kept_Packages", "used_Packages"));
  EXPECT_THAT(list_names(dir_.path()), ElementsAre("data", "lists"));
}

TEST_P(CompressorFormatTest, DamagedFileLeavesNoPartialOutput) {
  std::string content;
  for (int i = 0; i < 3000; ++i) content += format("Package: p%d\nVersion: %d\n\n", i, i);
  const std::string whole = make_compressed("x_Packages", content);
  const std::string damaged = dir_ / ("damaged" + GetParam().extension);
  // A valid start can let the program write some output before the data runs out, unlike the
  // garbage below.
  write_file(damaged, read_file(whole)->substr(0, 1000));  // cut off half way
  const std::string garbage = dir_ / ("garbage" + GetParam().extension);
  write_file(garbage, "this is not compressed data");

  for (const std::string& source : {damaged, garbage}) {
    // The order matters: kRemove deletes the source even when the call fails, so kKeep must have
    // its turn first.
    for (SourceFile mode : {SourceFile::kKeep, SourceFile::kRemove}) {
      const std::string destination = dir_ / "lists/x_Packages";
      // The program writes to the .part name, so this older list has to outlive the failure.
      write_file(destination, "the list of an earlier download");
      testing::internal::CaptureStdout();
      EXPECT_FALSE(Compressor::decompress(source, destination, base_, mode)) << source;
      // The number after the label is left open because the exit status is the program's own
      // choice.
      EXPECT_THAT(testing::internal::GetCapturedStdout(), StartsWith("External Error : " + GetParam().label + " : "));
      EXPECT_EQ(read_file(destination), "the list of an earlier download") << source;
      EXPECT_THAT(list_names(dir_ / "lists"), ElementsAre("x_Packages")) << source;
      EXPECT_EQ(fs::exists(source), mode == SourceFile::kKeep) << source;
    }
  }
}

// The return after the failed lookup comes before clean_up() exists, so neither a work file nor a
// deleted source may result.
TEST_P(CompressorFormatTest, MissingProgramFailsQuietlyAndKeepsTheSource) {
  const std::string source = make_compressed("w_Packages", "Package: w\n");
  ScopedEnv path("PATH", dir_ / "lists");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Compressor::decompress(source, dir_ / "lists/w_Packages", base_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::exists(source));
  EXPECT_THAT(list_names(dir_ / "lists"), testing::IsEmpty());
}

TEST_F(CompressorTest, NamesWithoutAKnownExtension) {
  // Just the ending counts: ".gz" in the middle of a name does not match, nor does ".lz", which
  // falls short of ".lz4".
  for (const char* name : {"x_Packages", "x_Packages.bz2", "x_Packages.gz.part", "x.lz"}) {
    EXPECT_EQ(Compressor::plain_name(name), name);
  }
  const std::string source = dir_ / "x_Packages.bz2";
  write_file(source, "data");
  testing::internal::CaptureStdout();
  // The extension is rejected before the kRemove default has any effect, so the source must still
  // be there.
  EXPECT_FALSE(Compressor::decompress(source, dir_ / "lists/x_Packages", base_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error : Unknown compression of '" + source + "'\n");
  EXPECT_TRUE(fs::exists(source));
  EXPECT_THAT(list_names(dir_ / "lists"), testing::IsEmpty());
}

}  // namespace
}  // namespace kest
