// The server state under concurrent use: background work on its threads
// while the test thread reads and pages as request handlers do. Run under
// ThreadSanitizer in CI.
#include "state/kest_server_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "debian/source.h"
#include "os/base_manager.h"
#include "os/md5sum.h"
#include "os/test_support.h"
#include "os/test_http_server.h"
#include "core/kest_system.h"
#include "core/list_trust.h"
#include "core/project.h"
#include "core/repository_manager.h"
#include "core/test_signing_key.h"
#include "core/trust_settings.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::md5_hex;
using testing_support::read_file;
using testing_support::sha256_hex;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using testing_support::TestSigningKey;
using testing_support::write_file;

using testing_support::eventually;

// A release file's "SHA256:" line for the file.
std::string sha256_line(const std::string& content, const std::string& path) {
  // The leading space makes this a continuation line of the "SHA256:" field, so several results
  // can be strung together under one header. Hash and size are both taken from `content`, so pass
  // the bytes as served: the compressed bytes for a ".gz" path, the plain text for a path without
  // extension.
  return " " + sha256_hex(content) + " " + std::to_string(content.size()) + " " + path + "\n";
}

// A data tree and one project, "home", with a source list naming the test
// server and a downloaded package list. Two signing keys, made once for
// the suite: "good", which the project trusts, and "other".
class ServerSystemTest : public testing::Test {
 protected:
  // GoogleTest calls this once per suite, and TwoReleaseDownloadTest inherits it, so it runs again
  // for that suite and fills the same static pointers. Key making happens here rather than in
  // SetUp so that the single tests do not repeat it.
  static void SetUpTestSuite() {
    // Without the means to make keys the pointers stay null. `have_keys()` then answers false and
    // the tests that sign releases skip themselves, while the others still run.
    if (!TestSigningKey::available()) return;
    key_dir_ = new TempDir();
    good_key_ = new TestSigningKey("good", key_dir_->path());
    other_key_ = new TestSigningKey("other", key_dir_->path());
  }
  static void TearDownTestSuite() {
    // The keys go before the directory they were made in. When no key was made, these deletes get
    // null pointers and do nothing.
    delete good_key_;
    delete other_key_;
    delete key_dir_;
    // Back to null, so that the next suite sharing these statics starts from "no keys" and does
    // not find pointers to deleted objects if its own setup makes none.
    good_key_ = other_key_ = nullptr;
    key_dir_ = nullptr;
  }
  // Skips the test when the keys could not be made.
  bool have_keys() const { return good_key_ != nullptr; }
  // Copies the key's keyring into the project's captured keys as the home
  // computer's file `path`.
  static void trust_key(const std::string& project_dir, const TestSigningKey& key,
                        const std::string& path = "/etc/apt/trusted.gpg.d/test.gpg") {
    // `path` is absolute and begins with "/", so it is appended without a separator: the default
    // gives "<project>/data/sources/keys/etc/apt/trusted.gpg.d/test.gpg". The tree under "keys"
    // thus mirrors the home computer's root.
    const std::string to = project_dir + "/data/sources/keys" + path;
    fs::create_directories(fs::path(to).parent_path());
    // Overwriting lets the same path be trusted again with another key; without the option the
    // copy would throw when the file exists.
    fs::copy_file(key.keyring(), to, fs::copy_options::overwrite_existing);
  }

  // Each test gets its own server state over its own temporary folders. If the ASSERT fails,
  // GoogleTest does not run the test body, so the tests may use `system_->kest()` without checking
  // it.
  void SetUp() override {
    system_ = std::make_shared<KestServerSystem>();
    ASSERT_TRUE(system_->initialize_kest_system(dir_ / "data", dir_ / "projects"));
  }

  // Writes the project folder by hand, with `packages_text` as the one downloaded list and
  // `status_text` as the installed packages' status file, then opens it. Nothing is scanned yet: a
  // test that looks packages up calls `scan_and_wait()` afterwards. An ASSERT failing in here ends
  // only this helper, not the calling test.
  void make_project(const std::string& packages_text, const std::string& status_text) {
    const std::string p = dir_ / "projects/home";
    fs::create_directories(p + "/data/sources");
    fs::create_directories(p + "/data/list/temp");
    fs::create_directories(p + "/data/packages");
    write_file(p + "/info.kest",
               "#Melvora Kest Project Information File\nProject Name : home\nArchitecture : binary-amd64\n");
    // Host, port, "/debian", "bookworm" and "main" in this line have to agree with `list_name()`
    // and with the "/debian/..." paths the tests serve. Change one and the scan or the download
    // looks for another file.
    write_file(p + "/data/sources/sources.list",
               "deb http://127.0.0.1:" + std::to_string(server_.port()) + "/debian bookworm main\n");
    write_file(p + "/data/list/" + list_name(), packages_text);
    write_file(p + "/data/list/status", status_text);
    // Reads the projects folder now that the project's files are complete, so that the opening
    // below works on a listing that includes it.
    system_->kest()->get_projects();
    ASSERT_TRUE(system_->open_project("home"));
  }

  std::string list_name() const {
    // The list's name in the project: ":" is escaped there.
    return "127.0.0.1%3a" + std::to_string(server_.port()) + "_debian_dists_bookworm_main_binary-amd64_Packages";
  }

  // One record of a package list. Size and MD5sum come from `content`, so a download verifies only
  // if the same bytes are served as "/debian/pool/<name>_<version>_amd64.deb"; passing other bytes
  // here is how a test gets a digest mismatch. `extra` must end its own lines with a newline. The
  // last newline makes the blank line that closes the record, so records can be concatenated.
  std::string paragraph(const std::string& name, const std::string& version, const std::string& content,
                        const std::string& extra = "") {
    return "Package: " + name + "\nVersion: " + version + "\nFilename: pool/" + name + "_" + version +
           "_amd64.deb\nSize: " + std::to_string(content.size()) + "\nMD5sum: " + md5_hex(content) +
           "\nSection: utils\nDescription: " + name + " package\n" + extra + "\n";
  }

  // Starting a scan drops REPOSITORY_SCANNED before the starter returns, so a flag left by an
  // earlier scan cannot end this wait early. When it returns, REPOSITORY_SCANNING may still be up
  // for a moment; a test that needs it down waits for that itself.
  void scan_and_wait() {
    system_->thread_scan_repositories(false);
    ASSERT_TRUE(eventually([&] { return system_->get_status(StatusFlag::REPOSITORY_SCANNED); }));
  }

  // Members are destroyed in reverse order, so the test lets go of `system_` before the server
  // stops and before the folders the state works in are removed.
  TempDir dir_;
  TestHttpServer server_;
  std::shared_ptr<KestServerSystem> system_;
  // Shared by the tests of a suite, and by the derived fixture's suite too; the tests only read
  // the keys.
  static TempDir* key_dir_;
  static TestSigningKey* good_key_;
  static TestSigningKey* other_key_;
};

TempDir* ServerSystemTest::key_dir_ = nullptr;
TestSigningKey* ServerSystemTest::good_key_ = nullptr;
TestSigningKey* ServerSystemTest::other_key_ = nullptr;

// Checks the size and the names of both tables as well as their first values, so adding a flag or
// a result without updating the counts and the name tables shows up here.
TEST_F(ServerSystemTest, StartsWithEveryFlagFalseAndEveryResultEmpty) {
  auto flags = system_->flag_status_map();
  EXPECT_EQ(flags.size(), 13u);
  // SetUp has already run `initialize_kest_system`, so "kest_initialized" is expected to be true;
  // the other twelve must be false.
  for (const auto& [key, value] : flags) EXPECT_EQ(value, key == "kest_initialized") << key;
  auto results = system_->flag_result_map();
  EXPECT_EQ(results.size(), 8u);
  for (const auto& [key, value] : results) EXPECT_EQ(value, "") << key;
  // No flag other than the named ones can exist; each has a name of its own.
  for (std::size_t i = 0; i < kStatusFlagCount; ++i) {
    // The cast walks the enum from 0 to 12, which works because the enumerators carry no values of
    // their own. After each change the map must still have 13 entries: two flags sharing one name
    // would merge into a single key and make it 12.
    const auto flag = static_cast<StatusFlag>(i);
    system_->change_system_status(flag, true);
    const auto after = system_->flag_status_map();
    EXPECT_EQ(after.size(), 13u);
    EXPECT_TRUE(after.at(flag_name(flag))) << flag_name(flag);
  }
  for (std::size_t i = 0; i < kResultKeyCount; ++i) {
    const auto key = static_cast<ResultKey>(i);
    system_->set_result(key, "x");
    EXPECT_EQ(system_->flag_result_map().at(result_name(key)), "x") << result_name(key);
  }
}

// Sixteen threads ask for the same flag, which nothing clears meanwhile, so exactly one call may
// find it false. With the test and the set as separate steps, two threads could both read false
// and both win.
TEST_F(ServerSystemTest, OnlyOneOfManyRacingStartersWinsAFlag) {
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      if (system_->test_and_set_status(StatusFlag::PROJECT_UPDATING)) ++winners;
    });
  // The joins come before the count is read; otherwise a thread that had not run yet could still
  // add to `winners`.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

