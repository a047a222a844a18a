// Releases whose lists were fetched where signatures cannot be checked:
// their kept release files are checked on the home computer, and a
// failure refuses the system update and the installation. The project is
// written as a Windows computer leaves it: the release files beside the
// lists and the check recorded as "home".
#include <gtest/gtest.h>

#include <filesystem>

#include "os/base_manager.h"
#include "debian/source.h"
#include "core/installation_manager.h"
#include "core/kest_system.h"
#include "commands/server_command_trust.h"
#include "core/test_signing_key.h"
#include "core/trust_settings.h"
#include "commands/server_command_test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Part of names rather than an address to connect to: it goes into the source line, the release id
// and the URL that the error message must begin with, so these can agree only if all are built
// from this constant.
constexpr unsigned short kPort = 9;

// last_write_time takes file clock times, whose epoch need not be that of the system clock, hence
// the conversion. The result is the day's first moment in UTC: 2024/1/3 becomes 3 January 2024,
// 00:00:00.
fs::file_time_type on(std::chrono::year_month_day day) {
  return std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::sys_days(day)));
}  // never asked: nothing is downloaded

class SignatureAtHomeTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The skip returns from SetUp and keeps the test body from running, so the tests sign nothing
    // without gpg.
    if (!TestSigningKey::available()) GTEST_SKIP() << "gpg is not installed";
    make_project(kPort, paragraph("a", "a"), "");
    // The home computer trusts the key, and not the repository unsigned.
    write_home_sources("deb http://127.0.0.1:" + std::to_string(kPort) + "/ubuntu bookworm main\n");
    // Only this key ring is installed, so a signature by stranger_ is one from an unknown key.
    // Without an error_code argument the copy throws when it fails, which fails the test at once.
    fs::copy_file(trusted_.keyring(), home_root() + "/etc/apt/trusted.gpg.d/repo.gpg");
  }

  // Leaves exactly these release files beside the lists, as fetched, and
  // the release to be checked at home.
  void fetched_on_windows(const std::map<std::string, std::string>& files) {
    // The cases share one project, so leftovers must go first: an InRelease kept from an earlier
    // case would stand in for the missing signature of "Release without signature". Removing an
    // absent file is no error.
    for (const char* name : {"InRelease", "Release", "Release.gpg"}) fs::remove(list_dir() + prefix() + name);
    for (const auto& [name, content] : files) write_file(list_dir() + prefix() + name, content);
    // Also undoes the result of an earlier check, since a release recorded as verified would be
    // passed over. A failure here returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(
        trust().record_check(id(), {.verified = false, .message = kSignatureCheckedAtHome, .checked_at_home = true}));
  }

  std::string list_dir() const { return project_ + "/data/list/"; }
  std::string id() const { return "127.0.0.1:" + std::to_string(kPort) + "_ubuntu_dists_bookworm"; }
  // The release files' names in the project.
  std::string prefix() const { return stored_list_name(id() + "_"); }
  std::string directory() const { return "http://127.0.0.1:" + std::to_string(kPort) + "/ubuntu/dists/bookworm/"; }
  TrustSettings trust() const { return TrustSettings(project_ + "/data/sources"); }
  // The key ends with the value's opening quote, so the value runs from there to the next quote.
  // With the 14 characters of the key found at 20, "home" starts at 34, its closing quote is at
  // 38, and 38 - 20 - 14 gives its length of 4.
  std::string verified_answer() {
    const std::string answer = call(ServerCommandTrust::cmd_get_release_trust);
    const std::string key = "\"verified\" : \"";
    const std::size_t at = answer.find(key);
    return at == std::string::npos
               ? "<none>"
               : answer.substr(at + key.size(), answer.find('"', at + key.size()) - at - key.size());
  }

  // Must stay above the two keys: members are built in this order and destroyed in reverse, so the
  // directory exists before the keys are made in it and outlasts them.
  TempDir keys_;
  TestSigningKey trusted_{"repo", keys_.path()};
  TestSigningKey stranger_{"stranger", keys_.path()};
  const std::string project_ = dir_ / "projects/home";
  const std::string release_ = "Origin: Test\nCodename: bookworm\nSHA256:\n 0 0 main/binary-amd64/Packages\n";
};

