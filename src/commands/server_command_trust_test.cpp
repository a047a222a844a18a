// The trust and progress commands over a server state with the hand-written
// project "home": two releases at the test server, one signed by a key the
// project trusts and one with no release file at all.
#include "commands/server_command_trust.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "debian/source.h"
#include "os/test_http_server.h"
#include "core/kest_system.h"
#include "core/source_manager.h"
#include "core/test_signing_key.h"
#include "commands/json_answer.h"
#include "commands/server_command_download.h"
#include "commands/server_command_progress.h"
#include "commands/server_command_test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The helpers spell out the handlers' answers down to the single space, so a changed gap or field
// order in the JSON fails these tests just as a wrong value does.
class ServerCommandTrustTest : public CommandTest {
 protected:
  // Builds the request data as the handler sees it, with both values as plain text. That lets a
  // test pass an "allow" that is neither word.
  RequestData allow(const std::string& id, const std::string& value) { return {{"id", id}, {"allow", value}}; }
  // The message goes in as it stands. A test that expects a quote in it has to pass the escaped
  // form, as the refused id with a quote does below.
  std::string envelope(bool success, const std::string& message) {
    return std::string(" { \"success\" : \"") + (success ? "true" : "false") + "\" , \"message\" : \"" + message +
           "\" } ";
  }
  // `verified` is text, not a bool, because it has three values: empty before a first check,
  // "true" and "false". `found_unsigned` is what the check found and `allow_unsigned` is the
  // permission. The two change independently, so each has its own argument.
  std::string item(const std::string& id, const std::string& url, const std::string& release,
                   const std::string& verified, const std::string& message, bool allow_unsigned,
                   bool found_unsigned = false) {
    return " { \"id\" : \"" + id + "\", \"url\" : \"" + url + "\", \"release\" : \"" + release +
           "\", \"verified\" : \"" + verified + "\", \"message\" : \"" + message + "\", \"allow_unsigned\" : \"" +
           (allow_unsigned ? "true" : "false") + "\", \"unsigned\" : \"" + (found_unsigned ? "true" : "false") +
           "\" } ";
  }
  // The command answers at once while the work goes on, and a scan follows the download, so the
  // wait covers both: neither busy flag set and the scanned flag set. A failed ASSERT in here
  // returns from this helper only; the calling test still runs its next lines.
  void download_and_wait() {
    ASSERT_EQ(call(ServerCommandDownload::cmd_download_repository),
              " { \"success\" : \"true\" , \"message\" : \"Download Started\" } ");
    ASSERT_TRUE(eventually([&] {
      return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
             !system_->get_status(StatusFlag::REPOSITORY_SCANNING) &&
             system_->get_status(StatusFlag::REPOSITORY_SCANNED);
    }));
  }
};

// Each command has its own answer for the missing project: an empty list, a refusal, or a report
// of zeros. The id "x" is not reported as unknown, because the missing project comes first.
TEST_F(ServerCommandTrustTest, WithoutAProject) {
  EXPECT_EQ(call(ServerCommandTrust::cmd_get_release_trust), "[]");
  EXPECT_EQ(call(ServerCommandTrust::cmd_allow_unsigned, allow("x", "true")), envelope(false, "No opened project"));
  EXPECT_EQ(call(ServerCommandProgress::cmd_get_progress),
            " { \"message\" : \"\", \"current\" : \"0\", \"total\" : \"0\" } ");
}

