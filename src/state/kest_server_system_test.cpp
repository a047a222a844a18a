// The server state under concurrent use: background work on its threads
// while the test thread reads and pages as request handlers do. Run under
// ThreadSanitizer in CI.
#include "state/kest_server_system.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/base_manager.h"
#include "base/md5sum.h"
#include "base/test_support.h"
#include "process/test_http_server.h"
#include "project/kest_system.h"
#include "project/project.h"
#include "repository/repository_manager.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::TestHttpServer;

// Waits until the predicate holds; false after ten seconds.
template <typename F>
bool eventually(F&& predicate) {
  for (int i = 0; i < 1000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string md5_of(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += format("%02x", digest[i]);
  return hex;
}

// A data tree and one project, "home", with a source list naming the test
// server and a downloaded package list.
class ServerSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    system_ = std::make_shared<KestServerSystem>();
    system_->set_pause_for_tests(std::chrono::milliseconds(5));
    ASSERT_TRUE(system_->initialize_kest_system(dir_ / "data", dir_ / "projects"));
  }

  void make_project(const std::string& packages_text, const std::string& status_text) {
    const std::string p = dir_ / "projects/home";
    fs::create_directories(p + "/data/sources");
    fs::create_directories(p + "/data/list/temp");
    fs::create_directories(p + "/data/packages");
    write_file(p + "/info.kest", "#Melvora Kest Project Information File\nProject Name : home\nArchitecture : binary-amd64\n");
    write_file(p + "/data/sources/sources.list",
               "deb http://127.0.0.1:" + std::to_string(server_.port()) + "/debian bookworm main\n");
    write_file(p + "/data/list/" + list_name(), packages_text);
    write_file(p + "/data/list/status", status_text);
    system_->kest()->get_projects();
    ASSERT_TRUE(system_->open_project("home"));
  }

  std::string list_name() const {
    return "127.0.0.1:" + std::to_string(server_.port()) + "_debian_dists_bookworm_main_binary-amd64_Packages";
  }

  std::string paragraph(const std::string& name, const std::string& version, const std::string& content,
                        const std::string& extra = "") {
    return "Package: " + name + "\nVersion: " + version + "\nFilename: pool/" + name + "_" + version +
           "_amd64.deb\nSize: " + std::to_string(content.size()) + "\nMD5sum: " + md5_of(content) +
           "\nSection: utils\nDescription: " + name + " package\n" + extra + "\n";
  }

  void scan_and_wait() {
    system_->thread_scan_repositories(false);
    ASSERT_TRUE(eventually([&] { return system_->get_status("repository_scanned"); }));
  }

  TempDir dir_;
  TestHttpServer server_;
  std::shared_ptr<KestServerSystem> system_;
};

TEST_F(ServerSystemTest, StartsWithEveryFlagFalseAndEveryResultEmpty) {
  auto flags = system_->flag_status_map();
  EXPECT_EQ(flags.size(), 13u);
  for (const auto& [key, value] : flags) EXPECT_EQ(value, key == "kest_initialized") << key;
  auto results = system_->flag_result_map();
  EXPECT_EQ(results.size(), 8u);
  for (const auto& [key, value] : results) EXPECT_EQ(value, "") << key;
  system_->change_system_status("no_such_flag", true);
  EXPECT_EQ(system_->flag_status_map().size(), 13u);
}

