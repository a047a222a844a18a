/*
 * Exercises paging and name-prefix search on PackageQuery, over queries built from a list and from
 * a map. Small builders make named records and pass them to package_list or package_map. The
 * returned records are then turned back into list positions and compared with an expected run of
 * numbers. Within a test the query keeps its paging position from one call to the next, so the
 * expectations depend on the order of the calls and on each set_index between them.
 */
#include "debian/package_query.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace kest {
namespace {

// Each record made here gets a name, which is what lets the other helpers and the tests
// dereference name() without a check.
PackagePtr make(const std::string& name, const char* version = nullptr) {
  auto p = std::make_shared<Package>();
  p->set_name(name);
  if (version) p->set_value("Version", version);
  return p;
}

std::vector<PackagePtr> make_all(const std::vector<std::string>& names) {
  std::vector<PackagePtr> out;
  for (const auto& n : names) out.push_back(make(n));
  return out;
}

// "pkg00" .. "pkg<n-1>", already in name order.
std::vector<std::string> numbered(int n) {
  // The two-digit padding keeps numeric order equal to name order only up to n = 100; "pkg100"
  // would sort before "pkg11".
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(format("pkg%02d", i));
  return names;
}

// Keys each record by its own name, so of several records with one name the last one stays. Each
// record must be non-null and have a name.
std::shared_ptr<const PackageMap> map_of(const std::vector<PackagePtr>& records) {
  auto map = std::make_shared<PackageMap>();
  for (const auto& r : records) (*map)[*r->name()] = r;
  return map;
}

// The positions in `list` of the records returned, to compare with the
// expected positions.
std::vector<int> positions(const PackageQuery& q, const std::vector<PackagePtr>& got) {
  std::vector<int> out;
  const auto& list = q.get_current_package_list();
  for (const auto& r : got) {
    // Records are matched by pointer, not by name, so two records both named "bash" are told
    // apart. A record that is not in the list shows up as -1, which no expected range in these
    // tests contains.
    int at = -1;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] == r) at = static_cast<int>(i);
    }
    out.push_back(at);
  }
  return out;
}

// Both ends are included and the direction follows the arguments: range(5, 0) gives 5, 4, 3, 2, 1,
// 0, the order in which previous returns records. Equal ends give one number, so the result cannot
// be empty; the tests check for nothing returned with empty() instead.
std::vector<int> range(int from, int to_inclusive) {
  std::vector<int> out;
  if (from <= to_inclusive) {
    for (int i = from; i <= to_inclusive; ++i) out.push_back(i);
  } else {
    for (int i = from; i >= to_inclusive; --i) out.push_back(i);
  }
  return out;
}

std::shared_ptr<PackageQuery> fifty() {
  return PackageQuery::package_list(make_all(numbered(50)), PackageQueryType::SOME);
}

TEST(PackageQueryTest, DesignExampleOfFiftyRecords) {
  auto q = fifty();
  q->set_index(0);
  // A count of 20 yields 21 records, because next reads count + 1: positions 0 to 20, leaving the
  // position at 21.
  EXPECT_EQ(positions(*q, q->next(20)), range(0, 20));
  EXPECT_EQ(q->get_index(), 21);
  EXPECT_EQ(positions(*q, q->next(20)), range(21, 41));
  EXPECT_EQ(q->get_index(), 42);
  // The record at the position itself comes first, so 42 is returned here although the last next
  // stopped at 41. Then 42 - 21 = 21 is the first position not read and becomes the new one.
  EXPECT_EQ(positions(*q, q->previous(20)), range(42, 22));
  EXPECT_EQ(q->get_index(), 21);
}

TEST(PackageQueryTest, NextRunsToTheEnd) {
  auto q = fifty();
  q->set_index(42);
  // 42 + 21 = 63 is cut to the list length, so 8 records come back and the position rests at 50,
  // one past the last record.
  EXPECT_EQ(positions(*q, q->next(20)), range(42, 49));
  EXPECT_EQ(q->get_index(), 50);
  EXPECT_TRUE(q->next(20).empty());
  EXPECT_EQ(q->get_index(), 50);
}

TEST(PackageQueryTest, PreviousRunsDownToZero) {
  auto q = fifty();
  q->set_index(5);
  // 5 - 21 is below the list and is raised to -1, which marks that record 0 has been returned. The
  // second call stops at once on a position that is not above 0, so it does not move further down.
  EXPECT_EQ(positions(*q, q->previous(20)), range(5, 0));
  EXPECT_EQ(q->get_index(), -1);
  EXPECT_TRUE(q->previous(20).empty());
  EXPECT_EQ(q->get_index(), -1);
}

