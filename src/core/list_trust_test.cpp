#include "core/list_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/trust_settings.h"
#include "os/base_manager.h"
#include "os/md5sum.h"
#include "os/process_manager.h"
#include "os/test_support.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::vector<std::string> kAmd64 = {"amd64"};

// The sources of one sources-list line, for amd64 (then "all").
std::vector<SourcePtr> sources_of(const std::string& line) {
  // Starts empty on each call, so whatever is collected here while one line is read does not reach
  // the next call.
  std::vector<std::string> seen;
  return read_source_line(line, kAmd64, seen);
}

// One row of a Release file's SHA256 section. The tests pick names and sizes freely, because
// choosing a form compares what the release says and needs no real file.
struct Entry {
  std::string name;  // relative to the release's directory
  std::string sha256;
  std::int64_t size;
};

// A Release file naming the entries under SHA256.
std::shared_ptr<const ReleaseFile> release_naming(const std::vector<Entry>& entries) {
  // Each row starts with a space, which in a Release file makes it a continuation of the SHA256
  // field. The entry {kList + ".gz", kSha, 200} becomes a space, the digest, "200" and
  // "main/binary-amd64/Packages.gz".
  std::string text = "Suite: stable\nCodename: bookworm\nSHA256:\n";
  for (const Entry& e : entries) text += " " + e.sha256 + " " + std::to_string(e.size) + " " + e.name + "\n";
  return std::make_shared<const ReleaseFile>(ReleaseFile::parse(text));
}

// Has the 64 digits of a SHA-256 in hex, so it reads as a well-formed digest. It stands where the
// digest plays no part in the result, or where it must not match the file.
const std::string kSha(64, 'a');
// The name a release gives the list of component main for amd64, matching the first source of a
// "stable main" line; tests append ".gz" or ".xz" for the compressed forms.
const std::string kList = "main/binary-amd64/Packages";

TEST(ListTrustTest, FetchesTheXzFormOnlyWhereItIsSmallerOrTheOnlyOneAndCanBeUnpacked) {
  const SourcePtr source = sources_of("deb http://127.0.0.1:9/debian stable main").front();
  // Only names and sizes differ between the entries. Equal sizes (100 and 100) stay with ".gz", so
  // ".xz" has to be strictly smaller; without an xz program ".gz" wins even at 200 against 100.
  const struct {
    const char* what;
    std::vector<Entry> entries;
    bool has_release;
    bool can_unxz;
    bool xz_first;
  } cases[] = {
      {"xz smaller", {{kList + ".gz", kSha, 200}, {kList + ".xz", kSha, 100}}, true, true, true},
      {"gz smaller", {{kList + ".gz", kSha, 100}, {kList + ".xz", kSha, 200}}, true, true, false},
      {"same size", {{kList + ".gz", kSha, 100}, {kList + ".xz", kSha, 100}}, true, true, false},
      {"only xz named", {{kList + ".xz", kSha, 100}}, true, true, true},
      {"only gz named", {{kList + ".gz", kSha, 100}}, true, true, false},
      {"only the plain list named", {{kList, kSha, 100}}, true, true, false},
      {"no xz program", {{kList + ".gz", kSha, 200}, {kList + ".xz", kSha, 100}}, true, false, false},
      {"no release (allowed unsigned)", {}, false, true, false},
  };
  for (const auto& c : cases) {
    const ListDownload list{
        .source = source, .refused = std::nullopt, .release = c.has_release ? release_naming(c.entries) : nullptr};
    EXPECT_EQ(ListTrust::fetch_xz_first(list, c.can_unxz), c.xz_first) << c.what;
  }
  // A default ListDownload has a null source and a null release, and the answer must be a plain
  // false rather than a crash.
  EXPECT_FALSE(ListTrust::fetch_xz_first(ListDownload{}, true)) << "no source";
}