// The flags are read straight after the starter returns, with no waiting. That passes reliably
// only if the starter itself raises them before handing over to the new thread; raising them on
// that thread would leave a gap in which a page's first poll sees nothing running.
TEST_F(ServerSystemTest, APollRightAfterAStartSeesTheOperationRunning) {
  make_project(paragraph("a", "1", "x"), "");
  scan_and_wait();
  // `scan_and_wait()` ends at REPOSITORY_SCANNED, which may come before REPOSITORY_SCANNING falls.
  // Waiting for that makes sure the first case sees a flag raised by its own start.
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::REPOSITORY_SCANNING); }));
  PackagePtr installable;
  {
    // The lookup needs the repository lock, but the scope must close before the cases run: the
    // scan takes the lock exclusively and would wait for this reader, while this thread waits for
    // the scan.
    auto lock = system_->read_repository();
    installable = system_->kest()->find_package("a");
  }
  // A starter with the flags expected right after it. The scan has two, since it must also take
  // back the "scanned" state of the scan made above.
  struct Case {
    const char* name;
    std::function<void()> start;
    std::vector<std::pair<StatusFlag, bool>> flags;
  } cases[] = {
      {"scan",
       [&] { system_->thread_scan_repositories(false); },
       {{StatusFlag::REPOSITORY_SCANNING, true}, {StatusFlag::REPOSITORY_SCANNED, false}}},
      {"project update",
       [&] { EXPECT_TRUE(system_->thread_update_project()); },
       {{StatusFlag::PROJECT_UPDATING, true}}},
      {"system update", [&] { EXPECT_TRUE(system_->thread_update_system()); }, {{StatusFlag::SYSTEM_UPDATING, true}}},
      {"list download",
       [&] { EXPECT_TRUE(system_->thread_download_repositories(std::string("no-such-ppa"))); },
       {{StatusFlag::REPOSITORY_DOWNLOADING, true}}},
      {"package download",
       [&] { EXPECT_TRUE(system_->thread_download_packages({})); },
       {{StatusFlag::PACKAGE_DOWNLOADING, true}}},
      // This project is not at home here: the installation ends without
      // any event of its own, so only the start can have raised the flag.
      {"installation",
       [&] { EXPECT_TRUE(system_->thread_install_packages({installable})); },
       {{StatusFlag::PACKAGE_INSTALLING, true}}},
  };
  // The cases run one after another on the same state, so each has to leave the operation flags
  // down for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each operation is held before its end until the checks are done, so
    // that its flag is still up for them.
    std::promise<void> checked;
    // The hook is kept in a std::function, which needs a copyable callable. A shared_future can be
    // captured by copy and waited on more than once; a plain future could not be captured so.
    std::shared_future<void> checks_done = checked.get_future().share();
    // Installed before the start, or a quick operation could end before the hook is there. It
    // stays in place until the next case replaces it, but once its promise is fulfilled the wait
    // returns at once.
    system_->set_before_end_for_tests([checks_done] { checks_done.wait(); });
    c.start();
    for (const auto& [flag, value] : c.flags) EXPECT_EQ(system_->get_status(flag), value) << flag_name(flag);
    // Lets the held operation finish. The checks above are EXPECTs, so a failure among them still
    // reaches this line and does not leave the background thread waiting.
    checked.set_value();
    // Waits for all six operation flags, not only this case's own, because an operation may set
    // off another, as a list download is followed by a scan.
    ASSERT_TRUE(eventually([&] {
      for (StatusFlag flag :
           {StatusFlag::REPOSITORY_SCANNING, StatusFlag::PROJECT_UPDATING, StatusFlag::SYSTEM_UPDATING,
            StatusFlag::REPOSITORY_DOWNLOADING, StatusFlag::PACKAGE_DOWNLOADING, StatusFlag::PACKAGE_INSTALLING})
        if (system_->get_status(flag)) return false;
      return true;
    }));
  }
}

// Puts a success in place as if left by an earlier installation, then starts one that cannot
// succeed. If the starter did not clear the old outcome before returning, a poll could read "true"
// for an installation still under way.
TEST_F(ServerSystemTest, AStartedInstallationNeverShowsTheOutcomeOfTheLastOne) {
  system_->set_results({{ResultKey::INSTALL_SUCCESS, "true"}, {ResultKey::INSTALL_MESSAGE, "Installation Successful"}});
  auto pkg = std::make_shared<Package>();
  pkg->set_name("x");
  // No project: the installation fails at once, and its result is its own.
  EXPECT_TRUE(system_->thread_install_packages({pkg}));
  // Read once into a variable, because the background thread may write between two reads. Both
  // answers are right: empty while the installation runs, "false" when it has already failed.
  const std::string right_after = system_->get_result(ResultKey::INSTALL_SUCCESS);
  EXPECT_TRUE(right_after == "" || right_after == "false") << right_after;
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_INSTALLING); }));
}

#if !defined(_WIN32)  // Windows takes no ":" in a file name
// A project written before list names were escaped holds the list under
// apt's name, with ":": opening it gives the list its new name, and the
// scan reads it.
TEST_F(ServerSystemTest, AListNamedWithAColonByAnOlderVersionIsRead) {
  // Creates the project with an empty list under the escaped name; that file is then swapped for
  // one under the older name.
  make_project("", "");
  const std::string lists = dir_ / "projects/home/data/list/";
  const std::string old_name = apt_list_name(list_name());
  // Guards the test itself: were the two names equal, nothing would be renamed and the checks
  // below would pass without testing anything.
  ASSERT_NE(old_name, list_name());
  // Only the file with ":" may be left, so that the content found later under the escaped name can
  // have come only from the renaming.
  fs::remove(lists + list_name());
  write_file(lists + old_name, paragraph("a", "1", "x"));
  // The project is already open; opening it again is what gives the list its new name. The scan
  // afterwards looks for the escaped name.
  ASSERT_TRUE(system_->open_project("home"));
  scan_and_wait();
  EXPECT_EQ(system_->package_query()->get_current_package_list().size(), 1u);
  EXPECT_EQ(read_file(lists + list_name()), paragraph("a", "1", "x"));
  EXPECT_FALSE(fs::exists(lists + old_name));
}
#endif

// The listings and the "scanned" flag belong to the open project. Were they kept across the
// change, a handler could go on paging through the first project's packages while the second is
// current.
TEST_F(ServerSystemTest, OpeningAnotherProjectForgetsTheScanOfTheFirst) {
  make_project(paragraph("a", "1", "x") + paragraph("b", "1", "y"), "");
  scan_and_wait();
  ASSERT_EQ(system_->package_query()->get_current_package_list().size(), 2u);
  // A second project, with no lists at all.
  const std::string other = dir_ / "projects/other";
  fs::create_directories(other + "/data/sources");
  fs::create_directories(other + "/data/list");
  write_file(other + "/info.kest", "#Melvora Kest Project Information File\nProject Name : other\n");
  write_file(other + "/data/sources/sources.list", "");
  system_->kest()->get_projects();
  ASSERT_TRUE(system_->open_project("other"));
  EXPECT_FALSE(system_->get_status(StatusFlag::REPOSITORY_SCANNED));
  EXPECT_TRUE(system_->get_status(StatusFlag::PROJECT_OPENED));
  // The main listing is expected as an object with no packages, while the browsed subset is
  // expected to be null. Callers of `current_query()` therefore have to check for null after a
  // project is opened.
  EXPECT_EQ(system_->package_query()->get_current_package_list().size(), 0u);
  EXPECT_EQ(system_->current_query(), nullptr);
  // A project without lists still scans successfully: the flag goes up and the listing stays
  // empty.
  scan_and_wait();
  EXPECT_EQ(system_->package_query()->get_current_package_list().size(), 0u);
}

TEST_F(ServerSystemTest, ScanWithoutAProjectFails) {
  // Runs the scan on this thread, so its outcome can be checked without waiting. The failure must
  // also leave REPOSITORY_SCANNING down; otherwise a poll would show a scan that never ends.
  EXPECT_FALSE(system_->scan_repositories(false));
  EXPECT_EQ(system_->error_message(), "No opened project");
  EXPECT_FALSE(system_->get_status(StatusFlag::REPOSITORY_SCANNED));
  EXPECT_FALSE(system_->get_status(StatusFlag::REPOSITORY_SCANNING));
}

TEST_F(ServerSystemTest, OpeningAnUnknownProjectFails) {
  EXPECT_FALSE(system_->open_project("nothing"));
  // The message names the folder that was searched, taken here from the same base manager the
  // facade uses, so the comparison holds wherever the temporary directory lies.
  EXPECT_EQ(system_->error_message(), "Failed to open project nothing: the projects folder " +
                                          system_->kest()->base_manager()->get_projects_directory() +
                                          " holds no project of that name");
  EXPECT_FALSE(system_->get_status(StatusFlag::PROJECT_OPENED));
}

// Reads, pages and marks on this thread while a second scan rebuilds the records behind the same
// lock. The checks at the end cover what has to survive the rebuild: the browsed subset, its
// index, the package's status and the marks.
TEST_F(ServerSystemTest, HandlersReadAndPageWhileAScanRuns) {
  std::string list;
  for (int i = 0; i < 300; ++i) list += paragraph(format("pkg%03d", i), "1.0", "x");
  // pkg007 is installed at 0.9 while the list offers 1.0, which makes it UPGRADABLE after each
  // scan. The other 299 are not installed.
  make_project(list, "Package: pkg007\nStatus: install ok installed\nVersion: 0.9\n\n");
  scan_and_wait();
  {
    auto lock = system_->read_repository();
    // A subset of two packages, as a search or a selection would give. Its records belong to the
    // first scan, so the second has to find the same names again among the new ones.
    system_->set_current_query(PackageQuery::package_list(
        {system_->kest()->find_package("pkg005"), system_->kest()->find_package("pkg007")}, PackageQueryType::SOME));
    // An index other than zero, so that a scan that rebuilt the subset but reset its position
    // would fail the check below.
    system_->current_query()->set_index(1);
  }
  system_->thread_scan_repositories(false);
  // What request handlers do meanwhile: status polls, lookups, paging.
  for (int i = 0; i < 50 || (i < 2000 && !system_->get_status(StatusFlag::REPOSITORY_SCANNED)); ++i) {
    auto flags = system_->flag_status_map();
    // Taken anew in each round and released at its end. Held across the whole loop, it would keep
    // the scan from ever getting the exclusive lock.
    auto lock = system_->read_repository();
    if (auto query = system_->package_query()) query->next(20);
    if (auto pkg = system_->kest()->find_package("pkg007")) (void)pkg->status();
    // Marks the same name in every round, possibly while the scan waits for its turn; the list
    // must still hold it just once at the end.
    system_->mark_package(MarkPackageType::TO_DOWNLOAD, "pkg001");
  }
  ASSERT_TRUE(eventually([&] { return system_->get_status(StatusFlag::REPOSITORY_SCANNED); }));
  // Held to the end of the test, since everything below reads records and listings that a scan may
  // replace.
  auto lock = system_->read_repository();
  // The subset being browsed keeps its names and position.
  auto current = system_->current_query();
  ASSERT_EQ(current->get_current_package_list().size(), 2u);
  EXPECT_EQ(current->get_current_package_list()[1]->name(), std::optional<std::string>("pkg007"));
  EXPECT_EQ(current->get_index(), 1);
  EXPECT_EQ(system_->kest()->find_package("pkg007")->status(), PackageStatusType::UPGRADABLE);
  EXPECT_EQ(system_->marked_to_download_packages(), std::vector<std::string>{"pkg001"});
}

// The four calls mark "a", "b", "a" again and a name no list has. The result is "a", "b": the
// repeat adds nothing, the unknown name is dropped, and the order is that of marking.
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

