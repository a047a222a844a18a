// The project commands called as the router calls them, over a server state
// initialised in a temporary directory.
#include "commands/server_command_project.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "os/base_manager.h"
#include "os/test_support.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "core/project_marks.h"
#include "commands/json_answer.h"
#include "state/kest_server_system.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::list_names;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Each test gets a fresh server state over its own temporary directory and calls the static
// handlers directly, so no HTTP server or routing takes part.
class ServerCommandProjectTest : public testing::Test {
 protected:
  void SetUp() override {
    css_ = std::make_shared<KestServerSystem>();
    // A fatal failure here keeps googletest from running the test body, which is why the tests use
    // css_->kest() without checking it for null.
    ASSERT_TRUE(css_->initialize_kest_system(dir_ / "data", dir_ / "projects"));
  }

  // Asked of the base manager, not built from dir_, so that the paths expected in messages are
  // spelled as the program itself holds them.
  std::string projects_dir() const { return css_->kest()->base_manager()->get_projects_directory(); }

  // A project written by hand: its tree's top and its information file.
  void make_project(const std::string& name, const std::string& info_values) {
    // info_values is a run of "Key : value" lines, each with its own line end; an empty text
    // leaves a project that knows only its name. Nothing is announced to the server state, so a
    // test sees the project only through what the handlers find on disk.
    const std::string p = projects_dir() + "/" + name;
    fs::create_directories(p + "/data/sources");
    write_file(p + "/info.kest", "#Melvora Kest Project Information File\nProject Name : " + name + "\n" + info_values);
  }

  // Unwraps a handler's answer. An empty text is still an answer here, as for the current project
  // when none is open; a missing response is a failure.
  std::string body(std::optional<ServerItemResponse> response) {
    EXPECT_TRUE(response.has_value());
    // An ASSERT macro cannot be used in a function that returns a value, so this return keeps the
    // empty optional from being read, and its text matches no expected answer.
    if (!response) return "<none>";
    EXPECT_EQ(response->get_response_type(), "text/plain");
    return response->get_data();
  }

  // Declared before css_: members are destroyed in reverse order, so the fixture lets go of the
  // server state before the directory's destructor runs.
  TempDir dir_;
  std::shared_ptr<KestServerSystem> css_;
};

// The project name is missing because make_project writes it. Neither Recommends choice is given,
// so the "true" of both in kFullObject is what an absent choice reads as.
const char kFullInfo[] =
    "Project Version : 1.0\nComputer Name : box\nOperating System : Linux\nDistribution : Mint\n"
    "Release : 21\nCode Name : vanessa\nUpstream Distribution : Ubuntu\nUpstream Release : 22.04\n"
    "Upstream Code Name : jammy\nArchitecture : binary-amd64\nDate Created : 2024-01-02\n";

// Compared byte for byte with project_object's text, down to the single blank before the comma
// after computer_name; a change of spacing there has to be made here and in kBareObject too.
const char kFullObject[] =
    "{ \"name\" : \"alpha\", \"version\" : \"1.0\", \"computer_name\" : \"box\" , \"operating_system\" : "
    "\"Linux\", \"distribution\" : \"Mint\", \"release\" : \"21\", \"codename\" : \"vanessa\", "
    "\"upstream_distribution\" : \"Ubuntu\", \"upstream_release\" : \"22.04\", \"upstream_codename\" : "
    "\"jammy\", \"architecture\" : \"binary-amd64\", \"date_created\" : \"2024-01-02\", "
    "\"install_recommends\" : \"true\", \"home_install_recommends\" : \"true\" }";

// Absent information values are written as empty texts.
const char kBareObject[] =
    "{ \"name\" : \"beta\", \"version\" : \"\", \"computer_name\" : \"\" , \"operating_system\" : \"\", "
    "\"distribution\" : \"\", \"release\" : \"\", \"codename\" : \"\", \"upstream_distribution\" : \"\", "
    "\"upstream_release\" : \"\", \"upstream_codename\" : \"\", \"architecture\" : \"\", \"date_created\" : \"\", "
    "\"install_recommends\" : \"true\", \"home_install_recommends\" : \"true\" }";