// Takes one project through a chain of states: nothing downloaded, a download that refuses the
// unsigned release, the permission given, a second download, a new server state, and the
// permission withdrawn. Each expectation builds on the step before it, so the blocks can't be
// reordered.
TEST_F(ServerCommandTrustTest, AnUnsignedReleaseIsRefusedUntilAllowed) {
  if (!TestSigningKey::available()) GTEST_SKIP() << "gpg is not installed";
  TempDir key_dir;
  TestSigningKey key("repo", key_dir.path());
  TestHttpServer server;
  const std::string list = paragraph("fresh", "f");
  const std::string plain = "/plain/dists/bookworm/main/binary-amd64/Packages.gz";
  // gzip replaces Packages with Packages.gz, so the result is read under the new name while the
  // lambda's directory still exists. The check on gzip is an EXPECT because an ASSERT returns
  // without a value, which a lambda that returns a string doesn't allow.
  const std::string gz = [&] {
    TempDir work;
    write_file(work / "Packages", list);
    EXPECT_EQ(std::system(("gzip -n '" + (work / "Packages") + "'").c_str()), 0);
    return read_file(work / "Packages.gz").value_or("");
  }();
  server.add_file(plain, gz);
  server.add_file("/ubuntu/dists/bookworm/main/binary-amd64/Packages.gz", gz);
  // The signed text gives the hash and size of the compressed file as served, so `gz` has to be
  // final before this is signed. It names the main list only; the failure of the contrib item
  // further down depends on that.
  server.add_file("/ubuntu/dists/bookworm/InRelease",
                  key.clearsign("Codename: bookworm\nSHA256:\n " + sha256_hex(gz) + " " + std::to_string(gz.size()) +
                                " main/binary-amd64/Packages.gz\n"));
  // The project must exist before a key and sources can be put into its directory, and it is
  // opened again only after both are in place.
  make_project(server.port(), "", "");
  const std::string p = dir_ / "projects/home";
  // The key lies inside the project, under the path apt uses on a system, so the test changes
  // nothing in the computer's own keys.
  fs::create_directories(p + "/data/sources/keys/etc/apt/trusted.gpg.d");
  fs::copy_file(key.keyring(), p + "/data/sources/keys/etc/apt/trusted.gpg.d/repo.gpg");
  // Two components of one release give one item; the second release has
  // no release file at all.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  write_file(p + "/data/sources/sources.list", "deb " + server.url("/ubuntu") + " bookworm main\ndeb " +
                                                   server.url("/ubuntu") + " bookworm contrib\ndeb " +
                                                   server.url("/plain") + " bookworm main\n");
  ASSERT_TRUE(system_->open_project("home"));  // reads the sources afresh
  const std::string signed_id = host + "_ubuntu_dists_bookworm", plain_id = host + "_plain_dists_bookworm";
  const std::string ubuntu_url = server.url("/ubuntu/"), plain_url = server.url("/plain/");
  EXPECT_EQ(call(ServerCommandTrust::cmd_get_release_trust),
            "[" + item(signed_id, ubuntu_url, "bookworm", "", "", false) + "," +
                item(plain_id, plain_url, "bookworm", "", "", false) + "]")
      << "nothing downloaded yet";

  download_and_wait();
  // The missing contrib list does not count against the release: its signature was good, so it
  // stays verified with an empty message.
  EXPECT_EQ(call(ServerCommandTrust::cmd_get_release_trust),
            "[" + item(signed_id, ubuntu_url, "bookworm", "true", "", false) + "," +
                item(plain_id, plain_url, "bookworm", "false", "not signed", false, true) + "]");
  auto status = system_->download_status();
  ASSERT_TRUE(status);
  // Downloads are counted by source line, not by release: item 0 is ubuntu main, 1 is ubuntu
  // contrib and 2 is plain main. The indexes below follow that order.
  ASSERT_EQ(status->item_count(), 3);
  EXPECT_EQ(status->status_type[0], DownloadStatusType::FINISHED);
  EXPECT_EQ(status->status_type[1], DownloadStatusType::FAILED) << "the signed release names no contrib list";
  EXPECT_EQ(status->error_message[2],
            server.url("/plain/dists/bookworm/") + " is not signed; allow it in the trust settings to download it");
  EXPECT_FALSE(fs::exists(p + "/data/list/" + stored_list_name(plain_id) + "_main_binary-amd64_Packages"));
  // Together with the missing file this shows that the refusal comes before the transfer: the list
  // was not fetched and then thrown away, it was not asked for.
  for (const auto& r : server.requests()) EXPECT_NE(r.path, plain);

  // The cases are an unknown id, a known id with a wrong word, no id at all, and an id with a
  // quote, which has to come back escaped or the answer would not be valid JSON. None of them may
  // change a permission.
  struct Case {
    RequestData data;
    std::string answer;
  } refusals[] = {
      {allow("nobody_dists_x", "true"), envelope(false, "Unknown release nobody_dists_x")},
      {allow(signed_id, "yes"), envelope(false, "Allow Must Be true Or false")},
      {{{"allow", "true"}}, envelope(false, "Release Not Given")},
      {allow("a\"b", "true"), envelope(false, "Unknown release a\\\"b")},
  };
  for (auto& c : refusals) EXPECT_EQ(call(ServerCommandTrust::cmd_allow_unsigned, c.data), c.answer);
  EXPECT_EQ(call(ServerCommandTrust::cmd_allow_unsigned, allow(plain_id, "true")),
            envelope(true, "Unsigned downloads allowed for " + plain_id));
  // Giving the permission checks nothing anew. Only `allow_unsigned` changes, while `verified` and
  // the message still tell of the last download.
  EXPECT_EQ(call(ServerCommandTrust::cmd_get_release_trust),
            "[" + item(signed_id, ubuntu_url, "bookworm", "true", "", false) + "," +
                item(plain_id, plain_url, "bookworm", "false", "not signed", true, true) + "]");

  download_and_wait();
  status = system_->download_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status_type[2], DownloadStatusType::FINISHED) << status->error_message[2].value_or("");
  // What is stored is the unpacked text, not the gzip bytes the server sent.
  EXPECT_EQ(read_file(p + "/data/list/" + stored_list_name(plain_id) + "_main_binary-amd64_Packages"), list);
  // A permitted download does not make the release verified. It stays "false" and unsigned, and
  // the message records that the list came in by permission.
  EXPECT_EQ(call(ServerCommandTrust::cmd_get_release_trust),
            "[" + item(signed_id, ubuntu_url, "bookworm", "true", "", false) + "," +
                item(plain_id, plain_url, "bookworm", "false", "not signed; downloaded as allowed", true, true) + "]");
  // The permission and the checks are the project's: a new server state
  // reads them back.
  auto fresh = std::make_shared<KestServerSystem>();
  // The new state uses the same two directories but shares no memory with `system_`, so equal
  // answers can only come from what was written to disk.
  ASSERT_TRUE(fresh->initialize_kest_system(dir_ / "data", dir_ / "projects"));
  ASSERT_TRUE(fresh->open_project("home"));
  {
    // The scan changes the repository's data and so runs under the writer lock. The braces release
    // it before the commands below are called.
    auto lock = fresh->write_repository();
    fresh->kest()->source_manager()->scan_sources();
  }
  EXPECT_EQ(call(ServerCommandTrust::cmd_get_release_trust, *fresh), call(ServerCommandTrust::cmd_get_release_trust));
  EXPECT_EQ(call(ServerCommandTrust::cmd_allow_unsigned, allow(plain_id, "false")),
            envelope(true, "Unsigned downloads refused for " + plain_id));
  // Withdrawing the permission does not rewrite the record: the message still says how the present
  // list was obtained, and only `allow_unsigned` goes back to "false".
  EXPECT_EQ(call(ServerCommandTrust::cmd_get_release_trust),
            "[" + item(signed_id, ubuntu_url, "bookworm", "true", "", false) + "," +
                item(plain_id, plain_url, "bookworm", "false", "not signed; downloaded as allowed", false, true) + "]");
}