TEST_F(SignatureAtHomeTest, KeptReleaseFilesAreCheckedAgainstTheSourcesKeys) {
  std::string tampered = trusted_.clearsign(release_);
  // Both texts have 12 characters, so nothing but the signed content changes: the file keeps its
  // shape and its signature, which no longer fits.
  tampered.replace(tampered.find("Origin: Test"), 12, "Origin: Evil");
  const struct {
    std::string name;
    std::map<std::string, std::string> files;
    OptString why;  // absent: verified
  } cases[] = {
      {"signed InRelease", {{"InRelease", trusted_.clearsign(release_)}}, std::nullopt},
      {"Release with Release.gpg",
       {{"Release", release_}, {"Release.gpg", trusted_.detach_sign(release_)}},
       std::nullopt},
      {"changed after signing", {{"InRelease", tampered}}, "InRelease: "},
      {"signed by another key", {{"InRelease", stranger_.clearsign(release_)}}, "InRelease: "},
      {"Release without signature",
       {{"Release", release_}},
       ": the release files kept with its lists are missing or not signed"},
      {"no release files", {}, ": the release files kept with its lists are missing or not signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetched_on_windows(c.files);
    EXPECT_EQ(verified_answer(), "home") << "before the check";
    const OptString problem = system_->kest()->check_signatures_at_home();
    const std::optional<ReleaseCheck> recorded = trust().last_check(id());
    ASSERT_TRUE(recorded);
    if (!c.why) {
      // The message is evaluated only when the comparison fails, and then there is a problem to
      // dereference.
      EXPECT_EQ(problem, std::nullopt) << *problem;
      EXPECT_EQ(*recorded, (ReleaseCheck{.verified = true, .message = kSignatureCheckedAtHome}));
      EXPECT_EQ(verified_answer(), "true");
      EXPECT_EQ(system_->kest()->check_signatures_at_home(), std::nullopt) << "a verified release is not checked again";
      continue;
    }
    ASSERT_TRUE(problem);
    // rfind with position 0 can match at the very start only, so this is a test for a prefix, not
    // for a text somewhere in the message.
    EXPECT_EQ(problem->rfind("Signature check failed for " + directory(), 0), 0u) << *problem;
    EXPECT_NE(problem->find(*c.why), std::string::npos) << *problem;
    EXPECT_FALSE(recorded->verified);
    EXPECT_TRUE(recorded->checked_at_home) << "still to be checked: it keeps refusing";
    // checked_at_home is set both before and after the failed check, yet the answer moves from
    // "home" to "false": the flag alone does not decide it.
    EXPECT_EQ(verified_answer(), "false");
    EXPECT_EQ(system_->kest()->check_signatures_at_home(), problem) << "refused again";
  }
}

TEST_F(SignatureAtHomeTest, DatesAreJudgedAsOfTheFetch) {
  // Expired by now, but valid on the day the files were fetched.
  const std::string expired =
      "Codename: bookworm\nDate: Mon, 01 Jan 2024 00:00:00 UTC\n"
      "Valid-Until: Mon, 08 Jan 2024 00:00:00 UTC\nSHA256:\n";
  fetched_on_windows({{"InRelease", trusted_.clearsign(expired)}});
  // The file's modification time stands for the day of the fetch. It has to be set after the file
  // is written, as writing moves it to the present. 3 January lies between Date, the 1st, and
  // Valid-Until, the 8th.
  fs::last_write_time(list_dir() + prefix() + "InRelease", on(std::chrono::year{2024} / 1 / 3));
  EXPECT_EQ(system_->kest()->check_signatures_at_home(), std::nullopt);

  // Fetched after its end: refused.
  fetched_on_windows({{"InRelease", trusted_.clearsign(expired)}});
  fs::last_write_time(list_dir() + prefix() + "InRelease", on(std::chrono::year{2024} / 2 / 1));
  const OptString problem = system_->kest()->check_signatures_at_home();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("expired"), std::string::npos) << *problem;
}

TEST_F(SignatureAtHomeTest, AFailureRefusesTheSystemUpdateAndTheInstallation) {
  fetched_on_windows({{"InRelease", stranger_.clearsign(release_)}});
  auto kest = system_->kest();
  // Called directly to learn the text that both refusals below must repeat. The failure leaves the
  // release still to be checked, so the later calls meet it again.
  const OptString problem = kest->check_signatures_at_home();
  ASSERT_TRUE(problem);

  std::string progress;
  kest->process_progress_changed.connect([&](const std::string& message, int, int) { progress = message; });
  EXPECT_FALSE(kest->update_system());
  EXPECT_EQ(progress, *problem);

  // Collected in a list, unlike the progress text, so that a second report of the same failure
  // would show up.
  std::vector<std::string> failures;
  kest->installation_manager()->failed.connect([&](const std::string& message) { failures.push_back(message); });
  EXPECT_FALSE(kest->install_packages({}));
  EXPECT_EQ(failures, std::vector<std::string>{*problem});
  EXPECT_FALSE(fs::exists(kest->base_manager()->get_temporary_directory() + "/install.sh"))
      << "no installation script was written";
}

TEST_F(SignatureAtHomeTest, ReleasesCheckedWhenFetchedAreLeftAlone) {
  // Verified when fetched here, and a failure of a download here: neither
  // is checked again, nor refuses anything.
  for (const ReleaseCheck& check :
       {ReleaseCheck{.verified = true}, ReleaseCheck{.verified = false, .message = "bad"}}) {
    ASSERT_TRUE(trust().record_check(id(), check));
    EXPECT_EQ(system_->kest()->check_signatures_at_home(), std::nullopt);
    // Compares the whole record, message included, so a check that rewrote it with the same
    // verdict but another text would be noticed.
    EXPECT_EQ(trust().last_check(id()), check);
  }
}

}  // namespace
}  // namespace kest
