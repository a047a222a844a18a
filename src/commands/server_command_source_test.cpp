// The PPA commands over a server state with one hand-written project whose
// sources directory names one PPA.
#include "commands/server_command_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/test_support.h"
#include "core/kest_system.h"
#include "core/source_manager.h"
#include "state/kest_server_system.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::list_names;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The tests compare answers as whole strings, so the spaces around the braces count. Both outcomes
// are the quoted words "true" and "false", not JSON booleans.
constexpr char kAdded[] = " { \"success\" : \"true\", \"message\" : \"\" } ";
constexpr char kNotAdded[] = " { \"success\" : \"false\", \"message\" : \"\" } ";
constexpr char kExists[] = " { \"exists\" : \"true\", \"message\" : \"\" } ";
constexpr char kMissing[] = " { \"exists\" : \"false\", \"message\" : \"\" } ";

// Each test gets its own directory tree and an initialised state with no project open. Tests that
// need one call open_fixture_project first; the add and check helpers then run the handlers
// directly, without a server.
class ServerCommandSourceTest : public testing::Test {
 protected:
  void SetUp() override {
    css_ = std::make_shared<KestServerSystem>();
    ASSERT_TRUE(css_->initialize_kest_system(dir_ / "data", dir_ / "projects"));
  }

  // The order matters: the files must exist before get_projects looks for projects, and the
  // project must be open before its sources can be scanned.
  void open_fixture_project() {
    fs::create_directories(sources_dir_);
    write_file(project_dir_ + "/info.kest",
               "#Melvora Kest Project Information File\nProject Name : alpha\nArchitecture : binary-amd64\n");
    // The scan derives the short form from the address path: owner/arch before /ubuntu becomes
    // "ppa:owner/arch".
    write_file(sources_dir_ + "/sources.list", "deb http://ppa.launchpad.net/owner/arch/ubuntu jammy main\n");
    css_->kest()->get_projects();
    ASSERT_TRUE(css_->open_project("alpha"));
    // The scan replaces shared repository state, so it runs under the write lock, which is
    // released when this helper returns and before any handler is called.
    auto lock = css_->write_repository();
    css_->kest()->source_manager()->scan_sources();
  }

  std::string body(std::optional<ServerItemResponse> response) {
    EXPECT_TRUE(response.has_value());
    if (!response) return "<none>";
    EXPECT_EQ(response->get_response_type(), "text/plain");
    return response->get_data();
  }

  // A nullopt leaves its key out of the request, while an empty string is sent as an empty value;
  // the handler treats the two differently.
  std::string add(const OptString& ppa, const OptString& entry, const OptString& release) {
    RequestData data{{"location", "/cmd/source/add-ppa-repository"}};
    if (ppa) data["ppa"] = *ppa;
    if (entry) data["sources_list_entry"] = *entry;
    if (release) data["release"] = *release;
    return body(ServerCommandSource::add_ppa_repository(*css_, data));
  }

  std::string check(const std::string& ppa) {
    RequestData data{{"ppa", ppa}};
    return body(ServerCommandSource::check_ppa_exists(*css_, data));
  }

  // Members are built in this order: both path strings need dir_ first. They are destroyed in
  // reverse, so the server state is released before the directory object.
  TempDir dir_;
  std::string project_dir_ = dir_ / "projects/alpha";
  std::string sources_dir_ = project_dir_ + "/data/sources";
  std::shared_ptr<KestServerSystem> css_;
};

// Each call supplies one more key, which shows the order of the checks: PPA, then entry, then
// release. The first one missing decides the message.
TEST_F(ServerCommandSourceTest, MissingKeysAreNamedInOrder) {
  open_fixture_project();
  EXPECT_EQ(add(std::nullopt, std::nullopt, std::nullopt),
            " { \"success\" : \"false\", \"message\" : \"PPA Not Given\" } ");
  EXPECT_EQ(add("ppa:a/b", std::nullopt, std::nullopt),
            " { \"success\" : \"false\", \"message\" : \"Sources List Entry Not Given\" } ");
  EXPECT_EQ(add("ppa:a/b", "deb x", std::nullopt),
            " { \"success\" : \"false\", \"message\" : \"Release Not Given\" } ");
  // An undecodable value counts as missing.
  RequestData undecodable{{"ppa", "ppa:a/b"}, {"sources_list_entry", std::nullopt}, {"release", "r"}};
  EXPECT_EQ(body(ServerCommandSource::add_ppa_repository(*css_, undecodable)),
            " { \"success\" : \"false\", \"message\" : \"Sources List Entry Not Given\" } ");
  RequestData none;
  EXPECT_EQ(body(ServerCommandSource::check_ppa_exists(*css_, none)),
            " { \"exists\" : \"false\", \"message\" : \"PPA Not Given\" } ");
  // None of the refused requests may have left a list file behind.
  EXPECT_EQ(list_names(sources_dir_), std::vector<std::string>{"sources.list"});
}

