/*
 * Runs TrustSettings on real files in temporary directories and checks both the answers and what
 * is left on disk. Several results are read back through a second object, which can know them only
 * from the file. The cases cover permissions, recorded checks, failing writes and the forming of
 * ids.
 */
#include "core/trust_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/test_support.h"

namespace kest {
namespace {

using testing_support::list_names;
using testing_support::read_file;
using testing_support::TempDir;

TEST(TrustSettingsTest, PermissionsAreKeptOnePerLineAndSurviveANewObject) {
  TempDir dir;
  TrustSettings settings(dir.path());
  EXPECT_FALSE(settings.allows_unsigned("a_dists_x"));
  EXPECT_TRUE(settings.set_allow_unsigned("a_dists_x", true));
  EXPECT_TRUE(settings.set_allow_unsigned("b_dists_y", true));
  EXPECT_TRUE(settings.set_allow_unsigned("a_dists_x", true));  // once only
  EXPECT_EQ(read_file(dir / "allow-unsigned.kest"), "a_dists_x\nb_dists_y\n");
  EXPECT_TRUE(TrustSettings(dir.path()).allows_unsigned("b_dists_y"));
  EXPECT_TRUE(settings.set_allow_unsigned("a_dists_x", false));
  EXPECT_FALSE(TrustSettings(dir.path()).allows_unsigned("a_dists_x"));
  // "b_dists" is the start of the stored "b_dists_y", so a prefix comparison would wrongly allow
  // it.
  EXPECT_FALSE(settings.allows_unsigned("b_dists"));  // whole ids only
  // Ids that would break the file are refused.
  EXPECT_FALSE(settings.set_allow_unsigned("", true));
  EXPECT_FALSE(settings.set_allow_unsigned("x\ny", true));
  EXPECT_FALSE(settings.allows_unsigned(""));
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"allow-unsigned.kest"}) << "no temporary file is left";
}

// r1 is recorded on both sides of r2, so replacing its line must leave the one for r2 alone.
TEST(TrustSettingsTest, EachReleaseKeepsOnlyItsLastCheck) {
  TempDir dir;
  TrustSettings settings(dir.path());
  EXPECT_FALSE(settings.last_check("r1"));
  EXPECT_TRUE(settings.record_check("r1", {false, "bad signature"}));
  EXPECT_TRUE(settings.record_check("r2", {true, ""}));
  EXPECT_TRUE(settings.record_check("r1", {false, "expired\t(valid until\nyesterday)"}));
  // The tab and the line break each come back as one space; kept raw, the break would have cut the
  // record in two.
  EXPECT_EQ(TrustSettings(dir.path()).last_check("r1"), (ReleaseCheck{false, "expired (valid until yesterday)"}));
  EXPECT_EQ(TrustSettings(dir.path()).last_check("r2"), (ReleaseCheck{true, ""}));
  EXPECT_EQ(testing_support::read_lines_of(dir / "release-checks.kest").size(), 2u);
}

TEST(TrustSettingsTest, AnUnwritableDirectoryFailsQuietly) {
  TempDir dir;
  testing_support::write_file(dir / "file", "");
  TrustSettings settings(dir / "file");  // a file where the directory should be
  // Captures the error lines that the failed writes print, keeping them out of the test output.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(settings.set_allow_unsigned("r", true));
  EXPECT_FALSE(settings.record_check("r", {true, ""}));
  testing::internal::GetCapturedStdout();
  // A file that cannot be read holds no permissions, so the answer is no.
  EXPECT_FALSE(settings.allows_unsigned("r"));
}

TEST(TrustSettingsTest, ReleaseIdIsThePrefixWithoutItsSeparator) {
  EXPECT_EQ(TrustSettings::release_id("deb.debian.org_debian_dists_bookworm_"), "deb.debian.org_debian_dists_bookworm");
  // Only the last underscore goes; the one before the dot belongs to the id.
  EXPECT_EQ(TrustSettings::release_id("host_flat_._"), "host_flat_.");
  EXPECT_EQ(TrustSettings::release_id(""), "");
}

}  // namespace
}  // namespace kest
