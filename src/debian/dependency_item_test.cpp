#include "debian/dependency_item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest {
namespace {

DependencyItem item(OptString name, OptString op = std::nullopt, OptString version = std::nullopt) {
  return DependencyItem::has_params(std::move(name), std::move(version), std::move(op));
}

std::string show(const DependencyItem& i) {
  auto f = [](const OptString& s) { return s ? "\"" + *s + "\"" : std::string("<absent>"); };
  return "{" + f(i.package_name) + ", " + f(i.equality_operator) + ", " + f(i.required_version) + "}";
}

TEST(DependencyListParserTest, ConvertsOneEntry) {
  const struct {
    std::string entry;
    DependencyItem expected;
  } cases[] = {
      {"foo", item("foo")},
      {"foo (>= 1.2-3)", item("foo", ">=", "1.2-3")},
      {"libc6 (>= 2.14)", item("libc6", ">=", "2.14")},
      {"foo (= 1:2.0~rc1)", item("foo", "=", "1:2.0~rc1")},
      {"foo (>=1.0)", item("foo", ">=1.0")},  // no blank after the relation: no version
      {"foo ()", item("foo")},
      {"foo (>= )", item("foo", ">=")},
      {"foo:amd64", item("foo:amd64")},  // the architecture qualifier stays in the name
      {"foo:any (>= 1)", item("foo:any", ">=", "1")},
      {"foo  (>= 1)", item("foo", "", ">= 1")},    // every blank separates; runs are not merged
      {"foo (>= 1 2)", item("foo", ">=", "1 2")},  // the third part is the whole rest
      {"foo(>= 1)", item("foo>=", "1")},
      {"foo) bar", item("foo) bar")},  // no "(": the whole entry is the name
      {"", item("")},
      {"(", item("")},
  };
  for (const auto& c : cases) {
    const DependencyItem got = DependencyListParser::convert_to_dependency_item(c.entry);
    EXPECT_EQ(got, c.expected) << "entry \"" << c.entry << "\" gave " << show(got);
  }
}

TEST(DependencyListParserTest, SplitsPlainEntriesAndGroups) {
  using Groups = std::vector<std::vector<DependencyItem>>;
  using Items = std::vector<DependencyItem>;
  const struct {
    std::string text;
    Groups groups;
    Items plain;
  } cases[] = {
      {"", {}, {}},
      {"   \t ", {}, {}},
      {"foo", {}, {item("foo")}},
      {"  foo (<< 2)  ", {}, {item("foo", "<<", "2")}},
      {"a, b | c, d", {{item("b"), item("c")}}, {item("a"), item("d")}},
      {"a | b (<< 2)", {{item("a"), item("b", "<<", "2")}}, {}},
      {"a | b, c | d | e", {{item("a"), item("b")}, {item("c"), item("d"), item("e")}}, {}},
      {"a,,b", {}, {item("a"), item(""), item("b")}},
      {"a, b,", {}, {item("a"), item("b"), item("")}},
      {",", {}, {item(""), item("")}},
      {"a |", {{item("a"), item("")}}, {}},
      {"libc6 (>= 2.14), libfoo1 (= 1.0-1) | libfoo-alt, perl:any",
       {{item("libfoo1", "=", "1.0-1"), item("libfoo-alt")}},
       {item("libc6", ">=", "2.14"), item("perl:any")}},
      {"foo (>=1.0), bar ()", {}, {item("foo", ">=1.0"), item("bar")}},
  };
  for (const auto& c : cases) {
    Groups groups{{item("stale")}};
    Items plain{item("stale")};
    DependencyListParser::parse_dependency_string(c.text, groups, plain);
    EXPECT_EQ(groups, c.groups) << "text \"" << c.text << "\"";
    EXPECT_EQ(plain, c.plain) << "text \"" << c.text << "\"";
  }
}

TEST(DependencyListParserTest, ConvertsPlainCommaLists) {
  const struct {
    std::string text;
    std::vector<DependencyItem> expected;
  } cases[] = {
      {"", {item("")}},
      {"  mail-transport-agent ", {item("mail-transport-agent")}},
      {"a, b (= 1.0), c", {item("a"), item("b", "=", "1.0"), item("c")}},
      {"a,", {item("a"), item("")}},
      {"a | b", {item("a | b")}},  // alternatives are not split here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DependencyListParser::convert_string_list_to_dependency_item_list(c.text), c.expected)
        << "text \"" << c.text << "\"";
  }
}

// Keys as the scan makes them: native and arch:all records bare, i386
// ones qualified, virtual names of i386 providers qualified.
class DependencyNameResolverTest : public ::testing::Test {
 protected:
  DependencyNameResolverTest() {
    for (const char* name :
         {"libc6", "libc6:i386", "only-native", "only-i386:i386", "data", "tool", "tool:i386", "app", "app:i386"}) {
      auto p = std::make_shared<Package>();
      p->set_name(std::string(name));
      available_[name] = p;
    }
    available_["tool"]->set_multi_arch(MultiArch::foreign);
    provided_["mta"] = "app";
    provided_["mta:i386"] = "app:i386";
    provided_["virt:i386 (= 1.0)"] = "app:i386";
  }