TEST(PackageQueryTest, AbsentPositionAndPositionZero) {
  auto q = fifty();
  EXPECT_FALSE(q->get_index().has_value());
  // A new query has no position, and paging does not start one by itself: both calls return
  // nothing until set_index is called.
  EXPECT_TRUE(q->next(20).empty());
  EXPECT_TRUE(q->previous(20).empty());
  EXPECT_FALSE(q->get_index().has_value());
  q->set_index(0);
  // Position 0 counts as already at the start for previous, so record 0 is not returned from here;
  // it is reached only when reading down from a higher position.
  EXPECT_TRUE(q->previous(20).empty());
  EXPECT_EQ(q->get_index(), 0);
}

TEST(PackageQueryTest, CountMinusOne) {
  auto q = fifty();
  q->set_index(0);
  // The count becomes 50 - 0 + 1 = 51, so 52 records are asked for and the list end cuts them to
  // 50.
  EXPECT_EQ(positions(*q, q->next(-1)), range(0, 49));
  EXPECT_EQ(q->get_index(), 50);

  q->set_index(30);
  EXPECT_EQ(positions(*q, q->next(-1)), range(30, 49));
  EXPECT_EQ(q->get_index(), 50);

  // previous takes -1 as the list length minus the position plus 1 too,
  // so from 42 it reads 50 - 42 + 1 + 1 = 10 records, not down to 0.
  q->set_index(42);
  EXPECT_EQ(positions(*q, q->previous(-1)), range(42, 33));
  EXPECT_EQ(q->get_index(), 32);
  q->set_index(3);
  // From 3 the count is 50 - 3 + 1 = 48, more than enough to reach record 0, unlike the read from
  // 42 above.
  EXPECT_EQ(positions(*q, q->previous(-1)), range(3, 0));
  EXPECT_EQ(q->get_index(), -1);
}

TEST(PackageQueryTest, OtherCounts) {
  auto q = fifty();
  q->set_index(10);
  EXPECT_EQ(positions(*q, q->next(0)), range(10, 10));
  EXPECT_EQ(q->get_index(), 11);
  // Turning round does not repeat the record just returned: next gave 10 and moved to 11, so
  // previous starts with 11.
  EXPECT_EQ(positions(*q, q->previous(0)), range(11, 11));
  EXPECT_EQ(q->get_index(), 10);
  // Below -1 there is nothing to read and the position stays.
  EXPECT_TRUE(q->next(-2).empty());
  EXPECT_TRUE(q->previous(-5).empty());
  EXPECT_EQ(q->get_index(), 10);
  // Huge counts do not overflow.
  EXPECT_EQ(positions(*q, q->next(INT_MAX)), range(10, 49));
  EXPECT_EQ(q->get_index(), 50);
  q->set_index(7);
  EXPECT_EQ(positions(*q, q->previous(INT_MAX)), range(7, 0));
  EXPECT_EQ(q->get_index(), -1);
  q->set_index(0);
  // Only -1 has a special meaning among negative counts. INT_MIN + 1 is still not positive, so
  // next returns before touching the position.
  EXPECT_TRUE(q->next(INT_MIN).empty());
  EXPECT_EQ(q->get_index(), 0);
}