// The handler is called before and after the folders are made, on the same server state, so the
// second answer also shows that projects added while the program runs are picked up.
TEST_F(ServerCommandProjectTest, GetProjectsListsEveryProject) {
  RequestData data;
  EXPECT_EQ(body(ServerCommandProject::cmd_get_projects(*css_, data)), "[]");

  make_project("alpha", kFullInfo);
  make_project("beta", "");
  const std::string answer = body(ServerCommandProject::cmd_get_projects(*css_, data));
  // The list follows the directory's order, which the file system decides.
  const std::string ab = std::string("[") + kFullObject + "," + kBareObject + "]";
  const std::string ba = std::string("[") + kBareObject + "," + kFullObject + "]";
  EXPECT_TRUE(answer == ab || answer == ba) << answer;
}

TEST_F(ServerCommandProjectTest, NamesAndFactsAreEscaped) {
  RequestData data;
  make_project("q\"x", "Operating System : Linux \"LTS\" \\ edition\n");
  const std::string answer = body(ServerCommandProject::cmd_get_projects(*css_, data));
  EXPECT_NE(answer.find("\"name\" : \"q\\\"x\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"operating_system\" : \"Linux \\\"LTS\\\" \\\\ edition\""), std::string::npos) << answer;
}

TEST_F(ServerCommandProjectTest, GetCurrentProjectIsEmptyUntilOneIsOpened) {
  RequestData data;
  EXPECT_EQ(body(ServerCommandProject::cmd_get_current_project(*css_, data)), "");
  make_project("alpha", kFullInfo);
  css_->kest()->get_projects();
  RequestData open{{"project", "alpha"}};
  EXPECT_EQ(body(ServerCommandProject::cmd_open_project(*css_, open)),
            " { \"success\" : \"true\" , \"project\" : \"alpha\", \"message\" : \"Project Opened\" } ");
  // The current project is written by the same function as the entries of the list, hence the same
  // expected text without the brackets.
  EXPECT_EQ(body(ServerCommandProject::cmd_get_current_project(*css_, data)), kFullObject);
}

// Values that must never become a project directory.
const std::vector<OptString> kInvalidNames = {
    "",     "   ", "\t", "a b", " alpha", "alpha ", "../x", "a/b",
    "a\\b", ".",   "..", "/",   "\\",     "a\nb",   "a\rb", std::string("a\0b", 3),
    "a\x7f"};

// The handler asks whether this computer can be captured before it looks at the name, so these
// answers are reached only on a computer that can be.
TEST_F(ServerCommandProjectTest, CreateRefusesMissingAndInvalidNames) {
  RequestData none;
  EXPECT_EQ(body(ServerCommandProject::cmd_create_project(*css_, none)),
            " { \"success\" : \"false\" , \"message\" : \"No project name received\" } ");
  // A key that is present without a value is answered like a missing key. An empty text is
  // different: it counts as a received name and is refused as invalid in the loop below.
  RequestData undecodable{{"project", std::nullopt}};
  EXPECT_EQ(body(ServerCommandProject::cmd_create_project(*css_, undecodable)),
            " { \"success\" : \"false\" , \"message\" : \"No project name received\" } ");
  // A new name also keeps to the rule the form states: letters, digits,
  // dots, dashes and underscores, not starting with a dash or a dot.
  std::vector<OptString> refused = kInvalidNames;
  // The first literal is split because a hex escape takes in every hex digit that follows: written
  // as one piece, the "b" and "e" of "ber" would become part of the escape.
  for (const char* name : {"\xc3\xbc"
                           "ber",
                           "-x", ".x", "a:b", "a*b", "a\"b"})
    refused.push_back(name);
  // Only the start of the answer is compared, since the reason after the colon depends on which
  // rule the name breaks.
  for (const auto& name : refused) {
    RequestData data{{"project", name}};
    EXPECT_TRUE(body(ServerCommandProject::cmd_create_project(*css_, data))
                    .starts_with(" { \"success\" : \"false\" , \"message\" : \"Invalid project name: "))
        << *name;
  }
  EXPECT_EQ(list_names(projects_dir()), std::vector<std::string>{});
  // The parent folder is checked as well: a name such as "../x", if it were followed, would create
  // its folder beside the projects folder and not in it.
  EXPECT_EQ(list_names(dir_.path()), (std::vector<std::string>{"data", "projects"}));
  // A refused name returns before the server state is asked to create anything, so neither flag
  // may have been touched.
  EXPECT_FALSE(css_->get_status(StatusFlag::PROJECT_CREATING));
  EXPECT_FALSE(css_->get_status(StatusFlag::PROJECT_CREATED));
}

