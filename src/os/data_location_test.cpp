#include "os/data_location.h"

#include <gtest/gtest.h>

#include "util/path.h"

namespace kest {
namespace {

// Paths are joined with the platform's separator: compared with '/'.
std::string slashes(std::string path) {
  for (char& c : path)
    if (c == kPathSeparator) c = '/';
  return path;
}

TEST(DataLocationTest, ReadOnlyBaseMovesTheDataToTheUsersDataHome) {
  struct Case {
    bool writable;
    const char* xdg;
    const char* data;
    bool per_user;
  } cases[] = {
      {true, "", "/base/data", false},
      {true, "/x/share", "/base/data", false},
      {false, "", "/home/u/.local/share/kest-system/data", true},
      {false, "/x/share", "/x/share/kest-system/data", true},
      // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
      {false, "relative/share", "/home/u/.local/share/kest-system/data", true},
  };
  for (const auto& c : cases) {
    const DataLocation d = choose_data_location("/base", c.writable, "/home/u", c.xdg);
    EXPECT_EQ(slashes(d.data), c.data) << c.writable << " " << c.xdg;
    EXPECT_EQ(d.per_user, c.per_user) << c.writable << " " << c.xdg;
    // The interface is always the shipped copy, the projects always in the home.
    EXPECT_EQ(slashes(d.interface), "/base/data/server");
    EXPECT_EQ(slashes(d.projects), "/home/u/kest-system/projects");
  }
}

}  // namespace
}  // namespace kest
