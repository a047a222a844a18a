// ".gz" and ".xz" lists on Windows, where there is no gzip or xz program:
// zlib and liblzma inside the program, through the same Compressor calls
// the list download makes.
#include "os/builtin_decompressor.h"

#include <gtest/gtest.h>
#include <lzma.h>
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
  // Binary mode matters on Windows: in text mode each 0x0A byte of the compressed data would be
  // written as 0x0D 0x0A and the file would be damaged. A failed ASSERT here returns from this
  // helper only, so the calling test goes on and fails later on the file it lacks.
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  for (const std::string& text : members) {
    z_stream z{};
    // 15 is the largest window (32 KB); adding 16 makes zlib write a gzip header and trailer
    // instead of its own. Without the 16, gzdirect in decompress_builtin would take the file for
    // one that is not gzip.
    ASSERT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // compressBound allows for zlib's smaller wrapper, so 64 bytes more leave room for the gzip
    // one. The buffer has to hold the whole member, because deflate is called once and must answer
    // Z_STREAM_END.
    std::string buffer(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // avail_out is the room left over, so the difference is the member's length. Members follow
    // each other with nothing between them, which is how gzip files are concatenated.
    std::fwrite(buffer.data(), 1, buffer.size() - z.avail_out, out);
    deflateEnd(&z);
  }
  std::fclose(out);
}

// An .xz stream of the texts, each in a block of its own (xz -d reads a
// stream of many blocks, as parallel xz writes them), with the given check.
std::string xz_stream(const std::vector<std::string>& blocks, lzma_check check = LZMA_CHECK_CRC64) {
  lzma_stream z = LZMA_STREAM_INIT;
  // Failure is reported as an empty string. No valid stream is empty, not even that of an empty
  // text, so callers can check for it.
  if (lzma_easy_encoder(&z, 6, check) != LZMA_OK) return "";
  std::string out;
  char buffer[64 * 1024];
  // Runs one action to its end, collecting the output. Without a text the input fields stay as the
  // last run left them, with avail_in at 0, so a flush or finish adds no data.
  auto run = [&](const std::string* text, lzma_action action) {
    if (text) {
      z.next_in = reinterpret_cast<const std::uint8_t*>(text->data());
      z.avail_in = text->size();
    }
    while (true) {
      z.next_out = reinterpret_cast<std::uint8_t*>(buffer);
      z.avail_out = sizeof buffer;
      const lzma_ret ret = lzma_code(&z, action);
      out.append(buffer, sizeof buffer - z.avail_out);
      if (ret == LZMA_STREAM_END) return true;
      if (ret != LZMA_OK) return false;
      // LZMA_RUN never answers LZMA_STREAM_END, so this is its way out: all input taken and room
      // left in the buffer. A full buffer may mean that more output is waiting, so the loop goes
      // round again.
      if (z.avail_in == 0 && z.avail_out != 0 && action == LZMA_RUN) return true;
    }
  };
  bool ok = true;
  // LZMA_FULL_FLUSH closes the current block, so the next text starts a new one. After a failure,
  // && skips the remaining calls on the broken encoder. With no texts only LZMA_FINISH runs, which
  // gives a valid stream without blocks.
  for (const std::string& text : blocks) ok = ok && run(&text, LZMA_RUN) && run(nullptr, LZMA_FULL_FLUSH);
  ok = ok && run(nullptr, LZMA_FINISH);
  lzma_end(&z);
  return ok ? out : "";
}

// Package stanzas that compress as a real list does, not as one repeated byte.
std::string stanzas(int first, int count) {
  std::string text;
  // The text depends on the number alone, so a range can be made again and adjoining ranges join
  // up. For i = 2: version 1.1 (14 % 13), a dependency on pkg0 (2 / 3) and the sum 1013904226, the
  // unsigned product having wrapped at 2^32.
  for (int i = first; i < first + count; ++i)
    text += "Package: pkg" + std::to_string(i) + "\nVersion: 1." + std::to_string(i * 7 % 13) +
            "\nDepends: libc6 (>= 2.36), pkg" + std::to_string(i / 3) + "\nSHA256: " + std::to_string(i * 2654435761u) +
            "\n\n";
  return text;
}