// Follows one set of marks through four states: another project opened, a new server state over
// the same folders, a scan there, and a copy of the folder under a different root.
TEST_F(ServerSystemTest, MarksAreKeptInTheProjectAcrossARestartAndTheTrip) {
  using Names = std::vector<std::string>;
  make_project(paragraph("a", "1", "x") + paragraph("b", "1", "y") + paragraph("c", "1", "z"), "");
  scan_and_wait();
  {
    // The lock must be released before `open_project` below, which takes it exclusively; the same
    // thread holding it shared would wait for itself.
    auto lock = system_->read_repository();
    // After these three calls "b" is left to install and "c" to download: "missing" is in no list,
    // and "a" is taken back. Those are the marks expected from here on.
    system_->mark_packages(MarkPackageType::TO_INSTALL, {"a", "b", "missing"});
    system_->mark_package(MarkPackageType::TO_DOWNLOAD, "c");
    system_->unmark_package(MarkPackageType::TO_INSTALL, "a");
  }
  // A project of its own marks: none, and opening it does not carry the
  // first one's over.
  const std::string other = dir_ / "projects/other";
  fs::create_directories(other + "/data/sources");
  write_file(other + "/info.kest", "#Melvora Kest Project Information File\nProject Name : other\n");
  // No `get_projects()` comes first, so this also relies on the opening reading the projects
  // folder again for a name it does not know.
  ASSERT_TRUE(system_->open_project("other"));
  EXPECT_TRUE(system_->marked_to_install_packages().empty());
  EXPECT_TRUE(system_->marked_to_download_packages().empty());

  // A restart: a new server state over the same folders has the marks as
  // soon as the project is open, and still after its lists are read.
  auto restarted = std::make_shared<KestServerSystem>();
  // The first state is still alive but has "other" open, so the marks of "home" can reach this one
  // only from the project's folder.
  ASSERT_TRUE(restarted->initialize_kest_system(dir_ / "data", dir_ / "projects"));
  ASSERT_TRUE(restarted->open_project("home"));
  // Checked before any scan: the saved names are restored although there are no package records
  // yet to match them with.
  EXPECT_EQ(restarted->marked_to_install_packages(), Names{"b"});
  EXPECT_EQ(restarted->marked_to_download_packages(), Names{"c"});
  restarted->thread_scan_repositories(false);
  ASSERT_TRUE(eventually([&] { return restarted->get_status(StatusFlag::REPOSITORY_SCANNED); }));
  EXPECT_EQ(restarted->marked_to_install_packages(), Names{"b"});
  {
    auto lock = restarted->read_repository();
    // Changes the marks on the restarted state, so that the copy made below must show the newest
    // ones: "b" still to install, nothing to download.
    restarted->clear_marked_packages(MarkPackageType::TO_DOWNLOAD);
  }
  // The scan's thread may outlast the flag waited for above. Nothing should be at work in the
  // project folder while it is copied.
  restarted->wait_until_idle();

  // The trip: the project folder copied into another computer's projects
  // folder brings its marks.
  TempDir away;
  fs::create_directories(away / "projects");
  // Only the project's folder is copied, not the data directory. Marks kept anywhere else would be
  // missing on the other side.
  fs::copy(dir_ / "projects/home", away / "projects/home", fs::copy_options::recursive);
  auto there = std::make_shared<KestServerSystem>();
  ASSERT_TRUE(there->initialize_kest_system(away / "data", away / "projects"));
  ASSERT_TRUE(there->open_project("home"));
  EXPECT_EQ(there->marked_to_install_packages(), Names{"b"});
  EXPECT_TRUE(there->marked_to_download_packages().empty());
}

// The first line takes a listing in which "late" does not exist yet. The opening has to notice the
// gap and read the folder again, instead of answering from that listing.
TEST_F(ServerSystemTest, AProjectCopiedInSinceTheLastListingOpens) {
  system_->kest()->get_projects();
  const std::string late = dir_ / "projects/late";
  fs::create_directories(late + "/data/sources");
  write_file(late + "/info.kest", "#Melvora Kest Project Information File\nProject Name : late\n");
  ASSERT_TRUE(system_->open_project("late")) << system_->error_message();
  EXPECT_TRUE(system_->get_status(StatusFlag::PROJECT_OPENED));
  auto lock = system_->read_repository();
  ASSERT_NE(system_->kest()->project(), nullptr);
  EXPECT_EQ(system_->kest()->project()->project_name(), "late");
}

// Downloads in two rounds. A mark is dropped only when the package and what it depends on are all
// here, so after the first round "app" is DOWNLOADED and still marked, because "data" could not be
// fetched.
TEST_F(ServerSystemTest, AMarkStaysWhileAnythingThePackageNeedsIsMissing) {
  // "app" comes; "data", which it needs, is not on the server yet.
  const std::string app = "the app", data = "its data";
  server_.add_file("/debian/pool/app_1_amd64.deb", app);
  make_project(paragraph("app", "1", app, "Depends: data\n") + paragraph("data", "1", data), "");
  scan_and_wait();
  // Collects whatever is not yet DOWNLOADED and waits for the download to end. The first call
  // passes both packages and one fails, which gives the "1 package(s)" message; the second passes
  // only "data".
  auto download = [&] {
    std::vector<PackagePtr> packages;
    {
      // Covers just the lookup and the status checks. It is released before the download starts,
      // because marking the finished files needs the lock exclusively.
      auto lock = system_->read_repository();
      for (const char* name : {"app", "data"})
        if (auto pkg = system_->kest()->find_package(name); pkg->status() != PackageStatusType::DOWNLOADED)
          packages.push_back(pkg);
    }
    ASSERT_TRUE(system_->thread_download_packages(packages));
    ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); }));
  };
  {
    auto lock = system_->read_repository();
    system_->mark_package(MarkPackageType::TO_DOWNLOAD, "app");
  }
  download();
  {
    auto lock = system_->read_repository();
    EXPECT_EQ(system_->kest()->find_package("app")->status(), PackageStatusType::DOWNLOADED);
  }
  // app's own file is here, yet it is not ready: it stays to download.
  EXPECT_EQ(system_->marked_to_download_packages(), std::vector<std::string>{"app"});
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), "failed;Failed to download 1 package(s).");
  // With its data here too, the mark has done its work.
  server_.add_file("/debian/pool/data_1_amd64.deb", data);
  // Only "data" is fetched this time, yet it is the mark of "app" that must go: marks are judged
  // again after a download, also for packages that were not part of it.
  download();
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), "Download Successful");
  EXPECT_TRUE(system_->marked_to_download_packages().empty());
}

// One download with three outcomes: a good file, one whose digest is wrong and one the server
// lacks. A failed item must not stop the others, and the overall result is a failure that counts
// two packages.
TEST_F(ServerSystemTest, PackageDownloadReportsProgressAndMarksVerifiedFiles) {
  const std::string good = std::string(20000, 'g'), bad = "served bytes";
  server_.add_file("/debian/pool/good_1_amd64.deb", good);
  server_.add_file("/debian/pool/bad_1_amd64.deb", bad);
  // "bad" is listed with another digest; "gone" is not on the server.
  make_project(paragraph("good", "1", good) + paragraph("bad", "1", "other bytes") + paragraph("gone", "1", "z"), "");
  scan_and_wait();
  std::vector<PackagePtr> packages;
  {
    auto lock = system_->read_repository();
    // The order fixes the slots of the download record: 0 is "good", 1 is "bad", 2 is "gone".
    for (const char* name : {"good", "bad", "gone"}) packages.push_back(system_->kest()->find_package(name));
    system_->mark_package(MarkPackageType::TO_DOWNLOAD, "good");
  }
  ASSERT_TRUE(system_->thread_download_packages(packages));
  // A second start while the first runs is refused at once.
  EXPECT_FALSE(system_->thread_download_packages(packages));
  // Filled over and over while the download runs, so that copying the record overlaps with the
  // workers writing it; this gives ThreadSanitizer something to check.
  std::optional<DownloadStatus> status;
  while (system_->get_status(StatusFlag::PACKAGE_DOWNLOADING)) status = system_->download_status();
  // Copied once more after the flag has fallen. The last copy from the loop may have been made
  // before the final item reported.
  status = system_->download_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status_type[0], DownloadStatusType::FINISHED);
  // A file whose digest does not match fails with the reason, and goes.
  EXPECT_EQ(status->status_type[1], DownloadStatusType::FAILED);
  EXPECT_TRUE(status->error_message[1].value_or("").starts_with(
      "The downloaded file bad_1_amd64.deb does not match its package list"))
      << status->error_message[1].value_or("");
  EXPECT_EQ(status->status_type[2], DownloadStatusType::FAILED);
  // Whole percentages, rounded down: 1 of 3 items is 33 and 2 of 3 is 66, so the two need not add
  // up to 100 even when every item is over.
  EXPECT_EQ(status->overall_progress_success, 33);
  EXPECT_EQ(status->overall_progress_failed, 66);
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "false");
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), "failed;Failed to download 2 package(s).");
  auto lock = system_->read_repository();
  EXPECT_EQ(system_->kest()->find_package("good")->status(), PackageStatusType::DOWNLOADED);
  // The file that failed its digest check leaves no trace: the package is AVAILABLE again, as if
  // it had not been tried, and nothing is listed for cleaning up.
  EXPECT_EQ(system_->kest()->find_package("bad")->status(), PackageStatusType::AVAILABLE);
  EXPECT_TRUE(system_->kest()->repository_manager()->cleanup_package_names().empty());
  EXPECT_TRUE(system_->marked_to_download_packages().empty());
}

// Runs the same download on a small file system once with each downloader. Each has to end in
// FAILED with the system's own text for a full disk, so the user learns the cause whichever
// program is set.
TEST_F(ServerSystemTest, AFullDiskFailsEveryPackageItCutsShort) {
  const std::string big(300 * 1024, 'p');
  server_.add_file("/debian/pool/big_1_amd64.deb", big);
  make_project(paragraph("big", "1", big), "");
  scan_and_wait();
  // Covers the packages directory only after the project is made and scanned, so that only the
  // download meets the lack of space.
  testing_support::SmallDisk disk(dir_ / "projects/home/data/packages", 64);
  if (!disk.available()) GTEST_SKIP() << "filling a small file system needs the superuser";
  auto config = system_->kest()->base_manager()->get_main_configuration_file();
  for (const char* downloader : {"axel", "aria2c"}) {
    SCOPED_TRACE(downloader);
    // Set before the start, so that the downloads of this round are made with this program.
    config->set_value("default-downloader", downloader);
    std::vector<PackagePtr> packages;
    {
      auto lock = system_->read_repository();
      packages.push_back(system_->kest()->find_package("big"));
    }
    // Keeps what is printed during the download, so that it can be shown beside a failed check.
    // The capture has to be ended before the next round starts another.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(system_->thread_download_packages(packages));
    ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); }));
    const std::string out = testing::internal::GetCapturedStdout();
    const auto status = system_->download_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status_type[0], DownloadStatusType::FAILED) << out;
    EXPECT_TRUE(contains(status->error_message[0].value_or(""), "No space left on device"))
        << status->error_message[0].value_or("") << "\n"
        << out;
    EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "false");
    auto lock = system_->read_repository();
    // The cut-off file must not count as the package. It also means that the next downloader has
    // the whole file still to fetch.
    EXPECT_NE(system_->kest()->find_package("big")->status(), PackageStatusType::DOWNLOADED);
  }
}