// Positions that name no record: previous at the list length starts at the
// last record, next before the list starts at 0; nothing reads outside.
TEST(PackageQueryTest, OutOfListPositionsAreClamped) {
  auto q = fifty();
  q->set_index(0);
  q->next(-1);
  ASSERT_EQ(q->get_index(), 50);
  // From 50 the read starts at 49 and takes 3 records, so the new position is 49 - 3 = 46.
  EXPECT_EQ(positions(*q, q->previous(2)), range(49, 47));
  EXPECT_EQ(q->get_index(), 46);

  q->set_index(2);
  EXPECT_EQ(positions(*q, q->previous(20)), range(2, 0));
  ASSERT_EQ(q->get_index(), -1);
  EXPECT_EQ(positions(*q, q->next(1)), range(0, 1));
  EXPECT_EQ(q->get_index(), 2);

  // Positions set from outside the list altogether.
  q->set_index(1000);
  // A next that finds nothing leaves the position as it was set, at 1000, rather than pulling it
  // back to the list length.
  EXPECT_TRUE(q->next(5).empty());
  EXPECT_EQ(q->get_index(), 1000);
  EXPECT_EQ(positions(*q, q->previous(1)), range(49, 48));
  EXPECT_EQ(q->get_index(), 47);
  q->set_index(INT_MAX);
  EXPECT_EQ(positions(*q, q->previous(-1)), range(49, 47));  // count 50 - 49 + 1
  q->set_index(-7);
  EXPECT_TRUE(q->previous(5).empty());
  // The position is still -7 because previous returned early; next raises it to 0, reads one
  // record and stores 1.
  EXPECT_EQ(positions(*q, q->next(0)), range(0, 0));
  EXPECT_EQ(q->get_index(), 1);
  q->set_index(INT_MIN);
  // The position is raised to 0 before the count for -1 is worked out, so the subtraction uses 0
  // and not INT_MIN.
  EXPECT_EQ(positions(*q, q->next(-1)), range(0, 49));
  EXPECT_EQ(q->get_index(), 50);
}

TEST(PackageQueryTest, EmptyList) {
  auto q = PackageQuery::package_list({}, PackageQueryType::SOME);
  // The indexes cover the different early returns: -1 and 0 stop previous at its first check,
  // while 1 and 5 pass it and are then clamped to length - 1 = -1, which means there is no last
  // record to read.
  for (int index : {-1, 0, 1, 5}) {
    q->set_index(index);
    EXPECT_TRUE(q->next(-1).empty()) << index;
    EXPECT_TRUE(q->previous(-1).empty()) << index;
    EXPECT_TRUE(q->next(20).empty()) << index;
    EXPECT_TRUE(q->previous(20).empty()) << index;
  }
  // The empty text is a prefix of every name, yet with no records there is nothing to match, so
  // the answer is -1 and not 0.
  EXPECT_EQ(q->find_index(""), -1);
  EXPECT_EQ(q->find_index("bash"), -1);
  EXPECT_EQ(q->find_package("bash"), nullptr);
  EXPECT_TRUE(q->find_starts_with("", -1).empty());
}

TEST(PackageQueryTest, MakersSetListMapTypeAndPosition) {
  // "bash" appears twice on purpose: the map keeps one record per key and lists 3, while the list
  // query keeps all 4.
  auto records = make_all({"zsh", "bash", "apt", "bash"});
  auto map = map_of(records);
  auto mq = PackageQuery::package_map(map, PackageQueryType::ALL);
  EXPECT_EQ(mq->get_query_type(), PackageQueryType::ALL);
  EXPECT_EQ(mq->get_current_package_map(), map);  // shared, not copied
  EXPECT_FALSE(mq->get_index().has_value());
  ASSERT_EQ(mq->get_current_package_list().size(), 3u);
  EXPECT_EQ(*mq->get_current_package_list()[0]->name(), "apt");
  EXPECT_EQ(*mq->get_current_package_list()[1]->name(), "bash");
  EXPECT_EQ(*mq->get_current_package_list()[2]->name(), "zsh");

  auto lq = PackageQuery::package_list(records, PackageQueryType::SOME);
  EXPECT_EQ(lq->get_query_type(), PackageQueryType::SOME);
  EXPECT_EQ(lq->get_current_package_map(), nullptr);
  EXPECT_FALSE(lq->get_index().has_value());
  ASSERT_EQ(lq->get_current_package_list().size(), 4u);
  EXPECT_EQ(*records[0]->name(), "zsh");  // the caller's list is not reordered
  lq->set_index(std::nullopt);
  EXPECT_FALSE(lq->get_index().has_value());
}

TEST(PackageQueryTest, ListSortIsStableByName) {
  auto b1 = make("bash", "1");
  auto b2 = make("bash", "2");
  auto b3 = make("bash", "3");
  // The versions go in as 2, 1, 3 and must come out in that order, which shows that the sort looks
  // at the name alone.
  auto q = PackageQuery::package_list({b2, make("zsh"), b1, make("apt"), b3}, PackageQueryType::SOME);
  const auto& list = q->get_current_package_list();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(*list[0]->name(), "apt");
  EXPECT_EQ(list[1], b2);
  EXPECT_EQ(list[2], b1);
  EXPECT_EQ(list[3], b3);
  EXPECT_EQ(*list[4]->name(), "zsh");
  EXPECT_EQ(q->find_index("bash"), 1);  // the first of equal names
}

