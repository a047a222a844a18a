// The current item's figures in the download status, from the real
// programs' lines: axel 2.17 and aria2 1.36 as they print into a pipe.
#include "commands/download_status_text.h"

#include <gtest/gtest.h>

#include "os/aria2c_downloader.h"
#include "os/axel_downloader.h"
#include "state/kest_server_system.h"

namespace kest {
namespace {

std::string current_size_after(ExternalDownloader& d, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) d.handle_output(line);
  DownloadStatus s;
  s.download_type = DownloadType::REPOSITORY;
  s.sources = {std::make_shared<Source>("deb http://h/debian bookworm main", "http://h/p.gz", "http://h/debian/",
                                        "bookworm", "main", "")};
  s.make_slots(1);
  s.size[0] = d.size();
  const OptString fields = download_current_item_fields(s);
  if (!fields) return "";
  const std::string key = "\"current_size\" : \"";
  const std::size_t start = fields->find(key) + key.size();
  return fields->substr(start, fields->find('"', start) - start);
}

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
      Aria2cDownloader d(std::make_shared<Aria2cData>());
      EXPECT_EQ(current_size_after(d, c.lines), c.size);
    } else {
      AxelDownloader d(std::make_shared<AxelData>());
      EXPECT_EQ(current_size_after(d, c.lines), c.size);
    }
  }
}

}  // namespace
}  // namespace kest
