// The current item's figures in the download status, from the real
// programs' lines: axel 2.17 and aria2 1.36 as they print into a pipe.
#include "state/download_status_text.h"

#include <gtest/gtest.h>

#include "process/aria2c_downloader.h"
#include "process/axel_downloader.h"
#include "state/kest_server_system.h"

namespace kest {
namespace {

// Feeds the program's lines to the downloader, puts the size it read into a one-item list record
// and cuts the current_size value out of the rendered fields. An empty return means that no item
// was rendered; no case expects it, so it shows up as a failure.
std::string current_size_after(ExternalDownloader& d, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) d.handle_output(line);
  DownloadStatus s;
  s.download_type = DownloadType::REPOSITORY;
  s.sources = {std::make_shared<Source>("deb http://h/debian bookworm main", "http://h/p.gz", "http://h/debian/",
                                        "bookworm", "main", "")};
  // The per-item entries exist only after this, so it has to come before the write to s.size[0].
  s.make_slots(1);
  s.size[0] = d.size();
  const OptString fields = download_current_item_fields(s);
  if (!fields) return "";
  const std::string key = "\"current_size\" : \"";
  const std::size_t start = fields->find(key) + key.size();
  // The value runs up to the next quote, which works because none of the expected sizes contains
  // one.
  return fields->substr(start, fields->find('"', start) - start);
}

// Axel's 12690000 bytes are converted, 12.69 million giving "13 mb", while aria2c's own "8.8MiB"
// passes through unchanged. With no line read there is no size, which is shown as "0 bytes" and
// not as aria2c's "0B".
TEST(DownloadStatusTextTest, ListSizesAsTheProgramsGiveThem) {
  struct Case {
    const char* what;
    bool with_aria2c;
    std::vector<std::string> lines;
    std::string size;
  } cases[] = {
      {"aria2c before it knows the size", true, {"[#2089b0 0B/0B CN:1 DL:0B]\n"}, "0B"},
      {"aria2c while the list comes", true, {"[#381016 4.1MiB/8.8MiB(46%) CN:1 DL:2.0MiB ETA:2s]\n"}, "8.8MiB"},
      {"axel", false, {"Initializing download: http://h/p.gz\n", "File size: 12.1 Megabyte(s) (12690000 bytes)\n"},
       "13 mb"},
      {"nothing said yet", false, {}, "0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.with_aria2c) {
      // A new downloader for each case, so that no size is carried over from the lines of the one
      // before.
      Aria2cDownloader d(std::make_shared<Aria2cData>());
      EXPECT_EQ(current_size_after(d, c.lines), c.size);
    } else {
      AxelDownloader d(std::make_shared<AxelData>());
      EXPECT_EQ(current_size_after(d, c.lines), c.size);
    }
  }
}

// In the first case 4000000 finished bytes and half of 2000000 make 5 mb; over four seconds that
// is 1.25 million a second, shown as "1 mb/s". A failed item adds nothing, and a list sized
// "8.8MiB" counts as finished but adds no bytes, so 12 mb over four seconds stays "3 mb/s".
TEST(DownloadStatusTextTest, OverallFiguresOfTheWholeDownload) {
  using Type = DownloadStatusType;
  auto package = [](const std::string& name, const char* size) {
    auto p = std::make_shared<Package>();
    p->set_name(name);
    p->set_value("Size", size);
    return p;
  };
  struct Item {
    const char* size;  // the list's size of a package, the program's of a list
    Type type;
    bool running;
    int progress;
  };
  struct Case {
    const char* what;
    DownloadType kind;
    std::vector<Item> items;
    std::string expected;
  } cases[] = {
      {"finished, under way and waiting packages",
       DownloadType::PACKAGE,
       {{"4000000", Type::FINISHED, false, 100},
        {"2000000", Type::PROGRESS_CHANGED, true, 50},
        {"1000000", Type::STATUS_CHANGED, true, 0},
        {"9000000", Type::STARTED, false, 0}},
       "\"running_items\" : [\"p1\",\"p2\"] , \"finished_count\" : \"1\" , \"overall_size\" : \"5 mb\" , "
       "\"overall_transfer_rate\" : \"1 mb/s\" "},
      {"a failed package counts no bytes",
       DownloadType::PACKAGE,
       {{"4000000", Type::FAILED, false, 30}, {"8000000", Type::FINISHED, false, 100}},
       "\"running_items\" : [] , \"finished_count\" : \"1\" , \"overall_size\" : \"8 mb\" , "
       "\"overall_transfer_rate\" : \"2 mb/s\" "},
      {"lists sized in bytes by axel, in its own words by aria2c",
       DownloadType::REPOSITORY,
       {{"12000000", Type::FINISHED, false, 100}, {"8.8MiB", Type::FINISHED, false, 100}},
       "\"running_items\" : [] , \"finished_count\" : \"2\" , \"overall_size\" : \"12 mb\" , "
       "\"overall_transfer_rate\" : \"3 mb/s\" "},
      {"nothing yet", DownloadType::PACKAGE, {{"1000", Type::STARTED, false, 0}},
       "\"running_items\" : [] , \"finished_count\" : \"0\" , \"overall_size\" : \"0 bytes\" , "
       "\"overall_transfer_rate\" : \"0 bytes/s\" "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadStatus s;
    s.download_type = c.kind;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      if (c.kind == DownloadType::PACKAGE) {
        // The position becomes part of the name, so the expected running_items can tell p1 and p2
        // from the waiting p3.
        s.packages.push_back(package("p" + std::to_string(i), c.items[i].size));
      } else {
        s.sources.push_back(std::make_shared<Source>("deb http://h/debian bookworm main", "http://h/p.gz",
                                                     "http://h/debian/", "bookworm", "main", ""));
      }
    }
    s.make_slots(c.items.size());
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      s.status_type[i] = c.items[i].type;
      s.running[i] = c.items[i].running;
      s.progress[i] = c.items[i].progress;
      // A package brings its size in its own "Size" value, set above; a list has just what the
      // program reported.
      if (c.kind == DownloadType::REPOSITORY) s.size[i] = c.items[i].size;
    }
    // Four seconds from start to end: the rate is the bytes over them.
    s.ended_at = s.started_at + std::chrono::seconds(4);
    // Both ends of the time span are set by hand, so the expected rate does not depend on how long
    // the test takes.
    EXPECT_EQ(download_overall_fields(s), c.expected);
  }
}

}  // namespace
}  // namespace kest