TEST_F(ServerCommandProjectTest, OpenRefusesMissingInvalidAndUnknownNames) {
  make_project("alpha", kFullInfo);
  css_->kest()->get_projects();
  RequestData none;
  EXPECT_EQ(body(ServerCommandProject::cmd_open_project(*css_, none)),
            " { \"success\" : \"false\" , \"project\" : \"null\", \"message\" : \"No project name provided\" } ");
  // Without a usable name the project field holds the quoted text null, not a JSON null; a name
  // that passes the check is echoed back, as with "Alpha" below.
  RequestData undecodable{{"project", std::nullopt}};
  EXPECT_EQ(body(ServerCommandProject::cmd_open_project(*css_, undecodable)),
            " { \"success\" : \"false\" , \"project\" : \"null\", \"message\" : \"No project name provided\" } ");
  // One of these names is built with an explicit length of 3, because a plain literal would end at
  // its zero byte and test only "a".
  for (const auto& name : kInvalidNames) {
    RequestData data{{"project", name}};
    EXPECT_EQ(body(ServerCommandProject::cmd_open_project(*css_, data)),
              " { \"success\" : \"false\" , \"project\" : \"null\", \"message\" : \"Invalid project name\" } ")
        << *name;
  }
  // Names are matched with their case: "Alpha" is a valid name, so it gets past the handler's
  // check and is refused by the server state, whose error message is passed on.
  RequestData unknown{{"project", "Alpha"}};
  EXPECT_EQ(body(ServerCommandProject::cmd_open_project(*css_, unknown)),
            " { \"success\" : \"false\" , \"project\" : \"Alpha\", \"message\" : \"Failed to open project Alpha: "
            "the projects folder " +
                json::escape_text(projects_dir()) + " holds no project of that name\" } ");
  EXPECT_FALSE(css_->get_status(StatusFlag::PROJECT_OPENED));
  RequestData empty;
  EXPECT_EQ(body(ServerCommandProject::cmd_get_current_project(*css_, empty)), "");
}

// A project folder deleted while the program runs: whether it was open or
// only listed, it does not open, the answer says why, the list drops it
// and it is no longer the current project.
TEST_F(ServerCommandProjectTest, AProjectWhoseFolderIsGoneDoesNotOpen) {
  // In the first pass beta is open when alpha's folder goes; in the second alpha itself is open.
  // Both passes share one server state, so the second starts with beta still remembered from the
  // first, its folder already removed.
  for (const bool gone_while_open : {false, true}) {
    SCOPED_TRACE(gone_while_open ? "deleted while open" : "deleted while another one is open");
    // Made again in each pass, since both folders are gone by the end of the one before.
    make_project("alpha", kFullInfo);
    make_project("beta", "");
    css_->kest()->get_projects();
    RequestData alpha{{"project", "alpha"}};
    RequestData beta{{"project", "beta"}};
    ASSERT_EQ(body(ServerCommandProject::cmd_open_project(*css_, gone_while_open ? alpha : beta)),
              std::string(" { \"success\" : \"true\" , \"project\" : \"") + (gone_while_open ? "alpha" : "beta") +
                  "\", \"message\" : \"Project Opened\" } ");
    // Removed directly on disk, so the server state is told nothing and has to notice by itself.
    fs::remove_all(projects_dir() + "/alpha");
    // The current project is the one still there, if any.
    const std::string current = gone_while_open ? "" : kBareObject;
    RequestData none;
    // Asked before and after the refused open. Before it, the handler's own folder check must
    // already hide a vanished project; after it, the failed attempt must not have displaced beta
    // where beta is open.
    EXPECT_EQ(body(ServerCommandProject::cmd_get_current_project(*css_, none)), current);
    EXPECT_EQ(body(ServerCommandProject::cmd_open_project(*css_, alpha)),
              " { \"success\" : \"false\" , \"project\" : \"alpha\", \"message\" : \"This project's folder is gone: " +
                  json::escape_text(build_path({projects_dir(), "alpha"})) + " no longer exists\" } ");
    // The refused open of alpha leaves the flag set while beta is open, and the flag is down when
    // the open project was the one that vanished.
    EXPECT_EQ(css_->get_status(StatusFlag::PROJECT_OPENED), !gone_while_open);
    EXPECT_EQ(body(ServerCommandProject::cmd_get_current_project(*css_, none)), current);
    EXPECT_EQ(body(ServerCommandProject::cmd_get_projects(*css_, none)), std::string("[") + kBareObject + "]");
    // The other project still opens.
    EXPECT_EQ(body(ServerCommandProject::cmd_open_project(*css_, beta)),
              " { \"success\" : \"true\" , \"project\" : \"beta\", \"message\" : \"Project Opened\" } ");
    fs::remove_all(projects_dir() + "/beta");
  }
}

