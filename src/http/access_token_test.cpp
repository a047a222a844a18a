/*
 * Runs write_private_file on real files in a temporary directory: once over an existing file, once
 * where the parent directory is missing.
 */
#include "http/access_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kest {
namespace {

namespace fs = std::filesystem;

TEST(AccessTokenTest, PrivateFileIsReplacedWholeWithOwnerRightsOnly) {
  // The process id keeps test runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("kest-token-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "token").string();
  std::ofstream(path) << "old token, readable by all\n";
  // Starting from 0644 shows that the 0600 expected below does not come from the old file.
  fs::permissions(path, fs::perms(0644));
  std::string error;
  ASSERT_TRUE(access_token::write_private_file(path, "secret\n", &error)) << error;
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "secret\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".new"));
  // A directory that does not exist: a reason, and nothing written.
  EXPECT_FALSE(access_token::write_private_file((dir / "missing" / "token").string(), "x", &error));
  // The message must name the path that failed.
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kest
