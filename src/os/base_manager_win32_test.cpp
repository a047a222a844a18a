// The data tree on Windows: everything but the privilege wrapper, a bash
// script for the home computer's root steps that nothing there could run.
#include "os/base_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(BaseManagerWin32Test, NoPrivilegeWrapperIsWrittenAndOnlyOursIsRemoved) {
  const struct {
    const char* name;
    std::string before;  // the bin directory's "root" at the start; empty: none
    bool kept;
  } cases[] = {
      {"fresh tree", "", false},
      {"this program's wrapper", std::string(BaseManager::root_command_text()), false},
      {"an earlier version's wrapper", "#!/bin/bash\npkexec env DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY $@\n", false},
      {"the user's own file", "@echo my own\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BaseManager base(dir / "data", dir / "projects");
    const std::string wrapper = base.get_root_command_file();
    if (!c.before.empty()) {
      fs::create_directories(base.get_bin_directory());
      write_file(wrapper, c.before);
    }
    EXPECT_TRUE(base.create_update_base());
    EXPECT_TRUE(base.check_directories());
    EXPECT_TRUE(base.check_configuration_files());
    EXPECT_EQ(fs::exists(wrapper), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_file(wrapper), c.before);
    }
  }
}

}  // namespace
}  // namespace kest
