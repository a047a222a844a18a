// The aria2c command line and the parsing of aria2c's output. The lines are
// what aria2 1.36.0 prints into a pipe (colour codes included), plus the
// older summary form with "SIZE:" and "SPD:".
#include "os/aria2c_downloader.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

// Before initialize_arguments() the arguments hold only the extra parameters; afterwards they are
// the complete command, program first and address last. The extra parameters therefore have to be
// set before the call. The file path is a by-product of the file name: "/d" and "f.gz" give
// "/d/f.gz", and the third case, without a name, leaves it absent.
TEST(Aria2cDataTest, CommandLineHasDirectoryNameProxyParametersAndAddress) {
  struct Case {
    OptString filename;
    OptString proxy;
    std::vector<std::string> parameters;
    std::vector<std::string> expected;
    OptString filepath;
  } cases[] = {
      {"f.gz",
       {},
       {},
       {"aria2c", "-d", "/d", "-o", "f.gz", "--summary-interval=1", "--auto-save-interval=1", "--follow-metalink=false",
        "--follow-torrent=false", "http://h/f.gz"},
       "/d/f.gz"},
      {"f.gz",
       "http://p:3128",
       {"--max-tries=1"},
       {"aria2c", "-d", "/d", "-o", "f.gz", "--all-proxy", "http://p:3128", "--summary-interval=1",
        "--auto-save-interval=1", "--follow-metalink=false", "--follow-torrent=false", "--max-tries=1",
        "http://h/f.gz"},
       "/d/f.gz"},
      {{},
       {},
       {"-x", "2"},
       {"aria2c", "-d", "/d", "--summary-interval=1", "--auto-save-interval=1", "--follow-metalink=false",
        "--follow-torrent=false", "-x", "2", "http://h/f.gz"},
       {}},
  };
  for (const auto& c : cases) {
    Aria2cData data;
    EXPECT_EQ(data.downloader_path(), "aria2c");
    EXPECT_EQ(data.proxy(), std::nullopt);
    data.set_download_path("/d");
    data.set_filename(c.filename);
    data.set_proxy(c.proxy);
    data.set_arguments(c.parameters);
    data.set_link("http://h/f.gz");
    data.initialize_arguments();
    EXPECT_EQ(data.arguments(), c.expected);
    EXPECT_EQ(data.filepath(), c.filepath);
  }
}

// What a downloader shows after a run of lines. The defaults are the state before any line, so a
// case whose lines are ignored expects them unchanged. The tables fill this struct by position: a
// new field in the middle would shift the values of the cases below.
struct Figures {
  int percent = 0;
  OptString rate;
  OptString size;
  OptString size_downloaded;
  OptString eta;
  OptString error_message;
  int progress_events = 0;
};

// Feeds the lines to a fresh downloader through handle_output(), the entry that strips escape
// sequences before the lines are parsed, so no aria2c is run. No file name or path is set either,
// so a completion notice finds no file to measure and the size stays absent unless a summary line
// gave it.
Figures feed(const std::vector<std::string>& lines) {
  Aria2cDownloader d(std::make_shared<Aria2cData>());
  Figures f;
  d.progress_changed.connect([&](int, const OptString&) { ++f.progress_events; });
  d.started.connect([] { ADD_FAILURE() << "aria2c items never report started"; });
  d.status_changed.connect([] { ADD_FAILURE() << "aria2c items never report status changes"; });
  for (const auto& l : lines) d.handle_output(l);
  f.percent = d.progress();
  f.rate = d.transfer_rate();
  f.size = d.size();
  f.size_downloaded = d.size_downloaded();
  f.eta = d.eta();
  f.error_message = d.error_message();
  return f;
}

