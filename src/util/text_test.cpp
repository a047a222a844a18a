/*
 * Checks the text helpers against small tables of inputs and results, and also covers path joining
 * and the order in which a signal runs its handlers.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include "util/path.h"
#include "util/signal.h"

namespace kest {
namespace {

TEST(TextTest, ParseLeadingInt) {
  struct Case {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"9090", 9090}, {"9090abc", 9090}, {"  42", 42}, {"-1", -1},  {"+7", 7},
      {"abc", 0},     {"", 0},           {"-", 0},     {" - 1", 0}, {"99999999999999999999999", INT64_MAX},
  };
  // " - 1" gives 0 because the digits must follow the sign directly; the long run of nines
  // saturates instead of wrapping.
  for (const auto& c : cases) EXPECT_EQ(parse_leading_int(c.text), c.value) << c.text;
}

TEST(TextTest, SplitKeepsEmptyPiecesAndHonoursLimit) {
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // The rest after the last separator is stored even when empty, so an empty text gives one empty
  // piece and not an empty list.
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a b c d", " ", 3), (std::vector<std::string>{"a", "b", "c d"}));
  EXPECT_EQ(split("a<split>b", "<split>"), (std::vector<std::string>{"a", "b"}));
}

TEST(TextTest, TrimRemovesAsciiWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trimmed(" \t a b \r\n"), "a b");
  // These two bytes are a no-break space in UTF-8. Neither is in the ASCII set, so both stay.
  EXPECT_EQ(trim("\xC2\xA0x"), "\xC2\xA0x");
}

TEST(PathTest, BuildPathJoinsWithOneSeparator) {
  EXPECT_EQ(build_path({"/a", "b"}), "/a/b");
  EXPECT_EQ(build_path({"/a/", "/b"}), "/a/b");
  EXPECT_EQ(build_path({"/", "etc"}), "/etc");
  EXPECT_EQ(build_path({"", "x"}), "x");
}

TEST(SignalTest, HandlersRunInConnectionOrderAndCanBeDisconnected) {
  Signal<int> s;
  std::vector<int> seen;
  s.connect([&](int v) { seen.push_back(v); });
  auto id = s.connect([&](int v) { seen.push_back(v * 10); });
  s.emit(1);
  s.disconnect(id);
  // Only the first handler is left, so this adds 2 and no 20.
  s.emit(2);
  EXPECT_EQ(seen, (std::vector<int>{1, 10, 2}));
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

TEST(TextTest, WordsAndLowerCase) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a", {"a"}},
      {" deb  deb-src\tdeb\n", {"deb", "deb-src", "deb"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(words_of(text), words) << text;
  // The two bytes of the non-ASCII letter stay as they are. The expected literal is split because
  // a hex escape takes in every hex digit that follows, and "b" is one.
  EXPECT_EQ(to_lower("Signed-By: ÄB"),
            "signed-by: \xc3\x84"
            "b");
}

}  // namespace
}  // namespace kest
