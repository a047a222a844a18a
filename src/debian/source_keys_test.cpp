/*
 * Checks how keys_of_source turns a "signed-by" value into key files, fingerprints and an inline
 * key. A table of values runs against one temporary keys directory, and a second test covers a
 * directory without any keys. Expected paths lie under the temporary directory, because the
 * absolute paths in a value are looked up beneath it.
 */
#include "debian/source_keys.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(SourceKeysTest, AptsRuleForWhichKeysASourceTrusts) {
  // Captured keys: the global ones, a key directory apt never reads on its
  // own, and a file of another kind.
  TempDir keys;
  // b.gpg is written before a.asc, so the expected order below does not simply follow the order of
  // creation.
  for (const char* path : {"etc/apt/trusted.gpg", "etc/apt/trusted.gpg.d/b.gpg", "etc/apt/trusted.gpg.d/a.asc",
                           "etc/apt/trusted.gpg.d/notes.txt", "etc/apt/keyrings/k.gpg"}) {
    fs::create_directories(fs::path(keys / path).parent_path());
    write_file(keys / path, "key");
  }
  // The main keyring comes first, then the directory's files by name. notes.txt is left out for
  // its extension and k.gpg for its directory.
  const std::vector<std::string> global = {keys / "etc/apt/trusted.gpg", keys / "etc/apt/trusted.gpg.d/a.asc",
                                           keys / "etc/apt/trusted.gpg.d/b.gpg"};
  // Has no newline at its end, so the inline case can show that surrounding blanks are trimmed and
  // exactly one newline is added.
  const std::string block = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEZ\n-----END PGP PUBLIC KEY BLOCK-----";
  // One "signed-by" value with the three results expected from it; `what` names the case in a
  // failure message.
  struct Case {
    const char* what;
    OptString signed_by;
    std::vector<std::string> files;
    std::vector<std::string> fingerprints;
    std::string inline_key;
  } cases[] = {
      {"no signed-by: the global keys", std::nullopt, global, {}, ""},
      {"a blank value counts as none", std::string(" \n"), global, {}, ""},
      {"a keyring path: that file only",
       std::string("/etc/apt/keyrings/k.gpg"),
       {keys / "etc/apt/keyrings/k.gpg"},
       {},
       ""},
      {"a file never captured is still the only one",
       std::string("/usr/share/keyrings/gone.gpg"),
       {keys / "usr/share/keyrings/gone.gpg"},
       {},
       ""},
      {"paths split by commas, blanks and lines",
       std::string("/a.gpg,/b.gpg /c.asc\n/d.gpg"),
       {keys / "a.gpg", keys / "b.gpg", keys / "c.asc", keys / "d.gpg"},
       {},
       ""},
      {"fingerprints alone choose among the global keys",
       std::string("ABCD1234ABCD1234, 0xEF01"),
       global,
       {"ABCD1234ABCD1234", "0xEF01"},
       ""},
      {"fingerprints with a file choose among that file's keys",
       std::string("/etc/apt/keyrings/k.gpg,ABCD1234!"),
       {keys / "etc/apt/keyrings/k.gpg"},
       {"ABCD1234!"},
       ""},
      {"an inline key is that key alone", "  " + block + "\n", {}, {}, block + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SourceKeys got = keys_of_source(c.signed_by, keys.path());
    EXPECT_EQ(got.files, c.files);
    EXPECT_EQ(got.fingerprints, c.fingerprints);
    EXPECT_EQ(got.inline_key, c.inline_key);
  }
}

// The main keyring is listed without a check that it exists, while the missing key directory adds
// nothing and raises no error.
TEST(SourceKeysTest, NoCapturedKeysLeavesOnlyTheGlobalKeyringPath) {
  TempDir keys;
  EXPECT_EQ(keys_of_source(std::nullopt, keys.path()).files, std::vector<std::string>{keys / "etc/apt/trusted.gpg"});
}

}  // namespace
}  // namespace kest
