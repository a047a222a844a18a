/*
 * Pins down Package, a record of optional text fields plus a status, an old status, a forced flag
 * and a source index. One constant table pairs fields with their paragraph keys and drives the
 * tests that look keys up both ways and that write and read values by key. The comparison and
 * sharing tests build their records through make, which hands out shared pointers; the others fill
 * local records directly. No test changes anything another one reads, so they can run in any
 * order.
 */
#include "debian/package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest {
namespace {

using Field = Package::Field;

// One pairing of a field with its key, used in both directions: field to key and key to field. The
// key points at a string literal, so it stays valid for the whole run.
struct KeyCase {
  Field field;
  const char* key;
};

// The paragraph key of every field, in the order of the record's table.
const std::vector<KeyCase> kKeyTable = {
    {Field::name, "Package"},
    {Field::version, "Version"},
    {Field::installed_version, "Installed Version"},
    {Field::description, "Description"},
    {Field::depends, "Depends"},
    {Field::reverse_depends, "Reverse Depends"},
    {Field::filename, "Filename"},
    {Field::size, "Size"},
    {Field::installed_size, "Installed-Size"},
    {Field::recommends, "Recommends"},
    {Field::pre_depends, "Pre-Depends"},
    {Field::provides, "Provides"},
    {Field::suggests, "Suggests"},
    {Field::conflicts, "Conflicts"},
    {Field::breaks, "Breaks"},
    {Field::md5sum, "MD5sum"},
    {Field::sha256, "SHA256"},
    {Field::section, "Section"},
    {Field::source, "Source"},
    {Field::status_string, "Status"},
    {Field::description_md5, "Description-md5"},
};

// Builds a record for the comparison tests. A null argument leaves that field absent, which is
// different from passing "": the comparison tests rely on having both. The version goes in by its
// paragraph key, as parsed text would.
PackagePtr make(const char* name, const char* version = nullptr) {
  auto p = std::make_shared<Package>();
  if (name) p->set_name(std::string(name));
  if (version) p->set_value("Version", version);
  return p;
}

TEST(PackageTest, NewRecordDefaults) {
  Package p;
  // Walks the fields by number, so it also reaches extra, which has no row in the key table. This
  // needs the enumerators to run from 0 without gaps.
  for (std::size_t i = 0; i < Package::kFieldCount; ++i) {
    EXPECT_FALSE(p.get(static_cast<Field>(i)).has_value()) << i;
  }
  // The status of a new record is present from the start, while the old status is empty until it
  // is set.
  EXPECT_EQ(p.status(), PackageStatusType::AVAILABLE);
  EXPECT_FALSE(p.old_status().has_value());
  EXPECT_FALSE(p.forced());
  EXPECT_EQ(p.source_index(), -1);
}

TEST(PackageTest, StatusShortNames) {
  EXPECT_STREQ(package_status_short_name(PackageStatusType::AVAILABLE), "available");
  EXPECT_STREQ(package_status_short_name(PackageStatusType::INSTALLED), "installed");
  EXPECT_STREQ(package_status_short_name(PackageStatusType::UPGRADABLE), "upgradable");
  EXPECT_STREQ(package_status_short_name(PackageStatusType::DOWNLOADED), "downloaded");
  EXPECT_STREQ(package_status_short_name(PackageStatusType::NEWER), "newer");
  // Fixes the numbers at both ends. An enumerator slipped in between them would push NEWER away
  // from 4 and fail here, even if all the short names still matched.
  EXPECT_EQ(static_cast<int>(PackageStatusType::AVAILABLE), 0);
  EXPECT_EQ(static_cast<int>(PackageStatusType::NEWER), 4);
}

TEST(PackageTest, KeyTableBothWays) {
  // The table has 21 rows, so the record must have 22 fields. Adding a field without a row here
  // stops the test at once instead of leaving the new key untested.
  ASSERT_EQ(kKeyTable.size() + 1, Package::kFieldCount);  // every field but extra
  for (const auto& c : kKeyTable) {
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(Package::key_of(c.field).has_value()) << c.key;
    EXPECT_EQ(*Package::key_of(c.field), c.key);
    // Compares an optional with a plain field: an absent result never equals a value, so a key
    // that is not found fails here too.
    EXPECT_EQ(Package::field_of(c.key), c.field) << c.key;
  }
  EXPECT_FALSE(Package::key_of(Field::extra).has_value());
  EXPECT_FALSE(Package::key_of(Field::count_).has_value());
}

TEST(PackageTest, FieldOfRejectsOtherKeys) {
  // Near misses of real keys: another case, a blank at either end, one letter less or more, a
  // hyphen where the key has a space and the reverse. "Installed Version" is a key but
  // "Installed-Version" is not, while for "Installed-Size" it is the other way round. The match
  // has to be exact, byte for byte.
  for (const char* key : {"",
                          "Installed",
                          "Origin",
                          "Extra",
                          "extra",
                          "package",
                          "PACKAGE",
                          "Package ",
                          " Package",
                          "Packag",
                          "Packages",
                          "Md5sum",
                          "MD5Sum",
                          "Installed-Version",
                          "Installed Size",
                          "Reverse-Depends",
                          "Status:",
                          "Sizes",
                          "Priority",
                          "Maintainer",
                          "Architecture",
                          "SHA1",
                          "SHA512",
                          "Sha256",
                          "Description-en",
                          "Description-MD5",
                          "Homepage",
                          "source",
                          "Sources",
                          "Tag"}) {
    EXPECT_FALSE(Package::field_of(key).has_value()) << '"' << key << '"';
  }
  // Not fooled by an embedded NUL of the right length.
  EXPECT_FALSE(Package::field_of(std::string_view("Pack\0ge", 7)).has_value());
}

// All values go into one record and each is different, being made from its key, so a write that
// lands in the wrong field shows up as a wrong text.
TEST(PackageTest, SetValueAndGetValueEveryKey) {
  Package p;
  for (const auto& c : kKeyTable) {
    // Section may store less than the text it is given, so SectionDropsComponent covers it with
    // its own table.
    if (c.field == Field::section) continue;
    const std::string value = std::string("v-") + c.key;
    EXPECT_TRUE(p.set_value(c.key, value)) << c.key;
    EXPECT_EQ(p.get_value(c.key), value) << c.key;
    EXPECT_EQ(p.get(c.field), value) << c.key;
  }
  // Reads back through the named accessors after the whole loop, which shows that later writes did
  // not disturb earlier ones and that an accessor and its key reach the same field, even where the
  // names differ, as with name() and "Package".
  EXPECT_EQ(p.status_string(), "v-Status");
  EXPECT_EQ(p.installed_version(), "v-Installed Version");
  EXPECT_EQ(p.reverse_depends(), "v-Reverse Depends");
  EXPECT_EQ(p.name(), "v-Package");
  // Overwriting keeps only the new value; the empty text is not absent.
  EXPECT_TRUE(p.set_value("Version", ""));
  // An absent value would not equal "", so this also proves that the field is present.
  EXPECT_EQ(p.version(), "");
  EXPECT_TRUE(p.set_value("Version", "2.0"));
  EXPECT_EQ(p.version(), "2.0");
}

TEST(PackageTest, GetValueReturnsCopy) {
  Package p;
  p.set_value("Depends", "libc6");
  OptString copy = p.get_value("Depends");
  *copy = "changed";
  // The string changed above belongs to the caller, so the record keeps its own text.
  EXPECT_EQ(p.depends(), "libc6");
}

TEST(PackageTest, GetValueAbsentField) {
  Package p;
  // A known key without a value reads as absent, exactly like an unknown key. Only the result of
  // set_value tells the two apart.
  EXPECT_FALSE(p.get_value("Version").has_value());
  EXPECT_FALSE(p.get_value("Status").has_value());
}

TEST(PackageTest, SectionDropsComponent) {
  struct Case {
    const char* in;
    const char* out;
  };
  // With a slash in the text, the section is what lies between the first slash and the next one or
  // the end: "a/b/c" gives "b" and "a//c" gives "". Without a slash the text is kept whole. An
  // empty result is still a present value, not an absent one.
  for (const Case& c : std::vector<Case>{{"universe/games", "games"},
                                         {"games", "games"},
                                         {"a/b/c", "b"},
                                         {"universe/utils", "utils"},
                                         {"non-free/utils", "utils"},
                                         {"", ""},
                                         {"universe/", ""},
                                         {"/x", "x"},
                                         {"a//c", ""}}) {
    Package p;
    EXPECT_TRUE(p.set_value("Section", c.in));
    EXPECT_EQ(p.section(), c.out) << c.in;
    // Reading by key must give the same shortened text as the accessor, not the text that was
    // passed in.
    EXPECT_EQ(p.get_value("Section"), c.out) << c.in;
  }
}

TEST(PackageTest, OtherKeysChangeNothing) {
  Package p;
  p.set_value("Package", "bash");
  p.set_extra(std::string("note"));
  // The extra field is out of reach by key in either spelling; only set_extra writes it. A refused
  // key returns false and must leave the record as it was.
  for (const char* key : {"Installed", "Origin", "Extra", "extra"}) {
    EXPECT_FALSE(p.set_value(key, "x")) << key;
    EXPECT_FALSE(p.get_value(key).has_value()) << key;
  }
  EXPECT_EQ(p.name(), "bash");
  EXPECT_EQ(p.extra(), "note");
  // Looks at the remaining fields as well, in case a refused "x" was stored under some other
  // field.
  for (std::size_t i = 0; i < Package::kFieldCount; ++i) {
    const auto f = static_cast<Field>(i);
    if (f != Field::name && f != Field::extra) {
      EXPECT_FALSE(p.get(f).has_value()) << i;
    }
  }
}

TEST(PackageTest, StatusClearedOnAcceptance) {
  Package p;
  // The text under "Status" and the status() value are two separate things. Clearing the text and
  // then setting INSTALLED must not bring any text back under the key.
  p.set_value("Status", "install ok installed");
  EXPECT_EQ(p.get_value("Status"), "install ok installed");
  p.set_status_string(std::nullopt);
  p.set_status(PackageStatusType::INSTALLED);
  EXPECT_FALSE(p.get_value("Status").has_value());
}

TEST(PackageTest, NullableStatuses) {
  Package p;
  p.set_status(std::nullopt);
  EXPECT_FALSE(p.status().has_value());
  // The old status is set by hand. The next line changes the status and must leave it alone: had
  // set_status saved the previous value there, the old status would now be absent, since the
  // status was just cleared.
  p.set_old_status(PackageStatusType::UPGRADABLE);
  p.set_status(PackageStatusType::DOWNLOADED);
  EXPECT_EQ(p.old_status(), PackageStatusType::UPGRADABLE);
  EXPECT_EQ(p.status(), PackageStatusType::DOWNLOADED);
  // Both ends of the 32-bit range come back unchanged, so the setter neither clamps nor treats
  // negative numbers specially.
  p.set_source_index(INT32_MIN);
  EXPECT_EQ(p.source_index(), INT32_MIN);
  p.set_source_index(INT32_MAX);
  EXPECT_EQ(p.source_index(), INT32_MAX);
}

TEST(PackageTest, CompareFunctionByName) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  // The results are exactly -1, 0 or 1, not just a sign, so a raw byte difference would fail. In
  // "lib+" against "lib-" the plus (0x2B) comes before the hyphen (0x2D), and a name that is a
  // prefix of another comes first.
  for (const Case& c : std::vector<Case>{{"a", "b", -1},
                                         {"bash", "bash", 0},
                                         {"bash", "bash-completion", -1},
                                         {"Zeta", "alpha", -1},  // byte order: upper case first
                                         {"lib+", "lib-", -1},
                                         {"g++", "gcc", -1},
                                         {"\x80", "z", 1},  // bytes compare unsigned
                                         {"", "a", -1}}) {
    EXPECT_EQ(Package::compare_function(*make(c.a), *make(c.b)), c.result) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, otherwise a sort could give an order that depends
    // on where the records started.
    EXPECT_EQ(Package::compare_function(*make(c.b), *make(c.a)), -c.result) << c.b << " vs " << c.a;
    // name_less takes the shared pointers and must be false for equal names, as the standard sort
    // algorithms require of a comparator.
    EXPECT_EQ(Package::name_less(make(c.a), make(c.b)), c.result < 0) << c.a << " vs " << c.b;
  }
  // An absent name orders like an empty one: it ties with "" and comes before "a".
  EXPECT_EQ(Package::compare_function(*make(nullptr), *make("")), 0);
  EXPECT_EQ(Package::compare_function(*make(nullptr), *make("a")), -1);
}

