/*
 * Runs the verifier against real signatures, made with gpg when the suite starts, and checks the
 * result, the reason given and the text handed back. Keys and signed files live in a directory
 * shared by the suite, while each test has a work directory of its own that can be checked for
 * leftovers. A test calls `sign` first, then derives altered, padded or unsigned files from what
 * it wrote. The tests of `dearmor` and of a real Debian release stand outside the fixture; the
 * former needs no gpg at all.
 */
#include "core/release_verifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "os/test_support.h"
#include "os/process_manager.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Two signing keys made with gpg in a home of their own, exported as a
// binary keyring and as an armored file, and a release text signed by
// each, inline and detached.
class ReleaseVerifierTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without gpg `dir_` stays null, which `SetUp` reads as the sign to skip each test and
    // `TearDownTestSuite` as nothing to stop.
    if (!ProcessManager::run_get_status({"gpg", "--version"}, "")) return;
    dir_ = new TempDir();
    for (const char* name : {"good", "other"}) make_key(name);
  }
  static void TearDownTestSuite() {
    // gpg starts an agent for each home, which would otherwise outlive the tests. It is stopped
    // while the home still exists, so before `dir_` is deleted.
    if (dir_)
      for (const char* name : {"good", "other"})
        ProcessManager::run_get_status({"gpgconf", "--homedir", home(name), "--kill", "gpg-agent"}, "");
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "gpg is not installed";
  }

  // A home for each key keeps the "good" and "other" keyrings apart, so neither export can pick up
  // the other's key.
  static std::string home(const std::string& name) { return *dir_ / ("home-" + name); }
  static std::string gpg(const std::string& name, std::vector<std::string> args) {
    // Batch mode and loopback pinentry take the passphrase from the command line, so gpg never
    // stops to ask for one.
    std::vector<std::string> command = {"gpg",      "--batch",      "--homedir", home(name), "--pinentry-mode",
                                        "loopback", "--passphrase", ""};
    command.insert(command.end(), args.begin(), args.end());
    // A failing gpg is not reported here; it shows up later as a missing key or signature file.
    return ProcessManager::run_get_output(command, "").value_or("");
  }
  static void make_key(const std::string& name) {
    fs::create_directories(home(name));
    fs::permissions(home(name), fs::perms::owner_all);
    // A sign-only key that expires after one day, long enough for a test run.
    gpg(name, {"--quick-gen-key", name + " <" + name + "@example.invalid>", "ed25519", "sign", "1d"});
    gpg(name, {"--output", *dir_ / (name + ".gpg"), "--export", name});
    gpg(name, {"--armor", "--output", *dir_ / (name + ".asc"), "--export", name});
  }
  // Signs `text` with the key: "<name>-InRelease" and "<name>-Release.gpg".
  static void sign(const std::string& name, const std::string& text) {
    // "Release" has one name for both keys, so it holds the text of the latest call, while the
    // signatures are kept apart by key name.
    write_file(*dir_ / "Release", text);
    // In batch mode gpg refuses to overwrite an existing output file, and several tests sign with
    // the same key, so earlier results have to go first.
    fs::remove(*dir_ / (name + "-InRelease"));
    fs::remove(*dir_ / (name + "-Release.gpg"));
    gpg(name, {"--local-user", name, "--output", *dir_ / (name + "-InRelease"), "--clearsign", *dir_ / "Release"});
    gpg(name, {"--local-user", name, "--output", *dir_ / (name + "-Release.gpg"), "--detach-sign", *dir_ / "Release"});
  }
  static std::string path(const std::string& file) { return *dir_ / file; }
  ReleaseVerifier verifier(std::vector<std::string> keys, std::vector<std::string> fingerprints = {}) {
    return ReleaseVerifier(std::move(keys), std::move(fingerprints), work_.path());
  }

  // Made once for the suite, because generating keys is slow; files written by one test are still
  // there for the next.
  static TempDir* dir_;
  // New for each test, so an emptiness check sees only that test's own leftovers.
  TempDir work_;
};

