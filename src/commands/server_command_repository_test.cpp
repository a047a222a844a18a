// The browsing, dependency and marking commands over a small scanned project.
#include "commands/server_command_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>

#include "os/md5sum.h"
#include "os/test_support.h"
#include "core/kest_system.h"
#include "commands/server_command_project.h"
#include "commands/server_router.h"
#include "state/kest_server_system.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;
using Handler = std::optional<ServerItemResponse> (*)(KestServerSystem&, RequestData&);

// The name spells out the source line make_project() writes: host and port, path, suite, component
// and the project's architecture, with slashes turned into underscores. Change the source line or
// the architecture there and this name has to change with them, or the list no longer belongs to
// the project's source.
const std::string kListName = "127.0.0.1:9_debian_dists_bookworm_main_binary-amd64_Packages";

// A browse item as the commands write it. Its two marks, when not given,
// are the one "marked" means for the status: install for a downloaded
// package, download for any other not installed.
std::string item(const std::string& name, const std::string& version, const std::string& description,
                 const std::string& status, const std::string& section, const std::string& size,
                 const std::string& marked, const std::string& installed_version = "", std::string to_download = "",
                 std::string to_install = "") {
  // An empty argument means "work it out". With marked "true", a status of "Available" or
  // "Upgradable" gives to_download "true", while "Downloaded" and "Installed" give "false".
  if (to_download.empty()) to_download = status != "Downloaded" && status != "Installed" ? marked : "false";
  // A downloaded package with marked "true" becomes to_install "true". A test that expects both
  // marks at once, or a mark that doesn't follow from the status, has to pass the two values
  // itself.
  if (to_install.empty()) to_install = status == "Downloaded" ? marked : "false";
  // Tests compare whole answers as text, so the key order and each space count, including the one
  // before the opening brace and the one after the closing brace. The installed size is fixed as
  // empty, which fits records whose paragraph has no Installed-Size.
  return " { \"name\" : \"" + name + "\", \"version\" : \"" + version + "\", \"description\" : \"" + description +
         "\", \"status\" : \"" + status + "\", \"section\" : \"" + section + "\", \"size\" : \"" + size +
         "\", \"installed_size\" : \"\", \"installed_version\" : \"" + installed_version + "\", \"marked\" : \"" +
         marked + "\", \"to_download\" : \"" + to_download + "\", \"to_install\" : \"" + to_install + "\" } ";
}

// A clean-up or dependency item: a browse item without the marked flag.
std::string plain(const std::string& name, const std::string& version, const std::string& description,
                  const std::string& status, const std::string& section, const std::string& size,
                  const std::string& installed_version = "") {
  // Name, version, description and section go in unescaped here, so this helper suits only values
  // without quotes, backslashes or control characters.
  return " { \"name\" : \"" + name + "\", \"version\" : \"" + version + "\", \"description\" : \"" + description +
         "\", \"status\" : \"" + status + "\", \"section\" : \"" + section + "\", \"size\" : \"" + size +
         "\", \"installed_size\" : \"\", \"installed_version\" : \"" + installed_version + "\" } ";
}

// Builds one record of a Packages list. The last newline makes the blank line that ends the
// record, so extra has to end with a newline of its own, as in "Depends: libc6\n"; without it the
// next paragraph would run into this one.
std::string paragraph(const std::string& name, const std::string& version, const std::string& section,
                      const std::string& size, const std::string& extra = "", const std::string& description = "") {
  // The last part of Filename is name_version_amd64.deb, and files put in the packages directory
  // have to use that same name to belong to the record, such as "needy_1.0_amd64.deb" for needy
  // 1.0.
  return "Package: " + name + "\nVersion: " + version + "\nFilename: pool/main/" + name + "_" + version +
         "_amd64.deb\nSize: " + size + "\nSection: " + section +
         "\nDescription: " + (description.empty() ? name + " package" : description) + "\n" + extra + "\n";
}

// The "name" of each item of an answer that is a JSON array.
std::vector<std::string> names_of(const std::string& answer) {
  // Keeps the order of the answer, so a comparison with the result checks the sorting as well as
  // the content.
  std::vector<std::string> names;
  // Both parse() and at() throw on a bad answer, which fails the test. An answer of a single space
  // is not JSON, so the tests that expect one compare the text instead.
  for (const auto& entry : nlohmann::json::parse(answer)) names.push_back(entry.at("name").get<std::string>());
  return names;
}

// Gives each test its own temporary directory and a fresh system with no project open. A test that
// needs packages calls make_project() or make_small_project() first, then sends requests through
// call(), or changes marks and flags directly on css_.
class ServerCommandRepositoryTest : public testing::Test {
 protected:
  // An ASSERT that fails in SetUp() makes the framework skip the test body, so no test runs on a
  // system that didn't initialize.
  void SetUp() override {
    css_ = std::make_shared<KestServerSystem>();
    ASSERT_TRUE(css_->initialize_kest_system(dir_ / "data", dir_ / "projects"));
  }

  // A project "home" with one package list, a status file and package
  // files (name to content) in its packages directory, opened and scanned.
  void make_project(const std::string& list, const std::string& status,
                    const std::map<std::string, std::string>& files = {}) {
    // The project is laid out by hand on disk, so the directory name has to be the name given to
    // open_project() below and the one in the information file.
    const std::string p = dir_ / "projects/home";
    fs::create_directories(p + "/data/sources");
    fs::create_directories(p + "/data/list/temp");
    fs::create_directories(p + "/data/packages");
    // The architecture given here is the last directory in the list's file name, see kListName.
    write_file(p + "/info.kest",
               "#Melvora Kest Project Information File\nProject Name : home\nArchitecture : binary-amd64\n");
    write_file(p + "/data/sources/sources.list", "deb http://127.0.0.1:9/debian bookworm main\n");
    write_file(p + "/data/list/" + kListName, list);
    write_file(p + "/data/list/status", status);
    // An empty map leaves the packages directory empty, so nothing counts as downloaded.
    for (const auto& [name, content] : files) write_file(p + "/data/packages/" + name, content);
    // The files were written behind the system's back, so the projects are read again before one
    // is opened by name.
    css_->kest()->get_projects();
    // A failing ASSERT leaves only this helper, not the test that called it, so the test's own
    // expectations would then fail as well.
    ASSERT_TRUE(css_->open_project("home"));
    scan();
  }

  // Runs a scan and returns once its result is there. Tests call it again to show what outlives a
  // scan, or to change the package data while other threads read it.
  void scan() {
    // Clearing the flag has to come first. After an earlier scan it is still set, and the wait
    // below would end at once with the old data in place.
    css_->change_system_status(StatusFlag::REPOSITORY_SCANNED, false);
    css_->thread_scan_repositories(false);
    ASSERT_TRUE(testing_support::eventually([&] { return css_->get_status(StatusFlag::REPOSITORY_SCANNED); }));
  }

