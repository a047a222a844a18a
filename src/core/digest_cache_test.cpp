#include "core/digest_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "os/md5sum.h"
#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::sha256_hex;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kName = "hello_1.0_amd64.deb";

// A packages directory with one file, a cache file beside it, and a cache
// whose file reads are counted.
struct CacheFixture {
  TempDir temp;
  std::string dir = temp / "packages";
  std::string cache_file = temp / ".package-digests";
  std::string file = dir + "/" + kName;
  int reads = 0;

  CacheFixture() {
    fs::create_directories(dir);
    write_file(file, "first contents");
  }
  DigestCache open(const std::string& directory) {
    DigestCache cache(cache_file, directory, [this](const std::string& path, DigestAlgorithm algorithm) {
      ++reads;
      return algorithm == DigestAlgorithm::kSha256 ? MD5Sum::get_sha256(path) : MD5Sum::get_md5(path);
    });
    cache.set_settle_ns(0);
    return cache;
  }
  // One scan's round: the digest, and the cache saved.
  OptString round(const std::string& directory) {
    DigestCache cache = open(directory);
    OptString digest = cache.digest(kName, DigestAlgorithm::kSha256);
    EXPECT_TRUE(cache.save());
    return digest;
  }
};

// Same size, other bytes.
void rewrite_same_size(const std::string& path) { write_file(path, "other contents"); }

struct ChangeCase {
  const char* label;
  std::function<void(CacheFixture&)> change;
  bool read_again;
};

TEST(DigestCacheTest, ReadsAFileAgainOnlyWhenItsStampChanged) {
  const ChangeCase cases[] = {
      {"unchanged", [](CacheFixture&) {}, false},
      {"grown", [](CacheFixture& f) { write_file(f.file, "first contents, longer"); }, true},
      {"same size, modification time changed",
       [](CacheFixture& f) {
         const auto before = fs::last_write_time(f.file);
         rewrite_same_size(f.file);
         fs::last_write_time(f.file, before - std::chrono::seconds(5));
       },
       true},
#ifndef _WIN32
      // The status change time moves with any write and no user can set it
      // back: content hidden behind a restored size and time is read again.
      {"same size, modification time set back",
       [](CacheFixture& f) {
         const auto before = fs::last_write_time(f.file);
         rewrite_same_size(f.file);
         fs::last_write_time(f.file, before);
       },
       true},
#endif
      {"replaced by another file (new inode)",
       [](CacheFixture& f) {
         const auto before = fs::last_write_time(f.file);
         const std::string other = f.dir + "/.new";
         write_file(other, "other contents");
         fs::last_write_time(other, before);
         fs::rename(other, f.file);
       },
       true},
      {"cache file damaged", [](CacheFixture& f) { write_file(f.cache_file, "kest-digests 1\tx\ngarbage\tline\n"); },
       true},
      {"cache file cut short",
       [](CacheFixture& f) {
         const std::string text = *FileManager::read_file(f.cache_file);
         write_file(f.cache_file, text.substr(0, text.size() - 3));
       },
       true},
      {"cache file of another format",
       [](CacheFixture& f) {
         std::string text = *FileManager::read_file(f.cache_file);
         text.replace(0, std::string("kest-digests 1").size(), "kest-digests 9");
         write_file(f.cache_file, text);
       },
       true},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    CacheFixture f;
    ASSERT_EQ(f.round(f.dir), sha256_hex("first contents"));
    ASSERT_EQ(f.reads, 1);
    c.change(f);
    const std::string now = *FileManager::read_file(f.file);
    EXPECT_EQ(f.round(f.dir), sha256_hex(now));
    EXPECT_EQ(f.reads, c.read_again ? 2 : 1);
    // The round after finds what this one kept.
    EXPECT_EQ(f.round(f.dir), sha256_hex(now));
    EXPECT_EQ(f.reads, c.read_again ? 2 : 1);
  }
}

TEST(DigestCacheTest, ACacheMadeForAnotherDirectoryIsNotUsed) {
  CacheFixture f;
  ASSERT_TRUE(f.round(f.dir));
  // Another project's directory holding a file of the same name and stamp
  // fields it cannot share (another inode), and the cache copied over.
  const std::string other = f.temp / "other";
  fs::create_directories(other);
  fs::copy_file(f.file, other + "/" + kName);
  EXPECT_EQ(f.round(other), sha256_hex("first contents"));
  EXPECT_EQ(f.reads, 2);
  EXPECT_NE(FileManager::read_file(f.cache_file)->find(other), std::string::npos);
}

#ifndef _WIN32
TEST(DigestCacheTest, TheCacheFileIsTheUsersAlone) {
  CacheFixture f;
  ASSERT_TRUE(f.round(f.dir));
  EXPECT_EQ(fs::status(f.cache_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(DigestCacheTest, KeepsEachAlgorithmApart) {
  CacheFixture f;
  DigestCache cache = f.open(f.dir);
  EXPECT_EQ(cache.digest(kName, DigestAlgorithm::kSha256), sha256_hex("first contents"));
  EXPECT_EQ(cache.digest(kName, DigestAlgorithm::kMd5), testing_support::md5_hex("first contents"));
  ASSERT_TRUE(cache.save());
  DigestCache again = f.open(f.dir);
  EXPECT_EQ(again.digest(kName, DigestAlgorithm::kMd5), testing_support::md5_hex("first contents"));
  EXPECT_EQ(again.digest(kName, DigestAlgorithm::kSha256), sha256_hex("first contents"));
  EXPECT_EQ(f.reads, 2);
}

TEST(DigestCacheTest, ARemovedFileHasNoDigestAndLeavesTheCache) {
  CacheFixture f;
  ASSERT_TRUE(f.round(f.dir));
  fs::remove(f.file);
  EXPECT_EQ(f.round(f.dir), std::nullopt);
  EXPECT_EQ(FileManager::read_file(f.cache_file)->find(kName), std::string::npos);
  // Made again with the same contents: read, never the old entry.
  write_file(f.file, "first contents");
  EXPECT_EQ(f.round(f.dir), sha256_hex("first contents"));
  EXPECT_EQ(f.reads, 2);
}

TEST(DigestCacheTest, AFileWrittenWithinTheSettlingTimeIsNotKept) {
  CacheFixture f;
  for (int i = 0; i < 2; ++i) {
    // The default settling time: the file was written just now.
    DigestCache cache(f.cache_file, f.dir, [&f](const std::string& path, DigestAlgorithm) {
      ++f.reads;
      return MD5Sum::get_sha256(path);
    });
    EXPECT_EQ(cache.digest(kName, DigestAlgorithm::kSha256), sha256_hex("first contents"));
    EXPECT_TRUE(cache.save());
  }
  EXPECT_EQ(f.reads, 2);
}

}  // namespace
}  // namespace kest