TEST(PackageQueryTest, NullRecordsAndNullMapAreSkipped) {
  auto q = PackageQuery::package_list({nullptr, make("b"), nullptr, make("a")}, PackageQueryType::SOME);
  ASSERT_EQ(q->get_current_package_list().size(), 2u);
  // Positions count only the kept records: with both nulls dropped the list is a, b.
  EXPECT_EQ(q->find_index("b"), 1);

  auto map = std::make_shared<PackageMap>();
  (*map)["a"] = make("a");
  (*map)["b"] = nullptr;
  auto mq = PackageQuery::package_map(map, PackageQueryType::ALL);
  ASSERT_EQ(mq->get_current_package_list().size(), 1u);
  EXPECT_EQ(mq->find_package("b"), nullptr);
  // The key exists but holds null, so the probe stays "b" instead of being taken from a record,
  // and the list holds only "a".
  EXPECT_EQ(mq->find_index("b"), -1);

  auto empty = PackageQuery::package_map(nullptr, PackageQueryType::ALL);
  EXPECT_EQ(empty->get_current_package_map(), nullptr);
  EXPECT_TRUE(empty->get_current_package_list().empty());
  // Without a map the lookup goes through find_index on the empty list, so no null map is
  // dereferenced.
  EXPECT_EQ(empty->find_package("a"), nullptr);
}

TEST(PackageQueryTest, FindIndexFindsFirstNameWithPrefix) {
  auto q = PackageQuery::package_list(make_all({"apt", "bash", "bash-completion", "bashtop", "bc", "zsh"}),
                                      PackageQueryType::SOME);
  EXPECT_EQ(q->find_index("apt"), 0);
  EXPECT_EQ(q->find_index("bash"), 1);  // the exact name comes before longer ones
  EXPECT_EQ(q->find_index("bash-"), 2);
  EXPECT_EQ(q->find_index("basht"), 3);
  EXPECT_EQ(q->find_index("bas"), 1);
  EXPECT_EQ(q->find_index("b"), 1);
  EXPECT_EQ(q->find_index("bc"), 4);
  EXPECT_EQ(q->find_index(""), 0);
  EXPECT_EQ(q->find_index("a"), 0);
  // The search lands on "apt", the first name not below "aa", so the prefix check after the binary
  // search is what turns this into -1.
  EXPECT_EQ(q->find_index("aa"), -1);
  EXPECT_EQ(q->find_index("bashx"), -1);
  EXPECT_EQ(q->find_index("c"), -1);
  EXPECT_EQ(q->find_index("zsh-extra"), -1);
  // Here the search runs off the end of the list, which must be tested before the record is looked
  // at.
  EXPECT_EQ(q->find_index("zzz"), -1);
  // Matching is case-sensitive; "A" sorts before every name here and lands on "apt", which does
  // not start with it.
  EXPECT_EQ(q->find_index("A"), -1);
}

// The binary search gives the same answer as the plain definition (the first
// record whose name starts with the probe), for every prefix of every name
// and for names that fall between them.
TEST(PackageQueryTest, FindIndexMatchesLinearDefinition) {
  // The names with \x80 matter because the list is sorted by Package::name_less while the binary
  // search compares string views, which order bytes as unsigned. If the two disagreed on bytes
  // above 0x7f, the search could miss a match.
  const std::vector<std::string> names = {
      "a",       "a",      "a+",         "a-b",     "a0",   "aa",     "aab",   "ab",      "abc",    "abc-dev",
      "abd",     "b",      "g++",        "g++-12",  "gcc",  "gcc-12", "lib",   "lib32z1", "libc6",  "libc6-dev",
      "libc6.1", "libfoo", "libfoo-dev", "libfoo1", "libg", "z",      "z\x80", "zz",      "\x80pkg"};
  auto q = PackageQuery::package_list(make_all(names), PackageQueryType::SOME);
  // The two "a" records share a key, so the map lists one record fewer than the list query, and
  // later positions differ by one.
  auto mq = PackageQuery::package_map(map_of(q->get_current_package_list()), PackageQueryType::ALL);
  std::vector<std::string> probes = {"", "0", "Z", "a,", "ab-", "libc", "libc7", "libfoo-", "zzz", "\x7f", "\xff"};
  for (const auto& n : names) {
    for (std::size_t len = 0; len <= n.size(); ++len) probes.push_back(n.substr(0, len));
    // "!" sorts below every character used in these names, so this probe falls just after the name
    // and before its longer forms; the "\xff" probe falls after all of them.
    probes.push_back(n + "!");
    probes.push_back(n + "\xff");
  }
  for (const auto* query : {q.get(), mq.get()}) {
    const auto& list = query->get_current_package_list();
    for (const auto& probe : probes) {
      // The expected position is worked out anew for each query because their lists differ.
      // Comparing with the plain probe is right for the map too: its keys equal its records'
      // names, so find_index does not change the probe.
      int expected = -1;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (std::string_view(*list[i]->name()).starts_with(probe)) {
          expected = static_cast<int>(i);
          break;
        }
      }
      EXPECT_EQ(query->find_index(probe), expected) << '"' << probe << '"';
    }
  }
}