// The comparison is case-sensitive and needs the "ppa:" prefix, so "owner/arch" alone does not
// match.
TEST_F(ServerCommandSourceTest, CheckComparesTheExactShortForm) {
  open_fixture_project();
  EXPECT_EQ(check("ppa:owner/arch"), kExists);
  EXPECT_EQ(check("ppa:Owner/arch"), kMissing);
  EXPECT_EQ(check("owner/arch"), kMissing);
  // The status file's entry of the source list has an empty short form.
  EXPECT_EQ(check(""), kExists);
}

TEST_F(ServerCommandSourceTest, AddsANewPpaOnceAndRescans) {
  open_fixture_project();
  // The duplicate is found by its short form, not by a file name: sources.list already names this
  // PPA, and no owner-arch-jammy.list exists.
  EXPECT_EQ(add("ppa:owner/arch", "deb x", "jammy"),
            " { \"success\" : \"false\", \"message\" : \"The Personal Package Archive 'ppa:owner/arch' already "
            "exist\" } ");
  const std::string entry = "deb http://ppa.launchpad.net/new/thing/ubuntu jammy main\n";
  EXPECT_EQ(check("ppa:new/thing"), kMissing);
  EXPECT_EQ(add("ppa:new/thing", entry, "jammy"), kAdded);
  // The name drops "ppa:", turns the slash into a dash and appends the release: "ppa:new/thing"
  // with "jammy" gives new-thing-jammy.list. The entry is stored unchanged.
  EXPECT_EQ(read_file(sources_dir_ + "/new-thing-jammy.list"), entry);
  // The test does not scan here, so this passes only if the add has rescanned the sources itself.
  EXPECT_EQ(check("ppa:new/thing"), kExists);
  EXPECT_EQ(add("ppa:new/thing", entry, "jammy"),
            " { \"success\" : \"false\", \"message\" : \"The Personal Package Archive 'ppa:new/thing' already "
            "exist\" } ");
  EXPECT_EQ(list_names(sources_dir_), (std::vector<std::string>{"new-thing-jammy.list", "sources.list"}));
}

TEST_F(ServerCommandSourceTest, ListNamesNeverLeaveTheSourcesDirectory) {
  open_fixture_project();
  struct Case {
    std::string ppa, release;
    bool added;
  };
  // A backslash in either value, or a slash in the release, is refused; a slash in the PPA becomes
  // a dash, so "ppa:../x" ends as the plain name "..-x-jammy.list". An empty release adds no dash:
  // "ppa:a/b" gives a-b.list. Row order matters, since the later "a/b" is refused only because
  // that file then exists.
  const std::vector<Case> cases = {
      {"a\\b", "jammy", false},   {"ppa:x/y", "../x", false},  {"ppa:x/y", "a/b", false},
      {"ppa:x/y", "a\\b", false}, {"ppa:../x", "jammy", true}, {"..", "", true},
      {".", ".", true},           {"ppa:a/b", "", true},       {"a/b", "", false},  // same name as before
      {"ppa:c d/e", "r s", true},
  };
  testing::internal::CaptureStdout();
  for (const auto& c : cases)
    EXPECT_EQ(add(c.ppa, "deb x", c.release), c.added ? kAdded : kNotAdded) << c.ppa << " / " << c.release;
  testing::internal::GetCapturedStdout();
  // An empty PPA matches the status file's entry of the source list.
  EXPECT_EQ(add("", "deb x", ""),
            " { \"success\" : \"false\", \"message\" : \"The Personal Package Archive '' already exist\" } ");
  // Five rows are accepted, which gives five new files beside sources.list.
  EXPECT_EQ(list_names(sources_dir_), (std::vector<std::string>{".-..list", "..-x-jammy.list", "...list", "a-b.list",
                                                                "c d-e-r s.list", "sources.list"}));
  // A name that climbed out of the sources directory would show up in one of these parent
  // directories.
  EXPECT_EQ(list_names(project_dir_ + "/data"), std::vector<std::string>{"sources"});
  EXPECT_EQ(list_names(project_dir_), (std::vector<std::string>{"data", "info.kest"}));
  EXPECT_EQ(list_names(dir_.path()), (std::vector<std::string>{"data", "projects"}));
}

// Only SetUp has run here. Both commands must still answer, with a plain "false" and an empty
// message.
TEST_F(ServerCommandSourceTest, WithoutAnOpenProjectNothingIsAdded) {
  EXPECT_EQ(add("ppa:a/b", "deb x", "jammy"), kNotAdded);
  EXPECT_EQ(check("ppa:a/b"), kMissing);
}

}  // namespace
}  // namespace kest