TEST(PackageTest, CompareToByVersionOnly) {
  // Different names with the same version compare equal, and in the next row "z" is less than "a"
  // because its version is lower. Names play no part.
  EXPECT_EQ(make("a", "1.0")->compare_to(*make("b", "1.0")), 0);
  EXPECT_EQ(make("z", "1.0")->compare_to(*make("a", "1.1")), -1);
  // The epoch outweighs the rest: 1:0.1 beats 2.0, whose missing epoch counts as 0.
  EXPECT_EQ(make("a", "1:0.1")->compare_to(*make("a", "2.0")), 1);
  // A tilde sorts before even the end of the text, so a release candidate is older than its
  // release.
  EXPECT_EQ(make("a", "1.0~rc1")->compare_to(*make("a", "1.0")), -1);
  EXPECT_EQ(make("a", "1.0")->compare_to(*make("a", "1.0~rc1")), 1);
  // Epochs compare as numbers. As text, "11" would come before "9".
  EXPECT_EQ(make("a", "11:1")->compare_to(*make("a", "9:2")), 1);
  // The revision starts after the last hyphen, so the right side is upstream "1.0-2" with revision
  // 3. Upstream "1.0" is lower than that, and revision 10 is never looked at.
  EXPECT_EQ(make("a", "1.0-10")->compare_to(*make("a", "1.0-2-3")), -1);
  // An absent version compares equal: nothing to order.
  EXPECT_EQ(make("a")->compare_to(*make("a", "1.0")), 0);
}