  // bash needs an installed, a downloaded and a missing package; vim is
  // upgradable; needy is downloaded but needs a missing package; libc6's
  // file is offered for clean-up since its version is installed.
  void make_small_project() {
    // These strings are the whole content of the two package files. Their lengths, 9 and 5 bytes,
    // are the Size values of libtinfo6 and needy, so size and checksum both agree with the
    // records.
    const std::string tinfo = "tinfo-deb";
    const std::string needy = "needy";
    // The checksum is taken from a file, so the content is first written outside the project. The
    // copies in the packages directory are made later from the same strings.
    const std::string tinfo_file = dir_ / "tinfo";
    const std::string needy_file = dir_ / "needy";
    write_file(tinfo_file, tinfo);
    write_file(needy_file, needy);
    // Eight records over four sections. The sizes are picked to show up in different units, and
    // quoty's description holds quotes and backslashes for the escaping test. Many expected counts
    // and totals below rest on this list, so a new record here changes them.
    const std::string list =
        paragraph("bash", "5.2", "shells", "1234567", "Depends: libc6, libtinfo6, libpcre\n") +
        paragraph("libc6", "2.36", "libs", "2800") + paragraph("libpcre", "8.39", "libs", "512") +
        paragraph("libtinfo6", "6.4", "libs", "9", "MD5sum: " + *MD5Sum::get_md5(tinfo_file) + "\n") +
        paragraph("needy", "1.0", "utils", "5", "Depends: libpcre\nMD5sum: " + *MD5Sum::get_md5(needy_file) + "\n") +
        paragraph("quoty", "1.0", "utils", "100", "", "say \"hi\" to C:\\dir") +
        paragraph("vim", "9.0", "editors", "3000") +
        paragraph("zsh", "5.9", "shells", "700000", "Depends: libc6, libpcre\n");
    // libc6 has the same version as in the list and so is "Installed"; vim has 8.2 against 9.0 in
    // the list and so is "Upgradable". Each record ends with a blank line.
    const std::string status =
        "Package: libc6\nStatus: install ok installed\nVersion: 2.36\n\n"
        "Package: vim\nStatus: install ok installed\nVersion: 8.2\n\n";
    // The libc6 file holds just four bytes and its record has no checksum. Clean-up offers it all
    // the same, and shows the record's size of 2800 bytes rather than the file's.
    make_project(
        list, status,
        {{"libtinfo6_6.4_amd64.deb", tinfo}, {"needy_1.0_amd64.deb", needy}, {"libc6_2.36_amd64.deb", "libc"}});
  }

  // The request is taken by value because handlers get it by non-const reference; a table entry
  // passed in stays as it was written. Each answer must also be of type text/plain.
  std::string call(Handler handler, RequestData data = {}) {
    auto response = handler(*css_, data);
    EXPECT_TRUE(response.has_value());
    // An ASSERT can't be used in a function that returns a value, so a missing answer is recorded
    // as a failure above and replaced by a text that no test expects.
    if (!response) return "<none>";
    EXPECT_EQ(response->get_response_type(), "text/plain");
    return response->get_data();
  }

  // Declared before css_ and so destroyed after it: the directory is still there while the system
  // shuts down.
  TempDir dir_;
  std::shared_ptr<KestServerSystem> css_;
};

using S = ServerCommandRepository;

// The unmarked forms of two records. Sizes go up in steps of 1000 with one decimal below ten:
// 1234567 becomes "1.2 MB", and 700000 becomes "700 kB". A test that marks one of these packages
// has to build its own item.
const std::string kBash = item("bash", "5.2", "bash package", "Available", "shells", "1.2 MB", "false");
const std::string kZsh = item("zsh", "5.9", "zsh package", "Available", "shells", "700 kB", "false");

// No make_project() here. All six lists are still reported, each with the count "0" as a string,
// so a client finds the same entries before and after a project is opened.
TEST_F(ServerCommandRepositoryTest, MainListsWithoutAProjectCountZero) {
  EXPECT_EQ(
      call(S::cmd_get_main_lists),
      "[ { \"name\" : \"available\" , \"description\" : \"Available Packages\" , \"count\" : \"0\" },"
      "{ \"name\" : \"installed\" , \"description\" : \"Installed Packages\" , \"count\" : \"0\" },"
      "{ \"name\" : \"upgradable\" , \"description\" : \"Upgradable Packages\" , \"count\" : \"0\" },"
      "{ \"name\" : \"downloaded\" , \"description\" : \"Downloaded Packages\" , \"count\" : \"0\" },"
      "{ \"name\" : \"marked-to-download\" , \"description\" : \"Marked to Download Packages\" , \"count\" : \"0\" },"
      "{ \"name\" : \"marked-to-install\" , \"description\" : \"Marked to Install Packages\" , \"count\" : \"0\" }]");
}

// The empty answer differs by command: "[ ]" for listings, a single space for a section that can't
// be found, and a full object with zero totals for clean-up and dependencies. The texts are
// compared exactly, inner spaces included.
TEST_F(ServerCommandRepositoryTest, CommandsWithoutAProjectAnswerEmptyListings) {
  struct Case {
    Handler handler;
    RequestData data;
    std::string answer;
  } cases[] = {
      {S::cmd_get_sections, {}, "[ ]"},
      {S::cmd_get_available_packages, {}, "[ ]"},
      {S::cmd_get_installed_packages, {}, "[ ]"},
      {S::cmd_get_upgradable_packages, {}, "[ ]"},
      {S::cmd_get_downloaded_packages, {}, "[ ]"},
      {S::cmd_get_section_packages, {{"section", "libs"}}, " "},
      {S::cmd_get_next, {{"type", "main"}}, "[ ]"},
      {S::cmd_find_package, {{"package", "bash"}}, "[ ]"},
      {S::cmd_find_package_starts_with, {{"package", "b"}}, "[ ]"},
      {S::cmd_get_cleanup_packages, {}, " { \"cleanup\" : [], \"cleanup_size\" : \"0 B\" } "},
      {S::cmd_get_package_dependencies,
       {{"package", "bash"}},
       " { \"satisfied\" : [  ] , \"unsatisfied\" : [  ] , \"satisfied_size\" : \"0 B\", "
       "\"unsatisfied_size\" : \"0 B\", \"overall_size\" : \"0 B\", \"upgrade_count\" : \"0\", "
       "\"upgrade_size\" : \"0 B\", \"new_count\" : \"0\", \"new_size\" : \"0 B\" }"},
      {S::cmd_get_satisfied_downloaded_packages, {}, " [   ] "},
      {S::cmd_mark_package, {{"type", "all-downloaded"}}, " { \"success\" : \"false\", \"message\" : \"\" } "},
  };
  // The size of the request is a weak hint in the failure message; the expected answer printed by
  // the macro is what tells most cases apart.
  for (auto& c : cases) EXPECT_EQ(call(c.handler, c.data), c.answer) << c.data.size();
}

TEST_F(ServerCommandRepositoryTest, ScanIsRefusedWhileOneRuns) {
  make_small_project();
  // The flag is set by hand and no scan runs, which shows that the refusal depends on the flag
  // alone and makes the test independent of timing.
  css_->change_system_status(StatusFlag::REPOSITORY_SCANNING, true);
  EXPECT_EQ(call(S::cmd_scan_repositories),
            " { \"success\" : \"false\" , \"message\" : \"Ongoing Repository Scan\" } ");
  // Left set, this flag would have the next request refused as well.
  css_->change_system_status(StatusFlag::REPOSITORY_SCANNING, false);
  // make_small_project() has already scanned, so the flag is cleared to make the wait below follow
  // the scan started by this request.
  css_->change_system_status(StatusFlag::REPOSITORY_SCANNED, false);
  EXPECT_EQ(call(S::cmd_scan_repositories, {{"mode", "status-file-only"}}),
            " { \"success\" : \"true\" , \"message\" : \"Scan repository thread started\" } ");
  EXPECT_TRUE(testing_support::eventually([&] { return css_->get_status(StatusFlag::REPOSITORY_SCANNED); }));
}

