// The axel command line and the parsing of axel's output. The lines are
// what axel 2.17.11 prints into a pipe, plus the older forms it is also
// read in.
#include "os/axel_downloader.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

// The table is traced through initialize_arguments, which reads the parameters from the same list
// it then replaces with the whole command. The order checked is program, target, parameters,
// address.
TEST(AxelDataTest, CommandLineHasTheTargetTheParametersAndTheAddress) {
  struct Case {
    // Left empty in the third row, where neither "-o" nor a target may appear in the command.
    OptString filename;
    // Parameters are copied one by one, so the empty string in the last row must survive as an
    // argument of its own between "-n" and "5".
    std::vector<std::string> parameters;
    std::vector<std::string> expected;
    OptString filepath;
  } cases[] = {
      {"f.deb", {"-n", "5"}, {"/usr/bin/axel", "-o", "/d/f.deb", "-n", "5", "http://h/f.deb"}, "/d/f.deb"},
      {"f.deb", {}, {"/usr/bin/axel", "-o", "/d/f.deb", "http://h/f.deb"}, "/d/f.deb"},
      {{}, {"-n", "5"}, {"/usr/bin/axel", "-n", "5", "http://h/f.deb"}, {}},
      {"f.deb", {"-n", "", "5"}, {"/usr/bin/axel", "-o", "/d/f.deb", "-n", "", "5", "http://h/f.deb"}, "/d/f.deb"},
  };
  for (const auto& c : cases) {
    AxelData data;
    EXPECT_EQ(data.downloader_path(), "axel");
    EXPECT_FALSE(data.replace());
    data.set_downloader_path("/usr/bin/axel");
    data.set_download_path("/d");
    data.set_filename(c.filename);
    // Has to come before initialize_arguments, and that must run once: a second call would take
    // the finished command for parameters and wrap another program, target and address around it.
    data.set_arguments(c.parameters);
    data.set_link("http://h/f.deb");
    data.initialize_arguments();
    EXPECT_EQ(data.arguments(), c.expected);
    EXPECT_EQ(data.filepath(), c.filepath);
  }
}

// The events of a downloader as short texts; progress carries its figures.
void record(Downloader& d, std::vector<std::string>& events) {
  // The handlers hold the vector by reference, so it must still exist whenever the downloader
  // raises an event.
  d.started.connect([&] { events.push_back("started"); });
  d.status_changed.connect([&] { events.push_back("status"); });
  d.output_changed.connect([&](const std::string& l) { events.push_back("output:" + l); });
  d.progress_changed.connect([&](int p, const OptString& rate) {
    // A missing rate is written as "-", which keeps it apart from a rate that is present but
    // empty.
    events.push_back("progress:" + std::to_string(p) + ":" + rate.value_or("-"));
  });
}