// Shows the two states a stop leaves behind: the item that was running becomes FAILED with
// "Stopped", while the one still waiting keeps the STARTED value its slot was made with. Neither
// counts as downloaded.
TEST_F(ServerSystemTest, StopEndsADownloadAndNothingStoppedCountsAsDownloaded) {
  // One after another, so that the second item is still waiting.
  system_->kest()->base_manager()->get_main_configuration_file()->set_value("parallel-downloads", "1");
  // Large enough for the transfer to be still under way when the stop comes.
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
  // Waits until the first item has reported some progress, so the stop meets a running transfer.
  // The record is absent before the first download, hence the test of `s` before its slots are
  // read.
  ASSERT_TRUE(eventually([&] {
    auto s = system_->download_status();
    return s && s->progress[0] > 0;
  }));
  EXPECT_TRUE(system_->download_stop());
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); }));
  auto status = system_->download_status();
  EXPECT_EQ(status->status_type[0], DownloadStatusType::FAILED);
  EXPECT_EQ(status->error_message[0], std::optional<std::string>("Stopped"));
  EXPECT_EQ(status->status_type[1], DownloadStatusType::STARTED);  // never started
  auto lock = system_->read_repository();
  EXPECT_NE(system_->kest()->find_package("slow")->status(), PackageStatusType::DOWNLOADED);
}

// Follows a list from the server to the package records: the signed InRelease is checked, the
// ".gz" is verified against it and decompressed into the project, and a scan comes after the
// download.
TEST_F(ServerSystemTest, RepositoryDownloadDecompressesListsAndRescans) {
  if (!have_keys()) GTEST_SKIP() << "gpg is not installed";
  make_project("", "");
  trust_key(dir_ / "projects/home", *good_key_);
  scan_and_wait();
  const std::string list = paragraph("fresh", "2.0", "f");
  TempDir gz;
  write_file(gz / "Packages", list);
  // "-n" keeps the file name and time out of the output. gzip replaces "Packages" by
  // "Packages.gz", which is read back below.
  ASSERT_EQ(std::system(("gzip -n " + (gz / "Packages")).c_str()), 0);
  const std::string compressed = *read_file(gz / "Packages.gz");
  server_.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.gz", compressed);
  // The hash is that of the compressed bytes, since this release names only the ".gz" form.
  server_.add_file("/debian/dists/bookworm/InRelease",
                   good_key_->clearsign("Codename: bookworm\nArchitectures: amd64\nSHA256:\n" +
                                        sha256_line(compressed, "main/binary-amd64/Packages.gz")));
  ASSERT_TRUE(system_->thread_download_repositories(std::nullopt));
  ASSERT_TRUE(eventually([&] { return system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING); }));
  // REPOSITORY_SCANNED was already raised by the scan before the download, so it does not prove by
  // itself that the new list has been read. All three flags together do: no download, no scan
  // running, and a scan completed.
  ASSERT_TRUE(eventually([&] {
    return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
           !system_->get_status(StatusFlag::REPOSITORY_SCANNING) && system_->get_status(StatusFlag::REPOSITORY_SCANNED);
  }));
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), "Download Successful");
  EXPECT_EQ(read_file(dir_ / ("projects/home/data/list/" + list_name())), list);
  // The figures of the download: the one list, in bytes, all of it.
  const auto record = system_->download_status();
  ASSERT_TRUE(record);
  const DownloadProgress::Figures figures = record->figures.figures(std::chrono::steady_clock::now());
  // Bytes are counted as transferred: both figures are the size of the ".gz", not of the
  // decompressed list, and the InRelease is not among them.
  EXPECT_TRUE(figures.total_known);
  EXPECT_EQ(figures.bytes_total, compressed.size());
  EXPECT_EQ(figures.bytes_done, compressed.size());
  EXPECT_EQ(figures.files_done, 1);
  EXPECT_EQ(figures.percent(), 100);
  auto lock = system_->read_repository();
  EXPECT_TRUE(system_->kest()->find_package("fresh"));
}

// The text compressed with the real program ("gzip -n" or "xz").
std::string compressed_with(const std::vector<std::string>& program, const std::string& text,
                            const std::string& extension) {
  // Writes the text as "Packages" in a directory of its own, runs the program on it and returns
  // the bytes of "Packages" plus `extension`, which therefore must be the one the program appends:
  // ".gz" for gzip, ".xz" for xz. If the program fails, the calling test is marked as failed and,
  // with no output file, gets an empty string.
  TempDir work;
  write_file(work / "Packages", text);
  std::string command;
  for (const std::string& word : program) command += word + " ";
  EXPECT_EQ(std::system((command + "'" + (work / "Packages") + "'").c_str()), 0);
  return read_file(work / ("Packages" + extension)).value_or("");
}

TEST_F(ServerSystemTest, RepositoryDownloadTakesTheReleaseFileAndXzListsFirst) {
  if (!have_keys()) GTEST_SKIP() << "gpg is not installed";
  make_project("", "");
  trust_key(dir_ / "projects/home", *good_key_);
  scan_and_wait();
  const std::string lists = dir_ / "projects/home/data/list/";
  const std::string release_prefix = "127.0.0.1%3a" + std::to_string(server_.port()) + "_debian_dists_bookworm_";
  // Stands for a release file that describes other lists. Once the new Release is accepted this
  // one must be gone, or two release files would speak for the same suite.
  write_file(lists + release_prefix + "InRelease", "an InRelease of an earlier download");
  // The amd64 list only as ".xz", the all list as ".gz".
  const std::string amd64 = paragraph("fresh", "2.0", "f");
  const std::string all = paragraph("common", "1.0", "c");
  const std::string amd64_xz = compressed_with({"xz"}, amd64, ".xz");
  const std::string all_gz = compressed_with({"gzip", "-n"}, all, ".gz");
  server_.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.xz", amd64_xz);
  server_.add_file("/debian/dists/bookworm/main/binary-all/Packages.gz", all_gz);
  // No InRelease: the Release file with its detached signature. Its "all"
  // asks for the binary-all list. The amd64 list is named only by its
  // plain form: the decompressed list is checked.
  const std::string release = "Codename: bookworm\nArchitectures: amd64 all\nComponents: main\nSHA256:\n" +
                              sha256_line(amd64, "main/binary-amd64/Packages") +
                              sha256_line(all_gz, "main/binary-all/Packages.gz");
  // Signs exactly the text that is served; a single byte of difference between the two would make
  // the check fail.
  const std::string signature = good_key_->detach_sign(release);
  server_.add_file("/debian/dists/bookworm/Release", release);
  server_.add_file("/debian/dists/bookworm/Release.gpg", signature);

  ASSERT_TRUE(system_->thread_download_repositories(std::nullopt));
  ASSERT_TRUE(eventually([&] { return system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING); }));
  ASSERT_TRUE(eventually([&] {
    return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
           !system_->get_status(StatusFlag::REPOSITORY_SCANNING) && system_->get_status(StatusFlag::REPOSITORY_SCANNED);
  }));
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), "Download Successful");
  const auto status = system_->download_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->item_count(), 2) << "one item per list; the release file is none";
  EXPECT_EQ(status->overall_progress_success, 100);

  EXPECT_EQ(read_file(lists + list_name()), amd64);
  // The ".gz" list for "all" is stored decompressed under its own name, beside the amd64 list that
  // came as ".xz".
  EXPECT_EQ(read_file(lists + "127.0.0.1%3a" + std::to_string(server_.port()) +
                      "_debian_dists_bookworm_main_binary-all_Packages"),
            all);
  EXPECT_EQ(read_file(lists + release_prefix + "Release"), release);
  EXPECT_EQ(read_file(lists + release_prefix + "Release.gpg"), signature);
  EXPECT_FALSE(fs::exists(lists + release_prefix + "InRelease"));
  // Gathers requests whose path ends in "Release". That takes in both "InRelease" and "Release"
  // but not "Release.gpg", so the first and last entries show that the inline form is tried before
  // the detached one.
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

// Both forms named by the release: the smaller one is fetched, and only
// that one.
TEST_F(ServerSystemTest, RepositoryDownloadTakesTheSmallestListTheReleaseNames) {
  if (!have_keys()) GTEST_SKIP() << "gpg is not installed";
  make_project("", "");
  trust_key(dir_ / "projects/home", *good_key_);
  scan_and_wait();
  // A list that xz packs much tighter than gzip.
  std::string amd64;
  // Two hundred records that differ only in their package name.
  for (int i = 0; i < 200; ++i) amd64 += paragraph("p" + std::to_string(i), "1.0", "f");
  const std::string xz = compressed_with({"xz"}, amd64, ".xz");
  // "-1" is gzip's fastest and weakest level, which widens the gap between the two sizes.
  const std::string gz = compressed_with({"gzip", "-n", "-1"}, amd64, ".gz");
  // Guards the test: if the ".xz" were not the smaller one, the request expected at the end would
  // be the wrong choice.
  ASSERT_LT(xz.size(), gz.size());
  server_.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.xz", xz);
  server_.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.gz", gz);
  // The ".gz" is named before the ".xz", so simply taking the first entry would fetch the larger
  // file and fail the check.
  server_.add_file("/debian/dists/bookworm/InRelease",
                   good_key_->clearsign("Codename: bookworm\nArchitectures: amd64\nComponents: main\nSHA256:\n" +
                                        sha256_line(gz, "main/binary-amd64/Packages.gz") +
                                        sha256_line(xz, "main/binary-amd64/Packages.xz")));
  ASSERT_TRUE(system_->thread_download_repositories(std::nullopt));
  ASSERT_TRUE(eventually([&] {
    return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
           !system_->get_status(StatusFlag::REPOSITORY_SCANNING) && system_->get_status(StatusFlag::REPOSITORY_SCANNED);
  }));
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
  EXPECT_EQ(read_file(dir_ / ("projects/home/data/list/" + list_name())), amd64);
  // (axel may open more than one connection for a file.)
  std::set<std::string> list_requests;
  for (const auto& r : server_.requests())
    if (r.path.find("/binary-amd64/") != std::string::npos) list_requests.insert(r.path);
  EXPECT_EQ(list_requests, std::set<std::string>{"/debian/dists/bookworm/main/binary-amd64/Packages.xz"});
}