// The counts overlap: vim is in the available, installed and upgradable lists at once. The
// downloaded list counts libtinfo6 and needy but not libc6, whose file is there while the same
// version is installed.
TEST_F(ServerCommandRepositoryTest, MainListsAndSectionsCountTheScannedProject) {
  make_small_project();
  css_->mark_package(MarkPackageType::TO_DOWNLOAD, "bash");
  EXPECT_EQ(
      call(S::cmd_get_main_lists),
      "[ { \"name\" : \"available\" , \"description\" : \"Available Packages\" , \"count\" : \"8\" },"
      "{ \"name\" : \"installed\" , \"description\" : \"Installed Packages\" , \"count\" : \"2\" },"
      "{ \"name\" : \"upgradable\" , \"description\" : \"Upgradable Packages\" , \"count\" : \"1\" },"
      "{ \"name\" : \"downloaded\" , \"description\" : \"Downloaded Packages\" , \"count\" : \"2\" },"
      "{ \"name\" : \"marked-to-download\" , \"description\" : \"Marked to Download Packages\" , \"count\" : \"1\" },"
      "{ \"name\" : \"marked-to-install\" , \"description\" : \"Marked to Install Packages\" , \"count\" : \"0\" }]");
  // Every keyword of the sections file has a (possibly empty) list.
  const std::string sections = call(S::cmd_get_sections);
  // Only the two ends of the long answer are spelled out, so the sections between them can change
  // without breaking the test.
  EXPECT_TRUE(
      sections.starts_with("[ { \"name\" : \"admin\" , \"description\" : \"System Administration\" , "
                           "\"count\" : \"0\" },{ \"name\" : \"comm\" ,"))
      << sections;
  EXPECT_TRUE(
      sections.ends_with("},{ \"name\" : \"x11\" , \"description\" : \"Miscellaneous - Graphical\" , "
                         "\"count\" : \"0\" }]"))
      << sections;
  std::vector<std::string> used;
  // Sections without records are left out, which keeps the comparison short. The four counts, 1,
  // 3, 2 and 2, add up to the eight available records.
  for (const auto& entry : nlohmann::json::parse(sections))
    if (entry.at("count") != "0")
      used.push_back(entry.at("name").get<std::string>() + "=" + entry.at("description").get<std::string>() + "=" +
                     entry.at("count").get<std::string>());
  EXPECT_EQ(used, (std::vector<std::string>{"editors=Editors=1", "libs=Libraries=3", "shells=Shells=2",
                                            "utils=Utilities=2"}));
}

// Covers each listing command with its names in order, then the full text of two answers.
TEST_F(ServerCommandRepositoryTest, ListingsShowTheirRecordsInNameOrder) {
  make_small_project();
  struct Case {
    Handler handler;
    RequestData data;
    std::vector<std::string> names;
  } cases[] = {
      {S::cmd_get_available_packages, {}, {"bash", "libc6", "libpcre", "libtinfo6", "needy", "quoty", "vim", "zsh"}},
      {S::cmd_get_installed_packages, {}, {"libc6", "vim"}},
      {S::cmd_get_upgradable_packages, {}, {"vim"}},
      {S::cmd_get_downloaded_packages, {}, {"libtinfo6", "needy"}},
      {S::cmd_get_section_packages, {{"section", "libs"}}, {"libc6", "libpcre", "libtinfo6"}},
      {S::cmd_get_section_packages, {{"section", "shells"}, {"type", "main"}, {"count", "0"}}, {"bash", "zsh"}},
  };
  // A case added here needs at least one expected name, because front() is called on the list for
  // the failure message and is undefined on an empty vector.
  for (auto& c : cases) {
    EXPECT_EQ(names_of(call(c.handler, c.data)), c.names) << c.names.front();
    // The listing became the current one and its one page has been shown.
    EXPECT_EQ(call(S::cmd_get_next, {{"type", "current"}}), "[ ]") << c.names.front();
  }
  EXPECT_EQ(call(S::cmd_get_section_packages, {{"section", "shells"}}), "[ " + kBash + "," + kZsh + "]");
  // The item shows the version on offer, 9.0, as "version" and the one on the system, 8.2, as
  // "installed_version".
  EXPECT_EQ(call(S::cmd_get_upgradable_packages),
            "[ " + item("vim", "9.0", "vim package", "Upgradable", "editors", "3.0 kB", "false", "8.2") + "]");
}

TEST_F(ServerCommandRepositoryTest, UnknownSectionAnswersASpaceAndKeepsTheCurrentListing) {
  make_small_project();
  // Makes a listing with a single record current, so that any replacement by the calls below would
  // show in its size.
  call(S::cmd_get_upgradable_packages);
  // Three ways to name no section: an unknown name, a missing key, and a key without a value. Each
  // gives a space and not an empty array.
  EXPECT_EQ(call(S::cmd_get_section_packages, {{"section", "nosuch"}}), " ");
  EXPECT_EQ(call(S::cmd_get_section_packages), " ");
  EXPECT_EQ(call(S::cmd_get_section_packages, {{"section", std::nullopt}}), " ");
  // Still the one record, vim.
  EXPECT_EQ(css_->current_query()->get_current_package_list().size(), 1u);
}

// Checks the escaping twice: as the exact bytes sent, where each quote and backslash has a
// backslash in front, and by parsing the answer back into the original description.
TEST_F(ServerCommandRepositoryTest, DescriptionsAreEscapedAndAnswersStayValidJson) {
  make_small_project();
  const std::string answer = call(S::cmd_find_package, {{"package", "quoty"}});
  EXPECT_EQ(answer,
            "[  { \"name\" : \"quoty\", \"version\" : \"1.0\", \"description\" : "
            "\"say \\\"hi\\\" to C:\\\\dir\", \"status\" : \"Available\", \"section\" : \"utils\", "
            "\"size\" : \"100 B\", \"installed_size\" : \"\", \"installed_version\" : \"\", "
            "\"marked\" : \"false\", \"to_download\" : \"false\", \"to_install\" : \"false\" } ]");
  EXPECT_EQ(nlohmann::json::parse(answer).at(0).at("description"), "say \"hi\" to C:\\dir");
}

TEST_F(ServerCommandRepositoryTest, EveryFieldIsEscapedSoNoValueFakesARow) {
  // A section that tries to close its string and add a row, a description
  // with a NUL byte and other control characters.
  const std::string fake = "utils\", \"status\" : \"Upgradable\" } ,{ \"name\" : \"openssl";
  // The explicit length is needed because a string built from the bare literal would stop at the
  // first NUL, after "line". The 17 takes in the 16 written characters and the literal's closing
  // NUL, so the value ends in a NUL byte too.
  const std::string description = std::string("line\0one\x01two\ttab", 17);
  // The second record has a quote in the middle of its section. It follows the hostile one, so it
  // also shows that the answer goes on correctly after it.
  make_project(paragraph("evil", "1.0", fake, "10", "", description) + paragraph("plain", "1.0", "a\"b", "10"), "");
  const std::string answer = call(S::cmd_find_package, {{"package", "evil;plain"}});
  // Declared outside the macro, since a variable declared inside the ASSERT_NO_THROW statement
  // would be gone after it.
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(answer)) << answer;
  // Had the section closed its string early, the answer would be broken or have a third row named
  // openssl.
  ASSERT_EQ(parsed.size(), 2u) << answer;
  EXPECT_EQ(parsed.at(0).at("section"), fake);
  EXPECT_EQ(parsed.at(0).at("status"), "Available");
  EXPECT_EQ(parsed.at(0).at("description").get<std::string>(), description);
  EXPECT_EQ(parsed.at(1).at("section"), "a\"b");
  // The NUL bytes must travel as escapes. A raw one could cut the answer short wherever it is
  // handled as a C string.
  EXPECT_EQ(answer.find('\0'), std::string::npos);
}

// Names are separated by semicolons, and each one without a record is left out without an error.
// Here "nosuchname" adds nothing, while bash and zsh come back in the order asked for.
TEST_F(ServerCommandRepositoryTest, FindPackageLooksUpEachNameInTheMainListing) {
  make_small_project();
  struct Case {
    OptString package;
    std::string answer;
  } cases[] = {
      {"bash;zsh;nosuchname", "[ " + kBash + "," + kZsh + "]"},
      {"zsh", "[ " + kZsh + "]"},
      {"ba", "[ ]"},  // exact names only
      {"", "[ ]"},
      {std::nullopt, "[ ]"},
  };
  for (auto& c : cases) EXPECT_EQ(call(S::cmd_find_package, {{"package", c.package}}), c.answer) << c.answer;
  // A request without the key at all, as opposed to a key with an empty or absent value in the
  // table above.
  EXPECT_EQ(call(S::cmd_find_package), "[ ]");
}

