/*
 * Runs ConfigurationFile against real files in temporary directories and checks what it returns,
 * what it prints and what it leaves on disk. Parsing tests start from small literal texts; saving
 * tests compare the rewritten file, headers in order but entries in any order because the map has
 * none. Failed saves are provoked for real, by a file size limit, a directory holding the name, an
 * absent directory and a read-only one, to show that what was there survives. A last test lets
 * several threads read while one writes, saves and reopens.
 */
#include "os/configuration_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "os/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::list_names;
using testing_support::read_file;
using testing_support::read_lines_of;
using testing_support::TempDir;
using testing_support::write_file;

using Map = ConfigurationFile::Map;

TEST(ConfigurationFileTest, SixLineExampleReadsAndWritesBack) {
  TempDir dir;
  // The first line is trimmed to the header "# note"; "b : 2:3" splits at its first colon, so the
  // value keeps "2:3"; "junk" and the blank line are dropped; "a: 4" overwrites the earlier "a:1",
  // as entries are assigned by key.
  write_file(dir / "c.kest", " # note \na:1\nb : 2:3\njunk\n\na: 4\n");
  ConfigurationFile file("c.kest", dir.path());

  ASSERT_TRUE(file.open_configuration());
  EXPECT_THAT(file.headers(), ElementsAre("# note"));
  EXPECT_EQ(*file.configuration_map(), (Map{{"a", "4"}, {"b", "2:3"}}));

  ASSERT_TRUE(file.save_configuration());
  std::vector<std::string> lines = read_lines_of(dir / "c.kest");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "# note");
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()), UnorderedElementsAre("a : 4", "b : 2:3"));
  // The list of lines need not show whether the last one was terminated, so the raw text is
  // checked.
  EXPECT_EQ(read_file(dir / "c.kest")->back(), '\n');
}

// Each case is a whole file of one line. An empty key or value still makes an entry, a carriage
// return must vanish from the value, a last line counts without its line break, and "#" opens a
// header only as the first non-blank character.
TEST(ConfigurationFileTest, EachKindOfLineIsParsed) {
  struct Case {
    const char* line;
    Map entries;
    std::vector<std::string> headers;
  } cases[] = {
      {"key:\n", {{"key", ""}}, {}},
      {":value\n", {{"", "value"}}, {}},
      {"time : 12:30\n", {{"time", "12:30"}}, {}},
      {"  inner key  :  a value  \n", {{"inner key", "a value"}}, {}},
      {"\tk\t:\tv\r\n", {{"k", "v"}}, {}},
      {"last:line", {{"last", "line"}}, {}},
      {"  #  a: comment  \n", {}, {"#  a: comment"}},
      {"x # not a comment : y\n", {{"x # not a comment", "y"}}, {}},
      {"no colon here\n", {}, {}},
      {"   \n", {}, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "c.kest", c.line);
    ConfigurationFile file("c.kest", dir.path());
    ASSERT_TRUE(file.open_configuration()) << c.line;
    EXPECT_EQ(*file.configuration_map(), c.entries) << c.line;
    EXPECT_EQ(file.headers(), c.headers) << c.line;
  }
}

TEST(ConfigurationFileTest, ValuesAreReadableOnlyWhileOpen) {
  TempDir dir;
  write_file(dir / "c.kest", "port : 9090\n");
  ConfigurationFile file("c.kest", dir.path());

  EXPECT_EQ(file.get_value("port"), std::nullopt) << "never opened";
  // Dropped without an error, because set_value() has no way to report that the file is closed.
  file.set_value("port", "1");
  EXPECT_FALSE(file.is_open()) << "a set does not open the file";

  ASSERT_TRUE(file.open_configuration());
  EXPECT_TRUE(file.is_open());
  EXPECT_EQ(file.get_value("port"), "9090");
  EXPECT_EQ(file.get_value("missing"), std::nullopt);
  file.set_value("port", "7070");
  // An absent value is stored as empty text, so the key exists afterwards and reads as "" rather
  // than as absent.
  file.set_value("new", std::nullopt);
  EXPECT_EQ(file.get_value("port"), "7070");
  EXPECT_EQ(file.get_value("new"), "");

  ASSERT_TRUE(file.save_configuration());
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.get_value("port"), std::nullopt) << "a saved file counts as closed";
  file.set_value("port", "1");
  // The live map can be inspected while the file is closed, which get_value() would hide.
  EXPECT_EQ(file.configuration_map()->at("port"), "7070") << "set after save changes nothing";

  // Saving does not require an open file: the map is still in memory and is written again, without
  // the value refused above.
  ASSERT_TRUE(file.save_configuration());
  EXPECT_THAT(read_lines_of(dir / "c.kest"), UnorderedElementsAre("port : 7070", "new : "));
  ASSERT_TRUE(file.open_configuration());
  EXPECT_EQ(file.get_value("port"), "7070");
}