TEST(ListTrustTest, ReleaseTrustListsEachReleaseOnceInSourceOrder) {
  TempDir dir;
  TrustSettings trust(dir.path());
  // The "status" entry belongs to no release, so it must add nothing to the result although it
  // comes first.
  std::vector<SourcePtr> sources = {Source::only_filename("status")};
  // Three lines but two releases: "bookworm" returns on the third line with another component, and
  // must be merged into the first rather than listed again.
  for (const char* line :
       {"deb http://127.0.0.1:9/debian bookworm main contrib", "deb http://127.0.0.1:9/debian bookworm-updates main",
        "deb http://127.0.0.1:9/debian bookworm non-free"}) {
    for (const SourcePtr& s : sources_of(line)) sources.push_back(s);
  }
  // The id is derived from the source's local name prefix. Finding the same id in the result below
  // shows that release_trust derives it the same way, which is what ties a stored permission to
  // its release.
  const std::string updates = TrustSettings::release_id(
      ReleaseFile::local_name_prefix(*sources_of("deb http://127.0.0.1:9/debian bookworm-updates main").front()));
  // Permission and check are stored for "bookworm-updates" alone, so the entry for "bookworm"
  // shows what a release without any record looks like.
  ASSERT_TRUE(trust.set_allow_unsigned(updates, true));
  ASSERT_TRUE(trust.record_check(updates, {.verified = false, .message = "not signed; downloaded as allowed"}));

  const std::vector<ReleaseTrust> releases = ListTrust::release_trust(sources, trust);
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].release, "bookworm");
  // The sources line has no slash at the end of the address; the reported url has one.
  EXPECT_EQ(releases[0].url, "http://127.0.0.1:9/debian/");
  EXPECT_FALSE(releases[0].allow_unsigned);
  EXPECT_FALSE(releases[0].last_check.has_value());
  EXPECT_EQ(releases[1].id, updates);
  EXPECT_EQ(releases[1].release, "bookworm-updates");
  EXPECT_TRUE(releases[1].allow_unsigned);
  ASSERT_TRUE(releases[1].last_check.has_value());
  EXPECT_EQ(releases[1].last_check->message, "not signed; downloaded as allowed");
}

