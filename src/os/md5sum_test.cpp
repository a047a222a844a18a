/*
 * Compares the MD5 and SHA-256 digests of files with known values for empty, short and large
 * contents, and checks that a missing file or a directory gives no digest. Each test works in its
 * own temporary directory.
 */
#include "os/md5sum.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/test_support.h"

namespace kest {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(MD5SumTest, KnownDigests) {
  // The explicit length 3 keeps the zero byte inside the third content; made from the bare
  // literal, the string would end after "a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},  // many read blocks
  };
  TempDir dir;
  for (const auto& [content, digest] : cases) {
    // The cases share one file: the 3-byte content follows one of 43 bytes, so the write must drop
    // the old remainder or the digest would differ.
    write_file(dir / "f", content);
    EXPECT_EQ(MD5Sum::get_md5(dir / "f"), digest) << content.size() << " bytes";
  }
}

TEST(MD5SumTest, KnownSha256Digests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  TempDir dir;
  for (const auto& [content, digest] : cases) {
    write_file(dir / "f", content);
    EXPECT_EQ(MD5Sum::get_sha256(dir / "f"), digest) << content.size() << " bytes";
  }
}

TEST(MD5SumTest, UnreadablePathsGiveNothing) {
  TempDir dir;
  EXPECT_EQ(MD5Sum::get_md5(dir / "missing"), std::nullopt);
  EXPECT_EQ(MD5Sum::get_md5(dir.path()), std::nullopt) << "a directory opens but cannot be read";
  EXPECT_EQ(MD5Sum::get_sha256(dir / "missing"), std::nullopt);
  EXPECT_EQ(MD5Sum::get_sha256(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace kest