TEST(PackageQueryTest, FindPackageOnMapAndListQueries) {
  auto bash = make("bash");
  auto completion = make("bash-completion");
  auto zsh = make("zsh");

  auto with_bash = PackageQuery::package_map(map_of({bash, completion, zsh}), PackageQueryType::ALL);
  EXPECT_EQ(with_bash->find_package("bash"), bash);
  EXPECT_EQ(with_bash->find_package("bash-completion"), completion);

  // A map query looks the name up exactly; a list query takes the first
  // record whose name starts with it.
  auto map_no_bash = PackageQuery::package_map(map_of({completion, zsh}), PackageQueryType::SOME);
  EXPECT_EQ(map_no_bash->find_package("bash"), nullptr);
  EXPECT_EQ(map_no_bash->find_package("bas"), nullptr);
  // find_index matches by prefix even on a map query, so it finds "bash-completion" where
  // find_package finds nothing.
  EXPECT_EQ(map_no_bash->find_index("bash"), 0);
  auto list_no_bash = PackageQuery::package_list({zsh, completion}, PackageQueryType::SOME);
  EXPECT_EQ(list_no_bash->find_package("bash"), completion);
  EXPECT_EQ(list_no_bash->find_package("z"), zsh);
  EXPECT_EQ(list_no_bash->find_package("dash"), nullptr);
  auto list_with_bash = PackageQuery::package_list({zsh, completion, bash}, PackageQueryType::SOME);
  // The exact name sorts before its longer forms, so a list query returns it whenever it is
  // present.
  EXPECT_EQ(list_with_bash->find_package("bash"), bash);
}

// Names of the listing used by the prefix searches, 38 in all. In name
// order: apt, bash, li, lib00 .. lib29 (positions 3 to 32), liba, libz,
// lic, linux (36), zsh.
std::vector<std::string> lib_names() {
  // "li" and "lic" sit just outside the "lib" names, so a search that ran one record too far on
  // either side would show. "liba" is added ahead of the numbered names, but digits sort before
  // letters, so it ends up after lib29.
  std::vector<std::string> names = {"apt", "bash", "li", "liba"};
  for (int i = 0; i < 30; ++i) names.push_back(format("lib%02d", i));
  for (const char* n : {"libz", "lic", "linux", "zsh"}) names.push_back(n);
  return names;
}

TEST(PackageQueryTest, FindStartsWithLib) {
  // "liba" and "libz" start with "lib" too: 32 records, positions 3 to 34.
  auto q = PackageQuery::package_list(make_all(lib_names()), PackageQueryType::SOME);
  q->set_index(0);
  const auto got = q->find_starts_with("lib", 20);
  ASSERT_EQ(got.size(), 21u);
  for (const auto& r : got) EXPECT_TRUE(r->name()->starts_with("lib")) << *r->name();
  EXPECT_EQ(positions(*q, got), range(3, 23));
  EXPECT_EQ(q->get_index(), 24);
  // The listing pages on from there.
  EXPECT_EQ(positions(*q, q->next(1)), range(24, 25));
}

TEST(PackageQueryTest, FindStartsWithStopsAtLastMatch) {
  auto q = PackageQuery::package_list(make_all(lib_names()), PackageQueryType::SOME);
  q->set_index(0);
  const auto got = q->find_starts_with("lib2", 20);
  // "lib20" is at 3 + 20 = 23. "liba" at 33 ends the run, so the search stops before its 21
  // positions are used up.
  EXPECT_EQ(positions(*q, got), range(23, 32));  // lib20 .. lib29
  EXPECT_EQ(q->get_index(), 33);

  q->set_index(0);
  EXPECT_EQ(positions(*q, q->find_starts_with("linux", 20)), range(36, 36));
  EXPECT_EQ(q->get_index(), 37);

  // This reset matters for the count of -1 below: from the 37 left by the last search it would
  // look at only 38 - 37 + 1 + 1 = 3 positions.
  q->set_index(0);
  EXPECT_EQ(positions(*q, q->find_starts_with("lib", -1)), range(3, 34));
  EXPECT_EQ(q->get_index(), 35);
}

