// ".gz" lists on Windows, where there is no gzip program: zlib inside the
// program, through the same Compressor calls the list download makes.
#include "os/builtin_decompressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "os/base_manager.h"
#include "os/compressor.h"
#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A gzip file of one member per text, as zlib writes them.
void write_gzip(const std::string& path, const std::vector<std::string>& members) {
  // A failed ASSERT_ check returns from this helper only, which must therefore return void; the
  // calling test goes on.
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  for (const std::string& text : members) {
    z_stream z{};
    // Window bits 15 give the largest window, and adding 16 makes zlib write a gzip header and
    // trailer in place of its own.
    ASSERT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // compressBound allows for the zlib wrapper; the 64 spare bytes cover the larger gzip one, so
    // a single deflate call with Z_FINISH can reach Z_STREAM_END.
    std::string buffer(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // avail_out is the space left over, so the difference is the length of this member.
    std::fwrite(buffer.data(), 1, buffer.size() - z.avail_out, out);
    deflateEnd(&z);
  }
  std::fclose(out);
}

class BuiltinDecompressorTest : public testing::Test {
 protected:
  BuiltinDecompressorTest() {
    base_.create_directories();
    fs::create_directories(dir_ / "lists");
  }
  // Declared before base_, whose initialiser builds its paths from it.
  TempDir dir_;
  BaseManager base_{dir_ / "data", dir_ / "projects"};
};

TEST_F(BuiltinDecompressorTest, GzipIsBuiltInAndTheOthersNeedTheirPrograms) {
  EXPECT_TRUE(has_builtin_decompressor(".gz"));
  EXPECT_FALSE(has_builtin_decompressor(".xz"));
  EXPECT_EQ(Compressor::missing_program("a_Packages.gz", base_), std::nullopt);
  EXPECT_EQ(Compressor::missing_program("a_Packages.xz", base_), "xz");
  EXPECT_EQ(Compressor::missing_program("a_Packages.lz4", base_), "lz4");
  // A copy in the bin directory is found.
  write_file(base_.get_bin_directory() + "\\xz.exe", "MZ");
  EXPECT_EQ(Compressor::missing_program("a_Packages.xz", base_), std::nullopt);
}

TEST_F(BuiltinDecompressorTest, DecompressesOneOrManyMembersInPlaceOfTheDestination) {
  // Larger than the 64 KiB buffer of the decompressor, so the read loop runs more than once and
  // the second member crosses buffer borders.
  const std::string big(500000, 'p');
  write_gzip(dir_ / "one.gz", {"Package: a\n"});
  write_gzip(dir_ / "two.gz", {"Package: a\n\n", "Package: b\n" + big});
  // Only this destination exists beforehand, so the test covers both creating a list and replacing
  // one.
  write_file(dir_ / "lists/two_Packages", "old list");

  EXPECT_TRUE(Compressor::decompress(dir_ / "one.gz", dir_ / "lists/one_Packages", base_));
  EXPECT_EQ(read_file(dir_ / "lists/one_Packages"), "Package: a\n");
  EXPECT_FALSE(fs::exists(dir_ / "one.gz")) << "a downloaded file is used up";

  EXPECT_TRUE(Compressor::decompress(dir_ / "two.gz", dir_ / "lists/two_Packages", base_, SourceFile::kKeep));
  EXPECT_EQ(read_file(dir_ / "lists/two_Packages"), "Package: a\n\nPackage: b\n" + big);
  EXPECT_TRUE(fs::exists(dir_ / "two.gz")) << "another program's file is left alone";
  EXPECT_FALSE(fs::exists(dir_ / "lists/two_Packages.part"));
}

TEST_F(BuiltinDecompressorTest, DamagedFilesFailAndLeaveTheOldList) {
  write_gzip(dir_ / "whole.gz", {std::string(100000, 'x')});
  const std::string whole = *read_file(dir_ / "whole.gz");
  // The first ends inside the compressed data, the second has no gzip header and the third has no
  // bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"cut", whole.substr(0, whole.size() / 2)},
      {"plain", "Package: not compressed\n"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    write_file(dir_ / (name + ".gz"), bytes);
    // Written afresh in each round, so a case that damaged the list can't make the next one fail
    // too.
    write_file(dir_ / "lists/x_Packages", "old list");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Compressor::decompress(dir_ / (name + ".gz"), dir_ / "lists/x_Packages", base_)) << name;
    // rfind with position 0 matches only at the start, so the output must begin with the prefix.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Error : ", 0), 0u) << name;
    EXPECT_EQ(read_file(dir_ / "lists/x_Packages"), "old list") << name;
    EXPECT_FALSE(fs::exists(dir_ / "lists/x_Packages.part")) << name;
  }
}

}  // namespace
}  // namespace kest
