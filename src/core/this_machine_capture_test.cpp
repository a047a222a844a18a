// Captures a copy of this machine's own apt state (its sources as they are
// kept today, its lists as apt stores them, its dpkg status) from a fixture
// root, then opens and scans the project: a real computer's configuration
// must give a working project. Skipped on a machine with no apt lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "os/base_manager.h"
#include "core/linux_information.h"
#include "os/test_support.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "core/repository_manager.h"
#include "core/source_manager.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Copies the files of `from` whose names pass `take` into `to`.
template <typename Take>
std::size_t copy_files(const fs::path& from, const fs::path& to, Take take) {
  std::size_t copied = 0;
  std::error_code ec;
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    if (!entry.is_regular_file() || !take(entry.path().filename().string())) continue;
    fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
    ++copied;
  }
  return copied;
}

TEST(ThisMachineCaptureTest, CapturedAptStateScansIntoAWorkingProject) {
  std::size_t lists = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/var/lib/apt/lists", ec))
    if (contains(entry.path().filename().string(), "_Packages")) ++lists;
  if (lists == 0 || !fs::exists("/var/lib/dpkg/status")) GTEST_SKIP() << "this machine has no apt lists";

  // The fixture root: this machine's apt configuration, lists and status.
  TempDir dir;
  const fs::path root = dir / "computer";
  fs::create_directories(root / "etc/apt/sources.list.d");
  fs::create_directories(root / "etc/apt/preferences.d");
  if (fs::exists("/etc/apt/sources.list")) fs::copy_file("/etc/apt/sources.list", root / "etc/apt/sources.list");
  const std::size_t source_files =
      copy_files("/etc/apt/sources.list.d", root / "etc/apt/sources.list.d",
                 [](const std::string& name) { return ends_with(name, ".list") || ends_with(name, ".sources"); });
  ASSERT_GT(source_files, 0u);
  copy_files("/var/lib/apt/lists", root / "var/lib/apt/lists",
             [](const std::string& name) { return contains(name, "_Packages") || ends_with(name, "Release"); });
  fs::create_directories(root / "var/lib/dpkg");
  fs::copy_file("/var/lib/dpkg/status", root / "var/lib/dpkg/status");

  auto base = std::make_shared<BaseManager>(dir / "data", dir / "projects");
  ASSERT_TRUE(base->create_update_base());
  auto project = std::make_shared<Project>("machine", dir / "projects", base, root.string(),
                                           [] { return std::make_shared<LinuxInformation>(); });
  ASSERT_TRUE(project->create_project());
  ASSERT_TRUE(project->open_project());

  // Every list of this machine arrived decompressed under apt's plain name.
  std::size_t plain_lists = 0;
  for (const auto& entry : fs::directory_iterator(project->list_directory()))
    if (ends_with(entry.path().filename().string(), "_Packages")) ++plain_lists;
  EXPECT_EQ(plain_lists, lists);

  KestSystem kest(dir / "data", dir / "projects");
  ASSERT_TRUE(kest.create_and_initialize_system());
  kest.open_project(project);
  ASSERT_TRUE(kest.scan_repositories());
  auto sources = kest.source_manager();
  ASSERT_TRUE(sources);
  // Each captured list belongs to a source, under the name apt gave it.
  std::size_t sources_with_lists = 0;
  for (const auto& source : sources->get_sources())
    if (source->filename() != "status" && fs::exists(fs::path(project->list_directory()) / source->filename()))
      ++sources_with_lists;
  EXPECT_EQ(sources_with_lists, lists);
  auto repo = kest.repository_manager();
  ASSERT_TRUE(repo);
  EXPECT_GT(repo->available_packages()->size(), 60000u);
  EXPECT_GT(repo->installed_packages()->size(), 100u);
}

}  // namespace
}  // namespace kest