TEST(ConfigurationFileTest, OpeningAMissingFileKeepsEarlierValues) {
  TempDir dir;
  write_file(dir / "c.kest", "#h\nk : v\n");
  ConfigurationFile file("c.kest", dir.path());
  ASSERT_TRUE(file.open_configuration());
  fs::remove(dir / "c.kest");

  // The existence check comes before the old headers and entries are cleared, so a missing file
  // costs nothing already loaded and prints nothing.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(file.open_configuration());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(file.is_open());
  EXPECT_EQ(file.get_value("k"), "v");
  EXPECT_THAT(file.headers(), ElementsAre("#h"));
}

TEST(ConfigurationFileTest, HeaderOnlyFileOpensWithNoValues) {
  TempDir dir;
  write_file(dir / "c.kest", "#one\n#two\n");
  ConfigurationFile file("c.kest", dir.path());
  ASSERT_TRUE(file.open_configuration());
  EXPECT_THAT(file.headers(), ElementsAre("#one", "#two"));
  EXPECT_EQ(file.get_value("one"), std::nullopt);
}

TEST(ConfigurationFileTest, UnreadableFileReportsAndStaysClosed) {
  TempDir dir;
  fs::create_directory(dir / "c.kest");  // exists, but reading it fails
  ConfigurationFile file("c.kest", dir.path());

  testing::internal::CaptureStdout();
  EXPECT_FALSE(file.open_configuration());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::StartsWith("Error : "));
  EXPECT_THAT(out, testing::EndsWith("\n"));
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.get_value("k"), std::nullopt);
}

TEST(ConfigurationFileTest, CreateAdoptsTheCallersMapAndSaves) {
  TempDir dir;
  auto map = std::make_shared<Map>(Map{{"k", "v"}, {"x", "y z"}});
  ConfigurationFile file("c.kest", dir.path());

  ASSERT_TRUE(file.create_configuration({"#first", "#second"}, map));
  // Comparing the shared pointers compares addresses, so an equal copy would fail here.
  EXPECT_EQ(file.configuration_map(), map) << "shared, not copied";
  EXPECT_FALSE(file.is_open()) << "a created file is closed until opened";
  std::vector<std::string> lines = read_lines_of(dir / "c.kest");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "#first");
  EXPECT_EQ(lines[1], "#second");
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end()), UnorderedElementsAre("k : v", "x : y z"));

  ASSERT_TRUE(file.open_configuration());
  // Opening clears and refills the map in place; a newly allocated one would cut off the caller's
  // pointer.
  EXPECT_EQ(file.configuration_map(), map) << "open refills the same map";
  EXPECT_EQ(file.get_value("x"), "y z");
}

TEST(ConfigurationFileTest, SaveKeepsPermissionBitsAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_file(dir / "c.kest", "k : old\n");
  // Only owner bits are used because a save keeps just the owner's part of the old mode: 0644
  // would come back as 0600, while 0600 is unchanged.
  fs::permissions(dir / "c.kest", fs::perms::owner_read | fs::perms::owner_write);
  ConfigurationFile file("c.kest", dir.path());
  ASSERT_TRUE(file.open_configuration());
  file.set_value("k", "new");

  ASSERT_TRUE(file.save_configuration());
  EXPECT_EQ(read_file(dir / "c.kest"), "k : new\n");
  EXPECT_EQ(fs::status(dir / "c.kest").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(list_names(dir.path()), ElementsAre("c.kest"));
}

// Limits the size of files this process may write, to make writes fail the
// way a full disk does; SIGXFSZ is ignored so the write returns EFBIG.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    // The default action of SIGXFSZ ends the process, which would take the whole test run with it.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_limit_;
    // Only the soft limit is lowered. The hard limit stays as copied, since an unprivileged
    // process could not raise it again in the destructor.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back before the signal handler, so no write can exceed the small limit while
  // the signal is deadly again.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_limit_{};
  sighandler_t old_handler_;
};