class BuiltinDecompressorTest : public testing::Test {
 protected:
  BuiltinDecompressorTest() {
    base_.create_directories();
    fs::create_directories(dir_ / "lists");
  }
  // Declared before base_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  TempDir dir_;
  BaseManager base_{dir_ / "data", dir_ / "projects"};
};

TEST_F(BuiltinDecompressorTest, GzipAndXzAreBuiltInAndLz4NeedsItsProgram) {
  EXPECT_TRUE(has_builtin_decompressor(".gz"));
  EXPECT_TRUE(has_builtin_decompressor(".xz"));
  EXPECT_FALSE(has_builtin_decompressor(".lz4"));
  // No program in the bin directory: the list download may take ".xz".
  EXPECT_EQ(Compressor::missing_program("a_Packages.gz", base_), std::nullopt);
  EXPECT_EQ(Compressor::missing_program("a_Packages.xz", base_), std::nullopt);
  // The answer is the name of the program that is lacking; nullopt means that nothing is.
  EXPECT_EQ(Compressor::missing_program("a_Packages.lz4", base_), "lz4");
  // A copy in the bin directory is found.
  write_file(base_.get_bin_directory() + "\\lz4.exe", "MZ");
  EXPECT_EQ(Compressor::missing_program("a_Packages.lz4", base_), std::nullopt);
}

TEST_F(BuiltinDecompressorTest, DecompressesOneOrManyMembersInPlaceOfTheDestination) {
  // Larger than the 64 KB read buffer: the two members unpack to 500023 bytes, which
  // decompress_builtin reads in eight rounds, seven full and one of 41271 bytes.
  const std::string big(500000, 'p');
  write_gzip(dir_ / "one.gz", {"Package: a\n"});
  write_gzip(dir_ / "two.gz", {"Package: a\n\n", "Package: b\n" + big});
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
  // Each case fails at another point or for another reason. The cut file reads without an error up
  // to its end, and only the gzerror call after the loop tells. Plain text and the empty file are
  // both turned away by gzdirect before the loop.
  const std::pair<std::string, std::string> cases[] = {
      {"cut", whole.substr(0, whole.size() / 2)},
      {"plain", "Package: not compressed\n"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    write_file(dir_ / (name + ".gz"), bytes);
    write_file(dir_ / "lists/x_Packages", "old list");
    // The capture must be ended by GetCapturedStdout in the same round, since gtest allows one
    // capture of stdout at a time.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Compressor::decompress(dir_ / (name + ".gz"), dir_ / "lists/x_Packages", base_)) << name;
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with "Error : ".
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Error : ", 0), 0u) << name;
    EXPECT_EQ(read_file(dir_ / "lists/x_Packages"), "old list") << name;
    EXPECT_FALSE(fs::exists(dir_ / "lists/x_Packages.part")) << name;
  }
}

TEST_F(BuiltinDecompressorTest, XzStreamsDecompressWholeInPlaceOfTheDestination) {
  // Many times the read and write buffers, across blocks.
  const std::vector<std::string> blocks = {stanzas(0, 30000), stanzas(30000, 30000), stanzas(60000, 5), ""};
  std::string all;
  for (const std::string& b : blocks) all += b;
  const std::string one = xz_stream({"Package: a\n"});
  const std::string two = xz_stream({"Package: b\n"}, LZMA_CHECK_SHA256);
  // Padding between or after streams must come in multiples of four zero bytes, so 4 and 8 are
  // valid lengths. They are built with std::string(n, '\0') because a plain literal would end at
  // its first zero.
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"one block", one, "Package: a\n"},
      {"many blocks, megabytes", xz_stream(blocks), all},
      {"sha-256 check", two, "Package: b\n"},
      // xz -d reads streams one after another, with zero padding between.
      {"two streams and padding", one + std::string(4, '\0') + two + std::string(8, '\0'), "Package: a\nPackage: b\n"},
      {"empty text", xz_stream({}), ""},
  };
  // Keeps the large case large: 4,000,000 bytes fill the 64 KB output buffer of decompress_xz
  // about 61 times.
  ASSERT_GT(all.size(), 4'000'000u);
  for (const Case& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    write_file(dir_ / "in.xz", c.bytes);
    write_file(dir_ / "lists/x_Packages", "old list");
    EXPECT_TRUE(Compressor::decompress(dir_ / "in.xz", dir_ / "lists/x_Packages", base_)) << c.name;
    const std::optional<std::string> got = read_file(dir_ / "lists/x_Packages");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->size(), c.text.size()) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text; the size
    // check above gives the first hint instead.
    EXPECT_TRUE(*got == c.text) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "in.xz")) << c.name << ": a downloaded file is used up";
    EXPECT_FALSE(fs::exists(dir_ / "lists/x_Packages.part")) << c.name;
  }
}