// The search looks in whatever listing is current, so the section has to be opened first. zsh is
// in the project but not in "libs", and so isn't found.
TEST_F(ServerCommandRepositoryTest, PrefixSearchRunsWithinTheCurrentListing) {
  make_small_project();
  call(S::cmd_get_section_packages, {{"section", "libs"}});
  struct Case {
    std::string prefix;
    std::vector<std::string> names;
  } cases[] = {
      {"lib", {"libc6", "libpcre", "libtinfo6"}}, {"libp", {"libpcre"}}, {"zsh", {}},  // not in this listing
  };
  for (auto& c : cases)
    EXPECT_EQ(names_of(call(S::cmd_find_package_starts_with, {{"package", c.prefix}})), c.names) << c.prefix;
}

// libtinfo6 and needy also have files in the packages directory, but they aren't installed and
// stay off the list. The total is therefore libc6's size alone.
TEST_F(ServerCommandRepositoryTest, CleanupListsFilesOfInstalledVersionsWithTheirTotal) {
  make_small_project();
  EXPECT_EQ(call(S::cmd_get_cleanup_packages),
            " { \"cleanup\" : [" + plain("libc6", "2.36", "libc6 package", "Installed", "libs", "2.8 kB", "2.36") +
                "], \"cleanup_size\" : \"2.8 kB\" } ");
}

// A project of fifty equal records, enough for several pages. It is scanned before each test, and
// the paging position starts fresh every time because the system is a new one.
class ServerCommandRepositoryPagingTest : public ServerCommandRepositoryTest {
 protected:
  // The base set-up has to run first, since make_project() works on the system created there.
  void SetUp() override {
    ServerCommandRepositoryTest::SetUp();
    std::string list;
    // The two-digit numbers make name order the same as number order: without the zero, pkg10
    // would sort before pkg2.
    for (int i = 0; i < 50; ++i) list += paragraph(format("pkg%02d", i), "1.0", "misc", "10");
    make_project(list, "");
  }
  // Both ends are included. When from is greater than to, the names run downwards, as pages from
  // get-previous do: range(42, 22) is 21 names from pkg42 to pkg22.
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> names;
    for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i) names.push_back(format("pkg%02d", i));
    return names;
  }
};

// A page holds one record more than its count: "count" 20 from pkg21 reaches pkg41. The first page
// of a listing shows pkg00 to pkg20 even though 3 was asked for.
TEST_F(ServerCommandRepositoryPagingTest, PagesForwardAndBack) {
  EXPECT_EQ(names_of(call(S::cmd_get_available_packages, {{"type", "main"}, {"count", "3"}})), range(0, 20));
  struct Step {
    Handler handler;
    RequestData data;
    std::vector<std::string> names;
  } steps[] = {
      {S::cmd_get_next, {{"type", "current"}, {"count", "20"}}, range(21, 41)},
      {S::cmd_get_previous, {{"type", "current"}, {"count", "20"}}, range(42, 22)},
      {S::cmd_get_next, {{"type", "current"}, {"count", "2"}}, range(21, 23)},
      {S::cmd_get_next, {{"type", "current"}}, range(24, 34)},                  // count 10 by default
      {S::cmd_get_next, {{"type", "current"}, {"count", "x"}}, range(35, 35)},  // not a number: 0
      {S::cmd_get_next, {{"type", "current"}, {"count", std::nullopt}}, range(36, 46)},
      {S::cmd_get_next, {{"type", "current"}, {"count", "-1"}}, range(47, 49)},
      {S::cmd_get_next, {{"type", "current"}, {"count", "5"}}, {}},
      {S::cmd_get_next, {{"type", "other"}, {"count", "5"}}, {}},
  };
  // An unknown type such as "other" gives an empty array, which names_of() can parse, unlike the
  // answer to a missing type below.
  for (auto& s : steps) EXPECT_EQ(names_of(call(s.handler, s.data)), s.names) << s.names.size();
  // The main listing is the one just paged through.
  EXPECT_EQ(names_of(call(S::cmd_get_previous, {{"type", "main"}, {"count", "1"}})), range(49, 48));
  // Without a type, or with a type that has no value, the answer is a single space.
  EXPECT_EQ(call(S::cmd_get_next), " ");
  EXPECT_EQ(call(S::cmd_get_previous, {{"type", std::nullopt}}), " ");
}

// Walks through marking and unmarking in sequence, checking after each request both the answer and
// the two lists held by the system.
TEST_F(ServerCommandRepositoryTest, MarkingKeepsOneEntryPerAvailableName) {
  make_small_project();
  const std::string ok = " { \"success\" : \"true\", \"message\" : \"\" } ";
  const std::string no = " { \"success\" : \"false\", \"message\" : \"\" } ";
  // The longer answer, given when the request names a single package that has a record. The
  // requests with several names or an "all-" type get the short one.
  auto marks_of = [](const std::string& to_download, const std::string& to_install) {
    return " { \"success\" : \"true\", \"message\" : \"\", \"to_download\" : \"" + to_download +
           "\", \"to_install\" : \"" + to_install + "\" } ";
  };
  using Names = std::vector<std::string>;
  // The to-download lists are in the order the names were marked, not in name order. Marking zsh a
  // second time leaves its place and the length as they are.
  const Names three = {"bash", "zsh", "libpcre"};
  const Names four = {"bash", "zsh", "libpcre", "vim"};
  const Names left = {"bash", "libpcre", "vim"};
  const Names downloaded = {"libtinfo6", "needy"};
  // to_download and to_install are the full lists expected after the step, so a refused request
  // repeats the lists of the step before it.
  struct Case {
    Handler handler;
    RequestData data;
    std::string answer;
    Names to_download;
    Names to_install;
  } cases[] = {
      {S::cmd_mark_package, {{"type", "to-download"}, {"package", "bash;zsh;libpcre"}}, ok, three, {}},
      {S::cmd_mark_package, {{"type", "to-download"}, {"package", "zsh;nosuchname"}}, ok, three, {}},
      {S::cmd_mark_package, {{"type", "to-download"}}, no, three, {}},
      {S::cmd_mark_package, {{"package", "vim"}}, no, three, {}},
      {S::cmd_mark_package, {{"type", "other"}, {"package", "vim"}}, no, three, {}},
      {S::cmd_mark_package, {{"type", "all-upgradable"}}, ok, four, {}},
      {S::cmd_mark_package, {{"type", "all-downloaded"}}, ok, four, downloaded},
      // The whole value is one name.
      {S::cmd_unmark_package, {{"type", "to-download"}, {"package", "bash;zsh"}}, ok, four, downloaded},
      // One name: the answer tells the marks it has now.
      {S::cmd_unmark_package,
       {{"type", "to-download"}, {"package", "zsh"}},
       marks_of("false", "false"),
       left,
       downloaded},
      {S::cmd_unmark_package, {{"type", "to-install"}}, no, left, downloaded},
      {S::cmd_unmark_package, {{"package", "bash"}}, no, left, downloaded},
      {S::cmd_unmark_package, {{"type", "other"}, {"package", "bash"}}, no, left, downloaded},
      {S::cmd_unmark_package, {{"type", "all-to-install"}}, ok, left, {}},
      {S::cmd_unmark_package, {{"type", "all-to-download"}}, ok, {}, {}},
  };
  int step = 0;
  // The steps share one system and build on each other. Inserting or moving one means correcting
  // the lists of those that follow.
  for (auto& c : cases) {
    EXPECT_EQ(call(c.handler, c.data), c.answer) << step;
    EXPECT_EQ(css_->marked_to_download_packages(), c.to_download) << step;
    // Downloaded names come in the order the packages directory lists them.
    auto to_install = css_->marked_to_install_packages();
    // The expected names in "downloaded" are written in sorted order, so the comparison holds for
    // any directory order.
    std::sort(to_install.begin(), to_install.end());
    EXPECT_EQ(to_install, c.to_install) << step;
    ++step;
  }
}