TempDir* ReleaseVerifierTest::dir_ = nullptr;

const char* kRelease = "Origin: Test\nSuite: stable\nDate: Mon, 21 Dec 2026 10:00:00 UTC\nSHA256:\n abc 1 main/x\n";

TEST_F(ReleaseVerifierTest, GoodSignaturesWithEitherKeyForm) {
  sign("good", kRelease);
  // The binary keyring goes to gpgv as it is, while the armored one passes through `dearmor` and a
  // temporary file; both have to give the same result.
  for (const char* key : {"good.gpg", "good.asc"}) {
    SCOPED_TRACE(key);
    std::string signed_text;
    const SignatureCheck inline_check = verifier({path(key)}).check_inline(path("good-InRelease"), &signed_text);
    EXPECT_TRUE(inline_check.good) << inline_check.problem;
    EXPECT_EQ(signed_text, kRelease);
    ASSERT_EQ(inline_check.signers.size(), 1u);
    // 40 hex digits make a full fingerprint, as opposed to the 16 of a long key id.
    EXPECT_EQ(inline_check.signers[0].size(), 40u);
    const SignatureCheck detached = verifier({path(key)}).check_detached(path("Release"), path("good-Release.gpg"));
    EXPECT_TRUE(detached.good) << detached.problem;
  }
  // By now the converted keyring, the gpgv home and the extracted text of each check must be gone;
  // the work directory itself stays.
  EXPECT_TRUE(fs::is_empty(work_.path())) << "temporary files are removed";
}

TEST_F(ReleaseVerifierTest, WhatFailsAndWhy) {
  sign("good", kRelease);
  std::string signed_text = read_file(path("good-InRelease")).value_or("");
  // Only the text inside the armour changes, so the signature is well formed but no longer fits.
  write_file(path("altered-InRelease"), replace_all(signed_text, "Suite: stable", "Suite: evil"));
  write_file(path("unsigned-InRelease"), kRelease);
  // One extra line after the signed text is enough to break a detached signature.
  write_file(path("altered-Release"), std::string(kRelease) + "extra\n");
  // `at(0)` throws if this check failed, since a failed check clears its signers. The null shows
  // that the signed text is optional.
  const std::string good_fingerprint =
      verifier({path("good.gpg")}).check_inline(path("good-InRelease"), nullptr).signers.at(0);

  // Each case differs from a passing check in one respect, so the expected reason can come only
  // from that.
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> fingerprints;
    std::string file;
    std::string signature;  // empty for an inline check
    std::string problem;
  } cases[] = {
      {"text altered after signing", {path("good.gpg")}, {}, path("altered-InRelease"), "", "bad signature"},
      {"file altered, detached",
       {path("good.gpg")},
       {},
       path("altered-Release"),
       path("good-Release.gpg"),
       "bad signature"},
      {"signed by another key",
       {path("other.gpg")},
       {},
       path("good-InRelease"),
       "",
       "signed by a key this source does not trust"},
      {"not signed at all", {path("good.gpg")}, {}, path("unsigned-InRelease"), "", "not signed"},
      {"no key file", {path("missing.gpg")}, {}, path("good-InRelease"), "", "no trusted key for this source"},
      {"fingerprint of another key",
       {path("good.gpg"), path("other.gpg")},
       {"0123456789ABCDEF0123456789ABCDEF01234567"},
       path("good-InRelease"),
       "",
       "not signed by the key this source names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value: `check_inline` would replace it if it handed back text from a failed check.
    std::string text = "untouched";
    const SignatureCheck check = c.signature.empty()
                                     ? verifier(c.keys, c.fingerprints).check_inline(c.file, &text)
                                     : verifier(c.keys, c.fingerprints).check_detached(c.file, c.signature);
    EXPECT_FALSE(check.good);
    // Only the start is compared, since the untrusted-key message goes on with the key id in
    // brackets, which differs on each run.
    EXPECT_TRUE(starts_with(check.problem, c.problem)) << check.problem;
    EXPECT_TRUE(check.signers.empty());
    EXPECT_EQ(text, "untouched") << "nothing unverified is handed back";
  }
  // The named key passes, by fingerprint or by its long key id.
  for (const std::string& name : {good_fingerprint, good_fingerprint.substr(24) + "!"}) {
    EXPECT_TRUE(
        verifier({path("good.gpg"), path("other.gpg")}, {name}).check_inline(path("good-InRelease"), nullptr).good)
        << name;
  }
}

