/*
 * Runs texts through ControlParagraphReader and compares the calls its sink receives, flattened
 * into a list of strings, with the expected list. The central concern is that the result must not
 * depend on how a text is cut into pieces, so the same table is fed whole, in three parts and byte
 * by byte. Further tests vary the line length, cross the length limit and reuse a reader after
 * finish().
 */
#include "debian/control_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest {
namespace {

// Records what the reader reports: "key=value" per field, "|" per
// paragraph end.
class RecordingSink : public ControlFieldSink {
 public:
  // The views are valid only during the call, so the event is built from copies. continuation() is
  // not overridden, so continuation lines leave no trace in the events.
  void field(std::string_view key, std::string_view value) override {
    events.push_back(std::string(key) + "=" + std::string(value));
  }
  void paragraph_end() override { events.emplace_back("|"); }
  std::vector<std::string> events;
};

std::vector<std::string> parse(std::string_view text) {
  RecordingSink sink;
  ControlParagraphReader::parse(text, sink);
  return sink.events;
}

struct ReaderCase {
  const char* what;
  std::string text;
  std::vector<std::string> events;
};

// Two cases look alike but differ: a line of spaces starts with a space and is a continuation,
// while one starting with a tab is stripped to nothing and ends the paragraph. A final blank line
// gives one "|", not two, because finish() adds an end only when a field came after the last one.
const std::vector<ReaderCase> kReaderCases = {
    {"empty text", "", {}},
    {"one paragraph", "Package: a\nVersion: 1.0\n\n", {"Package=a", "Version=1.0", "|"}},
    {"last paragraph without blank line", "Package: a\n\nPackage: b", {"Package=a", "|", "Package=b", "|"}},
    {"last line with line feed, no blank line", "Package: a\n", {"Package=a", "|"}},
    {"continuation lines ignored",
     "Description: first\n second\n .\n third: x\nSize: 3\n",
     {"Description=first", "Size=3", "|"}},
    {"key and value stripped", "\tKey \t:  some value \t\n", {"Key=some value", "|"}},
    {"split at the first colon", "Depends: a:any (>= 1:2.0)\n", {"Depends=a:any (>= 1:2.0)", "|"}},
    {"empty value", "Key:\n", {"Key=", "|"}},
    {"carriage returns stripped", "Package: a\r\n\r\nPackage: b\r\n", {"Package=a", "|", "Package=b", "|"}},
    {"blank line of tabs ends a paragraph", "A: 1\n\t \r\nB: 2\n", {"A=1", "|", "B=2", "|"}},
    {"line of spaces is a continuation", "A: 1\n   \nB: 2\n", {"A=1", "B=2", "|"}},
    {"every blank line ends a paragraph", "A: 1\n\n\nB: 2\n\n", {"A=1", "|", "|", "B=2", "|"}},
    {"line without colon ignored", "junk\nA: 1\nmore junk", {"A=1", "|"}},
    {"only junk gives nothing", "junk\n", {}},
    {"leading blank lines", "\n\nA: 1\n", {"|", "|", "A=1", "|"}},
};

TEST(ControlParagraphReaderTest, LineRules) {
  for (const ReaderCase& c : kReaderCases) {
    EXPECT_EQ(parse(c.text), c.events) << c.what;
  }
}

// Feeding a text in pieces gives the same result whatever the cut points,
// including cuts inside a line, right after a line feed and between "\r"
// and "\n".
TEST(ControlParagraphReaderTest, PiecesGiveTheSameResult) {
  for (const ReaderCase& c : kReaderCases) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      // Starting cut2 at cut covers each split into three parts, empty ones included. The five
      // bytes of "Key:\n" give 21 splits.
      for (std::size_t cut2 = cut; cut2 <= c.text.size(); ++cut2) {
        RecordingSink sink;
        ControlParagraphReader reader(sink);
        reader.feed(std::string_view(c.text).substr(0, cut));
        reader.feed(std::string_view(c.text).substr(cut, cut2 - cut));
        reader.feed(std::string_view(c.text).substr(cut2));
        reader.finish();
        EXPECT_EQ(sink.events, c.events) << c.what << " cut at " << cut << "," << cut2;
      }
    }
    RecordingSink bytes;
    ControlParagraphReader reader(bytes);
    // Each view points at the loop variable, which changes on the next round, so the reader must
    // have copied what it keeps before feed() returns.
    for (char ch : c.text) reader.feed(std::string_view(&ch, 1));
    reader.finish();
    EXPECT_EQ(bytes.events, c.events) << c.what << " byte by byte";
  }
}

