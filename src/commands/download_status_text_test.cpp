// The current item's figures in the download status, from the real
// programs' lines: axel 2.17 and aria2 1.36 as they print into a pipe.
#include "commands/download_status_text.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "os/test_support.h"
#include "os/aria2c_downloader.h"
#include "os/axel_downloader.h"
#include "state/kest_server_system.h"

namespace kest {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// The expected names show that this source's PPA text is the list's address without its scheme,
// ending in "/Packages.gz". That ending sends download_item_name down the branch that swaps the
// file name inside the text rather than adding it in brackets.
Source list_source() {
  return Source("deb http://h/debian bookworm main", "http://h/debian/dists/bookworm/main/binary-amd64/Packages.gz",
                "http://h/debian/", "bookworm", "main", "");
}

// The list of list_source(), fetched from `address`
// into `directory` as "list" by a downloader that printed `lines`; the
// fields of the status answer by name.
std::map<std::string, std::string> fields_after(ExternalDownloader& d, const std::string& address,
                                                const std::string& directory, const std::vector<std::string>& lines) {
  // The directory and file name matter to the result as well as the link: when no line of output
  // states a size, the aria2c small-list case expects the size of the file "list" found there.
  d.data()->set_link(address);
  d.data()->set_download_path(directory);
  d.data()->set_filename("list");
  d.data()->initialize_arguments();
  // The lines go in one at a time and in printed order, so the figures read below are those left
  // after the last line.
  for (const std::string& line : lines) d.handle_output(line);
  DownloadStatus s;
  s.download_type = DownloadType::REPOSITORY;
  s.sources = {std::make_shared<Source>(list_source())};
  // The slots must exist before the downloader's figures are stored at index 0 of each list.
  s.make_slots(1);
  s.size[0] = d.size();
  // No progress reports are fed to the record's figures here, so the rate in the answer is the
  // program's own text, such as "2.0MiB", not one computed over time.
  s.transfer_rate[0] = d.transfer_rate();
  s.address[0] = d.address();
  const OptString text = download_current_item_fields(s);
  std::map<std::string, std::string> fields;
  // An absent answer gives an empty map; the caller's lookups then yield empty strings and its
  // comparisons fail with a readable message.
  if (!text) return fields;
  for (const char* key : {"current_item", "current_size", "current_transfer_rate"}) {
    const std::string quoted = std::string("\"") + key + "\" : \"";
    // The value runs from just after the opening quote to the next quote, which is enough because
    // no expected value contains a quote. The key must be present in the text, spaced exactly as
    // in the quoted pattern.
    const std::size_t start = text->find(quoted) + quoted.size();
    fields[key] = text->substr(start, text->find('"', start) - start);
  }
  return fields;
}

// Feeds each downloader lines in its own format and follows the figures into the answer. A size
// made of digits alone is converted, so 12690000 bytes becomes "13 MB", while "8.8MiB" is passed
// on unchanged.
TEST(DownloadStatusTextTest, ListFiguresAsTheProgramsGiveThem) {
  // The source lists Packages.gz, so the cases fetched from this address prove that the name
  // follows the address and not the source.
  const std::string xz = "http://h/debian/dists/bookworm/main/binary-amd64/Packages.xz";
  const std::string gz = "http://h/debian/dists/bookworm/main/binary-amd64/Packages.gz";
  struct Case {
    const char* what;
    // Must match the format of the lines, since it picks the class that parses them.
    bool with_aria2c;
    std::string address;
    std::vector<std::string> lines;
    std::string size, rate, file;  // the file named after the source
  } cases[] = {
      {"aria2c before it knows the size", true, xz, {"[#2089b0 0B/0B CN:1 DL:0B]\n"}, "0B", "0B", "Packages.xz"},
      {"aria2c while the list comes",
       true,
       xz,
       {"[#381016 4.1MiB/8.8MiB(46%) CN:1 DL:2.0MiB ETA:2s]\n"},
       "8.8MiB",
       "2.0MiB",
       "Packages.xz"},
      // No summary line comes for a list fetched within a second: the size
      // is the file's, the rate the results table's.
      {"aria2c, a small list",
       true,
       xz,
       {"12/21 20:27:35 [\x1b[1;32mNOTICE\x1b[0m] Downloading 1 item(s)\n",
        "12/21 20:27:35 [\x1b[1;32mNOTICE\x1b[0m] Download complete: ./list\n", "Download Results:\n",
        "gid   |stat|avg speed  |path/URI\n", "======+====+===========+==========\n",
        "286f51|OK  |   422KiB/s|./list\n"},
       "6.9 kB",
       "422KiB/s",
       "Packages.xz"},
      {"axel",
       false,
       gz,
       {"Initializing download: " + gz + "\n", "File size: 12.1 Megabyte(s) (12690000 bytes)\n"},
       "13 MB",
       "",
       "Packages.gz"},
      {"axel, a small list",
       false,
       xz,
       {"Initializing download: " + xz + "\n", "File size: 6.76172 Kilobyte(s) (6924 bytes)\n",
        "Opening output file list\n", "Starting download\n", "[  0%]  ......\n",
        "Downloaded 6.76172 Kilobyte(s) in 0 second(s). (67.39 KB/s)\n"},
       "6.9 kB",
       "67.39 KB/s",
       "Packages.xz"},
      {"nothing said yet", false, xz, {}, "0 B", "", "Packages.xz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // 6924 bytes is what "6.9 kB" stands for. The file is there in every case, yet a size printed
    // by aria2c wins over it, and a downloader that has said nothing still shows "0 B".
    write_file(dir / "list", std::string(6924, 'x'));
    std::map<std::string, std::string> fields;
    if (c.with_aria2c) {
      // A new downloader with new data for each case keeps figures from one case out of the next.
      Aria2cDownloader d(std::make_shared<Aria2cData>());
      fields = fields_after(d, c.address, dir.path(), c.lines);
    } else {
      AxelDownloader d(std::make_shared<AxelData>());
      fields = fields_after(d, c.address, dir.path(), c.lines);
    }
    EXPECT_EQ(fields["current_size"], c.size);
    EXPECT_EQ(fields["current_transfer_rate"], c.rate);
    // The file fetched takes the place of the listed one in the name.
    EXPECT_EQ(fields["current_item"], "h/debian/dists/bookworm/main/binary-amd64/" + c.file + " bookworm main");
  }
}

// Covers the three ways a list is named: the fetched file replaces the listed one when the PPA
// text ends with it, follows in brackets when it does not, and is left out while no address is
// known.
TEST(DownloadStatusTextTest, AListIsNamedByTheFileFetched) {
  struct Case {
    const char* what;
    Source source;
    // Absent stands for a downloader that has not reported its address yet.
    OptString address;
    std::string name;
  } cases[] = {
      {"Debian's archive: the address names the file",
       Source("deb http://h/debian bookworm main", "http://h/debian/dists/bookworm/main/binary-amd64/Packages.gz",
              "http://h/debian/", "bookworm", "main", ""),
       "http://h/debian/dists/bookworm/main/binary-amd64/Packages.xz",
       "h/debian/dists/bookworm/main/binary-amd64/Packages.xz bookworm main"},
      {"a PPA: the file after the name",
       Source("deb http://ppa.launchpad.net/team/tools/ubuntu jammy main",
              "http://ppa.launchpad.net/team/tools/ubuntu/dists/jammy/main/binary-amd64/Packages.gz",
              "http://ppa.launchpad.net/team/tools/ubuntu/", "jammy", "main", ""),
       "http://ppa.launchpad.net/team/tools/ubuntu/dists/jammy/main/binary-amd64/Packages.xz",
       "ppa.launchpad.net/team/tools jammy main (Packages.xz)"},
      {"before the downloader reported: the source alone",
       Source("deb http://h/debian bookworm main", "http://h/debian/dists/bookworm/main/binary-amd64/Packages.gz",
              "http://h/debian/", "bookworm", "main", ""),
       std::nullopt, "h/debian/dists/bookworm/main/binary-amd64/Packages.gz bookworm main"},
  };
  for (const Case& c : cases) {
    DownloadStatus s;
    // With PACKAGE the name would be looked up among the packages, which are empty here, and come
    // out as an empty string.
    s.download_type = DownloadType::REPOSITORY;
    s.sources = {std::make_shared<Source>(c.source)};
    s.make_slots(1);
    s.address[0] = c.address;
    EXPECT_EQ(download_item_name(s, 0), c.name) << c.what;
  }
}

// Replays a set of item states into the progress figures, then compares the answer's fields. In
// the first case 4000000 finished bytes and half of 2000000 make 5000000 of 16000000, which is
// 31.25 percent and is shown as 31.
TEST(DownloadStatusTextTest, OverallFiguresOfTheWholeDownload) {
  using Type = DownloadStatusType;
  // The size set here does not reach the fields under test: download_overall_fields takes from a
  // package its name and leaves sizes to the figures, which get them from a separate list below.
  auto package = [](const std::string& name, const char* size) {
    auto p = std::make_shared<Package>();
    p->set_name(name);
    if (size) p->set_value("Size", size);
    return p;
  };
  struct Item {
    const char* size;  // the list's size of a package, the program's of a list
    // Decides which calls are made on the figures; a STARTED item makes none and so adds no bytes.
    Type type;
    // Set apart from the type, because the answer picks the items under way by this flag alone.
    bool running;
    // A percentage that the figures turn into bytes: the failed package's 30 percent of 4000000
    // counts as 1200000, giving 9200000 in all with the finished 8000000.
    int progress;
  };
  struct Case {
    const char* what;
    DownloadType kind;
    std::vector<Item> items;
    // Fields left out of this map are not compared, so a case names just those it is about.
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"finished, under way and waiting packages: bytes, not files",
       DownloadType::PACKAGE,
       {{"4000000", Type::FINISHED, false, 100},
        {"2000000", Type::PROGRESS_CHANGED, true, 50},
        {"1000000", Type::STATUS_CHANGED, true, 0},
        {"9000000", Type::STARTED, false, 0}},
       {{"finished_count", "1"},
        {"overall_size", "5.0 MB"},
        {"bytes_done", "5000000"},
        {"bytes_total", "16000000"},
        {"bytes_total_known", "true"},
        {"percent_done", "31"},
        {"files_done", "1"},
        {"files_total", "4"},
        {"size_total", "16 MB"}}},
      {"a failed package keeps what came, counted once as a fault",
       DownloadType::PACKAGE,
       {{"4000000", Type::FAILED, false, 30}, {"8000000", Type::FINISHED, false, 100}},
       {{"finished_count", "1"},
        {"bytes_done", "9200000"},
        {"percent_done", "76"},
        {"files_failed", "1"},
        {"files_stopped", "0"}}},
      {"lists sized in bytes by axel, in its own words by aria2c",
       DownloadType::REPOSITORY,
       {{"12000000", Type::FINISHED, false, 100}, {"8.8MiB", Type::FINISHED, false, 100}},
       {{"finished_count", "2"}, {"overall_size", "21 MB"}, {"bytes_total_known", "true"}, {"percent_done", "100"}}},
      {"a list not sized yet: no percentage at all",
       DownloadType::REPOSITORY,
       {{"12000000", Type::FINISHED, false, 100}, {nullptr, Type::STARTED, false, 0}},
       {{"bytes_done", "12000000"}, {"bytes_total_known", "false"}, {"percent_done", ""}}},
      {"nothing yet",
       DownloadType::PACKAGE,
       {{"1000", Type::STARTED, false, 0}},
       {{"finished_count", "0"}, {"overall_size", "0 B"}, {"percent_done", "0"}, {"seconds_left", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadStatus s;
    s.download_type = c.kind;
    std::vector<std::optional<std::uint64_t>> sizes;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      if (c.kind == DownloadType::PACKAGE) {
        s.packages.push_back(package("p" + std::to_string(i), c.items[i].size));
        sizes.push_back(size_text_bytes(c.items[i].size));
      } else {
        s.sources.push_back(std::make_shared<Source>("deb http://h/debian bookworm main", "http://h/p.gz",
                                                     "http://h/debian/", "bookworm", "main", ""));
        // A list has no size known in advance; its total can come only from a later report.
        sizes.push_back(std::nullopt);
      }
    }
    s.make_slots(c.items.size());
    // Built from the sizes and the start time, this replaces the record's figures, so it has to
    // come before any report is made to them.
    s.figures = DownloadProgress(sizes, s.started_at);
    // A fixed moment after the start keeps the reports independent of the machine's speed. The
    // answer itself is worked out at the current time, as no end is set here, so no case expects a
    // rate.
    const auto at = s.started_at + std::chrono::seconds(1);
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      const Item& item = c.items[i];
      s.status_type[i] = item.type;
      s.running[i] = item.running;
      s.progress[i] = item.progress;
      const int index = static_cast<int>(i);
      DownloadProgress::Report report{.percent = item.progress};
      if (c.kind == DownloadType::REPOSITORY) {
        s.size[i] = item.size ? OptString(item.size) : std::nullopt;
        // The text "8.8MiB" becomes about 9.2 million bytes, which with the other list's 12000000
        // shows as "21 MB". Without a size the report carries no total, and the percentage stays
        // empty.
        if (item.size) report.size = size_text_bytes(item.size);
      }
      // A finished item gets no earlier progress report, so this call alone must account for its
      // full size.
      if (item.type == Type::FINISHED) s.figures.finished(index, at, report);
      if (item.type == Type::PROGRESS_CHANGED || item.type == Type::STATUS_CHANGED || item.type == Type::FAILED)
        s.figures.progressed(index, at, report);
      // Comes after the progress report above, so that the bytes which arrived before the failure
      // are already counted. The case expects one failed file and none stopped.
      if (item.type == Type::FAILED) s.figures.failed(index, at, false);
    }
    // The fields come without enclosing braces, so they are added here; parsing also proves that
    // the text is valid JSON, as it throws otherwise.
    const auto fields = nlohmann::json::parse("{" + download_overall_fields(s) + "}");
    for (const auto& [key, value] : c.expected) EXPECT_EQ(fields.at(key), value) << key;
    // The names of the files under way, each with its own figures.
    std::vector<std::string> running;
    // These names fit packages alone, which is enough because no list in the cases is marked as
    // running.
    for (std::size_t i = 0; i < c.items.size(); ++i)
      if (c.items[i].running) running.push_back("p" + std::to_string(i));
    EXPECT_EQ(fields.at("running_items").get<std::vector<std::string>>(), running);
    // Ends the test on a mismatch, since indexing the constant JSON array past its end below would
    // be undefined.
    ASSERT_EQ(fields.at("items").size(), running.size());
    for (std::size_t k = 0; k < running.size(); ++k) EXPECT_EQ(fields["items"][k]["name"], running[k]);
  }
}

}  // namespace
}  // namespace kest