// Two releases on the test server, "bookworm" and "bookworm-updates", one
// main list each, served gzip'd and named by their releases in both forms.
class TwoReleaseDownloadTest : public ServerSystemTest {
 protected:
  // Builds on the one-source project of the base fixture. A skip in SetUp keeps the test body from
  // running, so the tests of this suite need not ask for the keys themselves.
  void SetUp() override {
    ServerSystemTest::SetUp();
    if (!have_keys()) GTEST_SKIP() << "gpg is not installed";
    make_project("", "");
    trust_key(dir_ / "projects/home", *good_key_);
    // Replaces the single source line written by `make_project` with two. The project is open
    // already, so it has to be opened again for the second source to be known.
    write_file(dir_ / "projects/home/data/sources/sources.list",
               "deb http://127.0.0.1:" + std::to_string(server_.port()) + "/debian bookworm main\n" +
                   "deb http://127.0.0.1:" + std::to_string(server_.port()) + "/debian bookworm-updates main\n");
    system_->kest()->get_projects();
    ASSERT_TRUE(system_->open_project("home"));
    scan_and_wait();
  }

  static std::string list_path(const std::string& release) {
    return "/debian/dists/" + release + "/main/binary-amd64/Packages.gz";
  }
  std::string project_list(const std::string& release) const {
    return dir_ / ("projects/home/data/list/127.0.0.1%3a" + std::to_string(server_.port()) + "_debian_dists_" +
                   release + "_main_binary-amd64_Packages");
  }
  // Serves `list` for the release, with an InRelease naming it; with
  // `named` false the InRelease names no list and the list is gone.
  void publish(const std::string& release, const std::string& list, bool named = true) {
    // Compresses the list and signs an InRelease with the hashes of both forms. The ".gz" hash
    // vouches for what is transferred, the plain one for what the project keeps, and so lets a
    // later download see that the list in place is still current.
    const std::string gz = compressed_with({"gzip", "-n"}, list, ".gz");
    std::string sums = "SHA256:\n";
    if (named) {
      sums += sha256_line(gz, "main/binary-amd64/Packages.gz") + sha256_line(list, "main/binary-amd64/Packages");
      server_.add_file(list_path(release), gz);
    } else {
      // Takes away what an earlier call served, so that the list cannot be fetched by its address
      // although no release names it.
      server_.remove_file(list_path(release));
    }
    server_.add_file(
        "/debian/dists/" + release + "/InRelease",
        good_key_->clearsign("Codename: " + release + "\nArchitectures: amd64\nComponents: main\n" + sums));
  }
  void download_and_wait() {
    // Forgets earlier requests, so that `lists_asked()` and `release_answers()` speak of this
    // download alone.
    server_.clear_requests();
    ASSERT_TRUE(system_->thread_download_repositories(std::nullopt));
    ASSERT_TRUE(eventually([&] { return system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING); }));
    ASSERT_TRUE(eventually([&] {
      return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
             !system_->get_status(StatusFlag::REPOSITORY_SCANNING) &&
             system_->get_status(StatusFlag::REPOSITORY_SCANNED);
    }));
  }
  // Per release: whether its list item finished, and its message.
  std::map<std::string, std::pair<bool, std::string>> outcomes() const {
    // Pairs each source with its status slot by index and files the result under the release name.
    // That is unambiguous because each release here has a single list. Without a download record
    // the map is empty.
    std::map<std::string, std::pair<bool, std::string>> out;
    const auto status = system_->download_status();
    if (!status) return out;
    for (std::size_t i = 0; i < status->sources.size(); ++i)
      out[status->sources[i]->release()] = {status->status_type[i] == DownloadStatusType::FINISHED,
                                            status->error_message[i].value_or("")};
    return out;
  }
  std::string project_release(const std::string& release) const {
    return dir_ / ("projects/home/data/list/127.0.0.1%3a" + std::to_string(server_.port()) + "_debian_dists_" +
                   release + "_InRelease");
  }
  // Per release, whether its InRelease was answered "not modified" in the
  // last download (asked for once).
  std::map<std::string, bool> release_answers() const {
    std::map<std::string, bool> out;
    for (const auto& r : server_.requests()) {
      const std::string prefix = "/debian/dists/";
      if (!r.path.starts_with(prefix) || !r.path.ends_with("/InRelease")) continue;
      // Cuts the release name out of the path; 10 is the length of "/InRelease". For
      // "/debian/dists/bookworm/InRelease", 32 characters with a prefix of 14, that leaves 32 - 14
      // - 10 = 8: "bookworm".
      const std::string release = r.path.substr(prefix.size(), r.path.size() - prefix.size() - 10);
      EXPECT_FALSE(out.contains(release)) << "asked twice: " << r.path;
      out[release] = r.not_modified;
    }
    return out;
  }
  // The lists asked for in the last download, by release.
  std::set<std::string> lists_asked() const {
    // Matches any form of a list, compressed or plain. Being a set, it shows a list once even if
    // the downloader opened several connections for it.
    std::set<std::string> asked;
    for (const auto& r : server_.requests())
      if (r.path.find("/Packages") != std::string::npos) asked.insert(r.path);
    return asked;
  }
};

// The blocks build on one another: each starts from the project and server as the previous one
// left them, so they cannot be reordered or run alone.
TEST_F(TwoReleaseDownloadTest, ASecondDownloadFetchesOnlyTheListsThatChanged) {
  const std::string main_list = paragraph("base", "1.0", "b");
  std::string updates_list = paragraph("fix", "1.1", "f");
  publish("bookworm", main_list);
  publish("bookworm-updates", updates_list);
  download_and_wait();
  EXPECT_EQ(lists_asked(), (std::set<std::string>{list_path("bookworm"), list_path("bookworm-updates")}));
  EXPECT_EQ(read_file(project_list("bookworm-updates")), updates_list);

  // The two ways an item can finish. An unchanged list counts as finished too, and its message
  // slot then holds `kListUnchanged` instead of an error.
  const std::pair<bool, std::string> unchanged{true, kListUnchanged};
  const std::pair<bool, std::string> fetched{true, ""};
  {
    SCOPED_TRACE("nothing changed: only the release files are asked for, and they are not modified");
    download_and_wait();
    EXPECT_EQ(lists_asked(), std::set<std::string>{});
    EXPECT_EQ(release_answers(), (std::map<std::string, bool>{{"bookworm", true}, {"bookworm-updates", true}}));
    EXPECT_EQ(outcomes(), (std::map<std::string, std::pair<bool, std::string>>{{"bookworm", unchanged},
                                                                               {"bookworm-updates", unchanged}}));
    EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
    auto lock = system_->read_repository();
    EXPECT_TRUE(system_->kest()->find_package("fix")) << "the kept lists are scanned as before";
  }
  {
    SCOPED_TRACE("one list changed: only that one is fetched");
    updates_list = paragraph("fix", "1.2", "g");
    // Signs a new InRelease for "bookworm-updates" only. The one of "bookworm" stays byte for byte
    // the same and is therefore answered as not modified.
    publish("bookworm-updates", updates_list);
    download_and_wait();
    EXPECT_EQ(lists_asked(), std::set<std::string>{list_path("bookworm-updates")});
    EXPECT_EQ(release_answers(), (std::map<std::string, bool>{{"bookworm", true}, {"bookworm-updates", false}}));
    EXPECT_EQ(outcomes(), (std::map<std::string, std::pair<bool, std::string>>{{"bookworm", unchanged},
                                                                               {"bookworm-updates", fetched}}));
    EXPECT_EQ(read_file(project_list("bookworm-updates")), updates_list);
  }
  {
    SCOPED_TRACE("the project's release file was deleted or altered: fetched in full, never taken as not modified");
    // One release file is missing and the other is not what was downloaded, so neither may back a
    // "not modified" answer. The lists themselves still match the freshly fetched releases, which
    // is why both are reported as unchanged and none is fetched.
    fs::remove(project_release("bookworm"));
    write_file(project_release("bookworm-updates"), "altered");
    download_and_wait();
    EXPECT_EQ(release_answers(), (std::map<std::string, bool>{{"bookworm", false}, {"bookworm-updates", false}}));
    EXPECT_EQ(outcomes(), (std::map<std::string, std::pair<bool, std::string>>{{"bookworm", unchanged},
                                                                               {"bookworm-updates", unchanged}}));
    EXPECT_NE(read_file(project_release("bookworm-updates")), "altered");
    ASSERT_TRUE(fs::exists(project_release("bookworm")));
  }
  {
    SCOPED_TRACE("the project's list was altered or deleted: fetched again in full");
    // The altered record differs only in its MD5sum: "b" and "x" are both one byte long, so the
    // list keeps its length. Comparing sizes would miss the change; only the hash shows it.
    write_file(project_list("bookworm"), paragraph("base", "1.0", "x"));
    fs::remove(project_list("bookworm-updates"));
    download_and_wait();
    EXPECT_EQ(lists_asked(), (std::set<std::string>{list_path("bookworm"), list_path("bookworm-updates")}));
    EXPECT_EQ(outcomes(), (std::map<std::string, std::pair<bool, std::string>>{{"bookworm", fetched},
                                                                               {"bookworm-updates", fetched}}));
    EXPECT_EQ(read_file(project_list("bookworm")), main_list);
    EXPECT_EQ(read_file(project_list("bookworm-updates")), updates_list);
  }
  {
    SCOPED_TRACE("the release no longer names the list: never taken as unchanged");
    // The project still holds the list of the earlier download, but with no hash in the new
    // release nothing vouches for it, so the item must fail. The other release is unaffected and
    // stays unchanged.
    publish("bookworm-updates", "", false);
    download_and_wait();
    const auto out = outcomes();
    ASSERT_TRUE(out.contains("bookworm-updates"));
    EXPECT_FALSE(out.at("bookworm-updates").first);
    EXPECT_NE(out.at("bookworm-updates").second, kListUnchanged);
    EXPECT_EQ(out.at("bookworm"), unchanged);
  }
}

TEST_F(TwoReleaseDownloadTest, TheReleasesAreFetchedSideBySide) {
  publish("bookworm", paragraph("base", "1.0", "b"));
  publish("bookworm-updates", paragraph("fix", "1.1", "f"));
  // Neither InRelease is answered before both were asked for: fetched one
  // after the other, the first would wait for the bound and fail.
  server_.hold_until_all_asked({"/debian/dists/bookworm/InRelease", "/debian/dists/bookworm-updates/InRelease"},
                               std::chrono::seconds(20));
  download_and_wait();
  // Tells that the hold ended because both requests had come in, not because the 20 seconds ran
  // out.
  EXPECT_TRUE(server_.hold_released_by_requests());
  EXPECT_EQ(outcomes(), (std::map<std::string, std::pair<bool, std::string>>{{"bookworm", {true, ""}},
                                                                             {"bookworm-updates", {true, ""}}}));
}