TEST_F(BuiltinDecompressorTest, DamagedXzFilesFailWithTheirFaultAndLeaveTheOldList) {
  const std::string whole = xz_stream({stanzas(0, 20000)});
  // The offsets below count on a stream of some length: the middle has to lie in the block's data,
  // and 30 bytes from the end well behind the header.
  ASSERT_GT(whole.size(), 1000u);
  std::string flipped = whole;
  // XOR with a mask that is not zero changes the byte whatever its value, so the case cannot turn
  // into a valid file by chance.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  std::string bad_check = whole;
  // The stream's last 12 bytes are its footer; the check of the one block
  // and the index come before it: a change there is caught as well.
  bad_check[bad_check.size() - 30] = static_cast<char>(bad_check[bad_check.size() - 30] ^ 0x01);
  // `fault` is a part of the message decompress_xz gives. A cut file ends in LZMA_BUF_ERROR, as
  // LZMA_FINISH finds no more input; changed bytes give LZMA_DATA_ERROR; a wrong start gives
  // LZMA_FORMAT_ERROR. The empty file has a message of its own, chosen because no input was ever
  // read.
  const struct {
    const char* name;
    std::string bytes;
    std::string fault;
  } cases[] = {
      {"cut in half", whole.substr(0, whole.size() / 2), "unexpected end of file"},
      {"cut before the footer", whole.substr(0, whole.size() - 6), "unexpected end of file"},
      {"a byte changed in the data", flipped, "corrupt"},
      {"a byte changed near the end", bad_check, "corrupt"},
      {"gzip, not xz",
       [] {
         // The opening bytes are enough: liblzma compares them with the xz magic and gives up
         // there, so the rest need not be real gzip data.
         std::string text = "\x1f\x8b\x08";
         text += std::string(40, 'x');
         return text;
       }(),
       "not in xz format"},
      {"plain text", "Package: not compressed\n", "not in xz format"},
      // As xz -d: a second stream header that is not one.
      {"garbage after the stream", whole + "trailing garbage here", "corrupt"},
      {"empty", "", "empty file"},
  };
  for (const auto& c : cases) {
    // Both files are written anew in each round, so no case depends on what the one before left
    // behind.
    write_file(dir_ / "bad.xz", c.bytes);
    write_file(dir_ / "lists/x_Packages", "old list");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Compressor::decompress(dir_ / "bad.xz", dir_ / "lists/x_Packages", base_)) << c.name;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Error : ", 0), 0u) << c.name << ": " << out;
    EXPECT_NE(out.find(c.fault), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("bad.xz"), std::string::npos) << c.name << ": names the file: " << out;
    EXPECT_EQ(read_file(dir_ / "lists/x_Packages"), "old list") << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "lists/x_Packages.part")) << c.name;
  }
}

}  // namespace
}  // namespace kest