TEST_F(ServerCommandProjectTest, CreateCapturesThisComputerOnce) {
  RequestData data{{"project", "captured"}};
  EXPECT_EQ(body(ServerCommandProject::cmd_create_project(*css_, data)),
            " { \"success\" : \"true\" , \"message\" : \"Project captured created\" } ");
  EXPECT_TRUE(css_->get_status(StatusFlag::PROJECT_CREATED));
  EXPECT_TRUE(fs::exists(projects_dir() + "/captured/info.kest"));
  RequestData none;
  // No open command was sent: creating a project also makes it the current one. The comparison
  // stops at the version because the later values describe whichever computer runs the test.
  EXPECT_TRUE(body(ServerCommandProject::cmd_get_current_project(*css_, none))
                  .starts_with("{ \"name\" : \"captured\", \"version\" : \""));
  // The same request a second time must not capture over the existing project.
  EXPECT_EQ(body(ServerCommandProject::cmd_create_project(*css_, data)),
            " { \"success\" : \"false\" , \"message\" : \"Unable to create project captured. Project exists\" } ");
  const std::string listed = body(ServerCommandProject::cmd_get_projects(*css_, none));
  EXPECT_TRUE(listed.starts_with("[{ \"name\" : \"captured\", ")) << listed;
}

TEST_F(ServerCommandProjectTest, CreationIsAllOrNothingUnderTheName) {
  RequestData none;
  // What a creation cut short leaves: a staging folder with half a tree.
  const std::string stale = projects_dir() + "/.kest-creating-0123456789abcdef";
  fs::create_directories(stale + "/alpha/data/list");
  write_file(stale + "/alpha/data/list/status", "Package: half\n");
  css_->kest()->get_projects();
  // The staging folder lies inside the projects folder, yet it must not show up as a project.
  EXPECT_EQ(body(ServerCommandProject::cmd_get_projects(*css_, none)), "[]");

  // "before" prepares what already lies at the project's path, and "answer" is the exact text
  // expected. An empty folder may be taken over; a folder with content or a plain file may not.
  struct Case {
    std::string name;
    std::function<void(const std::string& place)> before;
    std::string answer;
  } cases[] = {
      {"alpha", [](const std::string&) {}, " { \"success\" : \"true\" , \"message\" : \"Project alpha created\" } "},
      {"empty", [](const std::string& place) { fs::create_directories(place); },
       " { \"success\" : \"true\" , \"message\" : \"Project empty created\" } "},
      {"leftover",
       [](const std::string& place) {
         fs::create_directories(place + "/data/sources");
         write_file(place + "/data/sources/sources.list", "mine\n");
       },
       " { \"success\" : \"false\" , \"message\" : \"Unable to create project leftover. The folder " + projects_dir() +
           "/leftover holds no project: delete it to use the name again\" } "},
      {"file", [](const std::string& place) { write_file(place, "a file"); },
       " { \"success\" : \"false\" , \"message\" : \"Unable to create project file. The folder " + projects_dir() +
           "/file holds no project: delete it to use the name again\" } "},
  };
  for (const auto& c : cases) {
    const std::string place = projects_dir() + "/" + c.name;
    c.before(place);
    RequestData data{{"project", c.name}};
    EXPECT_EQ(body(ServerCommandProject::cmd_create_project(*css_, data)), c.answer) << c.name;
    // The expected outcome is read from the answer's text, so each case states it once: the
    // information file and the captured status file must both exist after a success and both be
    // absent after a refusal.
    const bool created = c.answer.find("\"true\"") != std::string::npos;
    // For the case "file" this path runs through a regular file; std::filesystem reports such a
    // path as not existing and does not throw.
    EXPECT_EQ(fs::exists(place + "/info.kest"), created) << c.name;
    EXPECT_EQ(fs::exists(place + "/data/list/status"), created) << c.name;
  }
  // A refusal leaves what was there as it was, content included.
  EXPECT_EQ(read_file(projects_dir() + "/leftover/data/sources/sources.list"), "mine\n");
  EXPECT_EQ(read_file(projects_dir() + "/file"), "a file");
  // No staging folder stays, the stale one included.
  for (const auto& entry : fs::directory_iterator(projects_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kest-creating-")) << entry.path();
  // "empty" was the last creation to succeed, so the two refusals after it have not changed the
  // current project.
  EXPECT_EQ(css_->kest()->project()->project_directory(), projects_dir() + "/empty");

  // A creation that fails half way leaves nothing under the name, and no
  // marker naming this computer as its home.
  fs::remove_all(css_->kest()->base_manager()->get_hidden_directory());
  RequestData failing{{"project", "broken"}};
  // Whatever the failing creation prints is caught and dropped, to keep it out of the test's own
  // output.
  testing::internal::CaptureStdout();
  const std::string refused = body(ServerCommandProject::cmd_create_project(*css_, failing));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(refused.starts_with(
      " { \"success\" : \"false\" , \"message\" : \"Failed to create project broken. Failed to create file '"))
      << refused;
  EXPECT_FALSE(fs::exists(projects_dir() + "/broken"));
  // The staging folder of the failed attempt has to go too, not just the folder under the
  // project's name.
  for (const auto& entry : fs::directory_iterator(projects_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kest-creating-")) << entry.path();
}

TEST_F(ServerCommandProjectTest, AFullDiskFailsTheCreationWithItsReason) {
  // This computer's lists and status file do not fit in 128 KiB.
  testing_support::SmallDisk disk(projects_dir(), 128);
  if (!disk.available()) GTEST_SKIP() << "filling a small file system needs the superuser";
  // Adds up the files directly in the lists folder. The status file is not counted, so the sum is
  // on the low side.
  std::uintmax_t captured = 0;
  for (const auto& entry : fs::directory_iterator("/var/lib/apt/lists"))
    if (entry.is_regular_file()) captured += entry.file_size();
  // The test runs only from 256 KiB upwards, twice the size of the small disk: with lists of 200
  // KiB it is skipped, with 300 KiB it goes on.
  if (captured < 256 * 1024) GTEST_SKIP() << "this computer's lists would fit";
  RequestData data{{"project", "full"}};
  testing::internal::CaptureStdout();
  const std::string answer = body(ServerCommandProject::cmd_create_project(*css_, data));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(answer.starts_with(" { \"success\" : \"false\" , \"message\" : \"Failed to create project full. "))
      << answer;
  // The system's own text for a full disk must reach the user through the handler's message, not
  // just a general failure.
  EXPECT_NE(answer.find("No space left on device"), std::string::npos) << answer;
  EXPECT_FALSE(css_->get_status(StatusFlag::PROJECT_CREATED));
  EXPECT_TRUE(fs::is_empty(projects_dir())) << "neither the project nor its staging folder stays";
  // No file named after the project may be left in the hidden directory, which lies outside the
  // small disk and so is not covered by the check above.
  for (const auto& entry : fs::directory_iterator(css_->kest()->base_manager()->get_hidden_directory()))
    EXPECT_FALSE(contains(entry.path().filename().string(), "full")) << entry.path();
}

// False means that nothing was cleaned, not that an error occurred: the answer is the same without
// an open project and with one that has nothing to clean.
TEST_F(ServerCommandProjectTest, CleanWithNothingToCleanIsFalse) {
  RequestData none;
  EXPECT_EQ(body(ServerCommandProject::cmd_clean_project(*css_, none)),
            " { \"success\" : \"false\" , \"message\" : \"\" } ");
  make_project("alpha", kFullInfo);
  css_->kest()->get_projects();
  // Opened through the server state and not through the command, as only the cleaning is tested
  // here.
  ASSERT_TRUE(css_->open_project("alpha"));
  EXPECT_EQ(body(ServerCommandProject::cmd_clean_project(*css_, none)),
            " { \"success\" : \"false\" , \"message\" : \"\" } ");
}

#ifndef _WIN32
// The opener is handed the projects folder and left running, as a file
// manager stays open as long as the user keeps it: the route answers while
// the stand-in opener still waits for the test's release, nothing of the
// request reaches it, and once it ends it is reaped.
TEST_F(ServerCommandProjectTest, OpenProjectsDirectoryAnswersWhileTheOpenerRuns) {
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin);
  const std::string record = dir_ / "opened.txt", release = dir_ / "release", ended = dir_ / "ended";
  // The script writes its arguments one to a line under a temporary name and then renames the
  // file, so once the record exists it is complete. It then waits for the release file, and
  // creates the "ended" file as its last step.
  write_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".tmp'\nmv '" + record + ".tmp' '" +
                                    record + "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.05; done\ntouch '" +
                                    ended + "'\n");
  // The script must be executable, or the search through PATH would not find it as a program.
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  // These keys are sent to show that they are ignored: "/etc" must not turn up in the record.
  RequestData data{{"location", "/cmd/project/open-projects-directory"}, {"path", "/etc"}};
  std::future<std::string> answer;
  {
    // The system folders stay in PATH after bin because the script itself needs mv, sleep and
    // touch.
    ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
    // Run on another thread so that a handler that waits for the opener shows up as a timeout here
    // and not as a test that hangs.
    answer = std::async(std::launch::async,
                        [&] { return body(ServerCommandProject::cmd_open_projects_directory(*css_, data)); });
    const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the route waited for the opener to end";
    // Waited for inside this block, because PATH must keep its value until the opener has been
    // found and started.
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(record); }));
  }
  // The record exists but the script is still in its loop, which proves that the opener was
  // running when the route answered.
  EXPECT_FALSE(fs::exists(ended));
  write_file(release, "");
  EXPECT_EQ(answer.get(), " { \"success\" : \"true\" , \"message\" : \"\" } ");
  // One single line means one single argument: the projects folder and nothing from the request.
  EXPECT_EQ(read_file(record), projects_dir() + "\n");
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(ended); }));
  // Polled, because the script creates its last file shortly before its process ends and can be
  // reaped.
  EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_processes().empty(); }))
      << "the opener was never reaped";
}
#endif

