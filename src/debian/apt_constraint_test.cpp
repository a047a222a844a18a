/*
 * Covers the path from preferences text to sorted constraints: how the constructor normalises a
 * pin, splits the package patterns and reads the priority, how parse_stanzas groups lines into
 * constraints, and how the sorter orders them. The constructor tests fill the arguments they do
 * not examine with placeholders, so a failure points to one field.
 */
#include "debian/apt_constraint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(AptConstraintTest, NormalisesPins) {
  // In the PPA case the marker "release o=" is removed and "LP-PPA" gives way to the archive host,
  // leaving "-owner-name" behind it. Pins without a known marker, the empty one included, come
  // back unchanged.
  struct Case {
    const char* pin;
    const char* normalised;
  } cases[] = {
      {"release a=trusty-backports", "Release trusty-backports"},
      {"release a= trusty ", "Release trusty"},
      {"release  a=trusty", "release  a=trusty"},  // the marker is matched exactly
      {"release o=LP-PPA-owner-name", "Origin ppa.launchpad.net-owner-name"},
      {"release o=Ubuntu", "Origin Ubuntu"},
      {"origin archive.example.org", "Origin-URL archive.example.org"},
      {"origin \"\"", "Origin-URL \"\""},
      {"version 1.2*", "version 1.2*"},
      {"release n=trusty", "release n=trusty"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AptConstraint("*", c.pin, "500").get_pin(), c.normalised) << c.pin;
}

TEST(AptConstraintTest, SplitsPackagePatterns) {
  // The outer spaces go before the split, so "  *  " yields one pattern, while two spaces between
  // names leave an empty pattern in the list.
  struct Case {
    const char* package;
    std::vector<std::string> patterns;
  } cases[] = {
      {"foo bar*", {"foo", "bar*"}},
      {"  *  ", {"*"}},
      {"foo  bar", {"foo", "", "bar"}},
      {"libfoo\tlibbar", {"libfoo\tlibbar"}},  // only spaces separate patterns
  };
  for (const Case& c : cases)
    EXPECT_THAT(AptConstraint(c.package, "release a=x", "1").get_packages(), ElementsAreArray(c.patterns)) << c.package;
}

TEST(AptConstraintTest, ReadsLeadingIntegerPriority) {
  // Text without a leading number counts as 0, and 99999999999 is clamped to the largest int
  // instead of wrapping round.
  struct Case {
    const char* priority;
    int value;
  } cases[] = {
      {"1001", 1001}, {" 500 ", 500}, {"-10", -10}, {"990xyz", 990}, {"high", 0}, {"", 0}, {"99999999999", 2147483647},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AptConstraint("*", "origin x", c.priority).get_priority(), c.value) << c.priority;
}