  PackageMap available_;
  DependencyNameResolver::ProvidedMap provided_;
};

TEST_F(DependencyNameResolverTest, KeysOfQualifiedAndBareNames) {
  const struct {
    const char* name;
    const char* dependent;
    const char* key;
  } cases[] = {
      // A native dependent: bare names as they are; qualifiers resolved.
      {"libc6", "app", "libc6"},
      {"ghost", "app", "ghost"},
      {"libc6:any", "app", "libc6"},
      {"libc6:native", "app", "libc6"},
      {"libc6:amd64", "app", "libc6"},
      {"libc6:all", "app", "libc6"},
      {"libc6:i386", "app", "libc6:i386"},
      {"ghost:i386", "app", "ghost:i386"},
      {"only-i386:any", "app", "only-i386"},  // :any of a native dependent is the bare name only
      // A foreign dependent: its own architecture first, then the bare name.
      {"libc6", "app:i386", "libc6:i386"},
      {"data", "app:i386", "data"},
      {"only-native", "app:i386", "only-native"},
      {"ghost", "app:i386", "ghost:i386"},  // nothing known: the first candidate
      {"tool", "app:i386", "tool"},         // Multi-Arch: foreign, native first
      {"mta", "app:i386", "mta:i386"},      // a virtual name of its own architecture
      {"virt", "app:i386", "virt:i386"},    // provided with a version
      {"libc6:any", "app:i386", "libc6"},
      {"only-i386:any", "app:i386", "only-i386:i386"},
      {"libc6:native", "app:i386", "libc6"},
      {"libc6:amd64", "app:i386", "libc6"},
      {"libc6:i386", "app:i386", "libc6:i386"},
      {"libc6:arm64", "app:i386", "libc6:arm64"},
      {"", "app:i386", ""},
      {":any", "app", ":any"},
  };
  const DependencyNameResolver names("amd64", available_, provided_);
  for (const auto& c : cases) {
    EXPECT_EQ(names.key_of(c.name, c.dependent), c.key) << c.name << " of " << c.dependent;
    DependencyItem it = item(c.name, ">=", "1");
    names.resolve(it, c.dependent);
    EXPECT_EQ(it, item(c.key, ">=", "1")) << c.name << " of " << c.dependent;
  }
  // Without a native architecture only "native", "any" and "all" are bare.
  const DependencyNameResolver unknown("", available_, provided_);
  EXPECT_EQ(unknown.key_of("libc6:amd64", "app"), "libc6:amd64");
  EXPECT_EQ(unknown.key_of("libc6:native", "app"), "libc6");
  EXPECT_EQ(unknown.key_of("libc6", "app:i386"), "libc6:i386");
  DependencyItem absent;
  unknown.resolve(absent, "app:i386");
  EXPECT_FALSE(absent.package_name);
}

}  // namespace
}  // namespace kest
