// Finding programs on Windows: ".exe" is added, the system directories are
// searched as Windows does, then the bin directory.
#include "os/which.h"

#include <gtest/gtest.h>

#include "os/base_manager.h"
#include "os/test_support.h"

namespace kest {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(WhichWin32Test, SystemDirectoriesThenTheBinDirectory) {
  TempDir dir;
  BaseManager base(dir / "data", dir / "projects");
  base.create_directories();
  testing_support::ScopedEnv path("PATH", dir / "empty");

  const OptString cmd = Which::which("cmd", base);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(to_lower(*cmd).find("system32\\cmd.exe") != std::string::npos, true) << *cmd;

  EXPECT_EQ(Which::which("aria2c", base), std::nullopt);
  write_file(base.get_bin_directory() + "\\aria2c.exe", "MZ");
  EXPECT_EQ(Which::which("aria2c", base), base.get_bin_directory() + "\\aria2c.exe");
  EXPECT_EQ(Which::which("", base), std::nullopt);
}

}  // namespace
}  // namespace kest
