// A list download on Windows, which has no gpgv: a signed release is read
// as it is, its lists are still checked against its sums, the release
// files are kept for the home computer, and the Trust screen's answer says
// "signature checked at home". A repository that has no release file at
// all is unsigned, and the user's permission lets its lists in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "os/platform.h"
#include "os/test_http_server.h"
#include "commands/server_command_trust.h"
#include "core/trust_settings.h"
#include "commands/server_command_download.h"
#include "commands/server_command_test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::string gzip(const std::string& text) {
  z_stream z{};
  // The 16 added to the window size of 15 bits asks zlib for a gzip header and trailer in place of
  // its own wrapper, as a .gz file needs.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // compressBound reckons with the shorter zlib wrapper; the 64 spare bytes cover the longer gzip
  // one. The single deflate call below needs room for everything, or it would not reach
  // Z_STREAM_END.
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // avail_out is what deflate left unused: of 164 bytes with 100 left, the first 64 are the file.
  // Without the cut, zero bytes would trail it and enter the sum and the size.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// The shape of a clear-signed file; the signature is never looked at here.
std::string clear_signed(const std::string& text) {
  // The text has to end with a newline, or the signature's first line would be glued to the last
  // line of the text. The empty line after Hash ends the header.
  return "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n" + text +
         "-----BEGIN PGP SIGNATURE-----\n\niHUEARYKAB0WIQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n=AAAA\n"
         "-----END PGP SIGNATURE-----\n";
}

class WindowsListDownloadTest : public CommandTest {
 protected:
  // Returns when the scan that follows the download is over too, so the tests can read both the
  // status and the project's files. A failed assertion here ends this helper, not the test, which
  // is why the tests check the status record again.
  void download_and_wait() {
    ASSERT_EQ(call(ServerCommandDownload::cmd_download_repository),
              " { \"success\" : \"true\" , \"message\" : \"Download Started\" } ");
    // Two cleared flags are not enough, since they are clear before any work begins as well; the
    // scanned flag has to be set too.
    ASSERT_TRUE(eventually([&] {
      return !system_->get_status(StatusFlag::REPOSITORY_DOWNLOADING) &&
             !system_->get_status(StatusFlag::REPOSITORY_SCANNING) &&
             system_->get_status(StatusFlag::REPOSITORY_SCANNED);
    }));
  }
  std::string id() const { return "127.0.0.1:" + std::to_string(server_.port()) + "_ubuntu_dists_bookworm"; }

  TestHttpServer server_;
  const std::string list_path_ = "/ubuntu/dists/bookworm/main/binary-amd64/Packages.gz";
};

TEST_F(WindowsListDownloadTest, SignedListsAreCheckedAgainstTheReleaseAndLeftToHome) {
  // The expectations below hold only where the platform cannot check signatures, so the test stops
  // at once elsewhere.
  ASSERT_FALSE(platform::checks_release_signatures());
  const std::string list = paragraph("fresh", "f");
  const std::string gz = gzip(list);
  server_.add_file(list_path_, gz);
  // Sum and size are those of the compressed bytes, because the release names Packages.gz. The
  // same string is served, so the two match.
  const std::string release = "Codename: bookworm\nSHA256:\n " + sha256_hex(gz) + " " + std::to_string(gz.size()) +
                              " main/binary-amd64/Packages.gz\n";
  server_.add_file("/ubuntu/dists/bookworm/InRelease", clear_signed(release));
  make_project(server_.port(), "", "");
  const std::string lists = (dir_ / "projects/home") + "\\data\\list\\";

  download_and_wait();
  auto status = system_->download_status();
  ASSERT_TRUE(status);
  // InRelease is fetched as well but is no item of its own. The count is asserted because the next
  // line reads index 0.
  ASSERT_EQ(status->item_count(), 1);
  EXPECT_EQ(status->status_type[0], DownloadStatusType::FINISHED) << status->error_message[0].value_or("");
  // The project holds the unpacked list, while the sum was taken over the packed one.
  EXPECT_EQ(read_file(lists + stored_list_name(list_name())), list);
  EXPECT_EQ(read_file(lists + stored_list_name(id() + "_InRelease")), clear_signed(release))
      << "kept for the home computer";
  EXPECT_EQ(TrustSettings((dir_ / "projects/home") + "\\data\\sources").last_check(id()),
            (ReleaseCheck{.verified = false, .message = kSignatureCheckedAtHome, .checked_at_home = true}));
  const std::string answer = call(ServerCommandTrust::cmd_get_release_trust);
  EXPECT_NE(answer.find("\"verified\" : \"home\", \"message\" : \"signature checked at home\""), std::string::npos)
      << answer;
}