TEST(AxelDownloaderTest, LinesGiveProgressSizeNameAndEvents) {
  struct Case {
    std::string line;
    int percent;
    OptString rate;
    OptString size;
    OptString filename;  // the item's file name afterwards ("f.deb" before)
    // Compared in order and number. "[ 45%] ... [80.5KB/s]" is cut at four brackets and at the
    // line's end, giving five progress events: the empty text before the first bracket still
    // reports 0, the next two report 45 without a rate, and the last two carry 80.5KB/s. With no
    // closing bracket in the line, no progress is raised.
    std::vector<std::string> events;
  } cases[] = {
      {"Initializing download: http://127.0.0.1:37537/small.bin\n",
       0,
       {},
       {},
       "f.deb",
       {"output:Initializing download: http://127.0.0.1:37537/small.bin"}},
      {"File size: 292.969 Kilobyte(s) (300000 bytes)\n",
       0,
       {},
       "300000",
       "f.deb",
       {"output:File size: 292.969 Kilobyte(s) (300000 bytes)", "status"}},
      {"File size: 19.0735 Megabyte(s) (20000000 bytes)\n",
       0,
       {},
       "20000000",
       "f.deb",
       {"output:File size: 19.0735 Megabyte(s) (20000000 bytes)", "status"}},
      {"File size: 20000000 bytes\n", 0, {}, "20000000", "f.deb", {"output:File size: 20000000 bytes", "status"}},
      {"Opening output file /tmp/dl/small_1.0_amd64.deb\n",
       0,
       {},
       {},
       "/tmp/dl/small_1.0_amd64.deb",
       {"output:Opening output file /tmp/dl/small_1.0_amd64.deb", "status"}},
      {"Opening output file my file name.deb\n",
       0,
       {},
       {},
       "my file name.deb",
       {"output:Opening output file my file name.deb", "status"}},
      {"State file found: 150000 bytes downloaded, 150000 to go.\n",
       0,
       {},
       {},
       "f.deb",
       {"output:State file found: 150000 bytes downloaded, 150000 to go.", "status"}},
      {"Starting download\n", 0, {}, {}, "f.deb", {"output:Starting download", "started"}},
      // One "progress-changed" per segment between brackets, empty ones included.
      {"[  0%]  .......... .......... .......... .......... ..........  [ 545.5KB/s]\n",
       0,
       "545.5KB/s",
       {},
       "f.deb",
       {"output:[  0%]  .......... .......... .......... .......... ..........  [ 545.5KB/s]", "progress:0:-",
        "progress:0:-", "progress:0:-", "progress:0:545.5KB/s", "progress:0:545.5KB/s"}},
      {"[ 45%] ...................... [80.5KB/s]",
       45,
       "80.5KB/s",
       {},
       "f.deb",
       {"output:[ 45%] ...................... [80.5KB/s]", "progress:0:-", "progress:45:-", "progress:45:-",
        "progress:45:80.5KB/s", "progress:45:80.5KB/s"}},
      {"\x1b[1m[ 17%]\x1b[0m  ..........  [ 999.5KB/s]\r\n",
       17,
       "999.5KB/s",
       {},
       "f.deb",
       {"output:[ 17%]  ..........  [ 999.5KB/s]", "progress:0:-", "progress:17:-", "progress:17:-",
        "progress:17:999.5KB/s", "progress:17:999.5KB/s"}},
      // A resumed download goes on with the rest of its line.
      {"        ,,,,,,,,,, ,,,,,,,,,, ,,........ .......... ..........  [129702.8KB/s]\n",
       0,
       "129702.8KB/s",
       {},
       "f.deb",
       {"output:,,,,,,,,,, ,,,,,,,,,, ,,........ .......... ..........  [129702.8KB/s]", "progress:0:-",
        "progress:0:129702.8KB/s", "progress:0:129702.8KB/s"}},
      {"[100%]  .......... .......... .......... .\n",
       100,
       {},
       {},
       "f.deb",
       {"output:[100%]  .......... .......... .......... .", "progress:0:-", "progress:100:-", "progress:100:-"}},
      {"[ 45% .......... [ 80.5KB/s", 0, {}, {}, "f.deb", {"output:[ 45% .......... [ 80.5KB/s"}},
      {"Connection 0 finished\n", 0, {}, {}, "f.deb", {"output:Connection 0 finished"}},
      // The average rate: a file too small for a progress line has no other.
      {"Downloaded 292.969 Kilobyte(s) in 0 second(s). (2887.02 KB/s)\n",
       100,
       "2887.02 KB/s",
       {},
       "f.deb",
       {"output:Downloaded 292.969 Kilobyte(s) in 0 second(s). (2887.02 KB/s)", "progress:100:2887.02 KB/s"}},
      {"Downloaded 19.0735 Megabyte(s) in 0 second(s).\n",
       100,
       {},
       {},
       "f.deb",
       {"output:Downloaded 19.0735 Megabyte(s) in 0 second(s).", "progress:100:-"}},
      {"ERROR 404: Not Found.\n", 0, {}, {}, "f.deb", {"output:ERROR 404: Not Found."}},
      {" \t\r\n", 0, {}, {}, "f.deb", {}},
  };
  for (const auto& c : cases) {
    // A new item for each row, so percent, rate and size start unset and nothing leaks from the
    // row before.
    auto data = std::make_shared<AxelData>();
    // Set beforehand to show which lines leave the name alone. "Opening output file" replaces it,
    // and its split stops at four pieces, so "my file name.deb" keeps its blanks.
    data->set_filename("f.deb");
    AxelDownloader d(data);
    std::vector<std::string> events;
    record(d, events);
    // Takes raw text: line ends and escape sequences must be gone from the "output:" event, and a
    // row of nothing but blanks raises no event.
    d.handle_output(c.line);
    EXPECT_EQ(events, c.events) << c.line;
    EXPECT_EQ(d.progress(), c.percent) << c.line;
    // The average rate is the text after the last "(" when the line ends in "/s)". "in 0
    // second(s)." does not end that way, so that row's rate stays unset.
    EXPECT_EQ(d.transfer_rate(), c.rate) << c.line;
    // For "292.969 Kilobyte(s) (300000 bytes)" the last "(" leads to 300000; the older form has no
    // bracket and gives its third word.
    EXPECT_EQ(d.size(), c.size) << c.line;
    EXPECT_EQ(data->filename(), c.filename) << c.line;
    // Holds for "ERROR 404: Not Found." too: handle_line merely remembers such a line as the
    // message for a later failure.
    EXPECT_EQ(d.error_message(), std::nullopt);
  }
}

TEST(AxelDownloaderTest, AResumedFileTellsItsKeptPart) {
  const struct {
    const char* line;
    // Zero and nothing differ: "0 bytes" yields 0, while "many bytes" has no leading digit and
    // leaves the value unset.
    std::optional<std::uint64_t> kept;
  } cases[] = {
      {"State file found: 1310720 bytes downloaded, 786432 to go.", 1310720},
      {"State file found: 0 bytes downloaded, 2097152 to go.", 0},
      {"State file found: many bytes downloaded", std::nullopt},
      {"Starting download", std::nullopt},
  };
  for (const auto& c : cases) {
    AxelDownloader d(std::make_shared<AxelData>());
    d.handle_output(c.line);
    EXPECT_EQ(d.kept_bytes(), c.kept) << c.line;
  }
}

TEST(AxelDownloaderTest, OutputIsTheLastNonBlankLineTrimmed) {
  AxelDownloader d(std::make_shared<AxelData>());
  EXPECT_EQ(d.output(), std::nullopt);
  d.handle_output("  Starting download \n");
  // A blank line must not displace the text remembered from the line before it.
  d.handle_output("\n");
  EXPECT_EQ(d.output(), "Starting download");
}

}  // namespace
}  // namespace kest