TEST(AptConstraintTest, SelectsPackagesByAnyPattern) {
  // A pattern has to cover the whole name: "firefox" does not select "firefox-locale". A star is
  // expected to work at the ends of a pattern but not in its middle, as "a*b" against "axb" shows.
  struct Case {
    const char* package;
    const char* name;
    bool selected;
  } cases[] = {
      {"*", "anything", true},
      {"foo bar*", "foo", true},
      {"foo bar*", "bar-utils", true},
      {"foo bar*", "foobar", false},
      {"*ssl*", "libssl3", true},
      {"*-dev", "libc6-dev", true},
      {"a*b", "axb", false},
      {"foo  bar", "", false},  // the empty pattern between two spaces
      {"firefox", "firefox-locale", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AptConstraint(c.package, "origin x", "1").selects_package(c.name), c.selected)
        << c.package << " vs " << c.name;
}

TEST(AptConstraintTest, ParsesStanzas) {
  const std::string text =
      "Explanation: backports stay low\n"
      "Package: *\n"
      "Pin: release a=trusty-backports\n"
      "Pin-Priority: 100\n"
      "\n"
      "Package: firefox\n"
      "Pin: release o=LP-PPA-mozillateam-ppa\n"
      "\n"  // no priority: no constraint
      "Package: a\n"
      "Pin: origin x\n"
      "Pin-Priority: 1\n"
      "Pin-Priority: 2\n"  // a later line replaces the earlier one
      "   \t\n"
      "Package:nospace\n"
      "Pin:release a=x\n"
      "Pin-Priority:5\n"
      "\n"
      "# comment\n"
      "Package: foo bar*\n"
      "Pin: version 1.2*\n"
      "Pin-Priority: high";  // last stanza without a final blank line
  // Five stanzas give three constraints. The firefox one lacks a priority, and in the "nospace"
  // one no key is recognised because each needs a space after its colon. The line of blanks and a
  // tab ends a stanza like an empty one.
  const auto constraints = AptConstraint::parse_stanzas(text);
  // ASSERT stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(constraints.size(), 3u);
  EXPECT_THAT(constraints[0]->get_packages(), ElementsAre("*"));
  EXPECT_EQ(constraints[0]->get_pin(), "Release trusty-backports");
  EXPECT_EQ(constraints[0]->get_priority(), 100);
  EXPECT_THAT(constraints[1]->get_packages(), ElementsAre("a"));
  EXPECT_EQ(constraints[1]->get_pin(), "Origin-URL x");
  EXPECT_EQ(constraints[1]->get_priority(), 2);
  EXPECT_THAT(constraints[2]->get_packages(), ElementsAre("foo", "bar*"));
  EXPECT_EQ(constraints[2]->get_pin(), "version 1.2*");
  // "high" has no leading number, but the priority line is present, so the stanza is kept with
  // priority 0.
  EXPECT_EQ(constraints[2]->get_priority(), 0);
}

TEST(AptConstraintTest, StanzaEdgeCases) {
  // "Package: " is found anywhere in the line; "Pin: " only at its start.
  auto c = AptConstraint::parse_stanzas("  Package: x Package: y\nPin: origin h\nPin-Priority: 7\n");
  ASSERT_EQ(c.size(), 1u);
  // Both "Package: " marks are removed from the line, which leaves "x y" and so two patterns.
  EXPECT_THAT(c[0]->get_packages(), ElementsAre("x", "y"));
  // The leading space keeps the pin line from being recognised, so the stanza stays incomplete and
  // is dropped.
  EXPECT_TRUE(AptConstraint::parse_stanzas(" Pin: origin h\nPackage: x\nPin-Priority: 7\n").empty());
  // Slots are cleared by a blank line even when the stanza was incomplete.
  EXPECT_TRUE(AptConstraint::parse_stanzas("Package: x\n\nPin: origin h\nPin-Priority: 7\n").empty());
  // Windows line ends are stripped with the values.
  c = AptConstraint::parse_stanzas("Package: x\r\nPin: origin h\r\nPin-Priority: 7\r\n\r\n");
  // The line holding only a carriage return ends the stanza and clears the slots, so the flush at
  // the end of the text adds no second copy.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]->get_pin(), "Origin-URL h");
  EXPECT_TRUE(AptConstraint::parse_stanzas("").empty());
}

TEST(AptConstraintSorterTest, HighestFirstAndStable) {
  std::vector<AptConstraintPtr> list;
  // The equal priorities are interleaved on purpose: b and e share 1001, and a, c and f share 500,
  // so an unstable sort could show up as a changed order within a group.
  const std::pair<const char*, const char*> stanzas[] = {
      {"a", "500"}, {"b", "1001"}, {"c", "500"}, {"d", "-1"}, {"e", "1001"}, {"f", "500"},
  };
  for (const auto& [package, priority] : stanzas)
    list.push_back(std::make_shared<AptConstraint>(package, "origin x", priority));
  AptConstraintSorter::sort(list);
  std::vector<std::string> order;
  for (const auto& c : list) order.push_back(c->get_packages()[0]);
  EXPECT_THAT(order, ElementsAre("b", "e", "a", "c", "f", "d"));
}

}  // namespace
}  // namespace kest
