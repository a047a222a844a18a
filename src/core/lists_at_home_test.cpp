// On the project's home computer the project is untrusted input: a list
// counts only when a release whose signature verifies with the computer's
// own keys names its SHA-256. A refused list is named, its release files
// stay where they are, and nothing reads it: not the scan, not the check,
// not the system update.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/server_command_test_support.h"
#include "debian/source.h"
#include "commands/server_command_update.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "core/source_manager.h"
#include "core/test_signing_key.h"
#include "os/base_manager.h"
#include "os/md5sum.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Checks, with real gpg signatures, that the scan, the installation check and the system update
// agree on whether a list counts. The fixture captures a project, points it at one made-up
// repository and keeps two keys, one trusted by the computer and one merely carried by the
// project. Each test then plants a list and its release files in the project, rescans, and
// compares what is read, what would be copied and what reason is given. The order matters: files
// and home sources are written before the scan whose results are examined.
constexpr unsigned short kPort = 9;  // never asked: nothing is downloaded

class ListsAtHomeTest : public CommandTest {
 protected:
  // Without gpg the skip leaves SetUp early and the test body does not run. A failed ASSERT also
  // stops here, so a body that does run finds project_ and list_ set.
  void SetUp() override {
    CommandTest::SetUp();
    if (!TestSigningKey::available()) GTEST_SKIP() << "gpg is not installed";
    // A project captured here, so that this is its home computer, given one
    // source of a test repository in place of this computer's.
    ASSERT_TRUE(system_->create_project("captured"));
    // This first opening is needed to learn the project's directories; the sources it read are
    // replaced below.
    ASSERT_TRUE(system_->open_project("captured"));
    project_ = system_->kest()->project();
    fs::remove_all(project_->sources_directory());
    fs::create_directories(project_->sources_directory());
    write_file(project_->sources_directory() + "/sources.list", "deb " + repository() + " bookworm main\n");
    // The status file stays, and the regular-file test spares the "temp" directory. The captured
    // lists go, so that the list planted by a test is the one under examination.
    for (const auto& entry : fs::directory_iterator(project_->list_directory()))
      if (entry.path().filename() != "status" && entry.is_regular_file()) fs::remove(entry.path());
    // This computer trusts `trusted_`'s key; the project carries a copy of
    // the stranger's, which proves nothing here.
    write_home_sources("deb " + repository() + " bookworm main\n");
    fs::copy_file(trusted_.keyring(), home_root() + "/etc/apt/trusted.gpg.d/repo.gpg");
    // copy_file makes no directories, so the one for the project's key is made first.
    fs::create_directories(project_->keys_directory() + "/etc/apt/trusted.gpg.d");
    fs::copy_file(stranger_.keyring(), project_->keys_directory() + "/etc/apt/trusted.gpg.d/stranger.gpg");
    // Opened again so that the source manager is built from the rewritten sources.list; project_
    // is fetched anew because the earlier pointer belongs to the first opening.
    ASSERT_TRUE(system_->open_project("captured"));
    project_ = system_->kest()->project();
    // The file name is asked of the source rather than put together here, so the tests plant the
    // list exactly where the scan looks for it.
    for (const auto& s : system_->kest()->source_manager()->get_sources())
      if (s->architecture() == "amd64") list_ = s->filename();
    ASSERT_FALSE(list_.empty());
  }

  std::string repository() const { return "http://127.0.0.1:" + std::to_string(kPort) + "/ubuntu"; }
  std::string prefix() const { return "127.0.0.1:" + std::to_string(kPort) + "_ubuntu_dists_bookworm_"; }
  std::string list_path() const { return project_->list_directory() + "/" + list_; }
  // The release text naming `content` as the amd64 list.
  std::string release_naming(const std::string& content) const {
    // The digest is taken from a file, so the content goes to a scratch file in the temporary
    // directory, outside the list directory. For content of 120 bytes the last line reads "
    // <digest> 120 main/binary-amd64/Packages".
    const std::string scratch = project_->temporary_directory() + "/naming";
    write_file(scratch, content);
    const std::string sha = MD5Sum::get_sha256(scratch).value_or("");
    fs::remove(scratch);
    return "Codename: bookworm\nSHA256:\n " + sha + " " + std::to_string(content.size()) +
           " main/binary-amd64/Packages\n";
  }

  // Must stay declared before the two keys: members are initialised in declaration order, and both
  // keys use this path.
  TempDir keys_;
  TestSigningKey trusted_{"repo", keys_.path()};
  TestSigningKey stranger_{"stranger", keys_.path()};
  std::shared_ptr<Project> project_;
  std::string list_;
};