// A front that turns HTTP/1.0 (axel) away, and a repository nobody
// answers for: the first release is fetched with the other program and
// verified, the second could not be fetched, which is not "unsigned", and
// allowing unsigned lists does not change that.
TEST_F(ServerCommandTrustTest, AReleaseThatCouldNotBeFetchedIsNeverUnsigned) {
  if (!TestSigningKey::available()) GTEST_SKIP() << "gpg is not installed";
  // "command -v" only looks a program up and does not run it. GTEST_SKIP returns from the test
  // body, so the first missing program ends the test from inside the loop.
  for (const char* program : {"axel", "aria2c"})
    if (std::system((std::string("command -v ") + program + " >/dev/null").c_str()) != 0)
      GTEST_SKIP() << program << " is not installed";
  // axel first: the front refuses it, and aria2c takes over.
  system_->kest()->base_manager()->get_main_configuration_file()->set_value("default-downloader", "axel");
  TempDir key_dir;
  TestSigningKey key("repo", key_dir.path());
  TestHttpServer server;
  // Has to be set before the download starts. The refusal shows up below as the 426 in the first
  // item's message.
  server.refuse_http_1_0();
  const std::string list = paragraph("fresh", "f");
  const std::string gz = [&] {
    TempDir work;
    write_file(work / "Packages", list);
    EXPECT_EQ(std::system(("gzip -n '" + (work / "Packages") + "'").c_str()), 0);
    return read_file(work / "Packages.gz").value_or("");
  }();
  server.add_file("/ubuntu/dists/bookworm/main/binary-amd64/Packages.gz", gz);
  server.add_file("/ubuntu/dists/bookworm/InRelease",
                  key.clearsign("Codename: bookworm\nSHA256:\n " + sha256_hex(gz) + " " + std::to_string(gz.size()) +
                                " main/binary-amd64/Packages.gz\n"));
  make_project(server.port(), "", "");
  const std::string p = dir_ / "projects/home";
  fs::create_directories(p + "/data/sources/keys/etc/apt/trusted.gpg.d");
  fs::copy_file(key.keyring(), p + "/data/sources/keys/etc/apt/trusted.gpg.d/repo.gpg");
  // Port 9 (discard) on loopback: nothing listens there.
  write_file(p + "/data/sources/sources.list",
             "deb " + server.url("/ubuntu") + " bookworm main\ndeb http://127.0.0.1:9/gone bookworm main\n");
  ASSERT_TRUE(system_->open_project("home"));
  const std::string signed_id = "127.0.0.1:" + std::to_string(server.port()) + "_ubuntu_dists_bookworm";
  const std::string gone_id = "127.0.0.1:9_gone_dists_bookworm";

  // Both rounds use the same project, and the second differs only by the permission for the
  // unreachable release. The signed release is expected with `allow_unsigned` "false" in both,
  // since a permission belongs to one release.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "unsigned allowed" : "unsigned not allowed");
    if (allowed) {
      EXPECT_EQ(call(ServerCommandTrust::cmd_allow_unsigned, allow(gone_id, "true")),
                envelope(true, "Unsigned downloads allowed for " + gone_id));
    }
    download_and_wait();
    auto status = system_->download_status();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->item_count(), 2);
    // A finished item can still carry a message. Success is read from the status, not from an
    // empty message.
    EXPECT_EQ(status->status_type[0], DownloadStatusType::FINISHED) << status->error_message[0].value_or("");
    // The front refused axel; the list came with aria2c, and its item says so.
    EXPECT_EQ(status->error_message[0], "axel failed: ERROR 426: Upgrade Required.; tried aria2c");
    EXPECT_EQ(read_file(p + "/data/list/" + stored_list_name(signed_id) + "_main_binary-amd64_Packages"), list);
    EXPECT_EQ(status->status_type[1], DownloadStatusType::FAILED);
    const std::string message = status->error_message[1].value_or("");
    // Only the start is compared; the reason after the colon is left open. InRelease is the file
    // named, so the failure came at the release and not at the list.
    EXPECT_TRUE(message.starts_with("http://127.0.0.1:9/gone/dists/bookworm/InRelease could not be fetched: "))
        << message;
    EXPECT_EQ(message.find("not signed"), std::string::npos) << message;
    const std::string trust = call(ServerCommandTrust::cmd_get_release_trust);
    EXPECT_NE(trust.find(item(signed_id, server.url("/ubuntu/"), "bookworm", "true", "", false)), std::string::npos)
        << trust;
    // The text stops inside the message, which item() could not do because it closes the field.
    // For the same reason the answer is searched for its two items and not compared as a whole.
    const std::string gone_prefix = " { \"id\" : \"" + gone_id +
                                    "\", \"url\" : \"http://127.0.0.1:9/gone/\", \"release\" : \"bookworm\", "
                                    "\"verified\" : \"false\", \"message\" : \"could not be fetched: ";
    EXPECT_NE(trust.find(gone_prefix), std::string::npos) << trust;
  }
}

