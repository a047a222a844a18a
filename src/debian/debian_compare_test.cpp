#include "debian/debian_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest {
namespace {

struct CompareCase {
  std::string a;
  std::string b;
  int result;
};

// compare(a, b) == result and compare(b, a) == -result. The results are
// dpkg's (`dpkg --compare-versions`); the dpkg differential test checks
// the hardest of them against dpkg itself.
void expect_compare_both_ways(const std::vector<CompareCase>& cases) {
  for (const auto& c : cases) {
    const std::string label = "\"" + c.a + "\" vs \"" + c.b + "\"";
    EXPECT_EQ(DebianCompare::compare(c.a, c.b), c.result) << label;
    EXPECT_EQ(DebianCompare::compare(c.b, c.a), -c.result) << label << " (reversed)";
  }
}

TEST(DebianCompareTest, WorkedExamples) {
  expect_compare_both_ways({
      {"1.0", "1.0", 0},
      {"1.0", "1.1", -1},
      {"1.10", "1.9", 1},
      {"0.9", "1.0", -1},
      {"1.0.0", "1.0", 1},
      {"1.0", "1.0-1", -1},
      {"1.0-10", "1.0-9", 1},
      {"1:1.0", "2.0", 1},
      {"1.0~rc1", "1.0", -1},
      {"1.0~rc1", "1.0~rc2", -1},
      {"7.4", "7.4~beta", 1},
      {"1.0", "1.0a", -1},
      {"1.0a", "1.0+b1", -1},
      {"1.0", "1.0+b1", -1},
      {"1.0", "1.0.1", -1},
      {"1.0+1", "1.0.1", -1},
      {"1.0.1", "1.0a", 1},
      {"1.0+b1", "1.0.1", -1},
      {"2.0-1ubuntu1", "2.0-1", 1},
      {"3.2.1-0ubuntu1", "3.2.1-0ubuntu1.1", -1},
      {"2.6.32-5", "2.6.32-5+b1", -1},
      {"1.2-3-4", "1.2-3-5", -1},
  });
}

// The weight of each character class where runs of non-digits meet: '~'
// below the end of the text, the end below a letter, capitals below small
// letters, letters below every other byte, other bytes by their code.
TEST(DebianCompareTest, CharacterWeights) {
  expect_compare_both_ways({
      {"1~", "1", -1},
      {"1~~", "1~", -1},
      {"1~~a", "1~~", 1},
      {"1~a", "1~~", 1},
      {"1", "1a", -1},
      {"1A", "1a", -1},
      {"1z", "1+", -1},
      {"1+", "1.", -1},
      {"1.", "1~a", 1},
      {"1-1~", "1-1", -1},
      // A run ends where a digit starts; the end of a run and a digit both
      // weigh nothing against each other, so the digit run decides.
      {"1.0a", "1.0a1", -1},
      {"1.0~rc", "1.0~rc1", -1},
      {"1.0.", "1.0.1", -1},
      {"1.0.", "1.0.a", -1},
      {"1.0+", "1.0+.", -1},
      {"1.0a.1", "1.0ab", 1},  // the '.' outweighs the letter 'b'
      {"1.0a", "1.0.1", -1},
  });
}

TEST(DebianCompareTest, DigitRunsAreNumbersOfAnySize) {
  expect_compare_both_ways({
      {"1.01", "1.1", 0},
      {"1.01", "1.001", 0},
      {"1.01a", "1.1b", -1},
      {"1.001.5", "1.1.4", 1},
      {"1.0", "1.00", 0},
      {"1.99999999999999999999", "1.100000000000000000000", -1},
      {"12345678901234567890", "12345678901234567891", -1},
      {"1.000000000000000000000000000002", "1.3", -1},
  });
}

TEST(DebianCompareTest, SplittingAndEpochs) {
  expect_compare_both_ways({
      {" 1.0 ", "1.0", 0},
      {"\t1.0\r\n", "1.0", 0},
      {"0:1.0", "1.0", 0},
      {"1.0-0", "1.0", 0},  // no revision orders as an empty one
      {"10:1.0", "10:2.0", -1},
      {"11:1.0", "11:2.0", -1},
      {"11:1", "9:1", 1},
      {"100:1", "11:1", 1},
      {"00011:1", "9:1", 1},
      {"99999999999999999999:1", "99999999999999999998:2", 1},
      {"11:1.0", "10:9.0", 1},
      {"1:2.0:3-1", "1:2.0", 1},  // only the first ':' ends the epoch
      // The revision starts after the last hyphen.
      {"1.0-2-3", "1.0-2-4", -1},
      {"1.0-2-3", "1.0-10", 1},  // upstream "1.0-2" against "1.0"
      {"1.0-beta-1", "1.0-1", 1},
      {"1.0-2-1", "1.0-10", 1},
  });
}

TEST(DebianCompareTest, RelationsAsDpkgReadsThem) {
  using R = DebianCompare::Relation;
  struct {
    const char* op;
    R relation;
  } operators[] = {
      {"", R::kAny},           {"  ", R::kAny},           {"=", R::kEqual},           {">>", R::kLater},
      {"<<", R::kEarlier},     {">=", R::kLaterOrEqual},  {" >= ", R::kLaterOrEqual}, {"<=", R::kEarlierOrEqual},
      {">", R::kLaterOrEqual}, {"<", R::kEarlierOrEqual}, {"==", R::kUnknown},        {"!=", R::kUnknown},
      {"=>", R::kUnknown},     {"> >", R::kUnknown},
  };
  for (const auto& c : operators) EXPECT_EQ(DebianCompare::parse_relation(c.op), c.relation) << "[" << c.op << "]";

  struct {
    const char* a;
    const char* op;
    const char* b;
    bool holds;
  } cases[] = {
      {"1.0", "", "2.0", true},    {"2.0", ">>", "1.0", true},    {"1.0", ">>", "1.0", false},
      {"1.0", "<<", "2.0", true},  {"1.0", "<<", "1.0", false},   {"1.0", "=", "1.0", true},
      {"1.0", "=", "1.1", false},  {"1.0", "=", "0:1.0-0", true}, {"1.0", "<=", "1.0", true},
      {"1.1", "<=", "1.0", false}, {"2.0", ">=", "1.0", true},    {"1.0", ">=", "2.0", false},
      {"1.0", ">", "1.0", true},   {"2.0", ">", "1.0", true},     {"1.0", ">", "2.0", false},
      {"1.0", "<", "1.0", true},   {"1.0", "<", "2.0", true},     {"2.0", "<", "1.0", false},
      {"1.0", "==", "1.0", false}, {"11:1", ">>", "9:1", true},   {"1.0~rc1", "<<", "1.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DebianCompare::satisfies(c.a, DebianCompare::parse_relation(c.op), c.b), c.holds)
        << c.a << " [" << c.op << "] " << c.b;
  }
}

}  // namespace
}  // namespace kest
