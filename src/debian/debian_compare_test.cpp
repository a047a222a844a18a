#include "debian/debian_compare.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

namespace kest {
namespace {

struct CompareCase {
  OptString a;
  OptString b;
  int result;
};

// compare(a, b) == result and compare(b, a) == -result.
void expect_compare_both_ways(const std::vector<CompareCase>& cases) {
  for (const auto& c : cases) {
    const std::string label = (c.a ? "\"" + *c.a + "\"" : "absent") + " vs " + (c.b ? "\"" + *c.b + "\"" : "absent");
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
      {"2.0-1ubuntu1", "2.0-1", 1},
      {"3.2.1-0ubuntu1", "3.2.1-0ubuntu1.1", -1},
      {"2.6.32-5", "2.6.32-5+b1", -1},
      {"1.2-3-4", "1.2-3-5", -1},
  });
}

TEST(DebianCompareTest, AbsentArguments) {
  EXPECT_EQ(DebianCompare::compare(std::nullopt, "1.0"), 0);
  EXPECT_EQ(DebianCompare::compare("1.0", std::nullopt), 0);
  EXPECT_EQ(DebianCompare::compare(std::nullopt, std::nullopt), 0);

  // An absent part sorts below every present one, the empty one included.
  struct {
    OptString a, b;
    int result;
  } parts[] = {
      {std::nullopt, std::nullopt, 0}, {std::nullopt, "", -1}, {"", std::nullopt, 1},
      {std::nullopt, "1", -1},         {"", "", 0},            {"", "1", 1},
  };
  for (const auto& c : parts) {
    EXPECT_EQ(DebianCompare::compare_version_string(c.a, c.b), c.result)
        << (c.a ? *c.a : "absent") << " vs " << (c.b ? *c.b : "absent");
  }
  // Hence a version without revision is below the same one with an empty revision.
  expect_compare_both_ways({{"1.0", "1.0-", -1}});
}

TEST(DebianCompareTest, SplittingAndEpochs) {
  expect_compare_both_ways({
      {" 1.0 ", "1.0", 0},
      {"\t1.0\r\n", "1.0", 0},
      {"x:1.0", "1.0", 0},
      {"0:1.0", "1.0", 0},
      {"11:1.0", "11:2.0", 0},  // epoch 11: neither part is read
      {"10:1.0", "10:2.0", -1},
      {"11:1.0", "10:9.0", 1},  // epochs still order when the parts are not read
      {"-1:9.0", "0.1", -1},
      {"1:2.0:3-1", "1:2.0", 0},
      {"1.0-beta-1", "1.0-1", 1},  // revision "beta-1": a letter meets a digit
      {"1.0-2-1", "1.0-10", -1},   // revision "2-1" against "10"
  });
}

// Where this ordering and dpkg's part ways, and the two open points: digit
// runs of equal value but different length, and digit runs of any length.
TEST(DebianCompareTest, RunRulesAtTheEndOfTextAndInDigitRuns) {
  expect_compare_both_ways({
      // The end of text (a space, weight 32) meets a digit (weight 0).
      {"1.0a", "1.0a1", 1},
      {"1.0~rc", "1.0~rc1", 1},
      // A delimiter run reaching the end: ". " against ".".
      {"1.0.", "1.0.1", 1},
      {"1.0.", "1.0.a", 1},
      {"1.0+", "1.0+.", -1},  // "+ " against "+.": the space is the smaller byte
      // Tilde runs compare byte-wise: the longer run is greater.
      {"1.0~~", "1.0~", 1},
      {"1.0~~", "1.0~~a", -1},
      {"1.0~a", "1.0~~", -1},
      // A letter run that is a prefix of the other's is smaller whatever follows.
      {"1.0a.1", "1.0ab", -1},
      // Leading zeros: equal values are equal and the rest decides.
      {"1.01", "1.1", 0},
      {"1.01", "1.001", 0},
      {"1.01a", "1.1b", -1},
      {"1.001.5", "1.1.4", 1},
      {"1.0", "1.00", 0},
      // Runs past every integer type.
      {"1.99999999999999999999", "1.100000000000000000000", -1},
      {"12345678901234567890", "12345678901234567891", -1},
      {"1.000000000000000000000000000002", "1.3", -1},
  });
}

TEST(DebianCompareTest, RelationalOperators) {
  struct {
    OptString a, b, op;
    bool holds;
  } cases[] = {
      {"1.0", "2.0", std::nullopt, true}, {"1.0", "2.0", "", true},       {"1.0", "2.0", "  ", true},
      {"2.0", "1.0", ">>", true},         {"1.0", "1.0", ">>", false},    {"1.0", "2.0", "<<", true},
      {"1.0", "1.0", "<<", false},        {"1.0", "1.0", "=", true},      {"1.0", "1.1", "=", false},
      {"1.0", "1.0", "<=", true},         {"1.1", "1.0", "<=", false},    {"2.0", "1.0", " >= ", true},
      {"1.0", "2.0", " >= ", false},      {"1.0", "1.0", ">", false},     {"2.0", "1.0", ">", false},
      {"1.0", "2.0", "<", false},         {"1.0", "1.0", "==", false},    {std::nullopt, "1.0", "=", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DebianCompare::compare_equality_string(c.a, c.b, c.op), c.holds)
        << (c.a ? *c.a : "absent") << " [" << (c.op ? *c.op : "absent") << "] " << (c.b ? *c.b : "absent");
  }
}

TEST(DebianCompareTest, VersionDataSplitsEpochVersionAndRevision) {
  struct {
    const char* raw;
    std::int32_t epoch;
    OptString version, revision;
  } cases[] = {
      {"1.0", 0, "1.0", std::nullopt},
      {"1:2.0-3", 1, "2.0", "3"},
      {"1.0-beta-1", 0, "1.0", "beta-1"},
      {"1:2.0:3-1", 1, "2.0", std::nullopt},
      {"x:1.0", 0, "1.0", std::nullopt},
      {" +2:1.0", 2, "1.0", std::nullopt},
      {"10:1.0-1", 10, "1.0", "1"},
      {"11:1.0-1", 11, std::nullopt, std::nullopt},
      {"-1:1.0", -1, std::nullopt, std::nullopt},
      {"99999999999:1.0", INT32_MAX, std::nullopt, std::nullopt},
      {"1.0-", 0, "1.0", ""},
      {"3:", 3, "", std::nullopt},
      {"", 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const DebianCompare::VersionData data(c.raw);
    EXPECT_EQ(data.epoch(), c.epoch) << c.raw;
    EXPECT_EQ(data.version(), c.version) << c.raw;
    EXPECT_EQ(data.revision(), c.revision) << c.raw;
  }
}

TEST(DebianCompareTest, TokenClassesAndOrders) {
  struct {
    char token;
    const char* type;
    int order;
  } cases[] = {
      {'a', "alpha", 97},     {'Z', "alpha", 90},     {'0', "digit", 0},       {'9', "digit", 0},
      {'~', "tilde", -1},     {' ', "delimit", 32},   {'\t', "delimit", 9},    {'\r', "delimit", 13},
      {'\v', "delimit", 267}, {'+', "delimit", 299},  {'-', "delimit", 301},   {'.', "delimit", 302},
      {':', "delimit", 314},  {'_', "delimit", 351},  {'\x80', "delimit", 128}, {'\xff', "delimit", 255},
  };
  for (const auto& c : cases) {
    const DebianCompare::VersionTokenType token(c.token);
    EXPECT_EQ(token.get_token(), c.token);
    EXPECT_EQ(token.get_token_type(), c.type) << static_cast<int>(c.token);
    EXPECT_EQ(token.get_token_order(), c.order) << static_cast<int>(c.token);
  }

  // Characters of different classes must never weigh the same, or a class
  // change could go unnoticed.
  std::map<int, std::string> class_of_order;
  for (int byte = 0; byte < 256; ++byte) {
    const DebianCompare::VersionTokenType token(static_cast<char>(byte));
    const auto it = class_of_order.emplace(token.get_token_order(), token.get_token_type()).first;
    EXPECT_EQ(it->second, token.get_token_type()) << "order " << it->first << " of byte " << byte;
  }
}

}  // namespace
}  // namespace kest