TEST_F(ReleaseVerifierTest, OnlyTheSignedPartIsHandedBack) {
  sign("good", kRelease);
  // Text before the armour and after the signature is not signed: gpgv
  // accepts the message around it, and only the signed part is handed back.
  write_file(path("padded-InRelease"),
             "Suite: injected\n\n" + read_file(path("good-InRelease")).value_or("") + "\nSHA256:\n evil 1 main/y\n");
  std::string signed_text;
  // `check_inline` is called directly here. `verify_release` would not take this file as
  // inline-signed, because its first line with text is not the armour line.
  const SignatureCheck check = verifier({path("good.gpg")}).check_inline(path("padded-InRelease"), &signed_text);
  ASSERT_TRUE(check.good) << check.problem;
  // Equality with the original text proves that neither the "Suite: injected" line above nor the
  // "evil" entry below got through.
  EXPECT_EQ(signed_text, kRelease);
}

TEST_F(ReleaseVerifierTest, VerdictsOnTheFilesOfARelease) {
  const std::string fields = "Suite: stable\nValid-Until: Mon, 21 Dec 2026 12:00:00 UTC\n";
  // One hour before the release's Valid-Until of 12:00, with `after` one hour past it. Fixed times
  // keep the results independent of the machine's clock.
  const std::int64_t before = *ReleaseFile::parse_date("Mon, 21 Dec 2026 11:00:00 UTC");
  const std::int64_t after = *ReleaseFile::parse_date("Mon, 21 Dec 2026 13:00:00 UTC");
  // Signed before "good", because each call rewrites "Release". Both use the same fields, so the
  // two InRelease files differ only in their signer.
  sign("other", fields);
  write_file(path("other-in"), read_file(path("other-InRelease")).value_or(""));
  sign("good", fields);  // leaves "Release" with these fields
  write_file(path("plain-InRelease"), fields);
  const SourceKeys good_file{.files = {path("good.gpg")}};
  // The same key, given as armored text instead of a path, so that `verify_release` has to write
  // it to a temporary file first.
  const SourceKeys good_inline{.inline_key = read_file(path("good.asc")).value_or("")};

  // `checked` names the file that decided the verdict, and `has_fields` says whether release
  // fields may come back. The expired case has a good signature and still returns none.
  struct Case {
    const char* what;
    FetchedRelease files;
    SourceKeys keys;
    std::int64_t now;
    ReleaseVerdictType type;
    std::string checked;
    std::string problem;
    bool has_fields;
  } cases[] = {
      {"a good InRelease",
       {.in_release = path("good-InRelease")},
       good_file,
       before,
       ReleaseVerdictType::VERIFIED,
       "InRelease",
       "",
       true},
      {"the key written in signed-by",
       {.in_release = path("good-InRelease")},
       good_inline,
       before,
       ReleaseVerdictType::VERIFIED,
       "InRelease",
       "",
       true},
      {"a good Release.gpg",
       {.release = path("Release"), .release_gpg = path("good-Release.gpg")},
       good_file,
       before,
       ReleaseVerdictType::VERIFIED,
       "Release",
       "",
       true},
      {"an InRelease without armour is none",
       {.in_release = path("plain-InRelease"), .release = path("Release"), .release_gpg = path("good-Release.gpg")},
       good_file,
       before,
       ReleaseVerdictType::VERIFIED,
       "Release",
       "",
       true},
      {"a signed InRelease decides alone",
       {.in_release = path("other-in"), .release = path("Release"), .release_gpg = path("good-Release.gpg")},
       good_file,
       before,
       ReleaseVerdictType::BAD,
       "InRelease",
       "signed by a key this source does not trust",
       false},
      {"expired",
       {.in_release = path("good-InRelease")},
       good_file,
       after,
       ReleaseVerdictType::BAD,
       "InRelease",
       "expired (valid until Mon, 21 Dec 2026 12:00:00 UTC)",
       false},
      {"a Release alone", {.release = path("Release")}, good_file, before, ReleaseVerdictType::UNSIGNED, "", "", true},
      {"nothing", {}, good_file, before, ReleaseVerdictType::UNSIGNED, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReleaseVerdict verdict = ReleaseVerifier::verify_release(c.files, c.keys, work_.path(), c.now);
    EXPECT_EQ(verdict.type, c.type);
    EXPECT_EQ(verdict.checked, c.checked);
    // Every string starts with the empty one, so the prefix test alone would accept any problem
    // where none is expected. Comparing the two for emptiness closes that gap.
    EXPECT_TRUE(starts_with(verdict.problem, c.problem) && (c.problem.empty() == verdict.problem.empty()))
        << verdict.problem;
    ASSERT_EQ(verdict.release.has_value(), c.has_fields);
    if (verdict.release) {
      // Each case that returns fields uses the same text, whether it was read from a signed
      // InRelease or a plain Release.
      EXPECT_EQ(verdict.release->field("Suite"), "stable");
    }
  }
  // Checked after the loop, so leftovers from any of the cases would show.
  EXPECT_TRUE(fs::is_empty(work_.path())) << "the inline key's file is removed";
}

// Covers a block with a header and checksum, one that opens with an empty line, one whose data
// starts at once and has no final line break, and three that must give nothing. In the last, "YWJ"
// has three characters where base64 needs groups of four.
TEST(ReleaseVerifierDearmorTest, Blocks) {
  struct Case {
    std::string text;
    OptString binary;
  } cases[] = {
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\nVersion: x\n\nYWJj\n=AAAA\n-----END PGP PUBLIC KEY BLOCK-----\n", "abc"},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nYWI=\n-----END PGP PUBLIC KEY BLOCK-----\n", "ab"},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\nYQ==\n-----END PGP PUBLIC KEY BLOCK-----", "a"},
      {"no armour here", std::nullopt},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nYWJj\n", std::nullopt},  // no end line
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nYWJ\n-----END PGP PUBLIC KEY BLOCK-----\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseVerifier::dearmor(c.text), c.binary) << c.text;
}

// Tries the verifier on a release that apt downloaded, with the keyring installed on the machine.
// Both are only read; temporary files go to a directory of the test's own.
TEST(ReleaseVerifierRealArchiveTest, ThisMachinesDebianReleaseVerifies) {
  const std::string keyring = "/usr/share/keyrings/debian-archive-keyring.gpg";
  const std::string release = "/var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_InRelease";
  // Depends on what the machine has, so it skips rather than fails on systems without these files.
  if (!fs::exists(keyring) || !fs::exists(release)) GTEST_SKIP() << "no Debian archive release on this machine";
  TempDir work;
  std::string signed_text;
  // With no fingerprints named, a signature by any key in the keyring will do.
  const SignatureCheck check = ReleaseVerifier({keyring}, {}, work.path()).check_inline(release, &signed_text);
  EXPECT_TRUE(check.good) << check.problem;
  // Shows that the signed text came back as well, not just a good result.
  EXPECT_NE(signed_text.find("Codename: bookworm"), std::string::npos);
}

}  // namespace
}  // namespace kest