// "Download" and "install at home" are two marks: every answer about a
// package says which of them it carries, and the answer to marking one
// package says so at once.
TEST_F(ServerCommandRepositoryTest, EachPackageTellsItsDownloadAndInstallMarksApart) {
  // Marks carry over from one step to the next: bash gets its install mark while it still has the
  // download mark, and keeps it when the download mark goes.
  make_small_project();
  struct Case {
    const char* step;
    Handler handler;
    std::string type;
    std::string package;
    std::string to_download;  // empty: the plain envelope, no marks told
    std::string to_install;
  } cases[] = {
      {"an available package to download", S::cmd_mark_package, "to-download", "bash", "true", "false"},
      {"the same one to install at home as well", S::cmd_mark_package, "to-install", "bash", "true", "true"},
      {"its download mark taken off", S::cmd_unmark_package, "to-download", "bash", "false", "true"},
      {"a downloaded package needs no download", S::cmd_mark_package, "to-download", "libtinfo6", "false", "false"},
      {"a downloaded package to install", S::cmd_mark_package, "to-install", "libtinfo6", "false", "true"},
      {"an installed package takes no mark", S::cmd_mark_package, "to-install", "libc6", "false", "false"},
      {"an upgrade to download", S::cmd_mark_package, "to-download", "vim", "true", "false"},
      {"a name no list has", S::cmd_mark_package, "to-install", "nosuchname", "", ""},
      {"several names", S::cmd_mark_package, "to-download", "zsh;libpcre", "", ""},
  };
  for (const auto& c : cases) {
    const auto answer = nlohmann::json::parse(call(c.handler, {{"type", c.type}, {"package", c.package}}));
    // Success is "true" even where no mark results, as for installed libc6 or an unknown name.
    // What took effect has to be read from the two marks.
    EXPECT_EQ(answer.at("success"), "true") << c.step;
    // For an unknown name or several names there is nothing more to compare, so the checks of
    // details and listings are skipped too.
    if (c.to_download.empty()) {
      EXPECT_FALSE(answer.contains("to_download")) << c.step;
      continue;
    }
    EXPECT_EQ(answer.at("to_download"), c.to_download) << c.step;
    EXPECT_EQ(answer.at("to_install"), c.to_install) << c.step;
    // The details and the listings say the same.
    const auto details = nlohmann::json::parse(call(S::cmd_get_package_details, {{"package", c.package}}));
    EXPECT_EQ(details.at("to_download"), c.to_download) << c.step;
    EXPECT_EQ(details.at("to_install"), c.to_install) << c.step;
    const auto found = nlohmann::json::parse(call(S::cmd_find_package, {{"package", c.package}}));
    // An ASSERT and not an EXPECT, because found[0] below needs the entry to exist.
    ASSERT_EQ(found.size(), 1u) << c.step;
    EXPECT_EQ(found[0].at("to_download"), c.to_download) << c.step;
    EXPECT_EQ(found[0].at("to_install"), c.to_install) << c.step;
  }
}

// Three packages are marked for download, but the flag shown depends on the status. Installed
// libc6 shows "false", available libpcre "true", and downloaded libtinfo6 "true" because of its
// install mark, with its to_download still "false".
TEST_F(ServerCommandRepositoryTest, MarkedFlagsFollowTheRecordStatus) {
  make_small_project();
  call(S::cmd_mark_package, {{"type", "to-download"}, {"package", "libc6;libpcre;libtinfo6"}});
  call(S::cmd_mark_package, {{"type", "to-install"}, {"package", "libtinfo6"}});
  EXPECT_EQ(call(S::cmd_get_section_packages, {{"section", "libs"}}),
            "[ " + item("libc6", "2.36", "libc6 package", "Installed", "libs", "2.8 kB", "false", "2.36") + "," +
                item("libpcre", "8.39", "libpcre package", "Available", "libs", "512 B", "true") + "," +
                item("libtinfo6", "6.4", "libtinfo6 package", "Downloaded", "libs", "9 B", "true") + "]");
}