TEST(PackageQueryTest, FindStartsWithNothingKeepsPosition) {
  auto q = PackageQuery::package_list(make_all(lib_names()), PackageQueryType::SOME);
  q->set_index(7);
  // "libx" falls just before "libz" and "m" just before "zsh"; neither of those starts with the
  // probe, so the search ends before the position could move.
  EXPECT_TRUE(q->find_starts_with("libx", 20).empty());
  EXPECT_TRUE(q->find_starts_with("m", 20).empty());
  EXPECT_EQ(q->get_index(), 7);
  q->set_index(std::nullopt);
  EXPECT_TRUE(q->find_starts_with("nosuch", 20).empty());
  // An absent position stays absent after a failed search and does not turn into 0.
  EXPECT_FALSE(q->get_index().has_value());
}

TEST(PackageQueryTest, FindStartsWithMinusOneUsesCurrentPosition) {
  // count -1 is the list length minus the current position plus 1, so from
  // position 36 of 38 it looks at 4 positions from the first match.
  auto q = PackageQuery::package_list(make_all(lib_names()), PackageQueryType::SOME);
  // The expected positions below are worked out from a length of 38, so the test stops here if the
  // name list changes size.
  ASSERT_EQ(q->get_current_package_list().size(), 38u);
  q->set_index(36);
  EXPECT_EQ(positions(*q, q->find_starts_with("lib", -1)), range(3, 6));
  EXPECT_EQ(q->get_index(), 7);
  // An absent position counts as 0: to the end.
  q->set_index(std::nullopt);
  EXPECT_EQ(positions(*q, q->find_starts_with("lib", -1)), range(3, 34));
  EXPECT_EQ(q->get_index(), 35);
}

TEST(PackageQueryTest, FindStartsWithOnMapQuery) {
  auto q = PackageQuery::package_map(map_of(make_all(lib_names())), PackageQueryType::ALL);
  q->set_index(0);
  const auto got = q->find_starts_with("lib05", 20);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0]->name(), "lib05");
  // "lib05" is at 3 + 5 = 8, and the position goes one past it.
  EXPECT_EQ(q->get_index(), 9);
}

// A map whose keys are not its records' names is not in name order; the
// query then scans from the front, with the map record's name as the probe.
TEST(PackageQueryTest, MapKeyedByOtherNames) {
  auto map = std::make_shared<PackageMap>();
  (*map)["a"] = make("zed");
  (*map)["b"] = make("bee");
  (*map)["c"] = make("zed-extra");
  auto q = PackageQuery::package_map(map, PackageQueryType::ALL);
  EXPECT_EQ(q->find_index("a"), 0);  // probe "zed"
  EXPECT_EQ(q->find_index("b"), 1);
  EXPECT_EQ(q->find_index("bee"), 1);
  EXPECT_EQ(q->find_index("zed-"), 2);
  EXPECT_EQ(q->find_index("q"), -1);
  // find_package goes by the map key, so "a" gives the record named "zed".
  EXPECT_EQ(q->find_package("a"), map->at("a"));
  q->set_index(0);
  const auto got = q->find_starts_with("zed", 20);
  // The matches are at 0 and 2 with "bee" between them. In a list out of name order the scan must
  // not stop at the first mismatch after a match, or "zed-extra" would be lost.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(q->get_index(), 3);
}

TEST(PackageQueryTest, RecordsAreShared) {
  auto records = make_all(numbered(3));
  auto q = PackageQuery::package_map(map_of(records), PackageQueryType::ALL);
  // The status changes after the query is built; seeing it in the result shows that the query
  // holds the same record objects and not copies.
  records[1]->set_status(PackageStatusType::UPGRADABLE);
  q->set_index(0);
  const auto got = q->next(-1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]->status(), PackageStatusType::UPGRADABLE);
  EXPECT_EQ(got[1], records[1]);
}

}  // namespace
}  // namespace kest