TEST(ListTrustTest, OnlyAReleaseCheckedAtHomeAwaitsTheCheckAtHome) {
  std::vector<SourcePtr> sources = {Source::only_filename("status")};
  for (const SourcePtr& s : sources_of("deb http://127.0.0.1:9/debian bookworm main contrib")) sources.push_back(s);
  // Taken from the last source, which is not the "status" entry. Components of one release share
  // its id, so any of the bookworm sources would do.
  const std::string id = TrustSettings::release_id(ReleaseFile::local_name_prefix(*sources.back()));
  const struct {
    const char* what;
    std::optional<ReleaseCheck> check;
    bool awaits;
  } cases[] = {
      {"never fetched", std::nullopt, false},
      {"verified when fetched", ReleaseCheck{.verified = true}, false},
      {"failed when fetched", ReleaseCheck{.verified = false, .message = "bad"}, false},
      {"fetched where signatures cannot be checked",
       ReleaseCheck{.verified = false, .message = "checked at home", .checked_at_home = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New settings for each case, so that a check recorded by one case cannot answer for the next.
    TempDir dir;
    TrustSettings trust(dir.path());
    if (c.check) {
      ASSERT_TRUE(trust.record_check(id, *c.check));
    }
    EXPECT_EQ(ListTrust::awaits_check_at_home(sources, trust), c.awaits);
    // The settings still hold the check recorded above; the answer is false because none of the
    // sources asked about belongs to that release.
    EXPECT_FALSE(ListTrust::awaits_check_at_home({Source::only_filename("status")}, trust)) << "no release";
  }
}

// A fetched ".gz" list in the temporary directory and an older list in the
// list directory, put in place against releases of every kind.
class ListTrustPlacingTest : public testing::Test {
 protected:
  // The base must be created and initialized before a test hands it to put_list_in_place. The keys
  // directory is named but not created, as the tests on this fixture check digests, not
  // signatures.
  void SetUp() override {
    base_ = std::make_shared<BaseManager>(dir_ / "data", dir_ / "projects");
    base_->create_update_base();
    base_->initialize_base();
    dirs_ = {.list_directory = dir_ / "lists", .list_temp_directory = dir_ / "temp", .keys_directory = dir_ / "keys"};
    for (const std::string& d : {dirs_.list_directory, dirs_.list_temp_directory}) fs::create_directories(d);
    write_file(target(), "Package: old\n");
  }
  // The fetched file: `text` gzip-compressed, or as it is when not `gzip`.
  std::string fetch(const std::string& text, bool gzip = true) {
    // The name decides where the list ends up: put_list_in_place drops ".gz" and uses the rest in
    // the list directory, so this file is aimed at target() whatever the source is called.
    const std::string plain = dirs_.list_temp_directory + "/x_Packages";
    write_file(plain, text);
    if (!gzip) {
      // Plain text under a ".gz" name, to make the decompression itself fail.
      fs::rename(plain, plain + ".gz");
      return plain + ".gz";
    }
    // gzip replaces the plain file with the ".gz" one, so a plain copy seen after a check can only
    // come from that check. With "-n" no name or time goes into the header, and equal text gives
    // equal bytes.
    EXPECT_EQ(ProcessManager::run_get_status({"gzip", "-n", plain}, ""), 0);
    return plain + ".gz";
  }
  std::string target() const { return dirs_.list_directory + "/x_Packages"; }
  std::string sha256_of_text(const std::string& text) {
    // Lies outside the list and temporary directories, so that it cannot disturb what the tests
    // expect to find there.
    const std::string file = dir_ / "digest-me";
    write_file(file, text);
    return MD5Sum::get_sha256(file).value_or("");
  }

  // Declared first, so it is constructed before the base manager, whose paths lie inside it, and
  // destroyed after it.
  TempDir dir_;
  std::shared_ptr<BaseManager> base_;
  ListDirectories dirs_;
};

TEST_F(ListTrustPlacingTest, AListTakesTheOldOnesPlaceOnlyWhenItsReleaseVouchesForIt) {
  const std::string text = "Package: new\nVersion: 1\n";
  const SourcePtr source = sources_of("deb http://127.0.0.1:9/debian stable main").front();
  const std::string mismatch = "Hash mismatch for " + source->link();
  // Which name the release vouches for: the ".gz" file, the unpacked list, a list of another
  // component, or nothing at all because there is no release.
  enum class Names { kCompressed, kPlain, kOther, kNoRelease };
  const struct {
    const char* what;
    Names names;
    bool right_digest;
    bool gzip;
    OptString failure;
  } cases[] = {
      {"the .gz with its digest", Names::kCompressed, true, true, std::nullopt},
      {"the .gz with another digest", Names::kCompressed, false, true, mismatch},
      {"the plain list with its digest", Names::kPlain, true, true, std::nullopt},
      {"the plain list with another digest", Names::kPlain, false, true, mismatch},
      {"another list only", Names::kOther, true, true, mismatch},
      {"no release: an allowed unsigned repository", Names::kNoRelease, true, true, std::nullopt},
      {"not a gzip file", Names::kNoRelease, true, false, "Failed to decompress " + source->link()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case that passes replaces the old list, so it is written anew; otherwise a later refusal
    // could not be told from a replacement.
    write_file(target(), "Package: old\n");
    const std::string fetched = fetch(text, c.gzip);
    // The digest has to belong to the form the release names: the unpacked text for a plain name,
    // the fetched file's bytes otherwise. The case naming another list also gets the fetched
    // file's true digest, so its refusal comes from the name alone.
    const std::string digest =
        c.right_digest ? (c.names == Names::kPlain ? sha256_of_text(text) : *MD5Sum::get_sha256(fetched)) : kSha;
    std::shared_ptr<const ReleaseFile> release;
    if (c.names == Names::kCompressed) release = release_naming({{kList + ".gz", digest, 10}});
    if (c.names == Names::kPlain) release = release_naming({{kList, digest, 10}});
    if (c.names == Names::kOther) release = release_naming({{"contrib/binary-amd64/Packages.gz", digest, 10}});
    const ListDownload list{.source = source, .refused = std::nullopt, .release = release};

    EXPECT_EQ(ListTrust::put_list_in_place(dirs_, *base_, list, fetched), c.failure);
    EXPECT_EQ(read_file(target()), c.failure ? "Package: old\n" : text);
    // The decompressed copy never stays behind.
    EXPECT_FALSE(fs::exists(dirs_.list_temp_directory + "/x_Packages"));
    // Clears whatever the case left, since gzip does not overwrite an existing "x_Packages.gz" on
    // its own.
    fs::remove_all(dirs_.list_temp_directory);
    fs::create_directories(dirs_.list_temp_directory);
  }
}

TEST_F(ListTrustPlacingTest, AFilePlantedUnderTheListsNameIsRefusedAndWhatItPointsToIsUntouched) {
  const std::string text = "Package: new\nVersion: 1\n";
  const SourcePtr source = sources_of("deb http://127.0.0.1:9/debian stable main").front();
  const std::string victim = dir_ / "victim";
  const struct {
    const char* what;
    // Puts something other than a regular file where the list belongs. It captures by reference,
    // so it has to run while the test's locals are alive.
    std::function<void()> plant;
    std::string why;
  } cases[] = {
      {"a dangling link", [&] { fs::create_symlink(victim, target()); }, target() + " is a link"},
      {"a link to a file",
       [&] {
         write_file(victim, "keep\n");
         fs::create_symlink(victim, target());
       },
       target() + " is a link"},
      {"a directory", [&] { fs::create_directory(target()); }, target() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a planted link itself, not the file it points to, so the victim needs its own
    // removal. Neither call minds a path that does not exist.
    fs::remove_all(target());
    fs::remove(victim);
    c.plant();
    const std::string fetched = fetch(text);
    // Without a release there is no digest to fail, so the refusal can only come from what stands
    // at the target.
    const ListDownload list{.source = source, .refused = std::nullopt, .release = nullptr};
    EXPECT_EQ(ListTrust::put_list_in_place(dirs_, *base_, list, fetched),
              "Refusing to put " + source->link() + " in place: " + c.why);
    // With the dangling link the victim must still be absent, as writing through the link would
    // have created it; with the other link its text must be unchanged.
    EXPECT_TRUE(!fs::exists(victim) || read_file(victim) == "keep\n");
    EXPECT_FALSE(fs::exists(dirs_.list_temp_directory + "/x_Packages"));
    fs::remove_all(target());
  }
}

TEST(ListTrustTest, TranslationListsAreTheWantedLanguagesTheReleaseNamesInTheSmallestFormThatUnpacks) {
  const std::vector<SourcePtr> sources = sources_of("deb http://127.0.0.1:9/debian stable main contrib");
  const std::string dir = "http://127.0.0.1:9/debian/dists/stable/";
  const std::string en = "main/i18n/Translation-en";
  const std::string de = "main/i18n/Translation-de";
  const auto everything = [](const std::string&) { return true; };
  const auto only_gzip = [](const std::string& extension) { return extension == ".gz"; };
  // The ".bz2" case offers 100 against 900 and a can_unpack that accepts everything, yet the plain
  // list is taken. The case with two languages names English first in the release, but the wanted
  // order "de", "en" decides within a component, and main comes before contrib.
  const struct {
    const char* what;
    std::vector<Entry> entries;
    std::function<bool(const std::string&)> can_unpack;
    std::vector<std::string> links;  // fetched, in order
  } cases[] = {
      {"the xz form, smaller than the plain one",
       {{en, kSha, 900}, {en + ".xz", kSha, 100}},
       everything,
       {dir + en + ".xz"}},
      {"no xz program: the plain list", {{en, kSha, 900}, {en + ".xz", kSha, 100}}, only_gzip, {dir + en}},
      {"gz and xz: the smaller", {{en + ".gz", kSha, 150}, {en + ".xz", kSha, 200}}, everything, {dir + en + ".gz"}},
      {"only bz2 and plain: the plain list (no bzip2 here)",
       {{de, kSha, 900}, {de + ".bz2", kSha, 100}},
       everything,
       {dir + de}},
      {"the user's language first, then English",
       {{en + ".xz", kSha, 100}, {de, kSha, 900}, {"contrib/i18n/Translation-en", kSha, 5}},
       everything,
       {dir + de, dir + en + ".xz", dir + "contrib/i18n/Translation-en"}},
      {"a language not wanted is not fetched", {{"main/i18n/Translation-fr", kSha, 100}}, everything, {}},
      {"a release without Translation lists", {{kList + ".gz", kSha, 100}}, everything, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ListDownload> lists;
    // One release object is shared by the lists of both components, so the pointer comparison
    // below proves that the translations carry that very object and not a copy.
    const auto release = release_naming(c.entries);
    for (const SourcePtr& source : sources)
      lists.push_back({.source = source, .refused = std::nullopt, .release = release});
    const std::vector<ListDownload> translations = ListTrust::translation_lists(lists, {"de", "en"}, c.can_unpack);
    std::vector<std::string> links;
    for (const ListDownload& t : translations) {
      links.push_back(t.source->link());
      EXPECT_EQ(t.release, release) << "checked against the same release";
      EXPECT_FALSE(t.refused);
    }
    EXPECT_EQ(links, c.links);
  }
  // Stored under apt's name, whatever the form fetched.
  std::vector<ListDownload> lists = {
      {.source = sources.front(), .refused = std::nullopt, .release = release_naming({{en + ".xz", kSha, 1}})}};
  const auto fetched = ListTrust::translation_lists(lists, {"en"}, everything);
  ASSERT_EQ(fetched.size(), 1u);
  // The link fetched ends in ".xz", but the stored name does not; the colon of the port appears as
  // "%3a".
  EXPECT_EQ(fetched[0].source->filename(), "127.0.0.1%3a9_debian_dists_stable_main_i18n_Translation-en");
  // A refused release, or an allowed unsigned one without release file, gives none.
  lists[0].refused = "Signature check failed";
  // The release is still set here, so the refusal by itself is enough to give no translations.
  EXPECT_TRUE(ListTrust::translation_lists(lists, {"en"}, everything).empty());
  lists[0].refused.reset();
  lists[0].release = nullptr;
  EXPECT_TRUE(ListTrust::translation_lists(lists, {"en"}, everything).empty());
  // A flat repository has no components.
  const std::vector<ListDownload> flat = {{.source = sources_of("deb http://127.0.0.1:9/repo ./").front(),
                                           .refused = std::nullopt,
                                           .release = release_naming({{en, kSha, 1}})}};
  // The release does name a Translation file, so the empty result comes from the flat form of the
  // source.
  EXPECT_TRUE(ListTrust::translation_lists(flat, {"en"}, everything).empty());
}

TEST_F(ListTrustPlacingTest, APlainTranslationListIsCheckedAndTakenWithoutDecompression) {
  const SourcePtr source = sources_of("deb http://127.0.0.1:9/debian stable main").front();
  std::vector<ListDownload> lists = {
      {.source = source, .refused = std::nullopt, .release = release_naming({{"main/i18n/Translation-en", kSha, 1}})}};
  const std::string text = "Package: a\nDescription-md5: 0123\nDescription-en: a\n long\n";
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right);
    // Naming only the plain form makes translation_lists choose it, so the file arrives
    // uncompressed and its own digest is the one compared.
    lists[0].release = release_naming({{"main/i18n/Translation-en", right ? sha256_of_text(text) : kSha, 1}});
    const ListDownload translation =
        ListTrust::translation_lists(lists, {"en"}, [](const std::string&) { return true; }).at(0);
    const std::string name = translation.source->filename();
    // Stored under the source's file name, since the list keeps the fetched file's name when it
    // moves to the list directory.
    const std::string fetched = dirs_.list_temp_directory + "/" + name;
    write_file(fetched, text);
    const OptString failure = ListTrust::put_list_in_place(dirs_, *base_, translation, fetched);
    EXPECT_EQ(failure, right ? OptString() : OptString("Hash mismatch for " + translation.source->link()));
    EXPECT_EQ(fs::exists(dirs_.list_directory + "/" + name), right);
    // Gone in both rounds: moved into place when the digest is right, removed when it is not.
    EXPECT_FALSE(fs::exists(fetched));
    // The first round leaves an accepted list behind; without this the refused round would find it
    // and seem to have placed one.
    fs::remove(dirs_.list_directory + "/" + name);
  }
}

TEST_F(ListTrustPlacingTest, TranslationListsNoLongerWantedAreRemoved) {
  const std::vector<SourcePtr> sources = sources_of("deb http://127.0.0.1:9/debian stable main");
  const std::string prefix = "127.0.0.1%3a9_debian_dists_stable_main_i18n_Translation-";
  const std::string other_release = "127.0.0.1%3a9_debian_dists_testing_main_i18n_Translation-fr";
  // One list that stays wanted, one of the same component in a dropped language, and one in that
  // same language from another release, which shows that the removal goes by release and not by
  // language alone.
  for (const std::string& name : {prefix + "en", prefix + "fr", other_release})
    write_file(dirs_.list_directory + "/" + name, "x");
  std::vector<ListDownload> lists;
  for (const SourcePtr& source : sources)
    lists.push_back({.source = source,
                     .refused = std::nullopt,
                     .release = release_naming({{"main/i18n/Translation-en", kSha, 1}})});
  const auto translations = ListTrust::translation_lists(lists, {"en"}, [](const std::string&) { return true; });
  ListTrust::remove_other_translations(dirs_, lists, translations);
  EXPECT_TRUE(fs::exists(dirs_.list_directory + "/" + prefix + "en"));
  EXPECT_FALSE(fs::exists(dirs_.list_directory + "/" + prefix + "fr")) << "no longer wanted";
  EXPECT_TRUE(fs::exists(dirs_.list_directory + "/" + other_release)) << "another release's is not this download's";
  EXPECT_TRUE(fs::exists(target())) << "package lists are left alone";
}

TEST(ListTrustTest, ARefusedItemKeepsTheDownloadsFiguresAndSaysWhy) {
  // A null download stands for an item never fetched: the reason becomes its error message,
  // progress is 0, and the size is absent rather than zero.
  const std::shared_ptr<Downloader> never = ListTrust::refused_downloader(nullptr, "Stopped");
  EXPECT_EQ(never->error_message(), "Stopped");
  EXPECT_EQ(never->progress(), 0);
  EXPECT_FALSE(never->size().has_value());
}

}  // namespace
}  // namespace kest
