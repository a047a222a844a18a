/*
 * Checks quoting and splitting separately against fixed texts, then together by a round trip. The
 * separate tables matter because a round trip alone would also pass if both functions shared the
 * same wrong rule.
 */
#include "os/windows_command_line.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

TEST(WindowsCommandLineTest, QuotesOnlyWhatNeedsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"axel", "axel"},
      {"C:\\Program Files\\kest\\aria2c.exe", "\"C:\\Program Files\\kest\\aria2c.exe\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
      {"C:\\no\\blank\\", "C:\\no\\blank\\"},  // no quotes, so the backslashes stay single
      {"tab\there", "\"tab\there\""},
      {"--header=Range: bytes=0-", "\"--header=Range: bytes=0-\""},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;
}

// A lost empty argument, a wrong separator or a miscounted backslash shows up as a difference from
// the input vector. Characters such as % and & must pass untouched, as neither function gives them
// a meaning.
TEST(WindowsCommandLineTest, EveryArgumentComesBackUnchanged) {
  const std::vector<std::vector<std::string>> vectors = {
      {"prog.exe"},
      {"prog.exe", "", "x"},
      {"C:\\Program Files\\a b\\prog.exe", "-o", "C:\\Users\\me\\kest system\\projects\\p\\f.deb"},
      {"p", "\"", "\\", "\\\\", "a\\\\\"b", "trailing\\", "trailing blank \\", " lead", "two  blanks"},
      {"p", "%PATH%", "a&b|c", "^x", "<in>", "new\nline"},
  };
  for (const auto& arguments : vectors) {
    const std::string line = windows_command_line(arguments);
    EXPECT_EQ(split_windows_command_line(line), arguments) << line;
  }
}

// Covers forms the quoting side does not produce, such as quotes that open in mid-argument. Three
// backslashes and a quote before x give 3 / 2 = 1 backslash, a literal quote and x.
TEST(WindowsCommandLineTest, SplitsAsWindowsDoes) {
  // Lines written by hand, as other programs write them.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  a   b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\\\\\\\"x", {"\\\"x"}},
      {"a\\\\b", {"a\\\\b"}},
      {"\"\"", {""}},
      {"\"a\"\"b\"", {"a\"b"}},
  };
  for (const auto& [line, arguments] : cases) EXPECT_EQ(split_windows_command_line(line), arguments) << line;
}

}  // namespace
}  // namespace kest