// Stops while the release file is still on its way, before any list has been chosen. No key is
// needed: the release never arrives whole, so it is never checked.
TEST_F(ServerSystemTest, AStopDuringTheReleaseFetchDownloadsNoList) {
  make_project("", "");
  const std::string slow(200000, 'r');
  server_.add_file("/debian/dists/bookworm/InRelease", slow, 20000);
  server_.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.gz", "never fetched");
  ASSERT_TRUE(system_->thread_download_repositories(std::nullopt));
  // More than 1000 of the 200000 bytes have gone out, so the fetch has begun and most of it is
  // still to come.
  ASSERT_TRUE(eventually([&] { return server_.bytes_sent("/debian/dists/bookworm/InRelease") > 1000; }));
  EXPECT_TRUE(system_->download_stop());
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING); }));
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "false");
  // A stop, not a failure.
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_MESSAGE),
            "stopped;Stopped: 0 of 1 lists downloaded; the others come at the next download.");
  // Only the InRelease was asked for. A request for a list would mean that the download went on
  // after the stop.
  for (const auto& r : server_.requests()) EXPECT_TRUE(r.path.ends_with("/InRelease")) << r.path;
}

// The long descriptions come from the component's Translation list, named
// and vouched for by the same signed release as the package list.
TEST_F(ServerSystemTest, TranslationListsAreFetchedVerifiedAndJoinedToTheirRecordsByMd5) {
  if (!have_keys()) GTEST_SKIP() << "gpg is not installed";
  make_project("", "");
  trust_key(dir_ / "projects/home", *good_key_);
  scan_and_wait();
  const std::string lists = dir_ / "projects/home/data/list/";
  const std::string translation_name =
      "127.0.0.1%3a" + std::to_string(server_.port()) + "_debian_dists_bookworm_main_i18n_Translation-en";
  // Any 32 hex digits will do here: the value only has to be the same in the package record and in
  // the Translation record.
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  // Three ways to meet a Translation record: "gimp" has the same md5 there, "otherversion" has a
  // different one, and "byname" has none on either side and is joined by its name.
  const std::string packages =
      paragraph("gimp", "2.10", "g", "Description-md5: " + md5 + "\n") +
      paragraph("otherversion", "1.0", "o", "Description-md5: " + std::string(32, 'e') + "\n") +
      paragraph("byname", "1.0", "b");
  const std::string translation =
      "Package: gimp\nDescription-md5: " + md5 +
      "\nDescription-en: GNU Image Manipulation Program\n GIMP is an advanced picture editor.\n .\n Plug-ins.\n\n"
      "Package: otherversion\nDescription-md5: " +
      std::string(32, 'f') +
      "\nDescription-en: otherversion package\n The text of another version.\n\n"
      "Package: byname\nDescription-en: byname package\n Quixotic wording.\n\n";
  const std::string packages_gz = compressed_with({"gzip", "-n"}, packages, ".gz");
  const std::string translation_xz = compressed_with({"xz"}, translation, ".xz");
  // The order of the cases matters: the second relies on the Translation list that the first left
  // in the project, while the others begin without one.
  const struct {
    const char* what;
    std::string served;  // the Translation list as the server gives it
    bool release_names_it;
    bool taken;
    bool asked;                // whether it is fetched
    bool kept_before = false;  // the project holds the list the release names
  } cases[] = {
      {"named and matching", translation_xz, true, true, true},
      {"the same again: not fetched again", translation_xz, true, true, false, true},
      {"changed after the release was signed", compressed_with({"xz"}, translation + "Package: evil\n", ".xz"), true,
       false, true},
      {"not named by the release: never asked for", translation_xz, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the list left by the case before, so that a case that must not take the list can
    // check that there is none.
    if (!c.kept_before) fs::remove(lists + translation_name);
    server_.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.gz", packages_gz);
    server_.add_file("/debian/dists/bookworm/main/i18n/Translation-en.xz", c.served);
    std::string release = "Codename: bookworm\nArchitectures: amd64\nComponents: main\nSHA256:\n" +
                          sha256_line(packages_gz, "main/binary-amd64/Packages.gz");
    // The hashes are those of the original list whatever `c.served` holds. In the third case the
    // server therefore gives a file that the signed release does not vouch for.
    if (c.release_names_it)
      release += sha256_line(translation, "main/i18n/Translation-en") +
                 sha256_line(translation_xz, "main/i18n/Translation-en.xz");
    server_.add_file("/debian/dists/bookworm/InRelease", good_key_->clearsign(release));
    // The server's log grows over the cases; only the entries from this index on belong to the
    // current one.
    const std::size_t requests_before = server_.requests().size();
    ASSERT_TRUE(system_->thread_download_repositories(std::nullopt));
    ASSERT_TRUE(eventually([&] { return system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING); }));
    ASSERT_TRUE(eventually([&] {
      return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
             !system_->get_status(StatusFlag::REPOSITORY_SCANNING) &&
             system_->get_status(StatusFlag::REPOSITORY_SCANNED);
    }));
    const auto status = system_->download_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->item_count(), c.release_names_it ? 2 : 1) << "the Translation list is an item of its own";
    // Success when the list was taken, and also when the release names none, as nothing was then
    // missing. Only the third case fails: the list was named but did not match.
    EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), c.taken || !c.release_names_it ? "true" : "false");
    EXPECT_EQ(read_file(lists + translation_name), c.taken ? OptString(translation) : std::nullopt);
    bool asked = false;
    const auto requests = server_.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i)
      asked = asked || requests[i].path.find("/i18n/") != std::string::npos;
    EXPECT_EQ(asked, c.asked);

    // Belongs to this round of the loop, so it is released before the next download and its scan
    // need the repository exclusively.
    auto lock = system_->read_repository();
    auto kest = system_->kest();
    const PackagePtr gimp = kest->find_package("gimp");
    ASSERT_TRUE(gimp);
    // Returns the names of the packages found, so the checks show that the long texts reach the
    // search index and not only the records.
    const auto search = [&](const std::string& words) {
      std::vector<std::string> names;
      for (const PackagePtr& p : kest->repository_manager()->search_index()->search(words)) names.push_back(*p->name());
      return names;
    };
    if (c.taken) {
      EXPECT_EQ(gimp->description(),
                "GNU Image Manipulation Program\n GIMP is an advanced picture editor.\n .\n Plug-ins.");
      EXPECT_EQ(kest->find_package("otherversion")->description(), "otherversion package")
          << "another version's long description is not this one's";
      EXPECT_EQ(kest->find_package("byname")->description(), "byname package\n Quixotic wording.")
          << "a record without md5 takes its name's";
      EXPECT_EQ(search("picture editor"), std::vector<std::string>{"gimp"});
      EXPECT_EQ(search("quixotic"), std::vector<std::string>{"byname"});
      EXPECT_FALSE(gimp->description_md5()) << "the md5 is not kept past the scan";
    } else {
      // Without the Translation list the short description of the package list remains.
      EXPECT_EQ(gimp->description(), "gimp package");
      EXPECT_TRUE(search("picture editor").empty());
    }
    // The word occurs only in the Translation's "GNU Image Manipulation Program", so it is found
    // exactly when the list was taken. The lower-case query also shows that case does not matter.
    EXPECT_EQ(search("manipulation").empty(), !c.taken);
  }
}