// Lines of every length from 0 to 150 bytes, so that line feeds fall on
// every position of the reader's 64-byte steps; fed whole and in uneven
// pieces.
TEST(ControlParagraphReaderTest, LinesOfEveryLength) {
  std::string text;
  std::vector<std::string> expected;
  for (int length = 0; length <= 150; ++length) {
    // The shortest field line here is "K4: " with an empty value. Below 4 bytes the unsigned
    // subtraction for the value's length would wrap round, so these lines are made of spaces only.
    if (length < 4) {
      text += std::string(length, ' ') + "\n";  // blank or continuation
      if (length == 0) expected.emplace_back("|");
      continue;
    }
    const std::string key = "K" + std::to_string(length);
    // Key, colon, space and value add up to exactly the wanted length: for 10 that is "K10", two
    // bytes and five times "k".
    const std::string value(length - key.size() - 2, static_cast<char>('a' + length % 26));
    text += key + ": " + value + "\n";
    expected.push_back(key + "=" + value);
    // Now and then a continuation line and a blank line follow, so paragraph ends also fall at
    // shifting positions. Only the blank line adds an event.
    if (length % 7 == 0) {
      text += " continued\n\n";
      expected.emplace_back("|");
    }
  }
  // 150 is not a multiple of 7, so the last paragraph is still open and finish() has to end it.
  expected.emplace_back("|");
  EXPECT_EQ(parse(text), expected);
  for (std::size_t piece : {1u, 13u, 64u, 100u}) {
    RecordingSink sink;
    ControlParagraphReader reader(sink);
    for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(std::string_view(text).substr(at, piece));
    reader.finish();
    EXPECT_EQ(sink.events, expected) << "pieces of " << piece;
  }
}

TEST(ControlParagraphReaderTest, ALineBeyondTheLimitEndsTheReading) {
  // With a limit of 16 bytes; "A: " and 13 more make 16.
  const std::string fits = "A: " + std::string(13, 'x');
  // Three bytes and 14 more make 17, one above the limit.
  const std::string over = "B: " + std::string(14, 'y');
  // After an overlong line not even the open paragraph is ended: the second case stops at "Q=2"
  // with no "|", and R and S are never reported.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> events;
    bool overlong;
  } cases[] = {
      {"a line of the limit", fits + "\n\n", {"A=" + std::string(13, 'x'), "|"}, false},
      {"a longer line", "P: 1\n\nQ: 2\n" + over + "\nR: 3\n\nS: 4\n", {"P=1", "|", "Q=2"}, true},
      {"a longer last line", "P: 1\n\n" + over, {"P=1", "|"}, true},
      {"a longer continuation line", "P: 1\n " + std::string(20, 'z') + "\nQ: 2\n", {"P=1"}, true},
      {"a huge line without end", "P: 1\n\nQ: " + std::string(1000, 'q'), {"P=1", "|"}, true},
  };
  for (const Case& c : cases) {
    // Single bytes make the reader gather the line across calls, while the full size shows it the
    // line at once; both must stop at the same point. The size is also the loop's step, so a case
    // with an empty text would never finish.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, c.text.size()}) {
      RecordingSink sink;
      ControlParagraphReader reader(sink, 16);
      for (std::size_t at = 0; at < c.text.size(); at += piece) reader.feed(std::string_view(c.text).substr(at, piece));
      reader.finish();
      EXPECT_EQ(sink.events, c.events) << c.what << ", pieces of " << piece;
      EXPECT_EQ(reader.overlong(), c.overlong) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(ControlParagraphReaderTest, ReaderStartsAfreshAfterFinish) {
  RecordingSink sink;
  ControlParagraphReader reader(sink);
  // "B: par" has no line feed and is held back until finish(). Were it kept beyond that, the next
  // text would be joined to it as "B=parC: 3".
  reader.feed("A: 1\nB: par");
  reader.finish();
  reader.feed("C: 3");
  reader.finish();
  EXPECT_EQ(sink.events, (std::vector<std::string>{"A=1", "B=par", "|", "C=3", "|"}));
}

}  // namespace
}  // namespace kest