// Nothing is downloaded here, so port 9 needs no server, and `verified` and the message stay empty
// in all three items.
TEST_F(ServerCommandTrustTest, ReleasesAreListedInSourceOrder) {
  make_project(9, "", "");
  const std::string p = dir_ / "projects/home";
  // The scan reads "-updates" first; the trust list keeps the files' order.
  write_file(p + "/data/sources/sources.list",
             "deb http://127.0.0.1:9/debian bookworm main\ndeb http://127.0.0.1:9/debian bookworm-updates main\n");
  // By name security.list sorts before sources.list, yet its release is expected last: the main
  // file comes first.
  write_file(p + "/data/sources/security.list", "deb http://127.0.0.1:9/security bookworm-security main\n");
  ASSERT_TRUE(system_->open_project("home"));
  const std::string base = "127.0.0.1:9_";
  EXPECT_EQ(call(ServerCommandTrust::cmd_get_release_trust),
            "[" + item(base + "debian_dists_bookworm", "http://127.0.0.1:9/debian/", "bookworm", "", "", false) + "," +
                item(base + "debian_dists_bookworm-updates", "http://127.0.0.1:9/debian/", "bookworm-updates", "", "",
                     false) +
                "," +
                item(base + "security_dists_bookworm-security", "http://127.0.0.1:9/security/", "bookworm-security", "",
                     "", false) +
                "]");
}

// The signal is emitted by hand, so no download has to run. The second report replaces the first,
// and its text holds a quote, a backslash and a newline, which need three different escapes.
TEST_F(ServerCommandTrustTest, ProgressShowsTheLastReportEscaped) {
  system_->kest()->process_progress_changed.emit("Downloading Repositories...", 1, 3);
  system_->kest()->process_progress_changed.emit("Say \"hi\"\\\n", 2, 3);
  EXPECT_EQ(call(ServerCommandProgress::cmd_get_progress),
            " { \"message\" : \"Say \\\"hi\\\"\\\\\\n\", \"current\" : \"2\", \"total\" : \"3\" } ");
}

TEST(JsonTextTest, EscapesWhatJsonRequires) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"plain text", "plain text"},
      {"a \"quote\" and a \\", "a \\\"quote\\\" and a \\\\"},
      {"lines\nand\ttabs\r", "lines\\nand\\ttabs\\r"},
      {std::string("nul\0 and \x1f", 10), "nul\\u0000 and \\u001f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::escape_text(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace kest