// PATH holds a single empty folder, so no opener can be found and the handler has to report the
// failed start, with an empty message.
TEST_F(ServerCommandProjectTest, OpenProjectsDirectoryWithoutAnOpenerIsFalse) {
  const std::string empty_bin = dir_ / "empty-bin";
  fs::create_directories(empty_bin);
  RequestData data;
  testing::internal::CaptureStdout();
  std::string answer;
  {
    ScopedEnv path("PATH", empty_bin);
    answer = body(ServerCommandProject::cmd_open_projects_directory(*css_, data));
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, " { \"success\" : \"false\" , \"message\" : \"\" } ");
}

// Deleting and renaming through the commands: the open project is kept
// whole (not deleted; renamed and opened again with its marks).
TEST_F(ServerCommandProjectTest, DeleteAndRenameProjects) {
  make_project("alpha", kFullInfo);
  make_project("beta", kFullInfo);
  RequestData open{{"project", "alpha"}};
  ASSERT_TRUE(body(ServerCommandProject::cmd_open_project(*css_, open)).starts_with(" { \"success\" : \"true\""));

  // "what" names the case in a failure, "rename" chooses the handler, and answer_start is only the
  // beginning of the expected text, as some messages go on with advice or a path.
  struct Case {
    const char* what;
    RequestData request;
    bool rename;
    std::string answer_start;
  };
  const Case cases[] = {
      {"delete without a name", {}, false, " { \"success\" : \"false\" , \"message\" : \"No project name received\""},
      {"delete the open project",
       {{"project", "alpha"}},
       false,
       " { \"success\" : \"false\" , \"message\" : \"The project alpha is open: open another project"},
      {"delete an unknown one",
       {{"project", "gamma"}},
       false,
       " { \"success\" : \"false\" , \"message\" : \"No project named gamma"},
      {"delete through a path",
       {{"project", "../beta"}},
       false,
       " { \"success\" : \"false\" , \"message\" : \"Invalid project name\""},
      {"rename without a new name",
       {{"project", "beta"}},
       true,
       " { \"success\" : \"false\" , \"message\" : \"No new name received\""},
      {"rename to a bad name",
       {{"project", "beta"}, {"new_name", "-b"}},
       true,
       " { \"success\" : \"false\" , \"message\" : \"Invalid project name: A project name does not start"},
      {"rename onto another",
       {{"project", "beta"}, {"new_name", "alpha"}},
       true,
       " { \"success\" : \"false\" , \"message\" : \"A project named alpha exists already"},
  };
  for (const Case& c : cases) {
    // The handlers take the request by non-const reference while the cases are const, so each call
    // gets its own copy.
    RequestData request = c.request;
    const std::string answer = body(c.rename ? ServerCommandProject::cmd_rename_project(*css_, request)
                                             : ServerCommandProject::cmd_delete_project(*css_, request));
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.what << ": " << answer;
  }
  EXPECT_EQ(list_names(projects_dir()), (std::vector<std::string>{"alpha", "beta"}));
  // The refusals of the open and the unknown project come after the handler has raised the
  // deleting flag; its guard object lowers the flag again on those early returns.
  EXPECT_FALSE(css_->get_status(StatusFlag::PROJECT_DELETED));
  EXPECT_FALSE(css_->get_status(StatusFlag::PROJECT_DELETING));

  RequestData remove{{"project", "beta"}};
  // A deletion is a move: the answer names the new place, and the information file is found there
  // afterwards.
  EXPECT_EQ(body(ServerCommandProject::cmd_delete_project(*css_, remove)),
            " { \"success\" : \"true\" , \"message\" : \"Project beta moved to the trash folder " +
                json::escape_text(build_path({projects_dir(), ".trash", "beta"})) + "\" } ");
  EXPECT_TRUE(fs::exists(projects_dir() + "/.trash/beta/info.kest"));
  EXPECT_TRUE(css_->get_status(StatusFlag::PROJECT_DELETED));
  EXPECT_FALSE(css_->get_status(StatusFlag::PROJECT_DELETING));

  // The open project renamed: its marks, kept in its folder, come back.
  ProjectMarks marks;
  // The marks are written to the folder behind the server state's back, so the project is opened
  // once more to load them before the rename.
  marks.to_download = {"editor", "tool"};
  ASSERT_TRUE(marks.save(projects_dir() + "/alpha"));
  ASSERT_TRUE(body(ServerCommandProject::cmd_open_project(*css_, open)).starts_with(" { \"success\" : \"true\""));
  // A file the program knows nothing about shows that the folder is moved as a whole.
  write_file(projects_dir() + "/alpha/data/keep.txt", "kept");
  RequestData rename{{"project", "alpha"}, {"new_name", "alpha-2.0"}};
  // Renaming the open project is allowed here because none of the long operations is running; the
  // handler opens it again under the new name after giving up its lock.
  EXPECT_EQ(body(ServerCommandProject::cmd_rename_project(*css_, rename)),
            " { \"success\" : \"true\" , \"message\" : \"Project alpha renamed to alpha-2.0\" } ");
  EXPECT_EQ(read_file(projects_dir() + "/alpha-2.0/data/keep.txt"), "kept");
  EXPECT_TRUE(css_->get_status(StatusFlag::PROJECT_OPENED));
  // Marks are read from the project's folder on opening, so finding them here shows that they
  // moved along and were loaded from the new place.
  EXPECT_EQ(css_->marked_to_download_packages(), (std::vector<std::string>{"editor", "tool"}));
  RequestData none;
  const std::string current = body(ServerCommandProject::cmd_get_current_project(*css_, none));
  // The new name is reported although the information file was first written with the name alpha;
  // the version shows that its other values survived.
  EXPECT_TRUE(current.starts_with("{ \"name\" : \"alpha-2.0\", \"version\" : \"1.0\"")) << current;
  ASSERT_TRUE(css_->kest()->project());
  EXPECT_EQ(css_->kest()->project()->project_directory(), build_path({projects_dir(), "alpha-2.0"}));
  // With beta in the trash only one project is left, so the start of the list does not depend on
  // the directory's order.
  const std::string listed = body(ServerCommandProject::cmd_get_projects(*css_, none));
  EXPECT_TRUE(listed.starts_with("[{ \"name\" : \"alpha-2.0\", ")) << listed;
  EXPECT_EQ(listed.find("beta"), std::string::npos) << "the trash lists no project";
}

}  // namespace
}  // namespace kest