TEST_F(ServerSystemTest, OnlyOneOfManyRacingStartersWinsAFlag) {
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      if (system_->test_and_set_status("project_updating")) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

TEST_F(ServerSystemTest, APollRightAfterAStartSeesTheOperationRunning) {
  make_project(paragraph("a", "1", "x"), "");
  scan_and_wait();
  ASSERT_TRUE(eventually([&] { return !system_->get_status("repository_scanning"); }));
  // A long pause keeps each operation's flag up until the checks are done.
  system_->set_pause_for_tests(std::chrono::milliseconds(500));
  struct Case {
    const char* name;
    std::function<void()> start;
    std::vector<std::pair<const char*, bool>> flags;
  } cases[] = {
      {"scan", [&] { system_->thread_scan_repositories(false); },
       {{"repository_scanning", true}, {"repository_scanned", false}}},
      {"project update", [&] { EXPECT_TRUE(system_->thread_update_project()); }, {{"project_updating", true}}},
      {"system update", [&] { EXPECT_TRUE(system_->thread_update_system()); }, {{"system_updating", true}}},
      {"list download", [&] { EXPECT_TRUE(system_->thread_download_repositories(std::string("no-such-ppa"))); },
       {{"repository_downloading", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.start();
    for (const auto& [flag, value] : c.flags) EXPECT_EQ(system_->get_status(flag), value) << flag;
    ASSERT_TRUE(eventually([&] {
      for (const char* flag : {"repository_scanning", "project_updating", "system_updating", "repository_downloading"})
        if (system_->get_status(flag)) return false;
      return true;
    }));
  }
}

TEST_F(ServerSystemTest, AStartedInstallationNeverShowsTheOutcomeOfTheLastOne) {
  system_->set_results({{"install_success", "true"}, {"install_message", "Installation Successful"}});
  auto pkg = std::make_shared<Package>();
  pkg->set_name("x");
  // No project: the installation fails at once, and its result is its own.
  EXPECT_TRUE(system_->thread_install_packages({pkg}));
  const std::string right_after = system_->get_result("install_success");
  EXPECT_TRUE(right_after == "" || right_after == "false") << right_after;
  ASSERT_TRUE(eventually([&] { return !system_->get_status("package_installing"); }));
}

TEST_F(ServerSystemTest, ScanWithoutAProjectFails) {
  EXPECT_FALSE(system_->scan_repositories(false));
  EXPECT_EQ(system_->error_message(), "No opened project");
  EXPECT_FALSE(system_->get_status("repository_scanned"));
  EXPECT_FALSE(system_->get_status("repository_scanning"));
}

TEST_F(ServerSystemTest, OpeningAnUnknownProjectFails) {
  EXPECT_FALSE(system_->open_project("nothing"));
  EXPECT_EQ(system_->error_message(), "Failed to open project nothing");
  EXPECT_FALSE(system_->get_status("project_opened"));
}

TEST_F(ServerSystemTest, HandlersReadAndPageWhileAScanRuns) {
  std::string list;
  for (int i = 0; i < 300; ++i) list += paragraph(format("pkg%03d", i), "1.0", "x");
  make_project(list, "Package: pkg007\nStatus: install ok installed\nVersion: 0.9\n\n");
  scan_and_wait();
  {
    auto lock = system_->read_repository();
    system_->set_current_query(PackageQuery::package_list(
        {system_->kest()->find_package("pkg005"), system_->kest()->find_package("pkg007")}, PackageQueryType::SOME));
    system_->current_query()->set_index(1);
  }
  system_->thread_scan_repositories(false);
  // What request handlers do meanwhile: status polls, lookups, paging.
  for (int i = 0; i < 50 || (i < 2000 && !system_->get_status("repository_scanned")); ++i) {
    auto flags = system_->flag_status_map();
    auto lock = system_->read_repository();
    if (auto query = system_->package_query()) query->next(20);
    if (auto pkg = system_->kest()->find_package("pkg007")) (void)pkg->status();
    system_->mark_package(MarkPackageType::TO_DOWNLOAD, "pkg001");
  }
  ASSERT_TRUE(eventually([&] { return system_->get_status("repository_scanned"); }));
  auto lock = system_->read_repository();
  // The subset being browsed keeps its names and position.
  auto current = system_->current_query();
  ASSERT_EQ(current->get_current_package_list().size(), 2u);
  EXPECT_EQ(current->get_current_package_list()[1]->name(), std::optional<std::string>("pkg007"));
  EXPECT_EQ(current->get_index(), 1);
  EXPECT_EQ(system_->kest()->find_package("pkg007")->status(), PackageStatusType::UPGRADABLE);
  EXPECT_EQ(system_->marked_to_download_packages(), std::vector<std::string>{"pkg001"});
}

TEST_F(ServerSystemTest, MarkingKeepsOneEntryPerAvailableName) {
  make_project(paragraph("a", "1", "x") + paragraph("b", "1", "y"), "");
  scan_and_wait();
  auto lock = system_->read_repository();
  for (const char* name : {"a", "b", "a", "missing"}) system_->mark_package(MarkPackageType::TO_INSTALL, name);
  EXPECT_EQ(system_->marked_to_install_packages(), (std::vector<std::string>{"a", "b"}));
  system_->unmark_package(MarkPackageType::TO_INSTALL, "a");
  EXPECT_EQ(system_->marked_to_install_packages(), std::vector<std::string>{"b"});
  system_->clear_marked_packages(MarkPackageType::TO_INSTALL);
  EXPECT_TRUE(system_->marked_to_install_packages().empty());
}

TEST_F(ServerSystemTest, PackageDownloadReportsProgressAndMarksVerifiedFiles) {
  const std::string good = std::string(20000, 'g'), bad = "served bytes";
  server_.add_file("/debian/pool/good_1_amd64.deb", good);
  server_.add_file("/debian/pool/bad_1_amd64.deb", bad);
  // "bad" is listed with another digest; "gone" is not on the server.
  make_project(paragraph("good", "1", good) + paragraph("bad", "1", "other bytes") + paragraph("gone", "1", "z"),
               "");
  scan_and_wait();
  std::vector<PackagePtr> packages;
  {
    auto lock = system_->read_repository();
    for (const char* name : {"good", "bad", "gone"}) packages.push_back(system_->kest()->find_package(name));
    system_->mark_package(MarkPackageType::TO_DOWNLOAD, "good");
  }
  ASSERT_TRUE(system_->thread_download_packages(packages));
  // A second start while the first runs is refused at once.
  EXPECT_FALSE(system_->thread_download_packages(packages));
  std::optional<DownloadStatus> status;
  while (system_->get_status("package_downloading")) status = system_->download_status();
  status = system_->download_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status_type[0], DownloadStatusType::FINISHED);
  EXPECT_EQ(status->status_type[1], DownloadStatusType::FINISHED);
  EXPECT_EQ(status->status_type[2], DownloadStatusType::FAILED);
  EXPECT_EQ(status->overall_progress_success, 66);
  EXPECT_EQ(status->overall_progress_failed, 33);
  EXPECT_EQ(system_->get_result("download_success"), "false");
  EXPECT_EQ(system_->get_result("download_message"), "failed;Failed to download 1 package(s).");
  auto lock = system_->read_repository();
  EXPECT_EQ(system_->kest()->find_package("good")->status(), PackageStatusType::DOWNLOADED);
  // A file whose digest does not match is offered for clean-up instead.
  EXPECT_EQ(system_->kest()->find_package("bad")->status(), PackageStatusType::AVAILABLE);
  EXPECT_EQ(system_->kest()->repository_manager()->cleanup_package_names(), std::vector<std::string>{"bad"});
  EXPECT_TRUE(system_->marked_to_download_packages().empty());
}

TEST_F(ServerSystemTest, StopEndsADownloadAndNothingStoppedCountsAsDownloaded) {
  const std::string big(4 * 1024 * 1024, 'b');
  server_.add_file("/debian/pool/slow_1_amd64.deb", big, 256 * 1024);
  server_.add_file("/debian/pool/next_1_amd64.deb", "n");
  make_project(paragraph("slow", "1", big) + paragraph("next", "1", "n"), "");
  scan_and_wait();
  std::vector<PackagePtr> packages;
  {
    auto lock = system_->read_repository();
    packages = {system_->kest()->find_package("slow"), system_->kest()->find_package("next")};
  }
  EXPECT_FALSE(system_->download_stop());  // nothing runs yet
  ASSERT_TRUE(system_->thread_download_packages(packages));
  ASSERT_TRUE(eventually([&] {
    auto s = system_->download_status();
    return s && s->progress[0] > 0;
  }));
  EXPECT_TRUE(system_->download_stop());
  ASSERT_TRUE(eventually([&] { return !system_->get_status("package_downloading"); }));
  auto status = system_->download_status();
  EXPECT_EQ(status->status_type[0], DownloadStatusType::FAILED);
  EXPECT_EQ(status->error_message[0], std::optional<std::string>("Stopped"));
  EXPECT_EQ(status->status_type[1], DownloadStatusType::STARTED);  // never started
  auto lock = system_->read_repository();
  EXPECT_NE(system_->kest()->find_package("slow")->status(), PackageStatusType::DOWNLOADED);
}

TEST_F(ServerSystemTest, RepositoryDownloadDecompressesListsAndRescans) {
  make_project("", "");
  scan_and_wait();
  const std::string list = paragraph("fresh", "2.0", "f");
  TempDir gz;
  write_file(gz / "Packages", list);
  ASSERT_EQ(std::system(("gzip -n " + (gz / "Packages")).c_str()), 0);
  server_.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.gz", *read_file(gz / "Packages.gz"));
  ASSERT_TRUE(system_->thread_download_repositories(std::nullopt));
  ASSERT_TRUE(eventually([&] { return system_->get_status("repository_downloading"); }));
  ASSERT_TRUE(eventually([&] {
    return !system_->get_status("repository_downloading") && !system_->get_status("repository_scanning") &&
           system_->get_status("repository_scanned");
  }));
  EXPECT_EQ(system_->get_result("download_success"), "true");
  EXPECT_EQ(system_->get_result("download_message"), "Download Successful");
  EXPECT_EQ(read_file(dir_ / ("projects/home/data/list/" + list_name())), list);
  auto lock = system_->read_repository();
  EXPECT_TRUE(system_->kest()->find_package("fresh"));
}

// The text compressed with the real program ("gzip -n" or "xz").
std::string compressed_with(const std::vector<std::string>& program, const std::string& text,
                            const std::string& extension) {
  TempDir work;
  write_file(work / "Packages", text);
  std::string command;
  for (const std::string& word : program) command += word + " ";
  EXPECT_EQ(std::system((command + "'" + (work / "Packages") + "'").c_str()), 0);
  return read_file(work / ("Packages" + extension)).value_or("");
}

TEST_F(ServerSystemTest, RepositoryDownloadTakesTheReleaseFileAndXzListsFirst) {
  make_project("", "");
  scan_and_wait();
  const std::string lists = dir_ / "projects/home/data/list/";
  const std::string release_prefix = "127.0.0.1:" + std::to_string(server_.port()) + "_debian_dists_bookworm_";
  write_file(lists + release_prefix + "InRelease", "an InRelease of an earlier download");
  // No InRelease: the Release file. Its "all" asks for the binary-all list.
  const std::string release = "Codename: bookworm\nArchitectures: amd64 all\nComponents: main\n";
  server_.add_file("/debian/dists/bookworm/Release", release);
  // The amd64 list only as ".xz", the all list as ".gz".
  const std::string amd64 = paragraph("fresh", "2.0", "f");
  const std::string all = paragraph("common", "1.0", "c");
  server_.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.xz", compressed_with({"xz"}, amd64, ".xz"));
  server_.add_file("/debian/dists/bookworm/main/binary-all/Packages.gz", compressed_with({"gzip", "-n"}, all, ".gz"));

  ASSERT_TRUE(system_->thread_download_repositories(std::nullopt));
  ASSERT_TRUE(eventually([&] { return system_->get_status("repository_downloading"); }));
  ASSERT_TRUE(eventually([&] {
    return !system_->get_status("repository_downloading") && !system_->get_status("repository_scanning") &&
           system_->get_status("repository_scanned");
  }));
  EXPECT_EQ(system_->get_result("download_success"), "true");
  EXPECT_EQ(system_->get_result("download_message"), "Download Successful");
  const auto status = system_->download_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->item_count(), 2) << "one item per list; the release file is none";
  EXPECT_EQ(status->overall_progress_success, 100);

  EXPECT_EQ(read_file(lists + list_name()), amd64);
  EXPECT_EQ(read_file(lists + "127.0.0.1:" + std::to_string(server_.port()) +
                      "_debian_dists_bookworm_main_binary-all_Packages"),
            all);
  EXPECT_EQ(read_file(lists + release_prefix + "Release"), release);
  EXPECT_FALSE(fs::exists(lists + release_prefix + "InRelease"));
  std::vector<std::string> release_requests;
  for (const auto& r : server_.requests())
    if (r.path.ends_with("Release")) release_requests.push_back(r.path);
  ASSERT_FALSE(release_requests.empty());
  EXPECT_EQ(release_requests.front(), "/debian/dists/bookworm/InRelease");
  EXPECT_EQ(release_requests.back(), "/debian/dists/bookworm/Release");
  auto lock = system_->read_repository();
  EXPECT_TRUE(system_->kest()->find_package("fresh"));
  EXPECT_TRUE(system_->kest()->find_package("common"));
}

TEST_F(ServerSystemTest, AStopDuringTheReleaseFetchDownloadsNoList) {
  make_project("", "");
  const std::string slow(200000, 'r');
  server_.add_file("/debian/dists/bookworm/InRelease", slow, 20000);
  server_.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.gz", "never fetched");
  ASSERT_TRUE(system_->thread_download_repositories(std::nullopt));
  ASSERT_TRUE(eventually([&] { return server_.bytes_sent("/debian/dists/bookworm/InRelease") > 1000; }));
  EXPECT_TRUE(system_->download_stop());
  ASSERT_TRUE(eventually([&] { return !system_->get_status("repository_downloading"); }));
  EXPECT_EQ(system_->get_result("download_success"), "false");
  EXPECT_EQ(system_->get_result("download_message"), "Failed to download 1 of 1 repositories");
  for (const auto& r : server_.requests()) EXPECT_TRUE(r.path.ends_with("/InRelease")) << r.path;
}

TEST_F(ServerSystemTest, ReleaseFilesTellWhichArchitectureAllListsToDownload) {
  make_project("", "");
  const std::string lists = dir_ / "projects/home/data/list/";
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  auto signed_text = [](const std::string& fields) {
    return "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n" + fields +
           "-----BEGIN PGP SIGNATURE-----\n\niQIzBAEBCgAd\n-----END PGP SIGNATURE-----\n";
  };
  struct Case {
    std::string release;
    OptString in_release, plain_release;  // served, when present
    bool all_list_wanted;
    std::string kept_file;  // the release file left in the list directory, if any
  } cases[] = {
      {"ownall", signed_text("Architectures: amd64 all\n"), std::nullopt, true, "InRelease"},
      {"debian", std::nullopt, "Architectures: all amd64\nNo-Support-for-Architecture-all: Packages\n", false,
       "Release"},
      {"noall", signed_text("Architectures: amd64\n"), std::nullopt, false, "InRelease"},
      {"missing", std::nullopt, std::nullopt, false, ""},
  };
  std::vector<SourcePtr> sources;
  std::vector<SourcePtr> expected;
  const std::string url = server_.url("/repo/");
  for (const Case& c : cases) {
    const std::string dists = url + "dists/" + c.release + "/";
    if (c.in_release) server_.add_file("/repo/dists/" + c.release + "/InRelease", *c.in_release);
    if (c.plain_release) server_.add_file("/repo/dists/" + c.release + "/Release", *c.plain_release);
    // Older release files that the fetch replaces or removes.
    for (const char* name : {"InRelease", "Release"})
      write_file(lists + host + "_repo_dists_" + c.release + "_" + name, "old");
    for (const char* component : {"main", "contrib"}) {
      for (const char* arch : {"amd64", "all"}) {
        auto source = std::make_shared<Source>("deb " + url + " " + c.release + " " + component,
                                               dists + component + "/binary-" + arch + "/Packages.gz", url,
                                               c.release, component, "");
        source->set_architecture(arch);
        sources.push_back(source);
        if (std::string(arch) == "amd64" || c.all_list_wanted) expected.push_back(source);
      }
    }
  }
  // A flat repository: its release file sits beside its list.
  const std::string flat_url = server_.url("/flat/");
  server_.add_file("/flat/./InRelease", signed_text("Architectures: amd64\n"));
  sources.push_back(
      std::make_shared<Source>("deb " + flat_url + " ./", flat_url + "./Packages.gz", flat_url, "./", "", ""));
  expected.push_back(sources.back());
  sources.push_back(Source::only_filename("status"));
  expected.push_back(sources.back());

  auto kest = system_->kest();
  int item_events = 0;
  kest->download_item_status_changed.connect(
      [&item_events](int, DownloadStatusType, const std::shared_ptr<Downloader>&) { ++item_events; });
  EXPECT_EQ(kest->fetch_release_files(sources), expected);
  EXPECT_EQ(item_events, 0);

  for (const Case& c : cases) {
    for (const char* name : {"InRelease", "Release"}) {
      const std::string file = lists + host + "_repo_dists_" + c.release + "_" + name;
      EXPECT_EQ(fs::exists(file), c.kept_file == name) << file;
    }
    // Each fetch opens with one request for the whole file; axel then asks
    // for the bytes it learnt of.
    int asked = 0;
    for (const auto& r : server_.requests())
      asked += r.path == "/repo/dists/" + c.release + "/InRelease" && r.range.value_or("bytes=0-") == "bytes=0-";
    EXPECT_EQ(asked, 1) << "one fetch per release, whatever its lists: " << c.release;
  }
  EXPECT_EQ(read_file(lists + host + "_repo_dists_ownall_InRelease"), *cases[0].in_release);
  EXPECT_EQ(read_file(lists + host + "_flat_._InRelease"), signed_text("Architectures: amd64\n"));
  EXPECT_TRUE(testing_support::list_names(dir_ / "projects/home/data/list/temp").empty());
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

TEST_F(ServerSystemTest, InstallationOutcomeReachesTheResults) {
  // A project captured from this computer is at home here.
  ASSERT_TRUE(system_->create_project("captured"));
  EXPECT_TRUE(system_->get_status("project_created"));
  EXPECT_FALSE(system_->create_project("captured"));
  EXPECT_EQ(system_->error_message(), "Unable to create project captured. Project exists");
  ASSERT_TRUE(system_->open_project("captured"));
  auto config = system_->kest()->base_manager()->get_main_configuration_file();
  config->set_value("terminals", "kest-no-such-terminal");
  auto pkg = std::make_shared<Package>();
  pkg->set_name("x");
  pkg->set_value("Version", "1");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(system_->thread_install_packages({pkg}));
  ASSERT_TRUE(eventually([&] { return system_->get_result("install_message") != ""; }));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(system_->get_result("install_success"), "false");
  EXPECT_EQ(system_->get_result("install_message"), "Unable to find terminal");
  EXPECT_TRUE(eventually([&] { return !system_->get_status("package_installing"); }));
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

TEST_F(ServerSystemTest, AStopRightAfterTheStartIsNeverASuccess) {
  const std::string big(2 * 1024 * 1024, 's');
  server_.add_file("/debian/pool/slow_1_amd64.deb", big, 64 * 1024);
  make_project(paragraph("slow", "1", big), "");
  scan_and_wait();
  std::vector<PackagePtr> packages;
  {
    auto lock = system_->read_repository();
    packages = {system_->kest()->find_package("slow")};
  }
  // The stop may land before the download has made its downloader or
  // while the item runs; either way nothing is reported as downloaded.
  ASSERT_TRUE(system_->thread_download_packages(packages));
  EXPECT_TRUE(system_->download_stop());
  ASSERT_TRUE(eventually([&] { return !system_->get_status("package_downloading"); }));
  EXPECT_EQ(system_->get_result("download_success"), "false");
  EXPECT_EQ(system_->get_result("download_message"), "failed;Failed to download 1 package(s).");
}

}  // namespace
}  // namespace kest