// In the older form the text is split at "/" and then at "(". For "3.5MiB/33.2MiB CN:1
// SPD:1.2MiBs" there is no "(", so everything after the slash becomes the size and the 50 percent
// of the line before stays. The notice copies the size to the downloaded figure, which turns
// 0.9MiB into 19MiB. Summary, notice and average speed raise one progress event each, hence 3 in
// the longest case. An "errorCode=" line with no error line before it leaves the message absent.
TEST(Aria2cDownloaderTest, LinesGiveTheFigures) {
  const std::string summary = "[#381016 0.9MiB/19MiB(4%) CN:1 DL:0.9MiB ETA:18s]\n";
  const std::string complete = "12/21 11:03:05 [\x1b[1;32mNOTICE\x1b[0m] Download complete: /tmp/dl/out1\n";
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    Figures expected;
  } cases[] = {
      {"today's summary",
       {"[#55d1f8 4.1MiB/19MiB(21%) CN:1 DL:2.0MiB ETA:7s]\n"},
       {21, "2.0MiB", "19MiB", "4.1MiB", "7s", {}, 1}},
      {"a size token without a total", {"[#55d1f8 4.1MiB CN:1 DL:2.0MiB]"}, {0, "2.0MiB", {}, "4.1MiB", {}, {}, 1}},
      {"older summary",
       {"[#1 SIZE:3.5MiB/33.2MiB(10%) CN:1 SPD:1.2MiBs ETA:24s]"},
       {10, "1.2MiBs", "33.2MiB", "[#1 3.5MiB", "24s", {}, 1}},
      {"older summary without percentage keeps the percentage",
       {"[#1 SIZE:1MiB/2MiB(50%) CN:1 SPD:1MiBs]", "[#1 SIZE:3.5MiB/33.2MiB CN:1 SPD:1.2MiBs]"},
       {50, "1.2MiBs", "33.2MiB CN:1 SPD:1.2MiBs", "[#1 3.5MiB", {}, {}, 2}},
      {"completion notice", {summary, complete}, {100, "0.9MiB", "19MiB", "19MiB", "00s", {}, 2}},
      // A file that comes within a second gets no summary line: its rate
      // is the results table's average, which also follows a summary.
      {"a list that came within a second",
       {"12/21 20:27:35 [\x1b[1;32mNOTICE\x1b[0m] Downloading 1 item(s)\n", complete, "Download Results:\n",
        "gid   |stat|avg speed  |path/URI\n",
        "======+====+===========+=======================================================\n",
        "286f51|OK  |   422KiB/s|/tmp/dl/out1\n", "Status Legend:\n", "(OK):download completed.\n"},
       {100, "422KiB/s", {}, {}, "00s", {}, 2}},
      {"the average after the summaries",
       {summary, complete, "gid   |stat|avg speed  |path/URI\n", "f2653d|OK  |   433MiB/s|/tmp/dl/out1\n"},
       {100, "433MiB/s", "19MiB", "19MiB", "00s", {}, 3}},
      {"other notices change nothing",
       {"12/21 11:03:05 [\x1b[1;32mNOTICE\x1b[0m] Downloading 1 item(s)\n",
        "12/21 11:07:05 [\x1b[1;32mNOTICE\x1b[0m] Download GID#381016316c7a1a84 not complete: /tmp/dl/out1\n"},
       {0, {}, {}, {}, {}, {}, 0}},
      {"error line, colour removed",
       {"12/21 11:03:05 [\x1b[1;31mERROR\x1b[0m] CUID#7 - Download aborted. URI=http://127.0.0.1:18765/missing.bin\n"},
       {0,
        {},
        {},
        {},
        {},
        "12/21 11:03:05 [ERROR] CUID#7 - Download aborted. URI=http://127.0.0.1:18765/missing.bin",
        0}},
      {"the rest of the report is ignored",
       {"Exception: [AbstractCommand.cc:351] errorCode=3 URI=http://127.0.0.1:18765/missing.bin\n",
        "  -> [HttpSkipResponseCommand.cc:218] errorCode=3 Resource not found\n", "Download Results:\n",
        "gid   |stat|avg speed  |path/URI\n", "009dc6|ERR |       0B/s|/tmp/dlx/out2\n", "(ERR):error occurred.\n",
        "If there are any errors, then see the log file. See '-l' option in help/man page for details.\n"},
       {0, {}, {}, {}, {}, {}, 0}},
  };
  for (const auto& c : cases) {
    const Figures f = feed(c.lines);
    const Figures& e = c.expected;
    EXPECT_EQ(f.percent, e.percent) << c.what;
    EXPECT_EQ(f.rate, e.rate) << c.what;
    EXPECT_EQ(f.size, e.size) << c.what;
    EXPECT_EQ(f.size_downloaded, e.size_downloaded) << c.what;
    EXPECT_EQ(f.eta, e.eta) << c.what;
    EXPECT_EQ(f.error_message, e.error_message) << c.what;
    EXPECT_EQ(f.progress_events, e.progress_events) << c.what;
  }
}

