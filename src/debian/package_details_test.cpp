/*
 * Checks the splitting of relation values, the search for dependents and the reading of one
 * paragraph from a list. Entries are flattened to strings so that a table of inputs can be
 * compared with plain text. The package map is built by hand and the list is written to a
 * temporary directory, so the results do not depend on the packages of the machine.
 */
#include "debian/package_details.h"

#include <gtest/gtest.h>

#include "os/test_support.h"

namespace kest::package_details {
namespace {

// Writes each entry as "text = names / [name: text] ...", so that a difference in any of its three
// parts shows up in one string.
std::vector<std::string> flat(const std::vector<RelationEntry>& entries) {
  std::vector<std::string> out;
  for (const RelationEntry& e : entries) {
    std::string text = e.text + " =";
    for (const std::string& n : e.names) text += " " + n;
    text += " /";
    for (const RelationAlternative& a : e.alternatives) text += " [" + a.name + ": " + a.text + "]";
    out.push_back(text);
  }
  return out;
}

TEST(PackageDetails, RelationEntriesKeepTheTextAndNameEachAlternative) {
  struct Case {
    const char* value;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"libc6 (>= 2.36), libgcc-s1",
       {"libc6 (>= 2.36) = libc6 / [libc6: libc6 (>= 2.36)]", "libgcc-s1 = libgcc-s1 / [libgcc-s1: libgcc-s1]"}},
      {"a | b (<< 2) | c:any", {"a | b (<< 2) | c:any = a b c / [a: a] [b: b (<< 2)] [c: c:any]"}},
      {" foo [amd64] <!nocheck> ,, ,bar",
       {"foo [amd64] <!nocheck> = foo / [foo: foo [amd64] <!nocheck>]", "bar = bar / [bar: bar]"}},
      // A value over continuation lines reads as one line.
      {"perl,\n python3", {"perl = perl / [perl: perl]", "python3 = python3 / [python3: python3]"}},
      {"a (>= 1) |\n a (<< 2)", {"a (>= 1) | a (<< 2) = a / [a: a (>= 1)] [a: a (<< 2)]"}},
      // The same name in two entries with two constraints: each entry once.
      {"libgimp2.0 (>= 2.10.34), libgimp2.0 (<= 2.10.34-z)",
       {"libgimp2.0 (>= 2.10.34) = libgimp2.0 / [libgimp2.0: libgimp2.0 (>= 2.10.34)]",
        "libgimp2.0 (<= 2.10.34-z) = libgimp2.0 / [libgimp2.0: libgimp2.0 (<= 2.10.34-z)]"}},
      {"a | a", {"a | a = a / [a: a] [a: a]"}},
      {"", {}},
      {" , ", {}},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, since all cases fail at the same line.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(flat(relation_entries(c.value)), c.expected);
  }
}

TEST(PackageDetails, NeededByFindsWholeNamesInDependsAndPreDepends) {
  PackageMap map;
  // A null argument leaves the field absent rather than empty. The name serves as the map key too,
  // which is what needed_by returns.
  auto add = [&](const std::string& name, const char* depends, const char* pre_depends) {
    auto pkg = std::make_shared<Package>();
    pkg->set_name(name);
    if (depends) pkg->set_value("Depends", depends);
    if (pre_depends) pkg->set_value("Pre-Depends", pre_depends);
    map.emplace(name, pkg);
  };
  add("a", "libfoo (>= 1)", nullptr);
  add("b", "libfoo2, libfoo-dev", nullptr);  // names that only start with it
  // Found only if the second alternative is looked at, its ":any" is dropped and Pre-Depends is
  // searched as well.
  add("c", nullptr, "x | libfoo:any");
  add("d", nullptr, nullptr);
  add("libfoo", "libfoo", nullptr);  // the record itself is left out
  add("libfoo:i386", nullptr, nullptr);
  add("e:i386", "libfoo", nullptr);
  // The expected names follow the map's byte-wise order, not the order of the add calls, and
  // "e:i386" comes back with its architecture.
  EXPECT_EQ(needed_by(map, "libfoo"), (std::vector<std::string>{"a", "c", "e:i386"}));
  // A foreign record is sought by its bare name.
  EXPECT_EQ(needed_by(map, "libfoo:i386"), (std::vector<std::string>{"a", "c", "e:i386", "libfoo"}));
  EXPECT_TRUE(needed_by(map, "nothing").empty());
}

TEST(PackageDetails, ListFieldsReadsTheParagraphOfTheNameAndVersion) {
  testing_support::TempDir dir;
  const std::string path = dir / "Packages";
  // "foobar" stands between two versions of "foo" to catch a match on the start of a name. The
  // last paragraph has CR LF line ends, and the CR must not reach the values.
  testing_support::write_file(path,
                              "Package: foo\nVersion: 1\nHomepage: https://one\n\n"
                              "Package: foobar\nVersion: 2\nHomepage: https://wrong\n\n"
                              "Package: foo\nVersion: 2\nHomepage: https://two\nMaintainer: M <m@x>\n"
                              "Description: short\n long line\n .\n more\n\n"
                              "Package: last\r\nVersion: 3\r\nHomepage: https://last\r\n");
  const std::vector<std::string> keys = {"Homepage", "Maintainer", "Description"};
  using Fields = std::map<std::string, std::string>;
  // This paragraph has no Maintainer or Description, so those keys are missing from the map
  // instead of being empty.
  EXPECT_EQ(list_fields(path, "foo", "1", keys), (Fields{{"Homepage", "https://one"}}));
  EXPECT_EQ(list_fields(path, "foo", "", keys), (Fields{{"Homepage", "https://one"}}));
  // Continuation lines keep their leading blank, and " ." is not turned into an empty line.
  EXPECT_EQ(list_fields(path, "foo", "2", keys), (Fields{{"Homepage", "https://two"},
                                                         {"Maintainer", "M <m@x>"},
                                                         {"Description", "short\n long line\n .\n more"}}));
  // The last paragraph needs no empty line after it.
  EXPECT_EQ(list_fields(path, "last", "3", keys), (Fields{{"Homepage", "https://last"}}));
  // Both "foo" paragraphs are turned down by their version, and the reading goes on to the end of
  // the list.
  EXPECT_TRUE(list_fields(path, "foo", "9", keys).empty());
  EXPECT_TRUE(list_fields(path, "fo", "", keys).empty());
  // An empty name is answered before the file is opened.
  EXPECT_TRUE(list_fields(path, "", "", keys).empty());
  // A missing list gives the same empty map as a missing paragraph, so a caller cannot tell the
  // two apart.
  EXPECT_TRUE(list_fields(dir / "missing", "foo", "", keys).empty());
}

}  // namespace
}  // namespace kest::package_details