// Calls the facade's `fetch_release_files` directly, without a list download around it, to see
// which sources it lets through and which release files it leaves behind.
TEST_F(ServerSystemTest, ReleaseFilesTellWhichArchitectureAllListsToDownload) {
  if (!have_keys()) GTEST_SKIP() << "gpg is not installed";
  make_project("", "");
  trust_key(dir_ / "projects/home", *good_key_);
  const std::string lists = dir_ / "projects/home/data/list/";
  const std::string host = "127.0.0.1%3a" + std::to_string(server_.port());
  // One release each: what the server offers for it, whether its binary-all lists should be
  // chosen, and which release files should exist afterwards.
  struct Case {
    std::string release;
    OptString in_release, plain_release;  // served signed, when present
    bool all_list_wanted;
    std::vector<std::string> kept_files;  // the release files left in the list directory
  } cases[] = {
      {"ownall", "Architectures: amd64 all\n", std::nullopt, true, {"InRelease"}},
      {"debian",
       std::nullopt,
       "Architectures: all amd64\nNo-Support-for-Architecture-all: Packages\n",
       false,
       {"Release", "Release.gpg"}},
      {"noall", "Architectures: amd64\n", std::nullopt, false, {"InRelease"}},
      // Nothing to check: refused, and the older files stay.
      {"missing", std::nullopt, std::nullopt, false, {"InRelease", "Release"}},
  };
  std::vector<SourcePtr> sources;
  std::vector<SourcePtr> expected;
  std::map<std::string, std::string> in_releases;
  const std::string url = server_.url("/repo/");
  for (const Case& c : cases) {
    const std::string dists = url + "dists/" + c.release + "/";
    const std::string served = "/repo/dists/" + c.release + "/";
    if (c.in_release) {
      // The signed text is kept, because signing the same text again may give different bytes and
      // the stored file is compared with this one.
      in_releases[c.release] = good_key_->clearsign(*c.in_release);
      server_.add_file(served + "InRelease", in_releases[c.release]);
    }
    if (c.plain_release) {
      server_.add_file(served + "Release", *c.plain_release);
      server_.add_file(served + "Release.gpg", good_key_->detach_sign(*c.plain_release));
    }
    // Older release files that the fetch replaces or removes.
    for (const char* name : {"InRelease", "Release"})
      write_file(lists + host + "_repo_dists_" + c.release + "_" + name, "old");
    for (const char* component : {"main", "contrib"}) {
      for (const char* arch : {"amd64", "all"}) {
        auto source = std::make_shared<Source>("deb " + url + " " + c.release + " " + component,
                                               dists + component + "/binary-" + arch + "/Packages.gz", url, c.release,
                                               component, "");
        source->set_architecture(arch);
        sources.push_back(source);
        // Each release has 2 components times 2 architectures, so 4 sources. "ownall" keeps all 4,
        // the other three releases keep their 2 amd64 ones; with the flat repository below that
        // makes 11 expected out of 18 sources given.
        if (std::string(arch) == "amd64" || c.all_list_wanted) expected.push_back(source);
      }
    }
  }
  // A flat repository: its release file sits beside its list.
  const std::string flat_url = server_.url("/flat/");
  // The flat repository's suite is "./", so its release file is asked for at "/flat/./InRelease"
  // and is later found under a name containing "_flat_._".
  const std::string flat_release = good_key_->clearsign("Architectures: amd64\n");
  server_.add_file("/flat/./InRelease", flat_release);
  sources.push_back(
      std::make_shared<Source>("deb " + flat_url + " ./", flat_url + "./Packages.gz", flat_url, "./", "", ""));
  expected.push_back(sources.back());
  // The status source has nothing to download.
  sources.push_back(Source::only_filename("status"));

  auto kest = system_->kest();
  int item_events = 0;
  // Counts the per-item events of the facade. Release files are not items of the download, so the
  // count must still be zero after the call.
  kest->download_item_status_changed.connect(
      [&item_events](int, DownloadStatusType, const std::shared_ptr<Downloader>&) { ++item_events; });
  const std::vector<ListDownload> chosen = kest->fetch_release_files(sources);
  std::vector<SourcePtr> chosen_sources;
  // The lists of a release that could not be checked are returned with the reason in `refused`,
  // not left out; a caller can then show them as failed items.
  for (const ListDownload& list : chosen) {
    chosen_sources.push_back(list.source);
    EXPECT_EQ(list.refused.has_value(), list.source->release() == "missing") << list.source->link();
  }
  // Compares pointers: the same source objects have to come back, in the order they were given.
  EXPECT_EQ(chosen_sources, expected);
  EXPECT_EQ(item_events, 0);

  for (const Case& c : cases) {
    for (const char* name : {"InRelease", "Release", "Release.gpg"}) {
      const std::string file = lists + host + "_repo_dists_" + c.release + "_" + name;
      // Covers both directions: the files named must exist and the rest must be gone. For
      // "debian", for example, the old InRelease has to disappear when the Release and its
      // signature are stored.
      const bool kept = std::find(c.kept_files.begin(), c.kept_files.end(), name) != c.kept_files.end();
      EXPECT_EQ(fs::exists(file), kept) << file;
    }
    // Each fetch opens with one request for the whole file; axel then asks
    // for the bytes it learnt of.
    int asked = 0;
    for (const auto& r : server_.requests())
      asked += r.path == "/repo/dists/" + c.release + "/InRelease" && r.range.value_or("bytes=0-") == "bytes=0-";
    EXPECT_EQ(asked, 1) << "one fetch per release, whatever its lists: " << c.release;
  }
  EXPECT_EQ(read_file(lists + host + "_repo_dists_ownall_InRelease"), in_releases["ownall"]);
  // Nothing came from the server for this release, so the older content must still be in place.
  EXPECT_EQ(read_file(lists + host + "_repo_dists_missing_InRelease"), "old");
  EXPECT_EQ(read_file(lists + host + "_flat_._InRelease"), flat_release);
  // The fetched files are checked in the temporary directory first; nothing may stay there,
  // whether a release was accepted or refused.
  EXPECT_TRUE(testing_support::list_names(dir_ / "projects/home/data/list/temp").empty());
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// Takes an installation as far as asking for root and makes that step fail, to see that the reason
// travels from the facade to the results a page polls.
TEST_F(ServerSystemTest, InstallationOutcomeReachesTheResults) {
  // A project captured from this computer is at home here.
  ASSERT_TRUE(system_->create_project("captured"));
  EXPECT_TRUE(system_->get_status(StatusFlag::PROJECT_CREATED));
  // A second project of the same name is refused, and the first one stays as it is and can still
  // be opened.
  EXPECT_FALSE(system_->create_project("captured"));
  EXPECT_EQ(system_->error_message(), "Unable to create project captured. Project exists");
  ASSERT_TRUE(system_->open_project("captured"));
  // This computer's own lists are not what this looks at: a list here that
  // no release proves would refuse the installation before it starts.
  for (const auto& entry : std::filesystem::directory_iterator(system_->kest()->project()->list_directory()))
    if (entry.path().filename() != "status" && entry.is_regular_file()) std::filesystem::remove(entry.path());
  auto config = system_->kest()->base_manager()->get_main_configuration_file();
  config->set_value("terminals", "kest-no-such-terminal");
  // No way to ask for root (a wrapper of the user's own, no terminal, no
  // web terminal): nothing runs as root on this computer.
  const auto base = system_->kest()->base_manager();
  // The user's own wrapper for running as root, here one that always fails with exit code 1.
  testing_support::write_file(base->get_root_command_file(), "#!/bin/bash\nexit 1\n");
  // Takes the three programs out of the search path for the rest of the test. The objects here and
  // below put the environment back when the test ends.
  testing_support::ScopedEnv no_programs(
      "PATH", testing_support::search_path_without(dir_ / "bare", {"shellinaboxd", "sudo", "pkexec"}));
  testing_support::ScopedEnv no_display("DISPLAY", "");
  auto pkg = std::make_shared<Package>();
  pkg->set_name("x");
  pkg->set_value("Version", "1");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(system_->thread_install_packages({pkg}));
  // The results of a new server state are empty, so the first message to appear is this
  // installation's own.
  ASSERT_TRUE(eventually([&] { return system_->get_result(ResultKey::INSTALL_MESSAGE) != ""; }));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(system_->get_result(ResultKey::INSTALL_SUCCESS), "false");
  EXPECT_THAT(system_->get_result(ResultKey::INSTALL_MESSAGE), testing::StartsWith("Unable to ask for root here: "));
  // Waited for separately, because the results can be seen before the flag is cleared.
  EXPECT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_INSTALLING); }));
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// Unlike the earlier stop test, this one does not wait for any progress, so the stop can meet any
// early stage of the download. The outcome has to be the same wherever it lands.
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
  // Accepted at once, because the starter has already raised the flag of a running download when
  // it returns.
  EXPECT_TRUE(system_->download_stop());
  ASSERT_TRUE(eventually([&] { return !system_->get_status(StatusFlag::PACKAGE_DOWNLOADING); }));
  EXPECT_EQ(system_->get_result(ResultKey::DOWNLOAD_SUCCESS), "false");
  // A stop is no failure: it says what was kept.
  EXPECT_THAT(system_->get_result(ResultKey::DOWNLOAD_MESSAGE), testing::StartsWith("stopped;Stopped: 0 of 1 files, "));
  // The item says why, wherever the stop landed.
  const auto status = system_->download_status();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status_type.size(), 1u);
  EXPECT_EQ(status->status_type[0], DownloadStatusType::FAILED);
  EXPECT_EQ(status->error_message[0], "Stopped");
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// An RFC 1123 date, as release files write them.
std::string release_date(std::chrono::system_clock::time_point when) {
  // Cut to whole seconds and written in UTC by `gmtime_r`, which fills the caller's buffer and so
  // shares none between threads. The epoch, for example, gives "Thu, 01 Jan 1970 00:00:00 UTC", 29
  // characters, well within the buffer.
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S UTC", &tm);
  return text;
}