// The blank lines raise no event and do not replace the last output, so one entry is left from
// three calls. The kept line has lost its trailing newline as well as its colour codes.
TEST(Aria2cDownloaderTest, OutputHasNoEscapesAndBlankLinesAreIgnored) {
  Aria2cDownloader d(std::make_shared<Aria2cData>());
  std::vector<std::string> lines;
  d.output_changed.connect([&](const std::string& l) { lines.push_back(l); });
  d.handle_output("\n");
  d.handle_output("12/21 11:03:05 [\x1b[1;32mNOTICE\x1b[0m] Downloading 1 item(s)\n");
  d.handle_output("\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"12/21 11:03:05 [NOTICE] Downloading 1 item(s)"}));
  EXPECT_EQ(d.output(), "12/21 11:03:05 [NOTICE] Downloading 1 item(s)");
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// The lines aria2 1.36 prints for a missing file (404), a removed one (410)
// and a refused connection: the cause follows the error line, and tells
// "not found" from a failed transfer. axel's own lines go the same way.
TEST(Aria2cDownloaderTest, TheCauseOfAFailureIsKeptAndTellsNotFound) {
  struct Case {
    std::vector<std::string> lines;
    std::string message_end;
    bool not_found;
  } cases[] = {
      {{"12/21 17:43:46 [\x1b[1;31mERROR\x1b[0m] CUID#7 - Download aborted. URI=http://127.0.0.1:18426/missing\n",
        "Exception: [AbstractCommand.cc:351] errorCode=3 URI=http://127.0.0.1:18426/missing\n",
        "  -> [HttpSkipResponseCommand.cc:218] errorCode=3 Resource not found\n"},
       "; errorCode=3 Resource not found",
       true},
      {{"12/31 00:22:03 [\x1b[1;31mERROR\x1b[0m] CUID#7 - Download aborted. URI=http://127.0.0.1:18777/gone\n",
        "Exception: [AbstractCommand.cc:351] errorCode=22 URI=http://127.0.0.1:18777/gone\n",
        "  -> [HttpSkipResponseCommand.cc:239] errorCode=22 The response status is not successful. status=410\n"},
       "; errorCode=22 The response status is not successful. status=410",
       true},
      {{"12/21 18:24:22 [\x1b[1;31mERROR\x1b[0m] CUID#7 - Download aborted. URI=http://127.0.0.1:9/x\n",
        "Exception: [AbstractCommand.cc:856] errorCode=1 Failed to establish connection, cause: Connection refused\n"},
       "; errorCode=1 Failed to establish connection, cause: Connection refused",
       false},
  };
  for (const Case& c : cases) {
    Aria2cDownloader d(std::make_shared<Aria2cData>());
    // The order of the lines matters. The "[ERROR]" line is remembered, and each later
    // "errorCode=" line builds the message anew from it, so a second cause replaces the first
    // instead of being appended. In the first case "errorCode=3 URI=..." gives way to "errorCode=3
    // Resource not found".
    for (const auto& line : c.lines) d.handle_output(line);
    const std::string message = d.error_message().value_or("");
    EXPECT_TRUE(message.ends_with(c.message_end)) << message;
    EXPECT_EQ(is_not_found_failure(message), c.not_found) << message;
  }
  // The same test has to work on messages that name the HTTP status directly. Only 404 and 410
  // count here: 403 and 426 are client errors as well, but they do not say that the file is
  // absent.
  EXPECT_TRUE(is_not_found_failure("ERROR 404: Not Found."));
  EXPECT_TRUE(is_not_found_failure("ERROR 410: Gone."));
  EXPECT_FALSE(is_not_found_failure("ERROR 426: Upgrade Required."));
  EXPECT_FALSE(is_not_found_failure("ERROR 403: Forbidden."));
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// An aria2c control file of format 1 for one download without a torrent.
std::string control_file(std::uint32_t piece, std::uint64_t total, const std::string& done_bits,
                         const std::vector<std::pair<std::uint32_t, std::string>>& in_flight) {
  std::string out;
  // Writes the lowest "bytes" bytes of the value, most significant first: put(1, 2) appends 00 01.
  // The reader takes fields in that order, so widths and sequence below must match it exactly.
  auto put = [&out](std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xff);
  };
  put(1, 2);  // version
  put(0, 4);  // extension
  put(0, 4);  // no info hash
  put(piece, 4);
  put(total, 8);
  put(0, 8);  // uploaded
  // Variable parts are preceded by their length in bytes, not in bits: up to eight pieces fit in
  // one byte and give a length of 1.
  put(done_bits.size(), 4);
  out += done_bits;
  put(in_flight.size(), 4);
  for (const auto& [index, blocks] : in_flight) {
    put(index, 4);
    // A piece under way records its own length, which is shorter for the last one: with 1 MiB
    // pieces and 1.5 MiB in total, piece 1 has 512 KiB. The index is widened to 64 bits before the
    // multiplication, which would otherwise wrap at 4 GiB. It must name a piece inside the file,
    // since the unsigned subtraction would wrap too.
    put(std::min<std::uint64_t>(piece, total - std::uint64_t{index} * piece), 4);
    put(blocks.size(), 4);
    out += blocks;
  }
  return out;
}

TEST(Aria2cControlFile, TellsTheBytesKeptForResuming) {
  constexpr std::uint32_t MiB = 1 << 20;
  // Zero and absent are different answers: a valid file with nothing done gives 0, while
  // unreadable content gives nullopt. The block field of the second case is built with an explicit
  // length of 8, because a plain literal would end at its first zero byte.
  const struct {
    const char* what;
    std::string content;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      // As aria2c 1.36 left a 2 MiB file stopped at 960 KiB.
      {"sixty blocks of the first piece",
       control_file(MiB, 2 * MiB, std::string(1, '\0'), {{0, "\xff\xff\xff\xff\xff\xff\xff\xf0"}}), 983040},
      {"a whole piece and two blocks of the next",
       control_file(MiB, 3 * MiB, std::string(1, '\x80'), {{1, std::string("\xc0\0\0\0\0\0\0\0", 8)}}), MiB + 32768},
      {"the last piece is shorter", control_file(MiB, MiB + MiB / 2, std::string(1, '\xc0'), {}), MiB + MiB / 2},
      {"a piece under way that is also done counts once",
       control_file(MiB, 2 * MiB, std::string(1, '\x80'), {{0, "\xff\xff\xff\xff\xff\xff\xff\xff"}}), MiB},
      {"nothing yet", control_file(MiB, 2 * MiB, std::string(1, '\0'), {}), 0},
      {"another format", std::string("\0\0", 2) + control_file(MiB, 2 * MiB, std::string(1, '\0'), {}).substr(2),
       std::nullopt},
      {"cut short", control_file(MiB, 2 * MiB, std::string(1, '\0'), {{0, "\xff\xff"}}).substr(0, 40), std::nullopt},
      {"empty", "", std::nullopt},
  };
  // In the case that is cut short, the fields up to the count of pieces under way take 39 bytes,
  // so 40 bytes end inside the first index. Such a file gives no number at all, not the sum of
  // what could be read so far.
  for (const auto& c : cases) EXPECT_EQ(aria2c_control_file_bytes(c.content), c.bytes) << c.what;
  // A file that cannot be opened gives the same absent result as content of another format.
  EXPECT_EQ(aria2c_control_file_bytes_at("/nonexistent/kest/file.aria2"), std::nullopt);
}

}  // namespace
}  // namespace kest