TEST(PackageTest, DownloadFileName) {
  struct Case {
    OptString filename;
    OptString result;
  };
  // The result is the part after the last slash. Empty, "." and ".." give nothing, as they name no
  // file, while "..x.deb" and "..." are ordinary names. A backslash or a NUL anywhere rejects the
  // whole text, even when the last part alone looks fine. The NUL row passes its length, 13,
  // because the string would otherwise end at "pool/..".
  const std::vector<Case> cases = {
      {"pool/main/a/a_1_amd64.deb", "a_1_amd64.deb"},
      {"http://h/pool/x.deb", "x.deb"},
      {"x.deb", "x.deb"},
      {"pool/..x.deb", "..x.deb"},
      {"pool/...", "..."},
      {"pool/", std::nullopt},
      {"pool/..", std::nullopt},
      {"pool/.", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"pool\\x.deb", std::nullopt},
      {"pool/x\\y.deb", std::nullopt},
      {"pool\\../x.deb", std::nullopt},
      {std::string("pool/..\0x.deb", 13), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Package p;
    p.set_filename(c.filename);
    EXPECT_EQ(p.download_file_name(), c.result) << (c.filename ? *c.filename : "absent");
  }
}

// The names apt looks for in its archive directory, as apt 2.6 stores
// them after a download (checked by hand against /var/cache/apt/archives).
TEST(PackageTest, AptArchiveName) {
  struct Case {
    const char* name;
    const char* version;
    OptString filename;
    OptString result;
  };
  // Name and version come from the record and the ending from the file name, whose own version is
  // ignored. In the version ":" becomes %3a, "%" becomes %25 and "_" becomes %5f, so "1:2%3_x"
  // turns into "1%3a2%253%5fx". The ":i386" of a package name is dropped. A file name without an
  // underscore, such as "a.deb", has no architecture to take and gives nothing.
  const std::vector<Case> cases = {
      {"imagemagick", "8:6.9.11.60+dfsg-1.6+deb12u16",
       "pool/main/i/imagemagick/imagemagick_6.9.11.60+dfsg-1.6+deb12u16_amd64.deb",
       "imagemagick_8%3a6.9.11.60+dfsg-1.6+deb12u16_amd64.deb"},
      {"libc6", "2.36-9+deb12u9", "pool/main/g/glibc/libc6_2.36-9+deb12u9_amd64.deb", "libc6_2.36-9+deb12u9_amd64.deb"},
      {"libc6:i386", "2.36-9", "pool/main/g/glibc/libc6_2.36-9_i386.deb", "libc6_2.36-9_i386.deb"},
      {"tzdata", "2024a-0+deb12u1", "pool/main/t/tzdata/tzdata_2024a-0+deb12u1_all.deb",
       "tzdata_2024a-0+deb12u1_all.deb"},
      {"d-i", "1:1.0", "pool/main/d/d-i/d-i_1.0_amd64.udeb", "d-i_1%3a1.0_amd64.udeb"},
      {"a", "1:2%3_x", "pool/a_2_all.deb", "a_1%3a2%253%5fx_all.deb"},
      {"a", "1.0", "pool/a.deb", std::nullopt},
      {"a", "1.0", "pool/..", std::nullopt},
      {"a", "1.0", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Package p;
    p.set_name(c.name);
    p.set_version(c.version);
    p.set_filename(c.filename);
    EXPECT_EQ(p.apt_archive_name(), c.result) << c.name << " " << c.version;
  }
}

TEST(PackageTest, SharedRecordSeenThroughAllHolders) {
  auto p = make("bash", "5.0");
  // Map and list hold the same record, not two copies of it.
  PackageMap map{{"bash", p}};
  std::vector<PackagePtr> list{p};
  // The key must already be in the map: for a missing one, operator[] would insert a null pointer
  // and the call would go through it.
  map["bash"]->set_status(PackageStatusType::UPGRADABLE);
  EXPECT_EQ(list[0]->status(), PackageStatusType::UPGRADABLE);
  EXPECT_NE(map.find(std::string_view("bash")), map.end());  // heterogeneous lookup
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

TEST(PackageLayoutTest, EveryFieldKeepsItsOwnValueAndCopiesAreDeep) {
  Package p;
  // Every field gets a text with its own number, so two fields sharing one storage slot would show
  // up as a wrong number.
  for (std::size_t i = 0; i < Package::kFieldCount; ++i)
    p.set(static_cast<Package::Field>(i), "value" + std::to_string(i));
  Package copy = p;
  // Changed after the copy was taken; the copy must still hold its numbered text.
  p.set(Package::Field::suggests, "changed");
  for (std::size_t i = 0; i < Package::kFieldCount; ++i)
    EXPECT_EQ(copy.get(static_cast<Package::Field>(i)), "value" + std::to_string(i)) << i;
  EXPECT_EQ(p.suggests(), std::optional<std::string>("changed"));
  // A new record starts empty although others were filled before it, so nothing is shared between
  // records.
  EXPECT_FALSE(Package().breaks().has_value());
}

}  // namespace
}  // namespace kest