TEST_F(ListsAtHomeTest, AListCountsOnlyWhenAReleaseSignedWithTheComputersKeysNamesIt) {
  const std::string list = paragraph("kest-home-a", "a");
  const std::string other = paragraph("kest-home-a", "a", "Depends: evil\n");
  // Names the digest of `list`. The cases that plant `other` under this release therefore fail on
  // the digest, even where the signature is good.
  const std::string proved = release_naming(list);
  const struct {
    std::string name;
    std::string list;
    std::map<std::string, std::string> release_files;
    bool link = false;
    bool home_trusts_unsigned = false;
    OptString why;  // absent: accepted
  } cases[] = {
      {"signed InRelease naming the list", list, {{"InRelease", trusted_.clearsign(proved)}}},
      {"Release with Release.gpg", list, {{"Release", proved}, {"Release.gpg", trusted_.detach_sign(proved)}}},
      {"list changed after the download",
       other,
       {{"InRelease", trusted_.clearsign(proved)}},
       false,
       false,
       "its SHA-256 is not the one its release names"},
      {"signed by a key only the project carries",
       list,
       {{"InRelease", stranger_.clearsign(proved)}},
       false,
       false,
       "does not verify with this computer's keys"},
      {"release changed after signing to name the changed list",
       other,
       {{"InRelease",
         [&] {
           // `proved` starts with "Codename", so this finds the start of the signed text and swaps
           // just that text. The old signature stays around a release that now names the changed
           // list's correct digest, which leaves the signature as the sole reason to refuse.
           std::string text = trusted_.clearsign(proved);
           const std::string named = release_naming(other);
           return text.replace(text.find("Codename"), proved.size(), named);
         }()}},
       false,
       false,
       "does not verify with this computer's keys"},
      {"release names no digest of it",
       list,
       {{"InRelease", trusted_.clearsign("Codename: bookworm\nSHA256:\n")}},
       false,
       false,
       "names no SHA-256"},
      {"unsigned Release", list, {{"Release", proved}}, false, false, "its release is not signed"},
      {"no release at all", list, {}, false, false, "no signed release of it is kept"},
      {"a link in place of the list",
       list,
       {{"InRelease", trusted_.clearsign(proved)}},
       true,
       false,
       "not a regular file"},
      {"unsigned, trusted as it is by this computer's sources", list, {{"Release", proved}}, false, true},
      {"unsigned and changed, though trusted as it is",
       other,
       {{"Release", proved}},
       false,
       true,
       "its SHA-256 is not the one its release names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the case before must go: an InRelease left from the first case would vouch for the
    // list in the second, which is meant to rest on Release and Release.gpg.
    for (const char* name : {"InRelease", "Release", "Release.gpg"})
      fs::remove(project_->list_directory() + "/" + stored_list_name(prefix()) + name);
    // Removes a link itself, not its target, so the case after the link one starts with a regular
    // file again. create_symlink also needs the name to be free.
    fs::remove(list_path());
    if (c.link) {
      // The link's target holds the very content the release names, so a refusal can come from the
      // kind of file alone.
      write_file(keys_.path() + "/elsewhere", c.list);
      fs::create_symlink(keys_.path() + "/elsewhere", list_path());
    } else {
      write_file(list_path(), c.list);
    }
    for (const auto& [name, content] : c.release_files)
      write_file(project_->list_directory() + "/" + stored_list_name(prefix()) + name, content);
    // Rewritten for every case, so that [trusted=yes] does not carry over to a later one.
    write_home_sources(std::string("deb ") + (c.home_trusts_unsigned ? "[trusted=yes] " : "") + repository() +
                       " bookworm main\n");
    scan_and_wait();
    auto kest = system_->kest();
    const OptString problem = kest->check_lists_at_home().problem();

    std::vector<Project::SystemFile> files;
    std::vector<Project::SkippedFile> skipped;
    ASSERT_TRUE(kest->system_update_files(&files, &skipped));
    // Compares destinations, since the name a file has in the project may differ from the one it
    // gets in apt's lists.
    auto copies = [&](const std::string& name) {
      return std::any_of(files.begin(), files.end(),
                         [&](const auto& f) { return f.to == "/var/lib/apt/lists/" + name; });
    };
    InstallCheckResult check;
    {
      // The lock covers the use of the package pointer and ends with this block, before the update
      // below is tried.
      auto lock = system_->read_repository();
      const PackagePtr package = kest->find_package("kest-home-a");
      EXPECT_EQ(package != nullptr, !c.why) << "the scan reads the list only when it counts";
      // A refused list leaves no package to ask about, so the check gets an empty request. It must
      // still come out unresolvable further down, because of the refused list and not because of a
      // missing package.
      check = kest->check_installation(package ? std::vector<PackagePtr>{package} : std::vector<PackagePtr>{});
    }

    if (!c.why) {
      // The message is evaluated only when the comparison fails, that is when `problem` holds a
      // text.
      EXPECT_EQ(problem, std::nullopt) << *problem;
      EXPECT_TRUE(copies(apt_list_name(list_))) << "under apt's own name";
      for (const auto& [name, content] : c.release_files) EXPECT_TRUE(copies(prefix() + name)) << name;
      EXPECT_TRUE(skipped.empty());
      continue;
    }
    ASSERT_TRUE(problem);
    // The problem text gives the file name followed by its reason in brackets, as in "name
    // (reason)".
    EXPECT_NE(problem->find(list_ + " ("), std::string::npos) << *problem;
    EXPECT_NE(problem->find(*c.why), std::string::npos) << *problem;
    for (const auto& [name, content] : c.release_files)
      EXPECT_TRUE(fs::exists(project_->list_directory() + "/" + stored_list_name(prefix()) + name))
          << "the release stays: " << name;
    EXPECT_FALSE(copies(apt_list_name(list_))) << "never copied into apt's lists";
    for (const auto& [name, content] : c.release_files) EXPECT_FALSE(copies(prefix() + name)) << name;
    EXPECT_FALSE(check.resolvable);
    EXPECT_NE(check.message.find(list_), std::string::npos) << check.message;
    // A link is never taken for a file at all; anything else is listed as
    // refused, with why.
    if (!c.link) {
      EXPECT_NE(call(ServerCommandUpdate::cmd_get_update_system_files).find(*c.why), std::string::npos);
    }

    std::string progress;
    // Keeps the last message emitted. The slot writes to a local variable by reference, so it is
    // disconnected before that variable goes out of scope.
    auto connection =
        kest->process_progress_changed.connect([&](const std::string& message, int, int) { progress = message; });
    EXPECT_FALSE(kest->update_system());
    kest->process_progress_changed.disconnect(connection);
    EXPECT_EQ(progress, *problem);
    // "copy-to-sys" is the name Project::update_system hands to the root runner; no such script
    // means that the refusal came before that step.
    EXPECT_FALSE(fs::exists(kest->base_manager()->get_temporary_directory() + "/copy-to-sys.sh"))
        << "nothing was run as root";
  }
}

// A Translation list is a list of the release like its package lists: it
// counts at home only when the release names its SHA-256, and then goes
// into apt's lists under apt's own name; a refused one is read by nothing.
TEST_F(ListsAtHomeTest, ATranslationListPassesTheSameCheckAtHomeAsThePackageLists) {
  // The same value stands in both the package paragraph and the translation, as this field is what
  // ties a long description to its package.
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string list = paragraph("kest-home-a", "a", "Description-md5: " + md5 + "\n");
  const std::string translation =
      "Package: kest-home-a\nDescription-md5: " + md5 + "\nDescription-en: kest-home-a package\n Zanzibar text.\n";
  const std::string translation_name = stored_list_name(prefix()) + "main_i18n_Translation-en";
  // release_naming ends inside its SHA256 section, so a further line starting with a blank adds
  // the translation to the same section. One signature then covers both digests.
  const std::string release = release_naming(list) + [&] {
    const std::string scratch = project_->temporary_directory() + "/naming";
    write_file(scratch, translation);
    const std::string sha = MD5Sum::get_sha256(scratch).value_or("");
    fs::remove(scratch);
    return " " + sha + " " + std::to_string(translation.size()) + " main/i18n/Translation-en\n";
  }();
  write_file(list_path(), list);
  write_file(project_->list_directory() + "/" + stored_list_name(prefix()) + "InRelease", trusted_.clearsign(release));
  // The untouched text goes first. The second round then also shows that a long description read
  // before is dropped once its file is refused.
  for (const bool tampered : {false, true}) {
    SCOPED_TRACE(tampered);
    // The added line changes the file's digest, while the release written above keeps naming the
    // old one.
    write_file(project_->list_directory() + "/" + translation_name, tampered ? translation + " More.\n" : translation);
    scan_and_wait();
    auto kest = system_->kest();
    const HomeListCheck check = kest->check_lists_at_home();
    std::vector<Project::SystemFile> files;
    ASSERT_TRUE(kest->system_update_files(&files, nullptr));
    const bool copied = std::any_of(files.begin(), files.end(), [&](const auto& f) {
      return f.to == "/var/lib/apt/lists/" + apt_list_name(translation_name);
    });
    EXPECT_EQ(copied, !tampered);
    auto lock = system_->read_repository();
    const PackagePtr package = kest->find_package("kest-home-a");
    if (!tampered) {
      EXPECT_EQ(check.problem(), std::nullopt);
      ASSERT_TRUE(package);
      EXPECT_EQ(package->description(), "kest-home-a package\n Zanzibar text.");
      continue;
    }
    ASSERT_TRUE(check.problem());
    EXPECT_NE(check.problem()->find(translation_name + " (its SHA-256 is not the one its release names)"),
              std::string::npos)
        << *check.problem();
    // A refused list spoils its release's files; the package list itself
    // still passed, but nothing reads the refused text.
    if (package) {
      // The short description from the package list alone, without "Zanzibar text.".
      EXPECT_EQ(package->description(), "kest-home-a package");
    }
  }
}

}  // namespace
}  // namespace kest
