#include "debian/package_list_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <thread>
#include <vector>

#include "os/test_support.h"

namespace kest {
namespace {

using testing_support::TempDir;
using testing_support::write_file;
using Field = Package::Field;

PackageListReader::FieldSet fields(std::initializer_list<Field> list) {
  PackageListReader::FieldSet set;
  for (Field f : list) set.set(static_cast<std::size_t>(f));
  return set;
}

const PackageListReader::FieldSet kStored =
    fields({Field::name, Field::version, Field::description, Field::depends, Field::section, Field::status_string});

// Every present field of a record, "key=value" joined by "|".
std::string describe(const Package& p) {
  std::string text;
  for (std::size_t i = 0; i < Package::kFieldCount; ++i) {
    const auto f = static_cast<Field>(i);
    if (!p.get(f)) continue;
    if (!text.empty()) text += '|';
    text += std::string(Package::key_of(f).value_or("?")) + "=" + *p.get(f);
  }
  return text;
}

std::vector<std::string> read_text(std::string_view text) {
  std::vector<std::string> records;
  PackageListReader(kStored).read_text(text, [&](PackagePtr p) { records.push_back(describe(*p)); });
  return records;
}

TEST(PackageListReaderTest, RecordsFromParagraphs) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"two paragraphs, the last without blank line",
       "Package: a\nVersion: 1\n\nPackage: b\nVersion: 2",
       {"Package=a|Version=1", "Package=b|Version=2"}},
      {"only stored fields, the long description below the short one",
       "Package: a\nOrigin: x\nSize: 5\nDescription: one\n two  \r\n .\nSection: main/libs\n",
       {"Package=a|Description=one\n two\n .|Section=libs"}},
      {"continuation lines of other fields are not kept",
       "Package: a\nDepends: x,\n y\nTag: t,\n u\nDescription: one\nSection: libs\n more\n",
       {"Package=a|Description=one|Depends=x,|Section=libs"}},
      {"a nameless paragraph fills the next record",
       "Version: 9\nDepends: z\n\nPackage: a\nVersion: 1\n\nPackage: b\n",
       {"Package=a|Version=1|Depends=z", "Package=b"}},
      {"nameless paragraphs in a row", "Version: 9\n\nDepends: z\n\n\nPackage: a\n", {"Package=a|Version=9|Depends=z"}},
      {"nameless at the end gives nothing", "Package: a\n\nVersion: 2\n", {"Package=a"}},
      {"a later line of the same key wins", "Package: a\nVersion: 1\nVersion: 2\n", {"Package=a|Version=2"}},
      {"status text kept", "Package: a\nStatus: install ok installed\n", {"Package=a|Status=install ok installed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(c.text), c.records) << c.what;
}

TEST(PackageListReaderTest, AnEndlessDescriptionIsCutAt64KiB) {
  std::string text = "Package: a\nDescription: one\n";
  const std::string line = " " + std::string(999, 'x') + "\n";
  for (int i = 0; i < 200; ++i) text += line;
  text += "Section: libs\n";
  std::vector<PackagePtr> records;
  PackageListReader(kStored).read_text(text, [&](PackagePtr p) { records.push_back(std::move(p)); });
  ASSERT_EQ(records.size(), 1u);
  const std::string description = records[0]->description().value_or("");
  EXPECT_LE(description.size(), std::size_t{64} << 10);
  EXPECT_GT(description.size(), std::size_t{60} << 10);
  EXPECT_TRUE(description.starts_with("one\n xxx"));
  // The fields after it are read as usual.
  EXPECT_EQ(records[0]->section(), "libs");
}

// A text of many paragraphs with the awkward cases at every distance from
// a block boundary: nameless paragraphs, several blank lines, carriage
// returns, long continuation lines, no blank line at the end.
std::string mixed_text(int paragraphs) {
  std::string text;
  for (int i = 0; i < paragraphs; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 6) {
      case 0:
        text += "Package: p" + n + "\nVersion: " + n + "\nDescription: d" + n + "\n more\n .\n more\n\n";
        break;
      case 1:
        text += "Version: carried" + n + "\nSection: s/x" + n + "\n\n";
        break;
      case 2:
        text += "Package: p" + n + "\r\nDepends: q" + n + "\r\n\r\n\r\n";
        break;
      case 3:
        text += "Depends: carried" + n + "\n\n\n";
        break;
      case 4:
        text += "Package: p" + n + "\n" + std::string(200, ' ') + "\n" + " x: y\n\n";
        break;
      default:
        text += "Package: p" + n + "\nVersion: " + n + "\n\n";
    }
  }
  return text + "Package: last\nVersion: 1";
}

TEST(PackageListReaderTest, FileAcrossBlocksReadsLikeText) {
  // About three read blocks.
  const std::string text = mixed_text(30000);
  const std::vector<std::string> expected = read_text(text);
  ASSERT_EQ(expected.size(), 20001u);
  EXPECT_EQ(expected[1], "Package=p2|Version=carried1|Depends=q2|Section=x1");
  EXPECT_EQ(expected[2], "Package=p4|Depends=carried3");
  EXPECT_EQ(expected.back(), "Package=last|Version=1");
  TempDir tmp;
  write_file(tmp / "Packages", text);
  std::vector<std::string> from_file;
  std::string error;
  ASSERT_TRUE(PackageListReader(kStored).read_file(
      tmp / "Packages", [&](PackagePtr p) { from_file.push_back(describe(*p)); }, &error))
      << error;
  EXPECT_EQ(from_file, expected);
}

// Read in parts on helper threads, a file gives the records of one reading,
// in order, whatever the parts' size: cuts fall in nameless paragraphs,
// between the blank lines of a paragraph end, inside carriage-return line
// ends and long continuation lines.
TEST(PackageListReaderTest, FileInPartsReadsLikeText) {
  const std::string text = mixed_text(3000);
  const std::vector<std::string> expected = read_text(text);
  TempDir tmp;
  write_file(tmp / "Packages", text);
  write_file(tmp / "ends-blank", text + "\n\n");
  write_file(tmp / "ends-nameless", text + "\n\nVersion: 7\n");
  struct Case {
    std::size_t part_bytes;
    unsigned threads;
  };
  for (const Case c : {Case{1, 1}, Case{7, 2}, Case{64, 3}, Case{333, 2}, Case{4096, 4}, Case{65536, 1}}) {
    PackageListReader reader(kStored);
    reader.set_parallel(c.part_bytes, c.threads);
    for (const char* name : {"Packages", "ends-blank", "ends-nameless"}) {
      std::vector<std::string> records;
      std::string error;
      ASSERT_TRUE(reader.read_file(
          tmp / name, [&](PackagePtr p) { records.push_back(describe(*p)); }, &error))
          << error;
      EXPECT_EQ(records, expected) << name << ", parts of " << c.part_bytes << " bytes on " << c.threads << " threads";
    }
  }
  // Foreign names are given in the parts as in one reading.
  const std::string list = "Package: a\nArchitecture: i386\n\nPackage: b\nArchitecture: all\n\nPackage: c\n";
  write_file(tmp / "foreign", list);
  const PackageListReader::Naming naming{.rule = PackageListReader::Naming::Rule::record, .architecture = "amd64"};
  std::vector<std::string> one, parts;
  PackageListReader(kStored, naming).read_text(list, [&](PackagePtr p) { one.push_back(*p->name()); });
  PackageListReader in_parts(kStored, naming);
  in_parts.set_parallel(5, 2);
  std::string error;
  ASSERT_TRUE(in_parts.read_file(
      tmp / "foreign", [&](PackagePtr p) { parts.push_back(*p->name()); }, &error));
  EXPECT_EQ(parts, one);
  EXPECT_EQ(parts, (std::vector<std::string>{"a:i386", "b", "c"}));
}

TEST(PackageListReaderTest, FileFailures) {
  TempDir tmp;
  const PackageListReader reader(kStored);
  int records = 0;
  const auto count = [&](PackagePtr) { ++records; };
  std::string error;
  EXPECT_FALSE(reader.read_file(tmp / "missing", count, &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  // A directory opens but cannot be read.
  error.clear();
  EXPECT_FALSE(reader.read_file(tmp.path(), count, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(records, 0);
  // An empty file is a list without records.
  write_file(tmp / "empty", "");
  EXPECT_TRUE(reader.read_file(tmp / "empty", count, &error));
  EXPECT_EQ(records, 0);
}

TEST(PackageListReaderTest, ListsAndFieldsBeyondTheLimitsAreRefused) {
  TempDir tmp;
  const PackageListReader reader(kStored);
  std::vector<std::string> names;
  const auto collect = [&](PackagePtr p) { names.push_back(p->name().value_or("")); };
  std::string error;
  // A field of 2 MiB: the paragraphs before it are read, nothing after.
  write_file(tmp / "huge-field", "Package: before\n\nPackage: victim\nDescription: " + std::string(2 << 20, 'd') +
                                     "\n\nPackage: after\n\n");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(reader.read_file(tmp / "huge-field", collect, &error));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(names, std::vector<std::string>{"before"});
  EXPECT_EQ(error, "A field of the list '" + (tmp / "huge-field") + "' is larger than 1 MiB; the rest is not read");
  EXPECT_EQ(out, "Error : " + error + "\n");
  // A list of more than 1 GiB (sparse: it takes no room) is not read at all.
  names.clear();
  write_file(tmp / "huge-list", "Package: first\n\n");
  std::filesystem::resize_file(tmp / "huge-list", PackageListReader::kMaxListBytes + 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(reader.read_file(tmp / "huge-list", collect, &error));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(error, "The list '" + (tmp / "huge-list") + "' is larger than 1 GiB; it is not read");
  // A field just under the limit is read.
  write_file(tmp / "big-field", "Package: big\nDescription: " + std::string((1 << 20) - 20, 'd') + "\n\n");
  EXPECT_TRUE(reader.read_file(tmp / "big-field", collect, &error)) << error;
  EXPECT_EQ(names, std::vector<std::string>{"big"});
  // The same limits when the file is read in parts: the long field ends
  // the reading whether it ends with a line feed or the file ends in it.
  PackageListReader in_parts(kStored);
  in_parts.set_parallel(4096, 3);
  write_file(tmp / "huge-last", "Package: before\n\nPackage: victim\nDescription: " + std::string(2 << 20, 'd'));
  for (const char* name : {"huge-field", "huge-last"}) {
    names.clear();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(in_parts.read_file(tmp / name, collect, &error)) << name;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(names, std::vector<std::string>{"before"}) << name;
    EXPECT_EQ(error, "A field of the list '" + (tmp / name) + "' is larger than 1 MiB; the rest is not read");
  }
  names.clear();
  EXPECT_TRUE(in_parts.read_file(tmp / "big-field", collect, &error)) << error;
  EXPECT_EQ(names, std::vector<std::string>{"big"});
}

// A batch that keeps what it was given and where it was handed on.
class RecordingBatch final : public PackageListReader::Batch {
 public:
  using Log = std::vector<std::string>;
  RecordingBatch(Log& log, std::size_t file) : log_(log), file_(file) {}
  void add(PackagePtr record) override { records_.push_back(describe(*record)); }
  void hand_on() override {
    // Handed on once, on the thread that reads.
    EXPECT_FALSE(handed_on_);
    handed_on_ = true;
    EXPECT_EQ(std::this_thread::get_id(), reader_thread);
    for (std::string& record : records_) log_.push_back(std::to_string(file_) + " " + record);
  }
  static inline std::thread::id reader_thread;

 private:
  Log& log_;
  std::size_t file_;
  std::vector<std::string> records_;
  bool handed_on_ = false;
};

// Files read one after another as one stream give, file by file, what
// reading each alone gives: the same records, in order, each file's after
// its start and before the next file's, and the same results, whatever
// the parts and the failures among them (missing, unreadable, refused).
TEST(PackageListReaderTest, FilesReadOneAfterAnotherReadLikeEachAlone) {
  TempDir tmp;
  write_file(tmp / "large", mixed_text(3000));
  write_file(tmp / "small", "Package: s\nVersion: 1\n\nVersion: carried\n");
  write_file(tmp / "empty", "");
  write_file(tmp / "foreign", "Package: a\nArchitecture: i386\n\nPackage: b\nArchitecture: all\n");
  write_file(tmp / "huge-field", "Package: before\n\nPackage: victim\nDescription: " + std::string(2 << 20, 'd') +
                                     "\n\nPackage: after\n\n" + mixed_text(50));
  write_file(tmp / "ends-open", mixed_text(40) + "\nVersion: 3");
  using Naming = PackageListReader::Naming;
  const Naming i386{.rule = Naming::Rule::list, .architecture = "i386"};
  const std::vector<std::pair<std::string, Naming>> files = {
      {"large", {}},      {"small", {}},    {"missing", {}},   {"empty", {}},   {"foreign", i386},
      {"huge-field", {}}, {tmp.path(), {}}, {"ends-open", {}}, {"large", i386},
  };
  const auto path_of = [&tmp](const std::string& name) { return name.starts_with("/") ? name : tmp / name; };

  // Each file alone, in one go: its records and result.
  RecordingBatch::reader_thread = std::this_thread::get_id();
  struct Alone {
    std::vector<std::string> records;
    bool ok = false;
    std::string error;
  };
  std::vector<Alone> alone(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    PackageListReader one(kStored, files[i].second);
    one.set_parallel(1 << 20, 0);
    testing::internal::CaptureStdout();
    alone[i].ok = one.read_file(
        path_of(files[i].first), [&](PackagePtr p) { alone[i].records.push_back(describe(*p)); }, &alone[i].error);
    testing::internal::GetCapturedStdout();
  }
  ASSERT_GT(alone[0].records.size(), 1000u);

  struct Case {
    std::size_t part_bytes;
    unsigned threads;
  };
  for (const Case c : {Case{1 << 20, 0}, Case{7, 2}, Case{333, 3}, Case{4096, 4}, Case{65536, 2}}) {
    SCOPED_TRACE(testing::Message() << "parts of " << c.part_bytes << " bytes on " << c.threads << " threads");
    // Parts far smaller than the long field would only cost time.
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].first != "huge-field" || c.part_bytes >= 4096) chosen.push_back(i);
    }
    RecordingBatch::Log expected;
    for (const std::size_t i : chosen) {
      expected.push_back("start " + std::to_string(i));
      for (const std::string& record : alone[i].records) expected.push_back(std::to_string(i) + " " + record);
    }
    PackageListReader reader(kStored);
    reader.set_parallel(c.part_bytes, c.threads);
    RecordingBatch::Log log;
    std::vector<PackageListReader::FileJob> jobs;
    for (const std::size_t i : chosen) {
      PackageListReader::FileJob& job = jobs.emplace_back();
      job.path = path_of(files[i].first);
      job.naming = files[i].second;
      job.make_batch = [&log, i] { return std::make_unique<RecordingBatch>(log, i); };
      job.on_start = [&log, i] {
        EXPECT_EQ(std::this_thread::get_id(), RecordingBatch::reader_thread);
        log.push_back("start " + std::to_string(i));
      };
    }
    testing::internal::CaptureStdout();
    reader.read_files(jobs);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, expected);
    std::string refusals;
    for (std::size_t j = 0; j < chosen.size(); ++j) {
      const Alone& a = alone[chosen[j]];
      EXPECT_EQ(jobs[j].ok, a.ok) << jobs[j].path;
      EXPECT_EQ(jobs[j].error, a.error) << jobs[j].path;
      if (files[chosen[j]].first == "huge-field") refusals = "Error : " + a.error + "\n";
    }
    // The refused list says so once.
    EXPECT_EQ(out, refusals);
  }
}

// The names (and Multi-Arch kinds) of a list's records under each naming
// rule: the list's foreign architecture qualifies all but arch:all
// records; the status file's rule qualifies by each record's own field.
TEST(PackageListReaderTest, NamesOfForeignArchitectures) {
  using Naming = PackageListReader::Naming;
  using Rule = Naming::Rule;
  const std::string text =
      "Package: own\nArchitecture: i386\nMulti-Arch: same\n\n"
      "Package: data\nArchitecture: all\nMulti-Arch: foreign\n\n"
      "Package: native\nArchitecture: amd64\nMulti-Arch: allowed\n\n"
      "Package: none\nMulti-Arch: odd\n\n"
      "Package: other\nArchitecture: arm64\n\n"
      // A nameless paragraph's architecture goes with the next record.
      "Architecture: i386\n\nPackage: carried\n\n"
      "Package: empty\nArchitecture:\n";
  // The rule and the architecture of the naming, set up in the loop.
  const struct {
    const char* what;
    Rule rule;
    const char* architecture;
    std::vector<std::string> names;
  } cases[] = {
      {"bare", Rule::bare, "", {"own", "data", "native", "none", "other", "carried", "empty"}},
      {"list of i386",
       Rule::list,
       "i386",
       {"own:i386", "data", "native:i386", "none:i386", "other:i386", "carried:i386", "empty:i386"}},
      {"list without architecture", Rule::list, "", {"own", "data", "native", "none", "other", "carried", "empty"}},
      {"status, native amd64",
       Rule::record,
       "amd64",
       {"own:i386", "data", "native", "none", "other:arm64", "carried:i386", "empty"}},
      {"status, native unknown", Rule::record, "", {"own", "data", "native", "none", "other", "carried", "empty"}},
  };
  for (const auto& c : cases) {
    Naming naming;
    naming.rule = c.rule;
    naming.architecture = c.architecture;
    std::vector<std::string> names;
    std::vector<MultiArch> kinds;
    PackageListReader(kStored, naming).read_text(text, [&](PackagePtr p) {
      names.push_back(p->name().value_or("?"));
      kinds.push_back(p->multi_arch());
    });
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(kinds, (std::vector<MultiArch>{MultiArch::same, MultiArch::foreign, MultiArch::allowed, MultiArch::no,
                                             MultiArch::no, MultiArch::no, MultiArch::no}))
        << c.what;
  }
  // Neither value is kept as a text field.
  const std::vector<std::string> records = read_text("Package: a\nArchitecture: i386\nMulti-Arch: same\n");
  EXPECT_EQ(records, std::vector<std::string>{"Package=a"});
}

}  // namespace
}  // namespace kest