// Each case a project of its own whose one source is the test server's
// "/<case>/debian", with a list and a release file from an earlier
// download in place; the project trusts the "good" key globally and has
// both keys' files as /usr/share/keyrings/<name>.gpg for "signed-by".
TEST_F(ServerSystemTest, OnlyVerifiedReleasesAndListsThatMatchThemAreTaken) {
  if (!have_keys()) GTEST_SKIP() << "gpg is not installed";
  // How the release reaches the client: a signed InRelease, a Release with its signature beside
  // it, a Release without one, or no release file at all.
  enum Signing { INLINE, DETACHED, RELEASE_ONLY, NOTHING };
  // Which form of the list the release names. With NONE it still names another architecture's
  // list, so the release is not empty but says nothing about the one wanted.
  enum Entry { COMPRESSED, PLAIN, NONE };
  // Read once, so that the dates in the served releases and those in the expected messages come
  // from the same moment.
  const auto now = std::chrono::system_clock::now();
  const std::string yesterday = release_date(now - std::chrono::hours(24));
  const std::string in_an_hour = release_date(now + std::chrono::hours(1));
  const TestSigningKey* good = good_key_;
  const TestSigningKey* other = other_key_;
  const ReleaseCheck verified{true, ""};
  const ReleaseCheck unsigned_refused{false, "not signed"};
  const ReleaseCheck unsigned_allowed{false, "not signed; downloaded as allowed"};
  // One row per combination of signature, release fields, list entry and settings, with the item's
  // failure, the files left and the check that is recorded. A refused release and a list that does
  // not match are told apart by `kept`: the first leaves no new file, the second keeps the
  // verified release.
  struct Case {
    const char* name;
    const char* options;  // the source's option bracket
    Signing signing;
    const TestSigningKey* signer;
    std::string fields;  // further release fields
    Entry entry;         // how the release names the list
    bool list_altered;   // the list served is not the one signed for
    bool allow_unsigned;
    // The item's failure; "{dists}" stands for the release directory's
    // address, "{list}" for the list's. Empty: the list is taken. A check
    // of a signature by an unknown key names the key: only the start of
    // the message is compared.
    std::string failure;
    std::vector<std::string> kept;  // the new release files in the list directory
    ReleaseCheck check;
  } cases[] = {
      {"good", "", INLINE, good, "", COMPRESSED, false, false, "", {"InRelease"}, verified},
      {"plain-entry", "", INLINE, good, "", PLAIN, false, false, "", {"InRelease"}, verified},
      {"altered", "", INLINE, good, "", COMPRESSED, true, false, "Hash mismatch for {list}", {"InRelease"}, verified},
      {"altered-plain", "", INLINE, good, "", PLAIN, true, false, "Hash mismatch for {list}", {"InRelease"}, verified},
      {"not-named", "", INLINE, good, "", NONE, false, false, "Hash mismatch for {list}", {"InRelease"}, verified},
      {"other-key",
       "",
       INLINE,
       other,
       "",
       COMPRESSED,
       false,
       false,
       "Signature check failed for {dists}InRelease: signed by a key this source does not trust",
       {},
       {false, "signed by a key this source does not trust"}},
      {"signed-by-other",
       "[signed-by=/usr/share/keyrings/other.gpg] ",
       INLINE,
       good,
       "",
       COMPRESSED,
       false,
       false,
       "Signature check failed for {dists}InRelease: signed by a key this source does not trust",
       {},
       {false, "signed by a key this source does not trust"}},
      {"signed-by-good",
       "[signed-by=/usr/share/keyrings/good.gpg] ",
       INLINE,
       good,
       "",
       COMPRESSED,
       false,
       false,
       "",
       {"InRelease"},
       verified},
      {"expired",
       "",
       INLINE,
       good,
       "Valid-Until: " + yesterday + "\n",
       COMPRESSED,
       false,
       false,
       "Signature check failed for {dists}InRelease: expired (valid until " + yesterday + ")",
       {},
       {false, "expired (valid until " + yesterday + ")"}},
      {"future",
       "",
       INLINE,
       good,
       "Date: " + in_an_hour + "\n",
       COMPRESSED,
       false,
       false,
       "Signature check failed for {dists}InRelease: not valid yet (dated " + in_an_hour + ")",
       {},
       {false, "not valid yet (dated " + in_an_hour + ")"}},
      {"detached", "", DETACHED, good, "", COMPRESSED, false, false, "", {"Release", "Release.gpg"}, verified},
      {"detached-other",
       "",
       DETACHED,
       other,
       "",
       COMPRESSED,
       false,
       false,
       "Signature check failed for {dists}Release: signed by a key this source does not trust",
       {},
       {false, "signed by a key this source does not trust"}},
      {"unsigned",
       "",
       RELEASE_ONLY,
       nullptr,
       "",
       COMPRESSED,
       false,
       false,
       "{dists} is not signed; allow it in the trust settings to download it",
       {},
       unsigned_refused},
      {"unsigned-allowed", "", RELEASE_ONLY, nullptr, "", COMPRESSED, false, true, "", {"Release"}, unsigned_allowed},
      {"unsigned-allowed-altered",
       "",
       RELEASE_ONLY,
       nullptr,
       "",
       COMPRESSED,
       true,
       true,
       "Hash mismatch for {list}",
       {"Release"},
       unsigned_allowed},
      {"no-release",
       "",
       NOTHING,
       nullptr,
       "",
       COMPRESSED,
       false,
       false,
       "{dists} is not signed; allow it in the trust settings to download it",
       {},
       unsigned_refused},
      {"no-release-allowed", "", NOTHING, nullptr, "", COMPRESSED, false, true, "", {}, unsigned_allowed},
      // Another suite's release, signed by the same key, replayed for this one.
      {"other-suite",
       "",
       INLINE,
       good,
       "Suite: testing\nCodename: trixie\n",
       COMPRESSED,
       false,
       false,
       "Signature check failed for {dists}InRelease: the release is for suite testing, codename trixie, not bookworm",
       {},
       {false, "the release is for suite testing, codename trixie, not bookworm"}},
      {"suite-matches",
       "",
       INLINE,
       good,
       "Suite: bookworm\nCodename: stable\n",
       COMPRESSED,
       false,
       false,
       "",
       {"InRelease"},
       verified},
      {"bad-signature-allowed",
       "",
       INLINE,
       other,
       "",
       COMPRESSED,
       false,
       true,
       "Signature check failed for {dists}InRelease: signed by a key this source does not trust",
       {},
       {false, "signed by a key this source does not trust"}},
  };
  const std::string host = "127.0.0.1%3a" + std::to_string(server_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string p = dir_ / ("projects/" + name);
    const std::string lists = p + "/data/list/";
    // Includes the case's name, so the files of the cases have different names: "good" has
    // "..._good_debian_dists_bookworm_".
    const std::string prefix = host + "_" + name + "_debian_dists_bookworm_";
    const std::string list_file = lists + prefix + "main_binary-amd64_Packages";
    fs::create_directories(p + "/data/sources");
    fs::create_directories(p + "/data/list/temp");
    fs::create_directories(p + "/data/packages");
    write_file(p + "/info.kest",
               "#Melvora Kest Project Information File\nProject Name : " + name + "\nArchitecture : binary-amd64\n");
    write_file(p + "/data/sources/sources.list",
               "deb " + std::string(c.options) + server_.url("/" + name + "/debian") + " bookworm main\n");
    // An older list with recognisable content, so that it shows whether the download replaced it
    // or left it alone.
    write_file(list_file, paragraph("old", "1", "o"));
    write_file(lists + prefix + "InRelease", "an earlier release");
    // Only this copy lies where keys are trusted for every source. The two below matter only to a
    // source that names them with "signed-by", which is why the "other-key" case fails although
    // that key's file is present.
    trust_key(p, *good_key_);
    trust_key(p, *good_key_, "/usr/share/keyrings/good.gpg");
    trust_key(p, *other_key_, "/usr/share/keyrings/other.gpg");
    // The release id is apt's name, with ":".
    const std::string id = apt_list_name(prefix.substr(0, prefix.size() - 1));
    if (c.allow_unsigned) {
      ASSERT_TRUE(TrustSettings(p + "/data/sources").set_allow_unsigned(id, true));
    }

    const std::string list = paragraph("fresh", "2", "f");
    const std::string gz = compressed_with({"gzip", "-n"}, list, ".gz");
    const std::string served = "/" + name + "/debian/dists/bookworm/";
    server_.add_file(served + "main/binary-amd64/Packages.gz",
                     c.list_altered ? compressed_with({"gzip", "-n"}, paragraph("evil", "2", "e"), ".gz") : gz);
    // The case's fields come first: the first "Date" counts.
    std::string release = (contains(c.fields, "Codename:") ? "" : "Codename: bookworm\n") + c.fields +
                          "Date: " + release_date(now) + "\nArchitectures: amd64\nSHA256:\n" +
                          sha256_line("other", "main/binary-i386/Packages.gz");
    // Depending on the case, the list is named by its compressed form, by its plain form or not at
    // all. The hashes are those of the genuine list even where an altered one is served.
    if (c.entry == COMPRESSED) release += sha256_line(gz, "main/binary-amd64/Packages.gz");
    if (c.entry == PLAIN) release += sha256_line(list, "main/binary-amd64/Packages");
    std::map<std::string, std::string> release_files;
    // `signer` is null for the unsigned cases; it is used only in the two modes that sign.
    if (c.signing == INLINE) release_files["InRelease"] = c.signer->clearsign(release);
    if (c.signing == DETACHED || c.signing == RELEASE_ONLY) release_files["Release"] = release;
    if (c.signing == DETACHED) release_files["Release.gpg"] = c.signer->detach_sign(release);
    for (const auto& [file, content] : release_files) server_.add_file(served + file, content);

    system_->kest()->get_projects();
    ASSERT_TRUE(system_->open_project(name));
    // The scan and the download both run on this thread here, so the record below is final without
    // any waiting.
    ASSERT_TRUE(system_->scan_repositories(false));
    system_->download_repositories(std::nullopt);

    const auto status = system_->download_status();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->item_count(), 1);
    // The table cannot hold the real addresses as they contain the server's port and the case's
    // name, so the placeholders are filled in here.
    std::string failure = replace_all(c.failure, "{dists}", server_.url(served));
    failure = replace_all(failure, "{list}", server_.url(served + "main/binary-amd64/Packages.gz"));
    if (failure.empty()) {
      EXPECT_EQ(status->status_type[0], DownloadStatusType::FINISHED) << status->error_message[0].value_or("");
      EXPECT_EQ(read_file(list_file), list);
    } else {
      EXPECT_EQ(status->status_type[0], DownloadStatusType::FAILED);
      EXPECT_TRUE(starts_with(status->error_message[0].value_or(""), failure)) << status->error_message[0].value_or("");
      EXPECT_EQ(read_file(list_file), paragraph("old", "1", "o")) << "nothing unverified replaces a list";
    }
    for (const char* file : {"InRelease", "Release", "Release.gpg"}) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), file) != c.kept.end();
      // One of three outcomes: a file that was kept has the new content; the InRelease of a
      // refused release is still the earlier one; anything else must be gone. In "detached", for
      // example, the old InRelease has to go, since Release and Release.gpg take its place.
      const OptString content = read_file(lists + prefix + file);
      if (kept) {
        EXPECT_EQ(content, release_files[file]) << file;
      } else if (std::string(file) == "InRelease" && (!failure.empty() && c.kept.empty())) {
        EXPECT_EQ(content, "an earlier release") << "a release that fails replaces no release file";
      } else {
        EXPECT_FALSE(content) << file << " describes other lists";
      }
    }
    // A new settings object over the same directory, so the check must have been written to the
    // project and not only remembered by the facade.
    const std::optional<ReleaseCheck> check = TrustSettings(p + "/data/sources").last_check(id);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->verified, c.check.verified);
    // For a verified release the expected message is empty and this comparison holds for any text;
    // there the check of `verified` above does the work.
    EXPECT_TRUE(starts_with(check->message, c.check.message)) << check->message;
    EXPECT_TRUE(testing_support::list_names(p + "/data/list/temp").empty());
    bool list_asked = false;
    for (const auto& r : server_.requests())
      list_asked = list_asked || r.path == served + "main/binary-amd64/Packages.gz";
    // A list is asked for unless its release was refused, that is, unless the failure concerns the
    // signature or its absence. A hash mismatch comes after the request. Each case has its own
    // address, so earlier requests in the server's log do not count here.
    EXPECT_EQ(list_asked, !starts_with(c.failure, "Signature") && !contains(c.failure, "not signed"))
        << "a refused release downloads none of its lists";
  }
}

// Reports may come from any thread, and the state keeps only the newest. Four threads emit at once
// to exercise the locking; what they leave behind is not checked, as their order is open.
TEST_F(ServerSystemTest, TheLastProgressReportIsKept) {
  EXPECT_EQ(system_->progress().message, "");
  EXPECT_EQ(system_->progress().current, 0);
  EXPECT_EQ(system_->progress().total, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { system_->kest()->process_progress_changed.emit("step", i, 4); });
  for (auto& t : threads) t.join();
  // Emitted after the joins, so this is certainly the last report and all three of its fields can
  // be compared.
  system_->kest()->process_progress_changed.emit("Downloading Repositories...", 2, 5);
  const ProgressReport report = system_->progress();
  EXPECT_EQ(report.message, "Downloading Repositories...");
  EXPECT_EQ(report.current, 2);
  EXPECT_EQ(report.total, 5);
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// Handlers that read the package data hold its lock side by side; a writer
// (a scan, marking, opening a project) waits until every reader is done.
TEST(ServerSystemLocks, ReadersShareTheRepositoryAndAWriterWaitsForThem) {
  // Only the locks are used, so the state is neither initialised nor held by a shared_ptr; nothing
  // here starts a thread that would have to keep it alive.
  KestServerSystem system;
  std::mutex events_mutex;
  std::vector<std::string> events;
  // Both the writer's thread and this one add events, so the list has a mutex of its own. The
  // repository lock cannot serve, because it is what is being tested.
  const auto note = [&](const std::string& event) {
    std::lock_guard lock(events_mutex);
    events.push_back(event);
  };
  auto first = system.read_repository();
  // Were the lock exclusive, the second reader would wait for the first.
  auto second = std::async(std::launch::async, [&] {
    auto lock = system.read_repository();
    return lock.owns_lock();
  });
  // Ready while `first` is still held, which is possible only if two readers can have the lock
  // together.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(second.get());
  std::promise<void> writer_started;
  auto writer = std::async(std::launch::async, [&] {
    writer_started.set_value();
    auto lock = system.write_repository();
    note("writer");
  });
  // Makes sure that the writer's thread is running before this one goes on. Without it the thread
  // might start only after the unlock, and the order would prove nothing.
  writer_started.get_future().wait();
  // Noted before the lock is released: if the writer truly waits, its own entry can come only
  // after this one.
  note("reader done");
  first.unlock();
  // Waits for the writer to finish, so the events can then be read without their mutex.
  writer.get();
  EXPECT_EQ(events, (std::vector<std::string>{"reader done", "writer"}));
}

}  // namespace
}  // namespace kest