TEST_F(WindowsListDownloadTest, AListThatDoesNotMatchItsReleaseIsStillRefused) {
  const std::string gz = gzip(paragraph("changed", "c"));
  server_.add_file(list_path_, gz);
  // The sum has the 64 digits of a SHA-256 and the size is the true one, so the digest is all that
  // can give the list away.
  server_.add_file("/ubuntu/dists/bookworm/InRelease",
                   clear_signed("Codename: bookworm\nSHA256:\n " + std::string(64, '0') + " " +
                                std::to_string(gz.size()) + " main/binary-amd64/Packages.gz\n"));
  // Starts with an old list in place, so the last expectation can tell a refused download from one
  // that emptied or replaced the file.
  make_project(server_.port(), "Package: old\n", "");
  const std::string lists = (dir_ / "projects/home") + "\\data\\list\\";

  download_and_wait();
  auto status = system_->download_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status_type[0], DownloadStatusType::FAILED);
  EXPECT_EQ(status->error_message[0], "Hash mismatch for " + server_.url(list_path_));
  EXPECT_EQ(read_file(lists + stored_list_name(list_name())), "Package: old\n")
      << "the list in the project stays as it was";
}

TEST_F(WindowsListDownloadTest, AnUnsignedReleaseStillNeedsTheUsersPermission) {
  const std::string gz = gzip(paragraph("fresh", "f"));
  server_.add_file(list_path_, gz);
  // Only Release is served, without InRelease or Release.gpg. Its sum and size are right, so the
  // refusal can come from nothing but the missing signature.
  server_.add_file("/ubuntu/dists/bookworm/Release", "Codename: bookworm\nSHA256:\n " + sha256_hex(gz) + " " +
                                                         std::to_string(gz.size()) +
                                                         " main/binary-amd64/Packages.gz\n");
  make_project(server_.port(), "", "");

  download_and_wait();
  auto status = system_->download_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status_type[0], DownloadStatusType::FAILED);
  EXPECT_EQ(status->error_message[0],
            server_.url("/ubuntu/dists/bookworm/") + " is not signed; allow it in the trust settings to download it");
}

// A repository without any release file, whose server answers "404 Not
// Found" or "410 Gone" for InRelease, Release and Release.gpg: the release
// is "not signed", not "could not be fetched", so the user's permission
// lets its lists in, as with axel and aria2c on Linux.
TEST_F(WindowsListDownloadTest, AReleaseWithoutReleaseFilesIsUnsignedAndCanBeAllowed) {
  for (const char* status : {"", "410 Gone"}) {
    SCOPED_TRACE(*status ? status : "404 Not Found");
    // Each round has a server of its own, not the fixture's server_, so answers set for one status
    // cannot leak into the other round. The release id is built from this server's port.
    TestHttpServer server;
    // In the first round no answer is set up and the server replies as it does for any path it
    // does not know; the second sets "410 Gone" for all three names.
    for (const char* name : {"InRelease", "Release", "Release.gpg"})
      if (*status) server.answer_status(std::string("/ubuntu/dists/bookworm/") + name, status);
    const std::string list = paragraph("plain", "p");
    server.add_file(list_path_, gzip(list));
    make_project(server.port(), "", "");
    const std::string project = dir_ / "projects/home";
    const std::string release_id = "127.0.0.1:" + std::to_string(server.port()) + "_ubuntu_dists_bookworm";
    // With no record at all this gives the message of a default ReleaseCheck instead of
    // dereferencing an empty optional.
    auto last_check = [&] {
      return TrustSettings(project + "\\data\\sources").last_check(release_id).value_or(ReleaseCheck{}).message;
    };

    download_and_wait();
    auto status_record = system_->download_status();
    ASSERT_TRUE(status_record);
    EXPECT_EQ(status_record->status_type[0], DownloadStatusType::FAILED);
    EXPECT_EQ(status_record->error_message[0],
              server.url("/ubuntu/dists/bookworm/") + " is not signed; allow it in the trust settings to download it");
    EXPECT_EQ(last_check(), "not signed");

    RequestData allow{{"id", release_id}, {"allow", "true"}};
    EXPECT_EQ(call(ServerCommandTrust::cmd_allow_unsigned, allow),
              " { \"success\" : \"true\" , \"message\" : \"Unsigned downloads allowed for " + release_id + "\" } ");
    // Nothing on the server has changed since the refused download, so the permission alone makes
    // the difference.
    download_and_wait();
    status_record = system_->download_status();
    ASSERT_TRUE(status_record);
    EXPECT_EQ(status_record->status_type[0], DownloadStatusType::FINISHED)
        << status_record->error_message[0].value_or("");
    EXPECT_EQ(read_file(project + "\\data\\list\\" + stored_list_name(list_name())), list);
    // The record still says that the release is unsigned: the permission lets the lists in but
    // does not turn the release into a signed one.
    EXPECT_EQ(last_check(), "not signed; downloaded as allowed");
    // With an error code the removal cannot throw, so a file that Windows still holds open does
    // not fail the test. The project goes away so that the next round starts afresh.
    std::error_code ec;
    fs::remove_all(project, ec);
  }
}

}  // namespace
}  // namespace kest