TEST_F(ServerCommandRepositoryTest, MarkedListsAreShownWholeOrByPage) {
  make_small_project();
  // Marked in an order that isn't alphabetical, so that list order and name order can be told
  // apart below.
  call(S::cmd_mark_package, {{"type", "to-download"}, {"package", "zsh;bash;libpcre"}});
  call(S::cmd_mark_package, {{"type", "to-install"}, {"package", "needy"}});
  const std::string pcre = item("libpcre", "8.39", "libpcre package", "Available", "libs", "512 B", "true");
  const std::string zsh = item("zsh", "5.9", "zsh package", "Available", "shells", "700 kB", "true");
  const std::string bash = item("bash", "5.2", "bash package", "Available", "shells", "1.2 MB", "true");
  // A count of -1 gives the whole list as it was marked; any other count gives a page in name
  // order, where 0 means one record. An unknown type answers "[ ]", a missing one an empty text.
  struct Case {
    RequestData data;
    std::string answer;
  } cases[] = {
      {{{"type", "to-download"}, {"count", "-1"}}, "[ " + zsh + "," + bash + "," + pcre + "]"},  // list order
      {{{"type", "to-download"}}, "[ " + bash + "," + pcre + "," + zsh + "]"},                   // name order
      {{{"type", "to-download"}, {"count", "0"}}, "[ " + bash + "]"},
      {{{"type", "to-install"}, {"count", "-1"}},
       "[ " + item("needy", "1.0", "needy package", "Downloaded", "utils", "5 B", "true") + "]"},
      {{{"type", "other"}}, "[ ]"},
      {{}, ""},
      {{{"type", std::nullopt}}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(call(S::cmd_get_marked_packages, c.data), c.answer) << c.answer;
  // A page made the marked list the current listing.
  call(S::cmd_get_marked_packages, {{"type", "to-download"}, {"count", "0"}});
  // bash was the one record on the first page, so the next in name order is libpcre.
  EXPECT_EQ(call(S::cmd_get_next, {{"type", "current"}, {"count", "0"}}), "[ " + pcre + "]");
}

// Compares the full answers for single, repeated, unknown and marked packages. Packages already
// installed in the version on offer, such as libc6, appear on neither side and add to no size.
TEST_F(ServerCommandRepositoryTest, DependenciesAreSplitIntoDownloadedAndMissing) {
  make_small_project();
  // One mark of each kind, for the two "all-marked" cases. Those take their packages from the
  // marks and ignore "package", which is why bash doesn't appear for "all-marked-to-download".
  css_->mark_package(MarkPackageType::TO_DOWNLOAD, "zsh");
  css_->mark_package(MarkPackageType::TO_INSTALL, "libtinfo6");
  const std::string tinfo = plain("libtinfo6", "6.4", "libtinfo6 package", "Downloaded", "libs", "9 B");
  const std::string bash = plain("bash", "5.2", "bash package", "Available", "shells", "1.2 MB");
  const std::string pcre = plain("libpcre", "8.39", "libpcre package", "Available", "libs", "512 B");
  const std::string zsh = plain("zsh", "5.9", "zsh package", "Available", "shells", "700 kB");
  const std::string vim = plain("vim", "9.0", "vim package", "Upgradable", "editors", "3.0 kB", "8.2");
  // Upgrades and new packages as apt counts them: count and size of each.
  struct Split {
    // Upgrades and new packages together make up both sides of the answer. For bash that is 0 and
    // 3: libtinfo6, bash and libpcre.
    int upgrades;
    std::string upgrade_size;
    int news;
    std::string new_size;
  };
  // The lists are framed by a space on each side, so an empty one leaves two spaces between its
  // brackets.
  auto answer = [](const std::string& satisfied, const std::string& unsatisfied, const std::string& s_size,
                   const std::string& u_size, const std::string& o_size, const Split& split) {
    return " { \"satisfied\" : [ " + satisfied + " ] , \"unsatisfied\" : [ " + unsatisfied +
           " ] , \"satisfied_size\" : \"" + s_size + "\", \"unsatisfied_size\" : \"" + u_size +
           "\", \"overall_size\" : \"" + o_size + "\", \"upgrade_count\" : \"" + std::to_string(split.upgrades) +
           "\", \"upgrade_size\" : \"" + split.upgrade_size + "\", \"new_count\" : \"" + std::to_string(split.news) +
           "\", \"new_size\" : \"" + split.new_size + "\" }";
  };
  const Split none = {0, "0 B", 0, "0 B"};
  // Totals are added in bytes and rounded last. For vim and zsh: 3000 + 700000 + 512 = 703512,
  // shown as "704 kB", of which 700512 are new, shown as "701 kB". Repeating bash changes nothing,
  // and an unknown type falls back to "package".
  struct Case {
    RequestData data;
    std::string answer;
  } cases[] = {
      {{{"package", "bash"}}, answer(tinfo, bash + "," + pcre, "9 B", "1.2 MB", "1.2 MB", {0, "0 B", 3, "1.2 MB"})},
      {{{"package", "bash;zsh"}},
       answer(tinfo, bash + "," + pcre + "," + zsh, "9 B", "1.9 MB", "1.9 MB", {0, "0 B", 4, "1.9 MB"})},
      {{{"package", "libpcre;bash;bash"}},
       answer(tinfo, bash + "," + pcre, "9 B", "1.2 MB", "1.2 MB", {0, "0 B", 3, "1.2 MB"})},
      {{{"package", "libtinfo6"}}, answer(tinfo, "", "9 B", "0 B", "9 B", {0, "0 B", 1, "9 B"})},
      {{{"package", "libc6"}}, answer("", "", "0 B", "0 B", "0 B", none)},
      {{{"package", "nosuchname"}}, answer("", "", "0 B", "0 B", "0 B", none)},
      {{{"package", "bash"}, {"type", "all-marked-to-download"}},
       answer("", pcre + "," + zsh, "0 B", "701 kB", "701 kB", {0, "0 B", 2, "701 kB"})},
      {{{"package", "bash"}, {"type", "all-marked-to-install"}},
       answer(tinfo, "", "9 B", "0 B", "9 B", {0, "0 B", 1, "9 B"})},
      {{{"package", "zsh"}, {"type", "other"}},
       answer("", pcre + "," + zsh, "0 B", "701 kB", "701 kB", {0, "0 B", 2, "701 kB"})},
      // vim 8.2 is installed: its 9.0 is an upgrade, the others are new.
      {{{"package", "vim;zsh"}},
       answer("", pcre + "," + vim + "," + zsh, "0 B", "704 kB", "704 kB", {1, "3.0 kB", 2, "701 kB"})},
      {{{"package", "vim"}}, answer("", vim, "0 B", "3.0 kB", "3.0 kB", {1, "3.0 kB", 0, "0 B"})},
      {{}, answer("", "", "0 B", "0 B", "0 B", none)},
  };
  for (auto& c : cases) {
    const std::string got = call(S::cmd_get_package_dependencies, c.data);
    EXPECT_EQ(got, c.answer) << c.answer;
    // The expected texts are put together by hand, so equality alone wouldn't show that they are
    // valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
}

// needy is downloaded as well, but it depends on libpcre, which is neither downloaded nor
// installed. libtinfo6 depends on nothing and is the one package ready.
TEST_F(ServerCommandRepositoryTest, DownloadedPackagesAreReadyWhenAllTheyNeedIsDownloaded) {
  make_small_project();
  EXPECT_EQ(call(S::cmd_get_satisfied_downloaded_packages),
            " [  " + plain("libtinfo6", "6.4", "libtinfo6 package", "Downloaded", "libs", "9 B") + " ] ");
}

TEST_F(ServerCommandRepositoryTest, SearchFindsWordsOfNamesAndLongDescriptionsByPage) {
  std::string list;
  // Twenty-five "tool" packages, so the results span two pages of twenty.
  for (int i = 0; i < 25; ++i)
    list += paragraph(format("tool%02d", i), "1.0", "utils", "100", "", "a tool\n numbered " + std::to_string(i));
  // The first line has no word "tool"; the match comes from "ToOl" in the long description, which
  // makes evince the 26th result for that word.
  list += paragraph("evince", "3.46", "graphics", "100", "",
                    "Document viewer\n Shows PDF files.\n .\n Made for Gnome, a gentle ToOl.");
  make_project(list, "");
  struct Case {
    RequestData request;
    std::vector<std::string> expected;
  };
  std::vector<std::string> first_twenty, last_five;
  for (int i = 0; i < 20; ++i) first_twenty.push_back(format("tool%02d", i));
  for (int i = 20; i < 25; ++i) last_five.push_back(format("tool%02d", i));
  // The second page therefore has six entries: tool20 to tool24, then evince, because a match in
  // the description ranks after matches in the name.
  last_five.push_back("evince");
  // Several words must all be found, so "pdf missing" gives nothing. Here a count is the exact
  // number of records, unlike the pages of get-next: start 24 with count 1 gives tool24 alone. A
  // start past the end gives an empty page.
  const Case cases[] = {
      // A word of the long description only, in another case.
      {{{"text", "GNOME"}}, {"evince"}},
      {{{"text", "pdf gentle"}}, {"evince"}},
      {{{"text", "pdf missing"}}, {}},
      // Name matches first, then the description's; twenty by default.
      {{{"text", "tool"}}, first_twenty},
      {{{"text", "tool"}, {"start", "20"}}, last_five},
      {{{"text", "tool"}, {"start", "24"}, {"count", "1"}}, {"tool24"}},
      {{{"text", "tool"}, {"start", "99"}}, {}},
      // Unreadable numbers count as missing.
      {{{"text", "tool"}, {"start", "-3"}, {"count", "x"}}, first_twenty},
      {{{"text", ""}}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // The request may have no "text", or one without a value, so both are handled before the text
    // is used as a label.
    SCOPED_TRACE(c.request.count("text") ? c.request.at("text").value_or("") : "<no text>");
    EXPECT_EQ(names_of(call(S::cmd_search_packages, c.request)), c.expected);
  }
  // The items are browse items, with their marked flag.
  css_->mark_package(MarkPackageType::TO_DOWNLOAD, "evince");
  // Searching by description again, now to look at the fields of the item rather than just its
  // name.
  const auto found = nlohmann::json::parse(call(S::cmd_search_packages, {{"text", "gnome"}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("marked"), "true");
  EXPECT_EQ(found[0].at("version"), "3.46");
}

// The commands the server answers side by side give whole answers while
// others run beside them and while scans and marking change the package
// data (the race detector watches this in CI).
TEST_F(ServerCommandRepositoryTest, ReadOnlyCommandsAnswerSideBySideWhileScansAndMarksRun) {
  std::string list;
  for (int i = 0; i < 30; ++i)
    list += paragraph(format("tool%02d", i), "1.0", "utils", "100", "", "a tool\n numbered " + std::to_string(i));
  make_project(list, "");
  // Works on the same system as the fixture, so the marks and scans below change the data the
  // router answers from.
  KestServerRouter router(css_);
  struct Ask {
    const char* path;
    RequestData data;
  };
  const Ask asks[] = {
      {"/cmd/repository/search-packages", {{"text", "tool"}}},
      {"/cmd/repository/search-packages", {{"text", "numbered 1"}, {"count", "5"}}},
      {"/cmd/repository/get-package-details", {{"package", "tool07"}}},
      {"/cmd/system/get-status", {}},
      {"/cmd/system/get-progress", {}},
  };
  // Only the repository requests of the table have to be allowed side by side. get-status is
  // listed below as not being so, yet the threads still ask for it through the router.
  for (const Ask& ask : asks) {
    if (std::string_view(ask.path).starts_with("/cmd/repository/")) {
      EXPECT_TRUE(KestServerRouter::side_by_side(ask.path)) << ask.path;
    }
  }
  // Apart from the status, these move the position in a listing, change marks, start a scan or
  // switch the project, and so mustn't overlap with others.
  for (const char* path : {"/cmd/system/get-status", "/cmd/repository/get-next", "/cmd/repository/mark-package",
                           "/cmd/repository/scan-repositories", "/cmd/project/open-project"})
    EXPECT_FALSE(KestServerRouter::side_by_side(path)) << path;
  // Atomic because four threads add to them. The threads just count, and the expectations are
  // checked on the test's own thread at the end.
  std::atomic<int> whole = 0;
  std::atomic<int> broken = 0;
  std::vector<std::thread> readers;
  // t is captured by value, since the loop goes on changing it while the thread runs. The rest is
  // captured by reference and has to live until the join.
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Adding t lets each thread start at a different request, so different commands overlap.
        // With five requests, 60 rounds ask each one twelve times per thread.
        const Ask& ask = asks[static_cast<std::size_t>(t + i) % std::size(asks)];
        // The table is const and shared by the threads, so each request works on its own copy.
        RequestData data = ask.data;
        const KestServer::Answer answer = router.answer(std::string(ask.path), data);
        // accept() comes before parse() so that a broken answer is counted instead of throwing; an
        // exception leaving a thread would end the whole test program. A search must also find
        // something, even in the middle of a scan.
        const bool ok = answer.type == "text/plain" && nlohmann::json::accept(answer.data) &&
                        (std::string_view(ask.path) != "/cmd/repository/search-packages" ||
                         !nlohmann::json::parse(answer.data).empty());
        ++(ok ? whole : broken);
      }
    });
  // Runs on the test's thread while the readers are busy. Each round sets a mark, replaces the
  // scanned data and takes the mark off again.
  for (int round = 0; round < 3; ++round) {
    css_->mark_package(MarkPackageType::TO_DOWNLOAD, "tool03");
    scan();
    css_->unmark_package(MarkPackageType::TO_DOWNLOAD, "tool03");
  }
  // The threads use the router, the table and the counters by reference, so they must end before
  // the totals are read and the locals go away.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(broken, 0);
  // Together with the check above, this makes sure that all 240 requests were answered.
  EXPECT_EQ(whole, 4 * 60);
}

TEST_F(ServerCommandRepositoryTest, DetailsShowRelationsNeededByAndWhatMarkingAdds) {
  // Built so that each kind of relation shows up: a version limit, an alternative with an
  // architecture suffix, an architecture list in brackets, names without a record, and awk, which
  // exists only through mawk's Provides.
  const std::string list = paragraph("bash", "5.2", "shells", "1234567",
                                     "Depends: libc6 (>= 2.36), libtinfo6 | libncurses6:any\nPre-Depends: libpcre\n"
                                     "Recommends: bash-doc, awk\nSuggests: nowhere-pkg [amd64]\nInstalled-Size: 2000\n"
                                     "Homepage: https://example.org/bash\nMaintainer: Someone <someone@example.org>\n",
                                     "the shell\n Bash is a shell.\n .\n It reads commands.") +
                           paragraph("libc6", "2.36", "libs", "2800") + paragraph("libpcre", "8.39", "libs", "512") +
                           paragraph("libtinfo6", "6.4", "libs", "9") +
                           paragraph("zsh", "5.9", "shells", "700000", "Depends: libc6\n") +
                           paragraph("mawk", "1.3", "interpreters", "10", "Provides: awk\n") +
                           paragraph("tcsh", "6.0", "shells", "10", "Pre-Depends: libc6:any\n");
  make_project(list,
               "Package: libc6\nStatus: install ok installed\nVersion: 2.36\n"
               "Description: the C library\n Shared libraries.\n\n");
  const auto d = nlohmann::json::parse(call(S::cmd_get_package_details, {{"package", "bash"}}));
  EXPECT_EQ(d.at("description"), "the shell\n Bash is a shell.\n .\n It reads commands.");
  EXPECT_EQ(d.at("homepage"), "https://example.org/bash");
  EXPECT_EQ(d.at("maintainer"), "Someone <someone@example.org>");
  // Installed-Size counts units of 1024 bytes: 2000 of them are 2048000 bytes, shown as "2.0 MB".
  EXPECT_EQ(d.at("installed_size"), "2.0 MB");
  // Turns each entry into its text as written, a colon, and the bare names found in it. A name is
  // left plain if it has a record, gets "*" if it is virtual and "?" if it is unknown.
  auto relation = [&](const char* key) {
    std::vector<std::string> out;
    for (const auto& entry : d.at(key)) {
      std::string text = entry.at("text").get<std::string>() + ":";
      for (const auto& n : entry.at("names"))
        text += " " + n.at("name").get<std::string>() +
                (n.at("known") == "true"      ? ""
                 : n.at("known") == "virtual" ? "*"
                                              : "?");
      out.push_back(text);
    }
    return out;
  };
  // The names come without version limits or suffixes: "libncurses6:any" is looked up as
  // libncurses6. The alternatives stay together in one entry.
  EXPECT_EQ(relation("depends"), (std::vector<std::string>{"libc6 (>= 2.36): libc6",
                                                           "libtinfo6 | libncurses6:any: libtinfo6 libncurses6?"}));
  EXPECT_EQ(relation("pre_depends"), (std::vector<std::string>{"libpcre: libpcre"}));
  // A name only provided by another record is virtual.
  EXPECT_EQ(relation("recommends"), (std::vector<std::string>{"bash-doc: bash-doc?", "awk: awk*"}));
  EXPECT_EQ(relation("suggests"), (std::vector<std::string>{"nowhere-pkg [amd64]: nowhere-pkg?"}));
  // bash needs libpcre, libtinfo6 and (recommended) mawk for awk beside
  // itself; libc6 is installed.
  EXPECT_EQ(d.at("adds_count"), "4");
  EXPECT_EQ(d.at("marked"), "false");

  const auto libc = nlohmann::json::parse(call(S::cmd_get_package_details, {{"package", "libc6"}}));
  // Both Depends and Pre-Depends count, and tcsh's "libc6:any" is recognised as libc6. The names
  // are in name order.
  EXPECT_EQ(libc.at("needed_by"), (nlohmann::json{"bash", "tcsh", "zsh"}));
  // A field the record lacks is given as an empty string, not left out.
  EXPECT_EQ(libc.at("homepage"), "");
  // The list has the short description only: the installed version's long
  // one is shown.
  EXPECT_EQ(libc.at("description"), "the C library\n Shared libraries.");
  EXPECT_EQ(libc.at("adds_count"), "0");

  // A missing name and a name that has no record. The second one is mentioned in bash's Suggests,
  // and a mention alone doesn't make a package known.
  for (const RequestData& bad : {RequestData{}, RequestData{{"package", "nowhere-pkg"}}}) {
    const auto answer = nlohmann::json::parse(call(S::cmd_get_package_details, bad));
    EXPECT_EQ(answer.at("success"), "false");
  }
}

// Every relation field with its alternatives as written, and the versions
// and sizes of an upgradable, an available and an installed-only package.
TEST_F(ServerCommandRepositoryTest, DetailsShowEveryRelationBothVersionsAndBothSizes) {
  // Replaces is continued on a second line that starts with a space, and libx appears twice in
  // Depends with different limits, which has to give two separate entries.
  const std::string list =
      paragraph("app", "2.0", "utils", "4200000",
                "Depends: libx (>= 1.0), libx (<< 2.0) | liby\nPre-Depends: base\nRecommends: helper\n"
                "Suggests: app-doc\nEnhances: editor\nConflicts: oldapp (<< 1.0)\nBreaks: plug (<= 0.9)\n"
                "Replaces: oldapp,\n plug (<< 1.0)\nProvides: app-virtual (= 2.0)\nInstalled-Size: 512\n") +
      paragraph("libx", "1.5", "libs", "900", "Installed-Size: 3\n") + paragraph("base", "1.0", "libs", "10") +
      paragraph("editor", "3.0", "editors", "10") + paragraph("plug", "1.0", "utils", "10");
  // app is installed in an older version with a different installed size, so the test can tell
  // which record a value came from. solo has no record in the list at all.
  make_project(list,
               "Package: app\nStatus: install ok installed\nVersion: 1.0\nInstalled-Size: 300\n\n"
               "Package: solo\nStatus: install ok installed\nVersion: 4.1\nInstalled-Size: 1000\n"
               "Description: only installed\n\n");
  const auto d = nlohmann::json::parse(call(S::cmd_get_package_details, {{"package", "app"}}));
  // Each alternative with its constraint; "?" marks a name no list knows.
  auto relation = [&](const char* key) {
    std::vector<std::string> out;
    for (const auto& entry : d.at(key)) {
      std::string text;
      // Reads "alternatives", where each name has its own text with its version limit, unlike
      // "names" in the test above.
      for (const auto& a : entry.at("alternatives")) {
        if (!text.empty()) text += " | ";
        text += a.at("name").get<std::string>() + "=" + a.at("text").get<std::string>() +
                (a.at("known") == "false" ? "?" : "");
      }
      out.push_back(text);
    }
    return out;
  };
  using L = std::vector<std::string>;
  // Being known is about the name alone: plug 1.0 doesn't meet "<= 0.9" but still counts as known.
  // app-virtual is known because app provides it.
  const std::pair<const char*, L> relations[] = {
      {"depends", {"libx=libx (>= 1.0)", "libx=libx (<< 2.0) | liby=liby?"}},
      {"pre_depends", {"base=base"}},
      {"recommends", {"helper=helper?"}},
      {"suggests", {"app-doc=app-doc?"}},
      {"enhances", {"editor=editor"}},
      {"conflicts", {"oldapp=oldapp (<< 1.0)?"}},
      {"breaks", {"plug=plug (<= 0.9)"}},
      // Read from the list (the scan does not keep it), over two lines.
      {"replaces", {"oldapp=oldapp?", "plug=plug (<< 1.0)"}},
      {"provides", {"app-virtual=app-virtual (= 2.0)"}},
  };
  for (const auto& [key, expected] : relations) EXPECT_EQ(relation(key), expected) << key;

  struct Facts {
    const char* name;
    const char* installed_version;
    const char* candidate_version;
    const char* size;
    const char* installed_size;
  };
  // Installed sizes again count 1024 bytes each: 512 gives 524288, shown as "524 kB", and 3 gives
  // 3072, shown as "3.1 kB". For app, the 300 in the status file isn't used because the list has a
  // record.
  const Facts facts[] = {
      // Installed 1.0, 2.0 in the lists: both versions; the candidate's sizes.
      {"app", "1.0", "2.0", "4.2 MB", "524 kB"},
      {"libx", "", "1.5", "900 B", "3.1 kB"},
      // In the status file only: nothing to download, its installed size.
      {"solo", "4.1", "", "", "1.0 MB"},
  };
  for (const Facts& f : facts) {
    const auto answer = nlohmann::json::parse(call(S::cmd_get_package_details, {{"package", f.name}}));
    EXPECT_EQ(answer.at("installed_version"), f.installed_version) << f.name;
    EXPECT_EQ(answer.at("candidate_version"), f.candidate_version) << f.name;
    EXPECT_EQ(answer.at("size"), f.size) << f.name;
    EXPECT_EQ(answer.at("installed_size"), f.installed_size) << f.name;
  }

  // The listing items carry the installed version and size too.
  const auto installed = nlohmann::json::parse(call(S::cmd_get_installed_packages));
  // app and solo, in name order. The size must be checked before the entries are read by index.
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed.at(1).at("name"), "solo");
  // The download size comes from the lists, and no list has solo.
  EXPECT_EQ(installed.at(1).at("size"), "");
  EXPECT_EQ(installed.at(1).at("installed_size"), "1.0 MB");
  EXPECT_EQ(installed.at(1).at("installed_version"), "4.1");
  EXPECT_EQ(installed.at(1).at("status"), "Installed");
  // The status file's record of app: its own version is the installed one.
  EXPECT_EQ(installed.at(0).at("installed_version"), "1.0");
  // The installed listing shows the version on the system even though 2.0 is on offer; the main
  // listing searched below reports the same package as "Upgradable".
  EXPECT_EQ(installed.at(0).at("version"), "1.0");
  const auto found = nlohmann::json::parse(call(S::cmd_find_package, {{"package", "app"}}));
  EXPECT_EQ(found.at(0).at("installed_version"), "1.0");
  EXPECT_EQ(found.at(0).at("status"), "Upgradable");
}

// Follows one setting from its default through refused, accepted and blocked changes, using the
// dependency answer to see which value is in force.
TEST_F(ServerCommandRepositoryTest, TheRecommendsChoiceDecidesTheDependencyLists) {
  make_project(paragraph("app", "1.0", "utils", "1000", "Depends: lib\nRecommends: extra\n") +
                   paragraph("lib", "1.0", "libs", "100") + paragraph("extra", "1.0", "libs", "5000"),
               "");
  // The request is a copy, so "package" can be added to it without touching the caller's. Nothing
  // is downloaded in this project, so every package needed, app included, is among the unsatisfied
  // ones.
  auto missing = [&](RequestData request) {
    request["package"] = "app";
    const auto answer = nlohmann::json::parse(call(S::cmd_get_package_dependencies, request));
    std::vector<std::string> names;
    for (const auto& entry : answer.at("unsatisfied")) names.push_back(entry.at("name"));
    return names;
  };
  const std::vector<std::string> with = {"app", "extra", "lib"};
  const std::vector<std::string> without = {"app", "lib"};
  // The captured default follows Recommends; "recommends" asks as if.
  EXPECT_EQ(missing({}), with);
  // Applies to this one request and saves nothing. A value that is neither "true" nor "false", as
  // in the next line, leaves the project's choice in force.
  EXPECT_EQ(missing({{"recommends", "false"}}), without);
  EXPECT_EQ(missing({{"recommends", "maybe"}}), with);

  // The setting is stricter than the request key: an empty, unknown or upper-case value is refused
  // instead of falling back.
  for (const char* bad : {"", "no", "FALSE"}) {
    const auto refused =
        nlohmann::json::parse(call(ServerCommandProject::cmd_set_install_recommends, {{"value", bad}}));
    EXPECT_EQ(refused.at("success"), "false") << bad;
  }
  // The refusals have left the choice as it was.
  EXPECT_EQ(missing({}), with);
  const auto saved =
      nlohmann::json::parse(call(ServerCommandProject::cmd_set_install_recommends, {{"value", "false"}}));
  EXPECT_EQ(saved.at("success"), "true");
  EXPECT_EQ(missing({}), without);
  // The override works in this direction too, against a saved "false".
  EXPECT_EQ(missing({{"recommends", "true"}}), with);
  const auto project = nlohmann::json::parse(call(ServerCommandProject::cmd_get_current_project));
  EXPECT_EQ(project.at("install_recommends"), "false");
  // A value of its own, which setting the project's choice doesn't change.
  EXPECT_EQ(project.at("home_install_recommends"), "true");
  // The choice stays with the project, through another scan.
  scan();
  EXPECT_EQ(missing({}), without);

  // Not while an installation or an update follows the project's file.
  for (StatusFlag busy : {StatusFlag::PACKAGE_INSTALLING, StatusFlag::PROJECT_UPDATING, StatusFlag::SYSTEM_UPDATING}) {
    css_->change_system_status(busy, true);
    const auto waiting =
        nlohmann::json::parse(call(ServerCommandProject::cmd_set_install_recommends, {{"value", "true"}}));
    // Cleared before the checks, so that the next round starts with just its own flag set.
    css_->change_system_status(busy, false);
    EXPECT_EQ(waiting.at("success"), "false");
    EXPECT_EQ(waiting.at("message"), "Wait until the installation or update has ended");
    // Had the refused "true" been saved anyway, extra would be back in the list.
    EXPECT_EQ(missing({}), without);
  }
}

}  // namespace
}  // namespace kest
