// What the server writes is the user's alone: under the creation mask the
// server sets at start, the data tree, a project captured from a computer
// whose files every user may read, and a downloaded list and package hold
// nothing another user may read, enter or change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "core/download_manager.h"
#include "core/linux_information.h"
#include "core/project.h"
#include "debian/source.h"
#include "os/base_manager.h"
#include "os/file_safety.h"
#include "os/test_http_server.h"
#include "os/test_support.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Sets the server's creation mask for one test, and gives the old one back.
class ServerMask {
 public:
  ServerMask() : old_(::umask(022)) { file_safety::restrict_new_files(); }
  ~ServerMask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Every path under `root` (itself included) that its group or others may
// use, with its mode.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> found;
  auto check = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if (st.st_mode & 077) found.push_back(path.string() + format(" %o", static_cast<unsigned>(st.st_mode & 0777)));
  };
  check(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
  return found;
}

TEST(WrittenModesTest, EverythingWrittenIsTheUsersAlone) {
  TempDir dir;
  // A computer whose apt files are readable by all, as on any Debian system.
  const fs::path root = dir / "computer";
  fs::create_directories(root / "etc/apt/sources.list.d");
  fs::create_directories(root / "etc/apt/preferences.d");
  fs::create_directories(root / "var/lib/apt/lists");
  fs::create_directories(root / "var/lib/dpkg");
  testing_support::TestHttpServer server;
  write_file(root / "etc/apt/sources.list", "deb " + server.url("/debian") + " bookworm main\n");
  const std::string list_name =
      "127.0.0.1:" + std::to_string(server.port()) + "_debian_dists_bookworm_main_binary-amd64_Packages";
  write_file(root / "var/lib/apt/lists" / list_name, "Package: a\nVersion: 1\nArchitecture: all\n\n");
  write_file(root / "var/lib/dpkg/status", "Package: b\nStatus: install ok installed\nVersion: 1\n\n");
  for (const auto& entry : fs::recursive_directory_iterator(root))
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));

  ServerMask mask;
  auto base = std::make_shared<BaseManager>(dir / "data", dir / "projects");
  ASSERT_TRUE(base->create_update_base());
  auto project = std::make_shared<Project>("machine", dir / "projects", base, root.string(),
                                           [] { return std::make_shared<LinuxInformation>(); });
  ASSERT_TRUE(project->create_project()) << project->error_message();

  // A package and a list downloaded into the project, by each program.
  for (const char* program : {"axel", "aria2c"}) {
    base->get_main_configuration_file()->set_value("default-downloader", program);
    const std::string name = std::string("p-") + program + "_1_all.deb";
    server.add_file("/debian/pool/" + name, "package bytes");
    auto pkg = std::make_shared<Package>();
    pkg->set_name("p");
    pkg->set_filename(server.url("/debian/pool/" + name));
    auto packages = DownloadManager::from_packages({pkg}, project->packages_directory(), base);
    packages->start();
    EXPECT_TRUE(packages->fetched_file(0)) << program;
    const std::string list_path = std::string("/debian/dists/") + program + "/main/binary-amd64/Packages.gz";
    server.add_file(list_path, "not really gzip");
    auto source = std::make_shared<Source>("deb " + server.url("/debian") + " " + program + " main",
                                           server.url(list_path), server.url("/debian/"), program, "main", "");
    auto lists = DownloadManager::from_sources({source}, project->list_temp_directory(), base);
    lists->start();
    EXPECT_TRUE(lists->fetched_file(0)) << program;
  }

  EXPECT_EQ(open_to_others(dir / "data"), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(dir / "projects"), std::vector<std::string>{});
}

TEST(WrittenModesTest, AnEarlierTreeIsClosedToOtherUsersAtStart) {
  TempDir dir;
  for (const char* sub : {"data", "projects", "projects/old/data/list"}) {
    fs::create_directories(dir / sub);
    fs::permissions(dir / sub, fs::perms(0755));
  }
  BaseManager base(dir / "data", dir / "projects");
  ASSERT_TRUE(base.create_update_base());
  for (const char* sub : {"data", "projects"})
    EXPECT_EQ(fs::status(dir / sub).permissions(), fs::perms::owner_all) << sub;
  // What lies inside stays as it was, and reachable for its owner.
  EXPECT_EQ(fs::status(dir / "projects/old/data/list").permissions(), fs::perms(0755));
}

}  // namespace
}  // namespace kest