TEST(ConfigurationFileSaveFailureTest, FailedWriteKeepsTheOldFileWhole) {
  TempDir dir;
  const std::string old_text = "#header\nkey : old value\n";
  write_file(dir / "c.kest", old_text);
  ConfigurationFile file("c.kest", dir.path());
  ASSERT_TRUE(file.open_configuration());
  // With 64 KiB against a limit of 16 KiB, the temporary file cannot be completed and the save
  // stops before the rename.
  file.set_value("big", std::string(64 * 1024, 'x'));

  std::string out;
  bool saved;
  {
    // The limit applies to the whole process, so this block ends it before the output is collected
    // and the checks run. The captured error line is far shorter than 16 KiB and still gets
    // through.
    testing::internal::CaptureStdout();
    ScopedFileSizeLimit limit(16 * 1024);
    saved = file.save_configuration();
  }
  out = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(saved);
  EXPECT_THAT(out, testing::StartsWith("Error : "));
  EXPECT_THAT(out, testing::Not(testing::EndsWith("\n"))) << "the save's error text has no line break";
  EXPECT_EQ(read_file(dir / "c.kest"), old_text);
  EXPECT_THAT(list_names(dir.path()), ElementsAre("c.kest")) << "the temporary file is removed";
  // The open flag is cleared only after the file has been replaced, so the caller can go on
  // reading and try again.
  EXPECT_TRUE(file.is_open()) << "a failed save leaves the state as it was";
  EXPECT_EQ(file.get_value("key"), "old value");
}

TEST(ConfigurationFileSaveFailureTest, FailedReplaceKeepsWhatWasThere) {
  TempDir dir;
  // The name is taken by a non-empty directory, so the final rename fails.
  fs::create_directories(dir / "c.kest/inside");
  ConfigurationFile file("c.kest", dir.path());

  testing::internal::CaptureStdout();
  EXPECT_FALSE(file.create_configuration({"#h"}, std::make_shared<Map>(Map{{"k", "v"}})));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Error : "));
  EXPECT_TRUE(fs::is_directory(dir / "c.kest/inside"));
  // The temporary file was fully written beside the directory, so this shows the cleanup after a
  // failed rename, not after a failed write.
  EXPECT_THAT(list_names(dir.path()), ElementsAre("c.kest"));
}

TEST(ConfigurationFileSaveFailureTest, MissingDirectoryFails) {
  TempDir dir;
  // Constructing the object touches no file, so the absent directory matters only when the save
  // tries to create its temporary file there.
  ConfigurationFile file("c.kest", dir / "absent");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(file.save_configuration());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Error : "));
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(ConfigurationFileSaveFailureTest, ReadOnlyDirectoryKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may write into read-only directories";
  TempDir dir;
  write_file(dir / "c.kest", "k : old\n");
  ConfigurationFile file("c.kest", dir.path());
  ASSERT_TRUE(file.open_configuration());
  file.set_value("k", "new");
  // Without write permission on the directory no temporary file can be created, though "c.kest"
  // itself is still writable; execute permission is kept so that the file can be reached and read
  // back.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);

  testing::internal::CaptureStdout();
  EXPECT_FALSE(file.save_configuration());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Error : "));
  EXPECT_EQ(read_file(dir / "c.kest"), "k : old\n");
}

TEST(ConfigurationFileTest, ReadersOnOtherThreadsSeeWholeValues) {
  TempDir dir;
  write_file(dir / "c.kest", "k : aaaa\n");
  ConfigurationFile file("c.kest", dir.path());
  ASSERT_TRUE(file.open_configuration());

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // An absent value is no error: the file is closed between a save and the following open.
        OptString v = file.get_value("k");
        if (v && *v != "aaaa" && *v != "bbbbbbbb") ++torn;
        // The copy is discarded; the call only makes a walk over the whole map compete with the
        // writer.
        file.configuration_map_copy();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Even rounds write the long value and odd rounds the short one, so a mixture of the two
    // matches neither.
    file.set_value("k", i % 2 ? "aaaa" : "bbbbbbbb");
    // Rounds 0, 50, 100 and 150 also close, clear and refill the map under the readers.
    if (i % 50 == 0) {
      file.save_configuration();
      file.open_configuration();
    }
  }
  // The readers loop until this is set, so it must precede the joins, and the joins must precede
  // the end of the locals they capture by reference.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace kest
