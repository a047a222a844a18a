/*
 * Drives RepositoryManager through real files: a test writes package lists, a status file and
 * sometimes package files into a temporary tree, builds a manager over them, scans and marks, and
 * then compares maps, marks, name lists, printed lines and progress events. The source list is set
 * after the manager is made and before the scan, because a record's source index is its place in
 * that list. Marking works on the records of the last scan, so the usual order is scan, reset the
 * marks, mark the packages, mark the downloaded files. Progress events pile up in one vector for
 * the whole test, so a test that checks only one step clears it first.
 */
#include "core/repository_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "os/base_manager.h"
#include "os/md5sum.h"
#include "os/test_support.h"
#include "debian/debian_compare.h"
#include "core/project.h"
#include "core/source_manager.h"
#include "util/path.h"
#include "util/text.h"

namespace kest {
namespace {

using testing_support::TempDir;
using testing_support::write_file;
using Status = PackageStatusType;

// One paragraph of a package list, ended by a blank line.
std::string para(const std::string& name, const std::string& version, const std::string& more = "") {
  // Each field in `more` has to bring its own newline. The newline added at the end is then the
  // blank line that closes the paragraph; after a field without one it would only end that field,
  // and the next paragraph would run into this one.
  return "Package: " + name + "\nVersion: " + version + "\n" + more + "\n";
}

// One paragraph of a status file.
std::string status_para(const std::string& name, const std::string& version,
                        const std::string& status = "install ok installed") {
  // The three words of `status` are what is wanted, the error flag and the state. Tests vary them
  // to see which paragraphs count as installed; the default is a plain installed package.
  return "Package: " + name + "\nStatus: " + status + "\nVersion: " + version + "\n\n";
}

using Progress = std::tuple<std::string, int, int>;

// Gives each test a temporary tree of its own with separate directories for sources, lists and
// packages. The helpers build managers over that tree, and the static ones look into the maps
// without changing them.
class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest() {
    base_ = std::make_shared<BaseManager>(tmp_ / "data", tmp_ / "projects");
    base_->create_update_base();
    base_->initialize_base();
    // These directories exist before a manager is made: the manager's constructor already scans
    // the sources, and marking over a packages directory that cannot be listed prints an error
    // line, which would upset the tests that compare the output.
    std::filesystem::create_directories(sources_dir());
    std::filesystem::create_directories(lists_dir());
    std::filesystem::create_directories(packages_dir());
  }

  std::string sources_dir() const { return tmp_ / "sources"; }
  std::string lists_dir() const { return tmp_ / "lists"; }
  std::string packages_dir() const { return tmp_ / "packages"; }

  // Writing a name again replaces the list, so a test can change what one manager finds between
  // two scans.
  void write_list(const std::string& name, const std::string& text) {
    write_file(build_path({lists_dir(), name}), text);
  }
  // The status source reads the file of this name from the lists directory. A test that never
  // calls this has no status file; the scan skips it and the installed map stays empty.
  void write_status(const std::string& text) { write_list("status", text); }

  // A manager over the fixture sources directory (its lists and pins).
  std::unique_ptr<RepositoryManager> make_manager(const std::string& architecture = "binary-amd64") {
    // Each call replaces src_. A manager made earlier keeps its own source manager through the
    // shared pointer, so two managers can live side by side, but the helpers then reach only the
    // newest one's sources.
    src_ = std::make_shared<SourceManager>(sources_dir(), architecture);
    auto mgr = std::make_unique<RepositoryManager>(base_, src_, lists_dir());
    // Connected after construction, so whatever the constructor does leaves no entry. The events
    // of all managers of a test land in the same vector, in the order they are raised.
    mgr->process_progress_changed.connect(
        [this](const std::string& m, int i, int n) { progress_.emplace_back(m, i, n); });
    return mgr;
  }

  // A manager whose sources are the named list files, in this order, and
  // then the status source.
  std::unique_ptr<RepositoryManager> manager_over(const std::vector<std::string>& lists) {
    // The manager comes first, since this call creates src_ and its constructor scans the sources
    // directory. The list set below then replaces what that scan found.
    auto mgr = make_manager();
    std::vector<SourcePtr> sources;
    // The place in this vector is what source_index() reports later. With two lists they are 0 and
    // 1, the status source is 2, and the scan counts three steps.
    for (const std::string& list : lists) sources.push_back(Source::only_filename(list));
    sources.push_back(src_->get_status_source());
    src_->set_sources(sources);
    return mgr;
  }

  // A manager whose sources are the named lists, each for the given
  // architecture, and then the status source; the project's is native.
  std::unique_ptr<RepositoryManager> manager_over_architectures(
      const std::vector<std::pair<std::string, std::string>>& lists, const std::string& native = "binary-amd64") {
    // `native` has the form of the directory in a Debian archive, "binary-amd64", and the manager
    // takes "amd64" from it. Sources of another architecture are the foreign ones, whose records
    // get qualified names.
    auto mgr = make_manager(native);
    std::vector<SourcePtr> sources;
    for (const auto& [list, arch] : lists) {
      sources.push_back(Source::only_filename(list));
      // Set on each source by itself, because the list's architecture, not only the record's
      // field, decides whether a name is qualified. An empty one, as for a flat repository, counts
      // as native.
      sources.back()->set_architecture(arch);
    }
    sources.push_back(src_->get_status_source());
    src_->set_sources(sources);
    return mgr;
  }

  // Scans and marks as the facade does after every scan.
  void scan_and_mark(RepositoryManager& mgr) {
    // The order matters. The reset clears the pins that reading set, mark_packages() then finds
    // what is installed or upgradable, and only after that can the downloaded step tell a file of
    // an installed version (to clean up) from one still to be installed, and keep the old status
    // for undoing.
    mgr.scan_repositories();
    mgr.reset_mark_packages();
    mgr.mark_packages();
    mgr.mark_downloaded_packages(packages_dir());
  }

  // Null when the name is absent, so a test can check for absence too. The record is the one in
  // the map, not a copy: marks set or reset later show through a pointer fetched earlier.
  static PackagePtr available(const RepositoryManager& mgr, const std::string& name) {
    const auto it = mgr.available_packages()->find(name);
    return it == mgr.available_packages()->end() ? nullptr : it->second;
  }
  static PackagePtr installed(const RepositoryManager& mgr, const std::string& name) {
    const auto it = mgr.installed_packages()->find(name);
    return it == mgr.installed_packages()->end() ? nullptr : it->second;
  }
  // Keys come in the map's order, by name, whatever the order of the paragraphs, so expected lists
  // are written sorted: "app", "app:i386", "data".
  static std::vector<std::string> names(const PackageMap& map) {
    std::vector<std::string> result;
    for (const auto& entry : map) result.push_back(entry.first);
    return result;
  }
  // Takes the names from the records themselves and keeps the list's order. A record without a
  // name shows as "?" and fails the comparison instead of being read as an empty optional.
  static std::vector<std::string> names(const std::vector<PackagePtr>& list) {
    std::vector<std::string> result;
    for (const PackagePtr& p : list) result.push_back(p->name().value_or("?"));
    return result;
  }

  // Declared first, so it is built before the constructor makes paths from it and destroyed after
  // the managers' shared parts below.
  TempDir tmp_;
  std::shared_ptr<BaseManager> base_;
  std::shared_ptr<SourceManager> src_;
  std::vector<Progress> progress_;
};

// ---------------------------------------------------------------- scanning

TEST_F(RepositoryTest, BestVersionAmongSources) {
  struct Case {
    const char* first;
    const char* second;
    const char* kept_description;
    int kept_source;
  };
  // With "1.0-2-3" against "1.0-10" the last hyphen splits off the revision, leaving upstream
  // "1.0-2" against "1.0"; the longer one wins before revisions 3 and 10 are compared. "1:0.5"
  // beats "2.0" because epoch 1 outranks the implied 0, and "1.0a1" beats "1.0a" because a missing
  // number counts as 0.
  const Case cases[] = {
      {"1.0", "1.1", "from second", 1},
      {"1.1", "1.0", "from first", 0},
      {"1.0", "1.0", "from first", 0},  // equal versions: the first source's record stays
      {"1:0.5", "2.0", "from first", 0},
      // dpkg's order: epochs of two digits, the revision after the last
      // hyphen, the end of a run against a digit.
      {"11:1.0", "9:2.0", "from first", 0},
      {"1.0-2-3", "1.0-10", "from first", 0},
      {"1.0a", "1.0a1", "from second", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    // Both versions differ only in the description, which therefore tells which list's record was
    // kept, even when the versions are equal.
    write_list("one_Packages", para("a", c.first, "Section: utils\nDescription: from first\n"));
    write_list("two_Packages", para("a", c.second, "Section: utils\nDescription: from second\n"));
    auto mgr = manager_over({"one_Packages", "two_Packages"});
    mgr->scan_repositories();
    const PackagePtr a = available(*mgr, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->description(), c.kept_description);
    EXPECT_EQ(a->source_index(), c.kept_source);
    // The section list keeps the record that was read first.
    const auto& utils = mgr->section_map()->at("utils");
    // In the first case the available map holds version 1.1 while this list still holds the 1.0
    // record, so the two structures may point at different records of one name. The count of 1
    // shows that the second reading adds no repeat.
    ASSERT_EQ(utils.size(), 1u);
    EXPECT_EQ(utils[0]->description(), "from first");
  }
}

// The lists' order of paragraphs does not change what the maps hold: many
// names, some in both lists, each list in name order, reversed or mixed.
TEST_F(RepositoryTest, ParagraphOrderDoesNotMatter) {
  struct Entry {
    std::string name;
    std::string version;
    std::string provides;
  };
  std::vector<Entry> first, second;
  for (int i = 0; i < 300; ++i) {
    // 7919 and 1000 share no factor, so the 300 names are all different but come out of order: p0,
    // p919, p838, p757.
    const std::string name = "p" + std::to_string(i * 7919 % 1000);
    // Providers name virtual packages in falling and rising order.
    const std::string provides = "v" + std::to_string(i % 13) + ", v" + std::to_string(12 - i % 13) + ", v0";
    // Some fields name a virtual package twice: i = 0 gives "v0, v12, v0" and i = 6 gives "v6, v6,
    // v0". The provider must still be listed once for each.
    first.push_back({name, std::to_string(i % 5), provides});
    // A third of the names are in both lists, with versions from different remainders so that
    // either side can win: i = 6 has 1 against 6, i = 21 has 1 against 0, and i = 0 is a tie at 0.
    if (i % 3 == 0) second.push_back({name, std::to_string(i % 7), "v" + std::to_string(i % 4)});
  }
  // The record kept for each name: the highest version, the first list's on
  // a tie; and every provider of each virtual name, once.
  std::map<std::string, std::string> expected_version;
  std::map<std::string, std::set<std::string>> expected_providers;
  for (const auto* list : {&first, &second}) {
    for (const Entry& e : *list) {
      auto [it, added] = expected_version.try_emplace(e.name, e.version);
      // Replaces only a strictly lower version, so on a tie the first list's entry stays.
      if (!added && DebianCompare::compare(it->second, e.version) == -1) it->second = e.version;
      // Runs for each entry, also one whose version loses: the provides of a lower version still
      // count.
      for (const std::string& v : split(e.provides, ",")) expected_providers[trim(v)].insert(e.name);
    }
  }
  const auto text = [](const std::vector<Entry>& entries) {
    std::string t;
    for (const Entry& e : entries) t += para(e.name, e.version, "Section: utils\nProvides: " + e.provides + "\n");
    return t;
  };
  const auto by_name = [](const Entry& a, const Entry& b) { return a.name < b.name; };
  // Order 0 keeps the names as generated, order 1 sorts both lists by name, and order 2 reads the
  // first list backwards and the second forwards. The expected maps were built once, above, and
  // hold for all three.
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    std::vector<Entry> one = first, two = second;
    if (order > 0) {
      std::stable_sort(one.begin(), one.end(), by_name);
      std::stable_sort(two.begin(), two.end(), by_name);
    }
    if (order == 2) std::reverse(one.begin(), one.end());
    write_list("one_Packages", text(one));
    write_list("two_Packages", text(two));
    auto mgr = manager_over({"one_Packages", "two_Packages"});
    mgr->scan_repositories();

    std::map<std::string, std::string> versions;
    for (const auto& [name, pkg] : *mgr->available_packages()) versions[name] = pkg->version().value_or("");
    EXPECT_EQ(versions, expected_version);
    std::map<std::string, std::set<std::string>> providers;
    for (const auto& [name, list] : *mgr->provided_packages()) {
      const std::vector<std::string> names = split(list, ",");
      providers[name] = std::set<std::string>(names.begin(), names.end());
      // The set on the line before would swallow a repeated provider, so the length of the plain
      // list is compared with it.
      EXPECT_EQ(names.size(), providers[name].size()) << name << ": " << list;
    }
    EXPECT_EQ(providers, expected_providers);
    // One section entry per name, the record read first.
    std::set<std::string> listed;
    // insert() reports false for a name already seen, which would mean that a package of both
    // lists was filed twice in the section.
    for (const PackagePtr& p : mgr->section_map()->at("utils")) EXPECT_TRUE(listed.insert(*p->name()).second);
    EXPECT_EQ(listed.size(), expected_version.size());
  }
}

// Lists large enough to be read in parts, on helper threads, one after
// another as one stream, give the maps one reading record by record gives:
// the best version of each name (the first on a tie) with the read order
// of the name's first record, every provider of each virtual name once in
// the order met (older versions' too), the section lists' first records,
// the installed records; and the progress of every source in turn.
TEST_F(RepositoryTest, LargeListsGiveTheMapsOfOneReading) {
  struct Entry {
    std::string name;
    std::string version;
    std::string section;
    std::string provides;
    int source = 0;
  };
  std::vector<std::string> texts(3);
  std::vector<Entry> entries;  // in read order
  for (int list = 0; list < 3; ++list) {
    for (int i = 0; i < 5000; ++i) {
      // Leaves out a third of the names, a different third per list: list 0 lacks 0, 3, 6, list 1
      // lacks 2, 5, 8 and list 2 lacks 1, 4, 7. Each of the 5000 names is therefore in exactly two
      // lists, 10000 records in all.
      if ((i * 7 + list) % 3 == 0) continue;
      Entry e;
      char name[16];
      // Five padded digits make the order by text the order by number, so each list is in name
      // order like a real one.
      std::snprintf(name, sizeof name, "pkg%05d", i);
      e.name = name;
      // The winner changes from name to name. pkg00001 has 1.6 in list 0 and 1.4 in list 1, so the
      // earlier record stays; pkg00005 has 1.2 in list 0 and 1.5 in list 2, so the later one
      // replaces it.
      e.version = "1." + std::to_string((i * 13 + list * 5) % 7);
      // Every fourth name goes to a section that the model does not expect in the maps. A name has
      // the same section in each of its lists, since it depends on i alone.
      e.section = i % 4 == 0 ? "unknown-section" : "utils";
      if (i % 5 == 0) {
        // i = 10 gives "v10, v30 (= 1), common". i = 0 gives "v0, v0 (= 1), common", the same name
        // with and without a version, which has to count once. "common" collects 1000 providers,
        // so its long list tests order and repeats across the parts.
        e.provides = "v" + std::to_string(i % 50) + ", v" + std::to_string(i * 3 % 50) + " (= 1), common";
      }
      e.source = list == 0 ? 0 : list + 1;  // the missing list is source 1
      std::string more =
          "Section: " + e.section + "\nDescription: package " + e.name + " of list " + std::to_string(list) +
          ", a text long enough to fill the list\nSHA256: " + std::string(64, 'a' + static_cast<char>(list)) + "\n";
      if (!e.provides.empty()) more += "Provides: " + e.provides + "\n";
      texts[list] += para(e.name, e.version, more);
      // The entry is moved away only after its text has been built from it; `entries` then holds
      // the records of the three lists in reading order.
      entries.push_back(std::move(e));
    }
    // Read in parts wherever there are cores to spare.
    ASSERT_GT(texts[list].size(), std::size_t{600} << 10);
  }
  write_list("one_Packages", texts[0]);
  write_list("two_Packages", texts[1]);
  write_list("three_Packages", texts[2]);
  std::string status;
  // Takes every third of the first 3000 entries, which all lie in list 0. Names are unique within
  // a list, so this gives exactly the 1000 installed records checked below.
  for (int i = 0; i < 3000; i += 3) status += status_para(entries[static_cast<std::size_t>(i)].name, "1.0");
  write_status(status);

  // The model: each record in turn.
  struct Kept {
    // `entry` moves to whichever record wins, while `read_order` stays with the first record of
    // the name.
    std::size_t entry;
    std::uint32_t read_order;
  };
  std::map<std::string, Kept> kept;
  std::map<std::string, std::vector<std::string>> providers;
  std::vector<std::string> utils;
  for (std::size_t r = 0; r < entries.size(); ++r) {
    const Entry& e = entries[r];
    // Read order counts from 1. pkg00005 is the fourth record of list 0, after 1, 2 and 4, so it
    // has read order 4 and keeps it when list 2's version 1.5 takes its place.
    const auto [it, added] = kept.try_emplace(e.name, Kept{r, static_cast<std::uint32_t>(r + 1)});
    // Only the first record of a name reaches the section list, with its own version, so this list
    // may show a lower version than the available map.
    if (added && e.section == "utils") utils.push_back(e.name + "=" + e.version);
    if (!added && DebianCompare::compare(entries[it->second.entry].version, e.version) == -1) it->second.entry = r;
    for (const std::string& item : split(e.provides, ",")) {
      // Cuts a version off before trimming: " v30 (= 1)" becomes "v30". Without " (" find() gives
      // npos and substr() keeps the whole item.
      const std::string virtual_name = trim(item.substr(0, item.find(" (")));
      if (virtual_name.empty()) continue;
      std::vector<std::string>& list = providers[virtual_name];
      // Keeps the order in which the providers are first met, which a set would lose; the order is
      // part of what is compared here.
      if (std::find(list.begin(), list.end(), e.name) == list.end()) list.push_back(e.name);
    }
  }

  auto mgr = manager_over({"one_Packages", "missing_Packages", "two_Packages", "three_Packages"});
  mgr->scan_repositories();
  // A reference into the map the manager holds now, valid as long as no scan replaces it. It hides
  // the fixture's helper of the same name within this test.
  const PackageMap& available = *mgr->available_packages();
  ASSERT_EQ(available.size(), kept.size());
  for (const auto& [name, k] : kept) {
    SCOPED_TRACE(name);
    const PackagePtr p = available.at(name);
    const Entry& e = entries[k.entry];
    EXPECT_EQ(p->version(), e.version);
    // Source indexes are 0, 2 and 3. The missing list still takes index 1, so skipping it must not
    // shift the sources behind it.
    EXPECT_EQ(p->source_index(), e.source);
    EXPECT_EQ(p->read_order(), k.read_order);
  }
  std::map<std::string, std::vector<std::string>> provided;
  // Compared as lists in order, unlike in the test above, so joining the parts in the wrong order
  // fails here.
  for (const auto& [name, list] : *mgr->provided_packages()) provided[name] = split(list, ",");
  EXPECT_EQ(provided, providers);
  std::vector<std::string> listed;
  for (const PackagePtr& p : mgr->section_map()->at("utils")) listed.push_back(*p->name() + "=" + *p->version());
  EXPECT_EQ(listed, utils);
  // One entry per name, 5000 and not 10000: the records that lost to a higher version must not be
  // found as well.
  EXPECT_EQ(mgr->search_index()->size(), kept.size());
  EXPECT_EQ(names(mgr->search_index()->search("pkg01234")), (std::vector<std::string>{"pkg01234"}));
  EXPECT_EQ(mgr->installed_packages()->size(), 1000u);
  std::vector<Progress> expected_progress;
  // Four lists and the status source make five steps, numbered 0 to 4. The missing list has its
  // step too, and the events keep the order of the sources even though the reading is spread over
  // threads.
  for (int i = 0; i < 5; ++i) expected_progress.emplace_back("Reading Repositories...", i, 5);
  expected_progress.emplace_back("Reading Repositories Finished...", 5, 5);
  EXPECT_EQ(progress_, expected_progress);
}

// Goes through sources.list and preferences instead of a hand-made source list, because the
// download address and the pin come from the sources found there.
TEST_F(RepositoryTest, RealSourcesGiveDownloadAddressAndPin) {
  write_file(build_path({sources_dir(), "sources.list"}),
             "deb http://host/debian new main\ndeb http://host/debian old main\n");
  // Pins the package a to the old release; the pinned source is read first.
  write_file(build_path({sources_dir(), "preferences"}), "Package: a\nPin: release a=old\nPin-Priority: 1001\n");
  const std::string old_list = "host_debian_dists_old_main_binary-amd64_Packages";
  const std::string new_list = "host_debian_dists_new_main_binary-amd64_Packages";
  // The pinned release holds the lower version of both packages. By version alone 1.1 would win
  // for a as it does for b, so a at 1.0 can only come from the pin.
  write_list(old_list, para("a", "1.0", "Filename: pool/main/a/a_1.0_all.deb\nProvides: va\n") +
                           para("b", "1.0", "Filename: pool/main/b/b_1.0_all.deb\n"));
  write_list(new_list, para("a", "1.1", "Filename: pool/main/a/a_1.1_all.deb\nProvides: va-new\n") +
                           para("b", "1.1", "Filename: pool/main/b/b_1.1_all.deb\n"));
  auto mgr = make_manager();
  const std::vector<SourcePtr>& sources = src_->get_sources();
  // However many lists a line gives (one per architecture), the pinned
  // release's comes first and the status source last.
  const auto new_source =
      std::find_if(sources.begin(), sources.end(), [&](const SourcePtr& s) { return s->filename() == new_list; });
  ASSERT_NE(new_source, sources.end());
  ASSERT_EQ(sources.back()->filename(), "status");
  ASSERT_EQ(sources[0]->filename(), old_list);
  ASSERT_TRUE(sources[0]->constraint());
  mgr->scan_repositories();

  const PackagePtr a = available(*mgr, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->version(), "1.0");
  EXPECT_TRUE(a->forced());
  // The list's "Filename" is relative to the archive; the record holds it joined to the address of
  // its own source.
  EXPECT_EQ(a->filename(), "http://host/debian/pool/main/a/a_1.0_all.deb");
  EXPECT_EQ(a->source_index(), 0);
  // The record dropped for the pin gives no provides.
  EXPECT_EQ(mgr->provided_packages()->count("va"), 1u);
  // Differs from an ordinary loser: a lower version's provides are kept, but a record turned away
  // by a pin leaves none.
  EXPECT_EQ(mgr->provided_packages()->count("va-new"), 0u);

  // The pin names only a: b follows the higher version.
  const PackagePtr b = available(*mgr, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->version(), "1.1");
  EXPECT_FALSE(b->forced());
  EXPECT_EQ(b->filename(), "http://host/debian/pool/main/b/b_1.1_all.deb");
  // Measured from the start of the list, not written as a number, since a line of sources.list may
  // give more than one source.
  EXPECT_EQ(b->source_index(), new_source - sources.begin());

  // A pin acts only while the lists are read.
  mgr->reset_mark_packages();
  // `a` is the record the map shares, so the reset is seen through it without fetching it again.
  EXPECT_FALSE(a->forced());
}

// Feeds one hand-written list with uneven spacing, unknown keys, a "\r\n" line ending and a
// paragraph without a name, and checks what reaches the records.
TEST_F(RepositoryTest, ParagraphRules) {
  write_list("one_Packages",
             // Unknown keys are skipped, values stripped; the description
             // keeps its continuation lines.
             "Package: a\nVersion: 1.0\nDescription: first line  \n second line\n .\nOrigin: Debian\n"
             "Installed-Size: 42\nInstalled Version: 9\nSection: universe/utils\nSize:  100\r\n\r\n"
             // No name: its fields stay for the next paragraph.
             "Version: 7\nDepends: libz\n\n"
             "Package: b\nSection: nosuchsection\n\n"
             // The last paragraph has no blank line after it.
             "Package: c\nVersion: 3");
  auto mgr = manager_over({"one_Packages"});
  mgr->scan_repositories();
  // Three names from four paragraphs: the nameless one makes no record of its own.
  EXPECT_EQ(names(*mgr->available_packages()), (std::vector<std::string>{"a", "b", "c"}));

  const PackagePtr a = available(*mgr, "a");
  EXPECT_EQ(a->description(), "first line\n second line\n .");
  EXPECT_EQ(a->installed_size(), "42");
  EXPECT_EQ(a->size(), "100");
  // "universe/utils" is filed under the part after the slash. "Size" loses its leading spaces and
  // its carriage return, and the "\r\n" line after it still ends the paragraph.
  EXPECT_EQ(a->section(), "utils");
  // The list's "Installed Version: 9" must not get in: only marking sets this value, from the
  // installed map.
  EXPECT_FALSE(a->installed_version());
  EXPECT_FALSE(a->get_value("Origin"));

  const PackagePtr b = available(*mgr, "b");
  // b has no version in its own paragraph. The 7 and the dependency on libz come from the nameless
  // paragraph before it.
  EXPECT_EQ(b->version(), "7");
  EXPECT_EQ(b->depends(), "libz");
  EXPECT_EQ(available(*mgr, "c")->version(), "3");

  // Listed only under sections named in the sections file.
  EXPECT_EQ(names(mgr->section_map()->at("utils")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(mgr->section_map()->count("nosuchsection"), 0u);
  // at() throws for an unknown key, so this also shows that a known section exists with an empty
  // list although no record names it.
  EXPECT_TRUE(mgr->section_map()->at("games").empty());
}

// Runs with the status source alone, so whatever reaches the maps comes from the status
// paragraphs.
TEST_F(RepositoryTest, StatusParagraphs) {
  write_status(status_para("ok", "1.0") + status_para("config", "1.0", "deinstall ok config-files") +
               status_para("dup", "1.0") + status_para("dup", "2.0") +
               // A dropped paragraph does not block a later one of the same name.
               status_para("late", "1.0", "purge ok not-present") + status_para("late", "2.0") +
               // Only states that leave the package's files count, as apt
               // counts them.
               status_para("half", "1.0", "install reinstreq half-installed") +
               status_para("gone", "1.0", "install ok not-installed") +
               status_para("unpacked", "1.0", "install ok unpacked") +
               status_para("halfconf", "1.0", "install ok half-configured") +
               status_para("trig", "1.0", "install ok triggers-pending") +
               status_para("held", "1.0", "hold ok installed") + "Package: nostatus\nVersion: 1\n\n");
  auto mgr = manager_over({});
  mgr->scan_repositories();
  // The third word decides. "hold ok installed" counts although the first word is not "install",
  // while "install ok not-installed" and "install reinstreq half-installed" do not. A paragraph
  // without a status is dropped as well.
  EXPECT_EQ(names(*mgr->installed_packages()),
            (std::vector<std::string>{"dup", "halfconf", "held", "late", "ok", "trig", "unpacked"}));
  // Here the first paragraph of a name wins, not the highest version as in the available map. A
  // dropped paragraph does not count as the first, so "late" has 2.0.
  EXPECT_EQ(installed(*mgr, "dup")->version(), "1.0");
  EXPECT_EQ(installed(*mgr, "late")->version(), "2.0");
  // The status is used to choose the paragraphs and is not kept in the record.
  EXPECT_FALSE(installed(*mgr, "ok")->get_value("Status"));
  EXPECT_TRUE(mgr->available_packages()->empty());
}

// Checks the comma-separated provider lists: who is in them, in what order, and without repeats.
TEST_F(RepositoryTest, ProvidedNames) {
  write_list("one_Packages", para("foobar", "1", "Provides: mail\n") + para("bar", "1", "Provides: mail\n") +
                                 para("multi", "1", "Provides:  foo, bar (= 1.0) \n"));
  // bar again from a second list, at a lower version: still no repeat.
  write_list("two_Packages", para("bar", "0.5", "Provides: mail\n") + para("foo", "1", "Provides: foo\n"));
  auto mgr = manager_over({"one_Packages", "two_Packages"});
  mgr->scan_repositories();
  const auto& provided = *mgr->provided_packages();
  // "bar" is also the end of "foobar", so a plain text search for it in the list so far would
  // wrongly find it there and drop it. Its second record, at 0.5, adds nothing.
  EXPECT_EQ(provided.at("mail"), "foobar,bar");
  // A package that provides its own name is listed like any other provider, after those met before
  // it.
  EXPECT_EQ(provided.at("foo"), "multi,foo");
  // A versioned entry is filed under its name alone.
  EXPECT_EQ(provided.at("bar"), "multi");
  EXPECT_EQ(provided.count("bar (= 1.0)"), 0u);
}

// Separates three outcomes of one source: missing gives false, a file that is no package list
// gives true without being read, and a package list is read.
TEST_F(RepositoryTest, MissingAndForeignLists) {
  write_list("notes_Sources", para("s", "1"));
  write_status(status_para("i", "1"));
  auto mgr = manager_over({"missing_Packages", "notes_Sources"});
  // Only "...Packages" files and the status file are read.
  EXPECT_FALSE(mgr->scan_repository(Source::only_filename("missing_Packages")));
  // True although nothing was read: the file is there but its name does not end in "Packages", so
  // the s paragraph inside makes no record.
  EXPECT_TRUE(mgr->scan_repository(Source::only_filename("notes_Sources")));
  EXPECT_TRUE(mgr->available_packages()->empty());

  // No package list downloaded: the status source is still read.
  mgr->scan_repositories();
  EXPECT_TRUE(mgr->available_packages()->empty());
  EXPECT_EQ(names(*mgr->installed_packages()), (std::vector<std::string>{"i"}));
  // Each source takes a step, also the missing one and the one that is not read. The two direct
  // scan_repository() calls above raised no events, or there would be more entries.
  EXPECT_EQ(progress_, (std::vector<Progress>{{"Reading Repositories...", 0, 3},
                                              {"Reading Repositories...", 1, 3},
                                              {"Reading Repositories...", 2, 3},
                                              {"Reading Repositories Finished...", 3, 3}}));
}

// Holds on to the four maps of one scan and scans again with other contents; the held maps must
// not change under their holder.
TEST_F(RepositoryTest, ScansMakeNewMaps) {
  write_list("one_Packages", para("a", "1.0", "Section: utils\nProvides: va\n"));
  write_status(status_para("a", "0.9"));
  auto mgr = manager_over({"one_Packages"});
  mgr->scan_repositories();
  // A copy of the shared pointer, not a reference to the manager's member: a reference would
  // follow the manager to the new map.
  const std::shared_ptr<const PackageMap> old_available = mgr->available_packages();
  const std::shared_ptr<const PackageMap> old_installed = mgr->installed_packages();
  const std::shared_ptr<const RepositoryManager::ProvidedMap> old_provided = mgr->provided_packages();
  const std::shared_ptr<const RepositoryManager::SectionMap> old_sections = mgr->section_map();

  write_list("one_Packages", para("b", "1.0"));
  mgr->scan_repositories();
  // Holders of the earlier maps keep them as they were.
  EXPECT_EQ(names(*old_available), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(*old_installed), (std::vector<std::string>{"a"}));
  EXPECT_EQ(old_provided->size(), 1u);
  EXPECT_EQ(old_sections->at("utils").size(), 1u);
  EXPECT_EQ(names(*mgr->available_packages()), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(mgr->provided_packages()->empty());
  EXPECT_TRUE(mgr->section_map()->at("utils").empty());
}

// The records of an earlier scan are freed (on the manager's own thread)
// once nothing holds them, also when a map outlives its manager.
TEST_F(RepositoryTest, EarlierScansAreFreedWhenLetGo) {
  write_list("one_Packages", para("a", "1.0", "Section: utils\nProvides: va\n"));
  write_status(status_para("a", "0.9"));
  auto mgr = manager_over({"one_Packages"});
  mgr->scan_repositories();
  // The strong pointer from the helper ends with this statement, so the weak one alone is left to
  // watch the record without keeping it alive.
  const std::weak_ptr<Package> first = available(*mgr, "a");
  const std::weak_ptr<Package> first_installed = installed(*mgr, "a");
  mgr->scan_repositories();
  // Waits instead of checking once, because the freeing happens on another thread. It succeeds
  // only when all that shared the records, the section lists included, has let go of them.
  EXPECT_TRUE(testing_support::eventually([&] { return first.expired() && first_installed.expired(); }));

  std::shared_ptr<const PackageMap> kept = mgr->available_packages();
  const std::weak_ptr<Package> held = kept->at("a");
  mgr->scan_repositories();
  // The manager goes while `kept` still holds a map of an earlier scan. The records have to
  // outlive it, and the later release has to work without the manager.
  mgr.reset();
  EXPECT_FALSE(held.expired()) << "a held map keeps its records";
  EXPECT_EQ(names(*kept), (std::vector<std::string>{"a"}));
  kept.reset();
  EXPECT_TRUE(held.expired()) << "the last holder's letting go waits for the freeing once the manager is gone";
}

// Reading the status file alone gives a new installed map and leaves the available map the very
// same object.
TEST_F(RepositoryTest, ScanStatusRepositoryReplacesOnlyInstalled) {
  write_list("one_Packages", para("a", "1.1"));
  write_status(status_para("a", "1.0"));
  auto mgr = manager_over({"one_Packages"});
  scan_and_mark(*mgr);
  ASSERT_EQ(mgr->upgradable_package_names(), (std::vector<std::string>{"a"}));
  const std::shared_ptr<const PackageMap> old_installed = mgr->installed_packages();
  const std::shared_ptr<const PackageMap> old_available = mgr->available_packages();

  write_status(status_para("a", "1.1") + status_para("z", "1"));
  mgr->scan_status_repository();
  // Compares the pointers, not the contents: an equal but rebuilt map would fail.
  EXPECT_EQ(mgr->available_packages(), old_available);
  EXPECT_NE(mgr->installed_packages(), old_installed);
  EXPECT_EQ(names(*mgr->installed_packages()), (std::vector<std::string>{"a", "z"}));
  // The list named a before. It is emptied because it was made from the installed map just
  // replaced; a new marking has to fill it again.
  EXPECT_TRUE(mgr->upgradable_package_names().empty());
  EXPECT_EQ(names(*old_installed), (std::vector<std::string>{"a"}));
}

// ----------------------------------------------------------------- marking

TEST_F(RepositoryTest, MarkPackages) {
  write_list("one_Packages",
             para("up", "1.1") + para("same", "1.0") + para("newer", "1.1") + para("avail", "1.0") + para("aaup", "2"));
  write_status(status_para("up", "1.0") + status_para("same", "1.0") + status_para("newer", "2.0") +
               status_para("local", "1.0") + status_para("aaup", "1"));
  auto mgr = manager_over({"one_Packages"});
  mgr->scan_repositories();
  // Drops the events of the scan so that the comparison below sees those of the marking alone.
  progress_.clear();
  mgr->reset_mark_packages();
  mgr->mark_packages();

  struct Case {
    const char* name;
    Status available_status;
    const char* installed_version;
  };
  const Case cases[] = {
      {"up", Status::UPGRADABLE, "1.0"},
      {"same", Status::INSTALLED, "1.0"},
      {"newer", Status::INSTALLED, "2.0"},  // newer installed shows as installed
      {"avail", Status::AVAILABLE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackagePtr a = available(*mgr, c.name);
    EXPECT_EQ(a->status(), c.available_status);
    if (c.installed_version) {
      EXPECT_EQ(a->installed_version(), c.installed_version);
      // The installed record gets the same status as the available one, so both lists show a
      // package alike. For "up" that is UPGRADABLE on the records of 1.0 and of 1.1.
      EXPECT_EQ(installed(*mgr, c.name)->status(), c.available_status);
    } else {
      EXPECT_FALSE(a->installed_version());
    }
  }
  // Installed without an available record: installed all the same (the
  // Installed list shows it so, and it offers no mark).
  EXPECT_EQ(installed(*mgr, "local")->status(), Status::INSTALLED);
  // In name order, not in list order: "up" is the first paragraph and "aaup" the last.
  EXPECT_EQ(mgr->upgradable_package_names(), (std::vector<std::string>{"aaup", "up"}));
  EXPECT_EQ(names(mgr->get_upgradable_packages()), (std::vector<std::string>{"aaup", "up"}));
  // One step for each of the five installed records, then the closing event with the total.
  EXPECT_EQ(progress_, (std::vector<Progress>{{"Marking Packages...", 0, 5},
                                              {"Marking Packages...", 1, 5},
                                              {"Marking Packages...", 2, 5},
                                              {"Marking Packages...", 3, 5},
                                              {"Marking Packages...", 4, 5},
                                              {"Marking Packages Complete...", 5, 5}}));
  EXPECT_EQ(mgr->available_packages_count(), 5);
  EXPECT_EQ(mgr->installed_packages_count(), 5);
  EXPECT_EQ(mgr->upgradable_packages_count(), 2);

  // The reset returns every available record to AVAILABLE.
  mgr->reset_mark_packages();
  for (const auto& [name, pkg] : *mgr->available_packages()) {
    EXPECT_EQ(pkg->status(), Status::AVAILABLE) << name;
    EXPECT_FALSE(pkg->installed_version()) << name;
  }
  EXPECT_TRUE(mgr->upgradable_package_names().empty());
  EXPECT_EQ(mgr->upgradable_packages_count(), 0);
}

// Upgradable means a later available version in dpkg's order.
TEST_F(RepositoryTest, MarkPackagesInDpkgsOrder) {
  struct Case {
    const char* name;
    const char* available_version;
    const char* installed_version;
    Status status;
  };
  // "1.0~rc1" sorts before "1.0", so the installed release is the newer one. "1.01" equals "1.1"
  // because digits compare as numbers, and "0:1.0" equals "1.0-0" because a missing epoch and a
  // missing revision count as 0; equal versions are never an upgrade.
  const Case cases[] = {
      {"epoch", "11:1", "9:2", Status::UPGRADABLE},      {"hyphens", "1.0-2-3", "1.0-10", Status::UPGRADABLE},
      {"digitrun", "1.0a1", "1.0a", Status::UPGRADABLE}, {"tilde", "1.0~rc1", "1.0", Status::INSTALLED},
      {"zeros", "1.01", "1.1", Status::INSTALLED},       {"noepoch", "0:1.0", "1.0-0", Status::INSTALLED},
  };
  std::string list, status;
  for (const Case& c : cases) {
    list += para(c.name, c.available_version);
    status += status_para(c.name, c.installed_version);
  }
  write_list("one_Packages", list);
  write_status(status);
  auto mgr = manager_over({"one_Packages"});
  mgr->scan_repositories();
  mgr->reset_mark_packages();
  mgr->mark_packages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackagePtr a = available(*mgr, c.name);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), c.status);
  }
}

// No status file is written, so the installed map is empty and marking has nothing to walk
// through.
TEST_F(RepositoryTest, MarkPackagesWithNothingInstalled) {
  write_list("one_Packages", para("a", "1.0"));
  auto mgr = manager_over({"one_Packages"});
  mgr->scan_repositories();
  progress_.clear();
  mgr->mark_packages();
  // Only the closing event comes, with 0 of 0 although one package is available: the steps count
  // installed records.
  EXPECT_EQ(progress_, (std::vector<Progress>{{"Marking Packages Complete...", 0, 0}}));
  EXPECT_TRUE(mgr->upgradable_package_names().empty());
  EXPECT_EQ(mgr->available_packages_count(), 1);
  EXPECT_EQ(mgr->installed_packages_count(), 0);
}

// Reverse dependencies are collected only from upgradable packages, and each one is written into
// the record of the package it needs.
TEST_F(RepositoryTest, ReverseDependencies) {
  write_list("one_Packages", para("a", "2", "Depends: libx (>= 2.0), liby | libz, missing\nRecommends: libx\n") +
                                 para("b", "2", "Pre-Depends: libx\n") + para("c", "2", "Depends: libx\n") +
                                 para("d", "2", "Recommends: liby (<< 3)\n") + para("e", "2", "Depends:  \n") +
                                 para("libx", "2.0") + para("liby", "1") + para("libz", "1"));
  // a, b, d and e are installed at 1 with 2 available; c is at 2 already. e tests an upgradable
  // package with a blank "Depends", and a also names "missing", which has no record to write to.
  write_status(status_para("a", "1") + status_para("b", "1") + status_para("c", "2") + status_para("d", "1") +
               status_para("e", "1"));
  auto mgr = manager_over({"one_Packages"});
  scan_and_mark(*mgr);
  ASSERT_EQ(mgr->upgradable_package_names(), (std::vector<std::string>{"a", "b", "d", "e"}));
  // c is installed at the available version and adds nothing; a's second
  // mention of libx adds nothing either.
  EXPECT_EQ(available(*mgr, "libx")->reverse_depends(), "a (>= 2.0), b");
  // Alternatives are not followed.
  EXPECT_EQ(available(*mgr, "liby")->reverse_depends(), "d (<< 3)");
  // The group "liby | libz" of a is left out as a whole, its first choice too, so liby lists only
  // d, from its "Recommends".
  EXPECT_FALSE(available(*mgr, "libz")->reverse_depends());

  mgr->reset_mark_packages();
  EXPECT_FALSE(available(*mgr, "libx")->reverse_depends());
}

// Values no Debian list can hold, which a hostile one could use to reach
// a command line: each record is refused with one line and never listed.
TEST_F(RepositoryTest, RecordsWithInvalidNamesOrVersionsAreRefused) {
  // Covers spaces, a leading hyphen, wildcards, shell characters, an empty version and a capital
  // letter. Some pairs have a bad name and some a bad version, and either is enough for a refusal.
  const std::pair<std::string, std::string> refused[] = {
      {"h2lib", "1.0 -oDPkg::Pre-Invoke::=touch${IFS}/tmp/PWNED"},
      {"-oDPkg::Pre-Invoke::=touch", "1.0"},
      {"kest rt", "1.0"},
      {"kest-*", "1.0"},
      {"kest-?", "1.0"},
      {"kest-[ab]", "1.0"},
      {"kest", "1.*"},
      {"kest$(id)", "1.0"},
      {"kest", "1.0`id`"},
      {"kest", ""},
      {"Upper", "1.0"},
  };
  // An epoch, a dot and a revision hyphen are all valid in a version and must pass. A good record
  // before and one after the refused ones show that a refusal does not stop the reading.
  std::string list = para("good", "1:2.0-1");
  for (const auto& [name, version] : refused) list += "Package: " + name + "\nVersion: " + version + "\n\n";
  write_list("one_Packages", list + para("also-good", "1.0"));
  write_status(status_para("bad name", "1.0") + status_para("installed", "1.0"));
  auto mgr = manager_over({"one_Packages"});
  // The refusals are printed on standard output, so it is captured around the scan alone.
  testing::internal::CaptureStdout();
  mgr->scan_repositories();
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> names;
  for (const auto& [name, pkg] : *mgr->available_packages()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"also-good", "good"}));
  std::vector<std::string> installed;
  for (const auto& [name, pkg] : *mgr->installed_packages()) installed.push_back(name);
  EXPECT_EQ(installed, std::vector<std::string>{"installed"});
  // One line per refused record, naming the list.
  std::vector<std::string> lines;
  // Each turn takes the text up to the next newline. Anything after the last newline would not be
  // counted, so each message must end its line.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  // Eleven from the package list and one from the status file, whose paragraph "bad name" is
  // refused by the same rule.
  ASSERT_EQ(lines.size(), std::size(refused) + 1) << out;
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("Error : Refused a record of ")) << line;
  EXPECT_NE(out.find("\"h2lib\" \"1.0 -oDPkg::Pre-Invoke::=touch${IFS}/tmp/PWNED\""), std::string::npos) << out;
}

// Adds real package files to the fixture, since marking downloads compares the digest of a file on
// disk with the one in the list.
class RepositoryDownloadTest : public RepositoryTest {
 protected:
  // Writes a package file and returns its digest.
  std::string put_file(const std::string& name, const std::string& content) {
    const std::string path = build_path({packages_dir(), name});
    write_file(path, content);
    return MD5Sum::get_md5(path).value_or("");
  }
};

// Puts one file of each kind into the directory and checks where each ends up: downloaded, to be
// cleaned up, or ignored.
TEST_F(RepositoryDownloadTest, MarksDownloadedAndCleanUpFiles) {
  const std::string up = put_file("up_1.1_all.deb", "up 1.1");
  const std::string av = put_file("av_1.0_all.deb", "av 1.0");
  const std::string inst = put_file("inst_1.0_all.deb", "inst 1.0");
  put_file("bad_1.0_all.deb", "damaged");
  put_file("av_0.9_all.deb", "an older version");
  put_file("ghost_1.0_all.deb", "no record");
  put_file("up_1.1_all.txt", "not a package file");
  // A name with a backslash could lead outside the directory elsewhere:
  // such a record owns no file.
  const std::string evil = put_file("x\\evil_1.0_all.deb", "evil");
  const std::string pool = "Filename: pool/main/";
  // "bad" carries av's digest, so its own file does not match. "ghostly" names the file
  // ghost_1.0_all.deb, but no record is called "ghost", so nobody owns it. av_0.9_all.deb has a
  // record, but that record's file is the one of 1.0; it is neither marked nor cleaned up.
  write_list("one_Packages", para("up", "1.1", pool + "up_1.1_all.deb\nMD5sum: " + up + "\n") +
                                 para("av", "1.0", pool + "av_1.0_all.deb\nMD5sum: " + av + "\n") +
                                 para("inst", "1.0", pool + "inst_1.0_all.deb\nMD5sum: " + inst + "\n") +
                                 para("bad", "1.0", pool + "bad_1.0_all.deb\nMD5sum: " + av + "\n") +
                                 para("ghostly", "1.0", pool + "ghost_1.0_all.deb\nMD5sum: " + av + "\n") +
                                 para("x\\evil", "1.0", pool + "x\\evil_1.0_all.deb\nMD5sum: " + evil + "\n"));
  write_status(status_para("up", "1.0") + status_para("inst", "1.0"));
  auto mgr = manager_over({"one_Packages"});
  // Swallows the line about the refused backslash record, so the next capture holds only what the
  // marking prints.
  testing::internal::CaptureStdout();
  mgr->scan_repositories();
  testing::internal::GetCapturedStdout();
  mgr->reset_mark_packages();
  mgr->mark_packages();
  progress_.clear();
  testing::internal::CaptureStdout();
  mgr->mark_downloaded_packages(packages_dir());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Broken : bad_1.0_all.deb\n");

  std::vector<std::string> downloaded = mgr->downloaded_package_names();
  // Sorted because the order in which the files are met is not part of the rule.
  std::sort(downloaded.begin(), downloaded.end());
  EXPECT_EQ(downloaded, (std::vector<std::string>{"av", "up"}));
  EXPECT_EQ(names(mgr->get_downloaded_packages()), mgr->downloaded_package_names());
  std::vector<std::string> cleanup = mgr->cleanup_package_names();
  std::sort(cleanup.begin(), cleanup.end());
  EXPECT_EQ(cleanup, (std::vector<std::string>{"bad", "inst"}));
  ASSERT_EQ(mgr->cleanup_package_paths().size(), 2u);
  // The two clean-up lists run in parallel, with the path at i belonging to the name at i, in
  // whatever order the files came.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& name = mgr->cleanup_package_names()[i];
    EXPECT_EQ(mgr->cleanup_package_paths()[i], build_path({packages_dir(), name + "_1.0_all.deb"}));
  }
  EXPECT_EQ(mgr->downloaded_packages_count(), 2);
  EXPECT_EQ(mgr->cleanup_packages_count(), 2);
  // The total is 1 with eight files on disk: the step does not count files.
  EXPECT_EQ(progress_, (std::vector<Progress>{{"Marking Downloaded Packages...", 0, 1},
                                              {"Marking Downloaded Packages Finished...", 1, 1}}));

  EXPECT_EQ(available(*mgr, "up")->status(), Status::DOWNLOADED);
  // The status from before the download is kept here so that the reset below can put it back.
  EXPECT_EQ(available(*mgr, "up")->old_status(), Status::UPGRADABLE);
  EXPECT_EQ(available(*mgr, "av")->status(), Status::DOWNLOADED);
  // An installed version keeps its status although its file is present and whole; the file goes to
  // the clean-up list instead.
  EXPECT_EQ(available(*mgr, "inst")->status(), Status::INSTALLED);
  EXPECT_EQ(available(*mgr, "bad")->status(), Status::AVAILABLE);
  EXPECT_EQ(available(*mgr, "x\\evil"), nullptr) << "no Debian name: refused when read";

  mgr->reset_mark_downloaded_packages();
  EXPECT_EQ(available(*mgr, "up")->status(), Status::UPGRADABLE);
  // The old status is used up by the reset, so a second reset has nothing left to restore.
  EXPECT_FALSE(available(*mgr, "up")->old_status());
  EXPECT_EQ(available(*mgr, "av")->status(), Status::AVAILABLE);
  EXPECT_TRUE(mgr->downloaded_package_names().empty());
  EXPECT_TRUE(mgr->cleanup_package_names().empty());
  EXPECT_TRUE(mgr->cleanup_package_paths().empty());
  EXPECT_EQ(mgr->downloaded_packages_count(), 0);
  EXPECT_EQ(mgr->cleanup_packages_count(), 0);
}

// The digest cache may save reading but must not change an answer, so each result is compared with
// that of a manager that keeps no digests.
TEST_F(RepositoryDownloadTest, RescansWithKeptDigestsGiveTheSameAnswers) {
  const std::string pool = "Filename: pool/main/";
  const std::string good = testing_support::sha256_hex("good 1.0");
  const std::string fixed = testing_support::sha256_hex("fixed 1.0");
  write_list("one_Packages", para("good", "1.0", pool + "good_1.0_all.deb\nSHA256: " + good + "\n") +
                                 para("fixed", "1.0", pool + "fixed_1.0_all.deb\nSHA256: " + fixed + "\n") +
                                 para("gone", "1.0", pool + "gone_1.0_all.deb\nSHA256: " + good + "\n"));
  write_status("");
  write_file(build_path({packages_dir(), "good_1.0_all.deb"}), "good 1.0");
  write_file(build_path({packages_dir(), "fixed_1.0_all.deb"}), "damaged");
  write_file(build_path({packages_dir(), "gone_1.0_all.deb"}), "good 1.0");
  const std::string cache_file = tmp_ / ".package-digests";

  // Declared before the manager whose digest function refers to it, so the counter outlives that
  // function.
  int reads = 0;
  auto cached = manager_over({"one_Packages"});
  // Counts the files really read. The settle time of 0 lets a digest be kept at once; with the
  // default one the files just written would be too new for the second pass to rely on.
  cached->set_digest_function(
      [&reads](const std::string& path, DigestAlgorithm) {
        ++reads;
        return MD5Sum::get_sha256(path);
      },
      0);
  // The marks of one rescan with the cache and of a manager without one.
  auto answers = [&](RepositoryManager& mgr, const std::string& cache) {
    testing::internal::CaptureStdout();
    // Each pass scans anew, so its records start without marks and an equal answer cannot be left
    // over from the pass before.
    mgr.scan_repositories();
    mgr.reset_mark_packages();
    mgr.mark_packages();
    mgr.mark_downloaded_packages(packages_dir(), cache);
    testing::internal::GetCapturedStdout();
    std::vector<std::string> downloaded = mgr.downloaded_package_names();
    std::vector<std::string> cleanup = mgr.cleanup_package_names();
    std::sort(downloaded.begin(), downloaded.end());
    std::sort(cleanup.begin(), cleanup.end());
    return std::pair(downloaded, cleanup);
  };
  auto plain = [&] {
    // This manager uses the default digest function, so its reads do not add to `reads`. Making it
    // replaces src_, but `cached` still holds its own sources.
    auto mgr = manager_over({"one_Packages"});
    return answers(*mgr, "");
  };

  const auto first = answers(*cached, cache_file);
  EXPECT_EQ(first, std::pair(std::vector<std::string>{"gone", "good"}, std::vector<std::string>{"fixed"}));
  EXPECT_EQ(reads, 3);
  // Covers the last marking only, unlike `reads`, which adds up over the test: the next pass gives
  // 0 here while `reads` stays at 3.
  EXPECT_EQ(cached->files_digested(), 3);
  EXPECT_EQ(answers(*cached, cache_file), first);
  EXPECT_EQ(reads, 3) << "nothing changed: nothing read again";
  EXPECT_EQ(cached->files_digested(), 0);
  EXPECT_EQ(plain(), first);

  // The damaged file downloaded again, another removed.
  write_file(build_path({packages_dir(), "fixed_1.0_all.deb"}), "fixed 1.0");
  std::filesystem::remove(build_path({packages_dir(), "gone_1.0_all.deb"}));
  // Only the rewritten file is read, from 3 to 4. "good" is answered from the kept digest, and the
  // removed file drops out although its digest had been kept.
  const auto second = answers(*cached, cache_file);
  EXPECT_EQ(second, std::pair(std::vector<std::string>{"fixed", "good"}, std::vector<std::string>{}));
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(plain(), second);
}

TEST_F(RepositoryDownloadTest, RecordsWithoutUsableFileName) {
  // Each record's address ends in something that names no file of its own.
  struct Case {
    const char* filename_value;
    const char* file_on_disk;
  };
  // In the first three cases the file on disk is "p_", the last part of the address and ".deb": an
  // empty part gives "p_.deb" and ".." gives "p_...deb". Such a part is not a usable file name, so
  // the file must not be taken for the record's.
  const Case cases[] = {
      {"pool/main/p/", "p_.deb"},
      {"pool/..", "p_...deb"},
      {"pool/.", "p_..deb"},
      {"pool\\p_1_all.deb", "pool\\p_1_all.deb"},
      {"..\\p_1_all.deb", "..\\p_1_all.deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename_value);
    // Clears the file of the case before, which would otherwise be met again under the same
    // package name.
    std::filesystem::remove_all(packages_dir());
    std::filesystem::create_directories(packages_dir());
    // The record gets the true digest of this file, so a mismatch cannot be what keeps it from
    // being marked; only the file name can.
    const std::string digest = put_file(c.file_on_disk, "content");
    // The package name is what comes before the first "_".
    const std::string name = std::string(c.file_on_disk).substr(0, std::string(c.file_on_disk).find('_'));
    write_list("one_Packages",
               para(name, "1", std::string("Filename: ") + c.filename_value + "\nMD5sum: " + digest + "\n"));
    auto mgr = manager_over({"one_Packages"});
    testing::internal::CaptureStdout();
    scan_and_mark(*mgr);
    testing::internal::GetCapturedStdout();
    // A name with a backslash is no Debian name: its record is refused.
    ASSERT_EQ(available(*mgr, name) != nullptr, name.find('\\') == std::string::npos);
    if (!available(*mgr, name)) continue;
    EXPECT_TRUE(mgr->downloaded_package_names().empty());
    EXPECT_TRUE(mgr->cleanup_package_names().empty());
    EXPECT_EQ(available(*mgr, name)->status(), Status::AVAILABLE);
  }
}

// SHA256 alone decides when the list has it, whatever the MD5 says; MD5 counts only without it.
// Capitals in the digest make no difference.
TEST_F(RepositoryDownloadTest, Sha256DecidesWhereTheListHasIt) {
  struct Case {
    const char* name;
    bool right_sha256, right_md5, with_sha256, with_md5, upper_case;
    bool downloaded;
  } cases[] = {
      {"sha256 only, right", true, false, true, false, false, true},
      {"sha256 only, wrong", false, false, true, false, false, false},
      {"sha256 right, md5 wrong", true, false, true, true, false, true},
      {"sha256 wrong, md5 right", false, true, true, true, false, false},
      {"md5 only, right", false, true, false, true, false, true},
      {"sha256 in capitals", true, false, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(packages_dir());
    std::filesystem::create_directories(packages_dir());
    const std::string md5 = put_file("p_1_all.deb", "content");
    std::string sha = MD5Sum::get_sha256(build_path({packages_dir(), "p_1_all.deb"})).value_or("");
    if (c.upper_case)
      for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // As long as a real SHA-256 in hex, so the case tests a digest that differs and not one that
    // is malformed.
    const std::string wrong(64, '0');
    std::string fields = "Filename: pool/p_1_all.deb\n";
    if (c.with_md5) fields += "MD5sum: " + (c.right_md5 ? md5 : std::string(32, '0')) + "\n";
    if (c.with_sha256) fields += "SHA256: " + (c.right_sha256 ? sha : wrong) + "\n";
    write_list("one_Packages", para("p", "1", fields));
    auto mgr = manager_over({"one_Packages"});
    testing::internal::CaptureStdout();
    scan_and_mark(*mgr);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Nothing is installed here, so the one file is either downloaded or broken and to be cleaned
    // up, never both and never neither.
    EXPECT_EQ(mgr->downloaded_package_names().size(), c.downloaded ? 1u : 0u);
    EXPECT_EQ(mgr->cleanup_package_names().size(), c.downloaded ? 0u : 1u);
    EXPECT_EQ(printed, c.downloaded ? "" : "Broken : p_1_all.deb\n");
  }
}

// A directory stands in for a package file that cannot be read, together with a record that has no
// digest to compare.
TEST_F(RepositoryDownloadTest, UnreadableFileIsNeverDownloaded) {
  // A record without a digest and a "file" that cannot be read: no match.
  std::filesystem::create_directories(build_path({packages_dir(), "nomd5_1_all.deb"}));
  write_list("one_Packages", para("nomd5", "1", "Filename: pool/nomd5_1_all.deb\n"));
  auto mgr = manager_over({"one_Packages"});
  mgr->scan_repositories();
  testing::internal::CaptureStdout();
  // Neither side has a digest here. Two absent values must not pass as equal, or an unreadable
  // file would count as downloaded.
  mgr->mark_downloaded_packages(packages_dir());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Broken : nomd5_1_all.deb\n");
  EXPECT_TRUE(mgr->downloaded_package_names().empty());
  EXPECT_EQ(mgr->cleanup_package_names(), (std::vector<std::string>{"nomd5"}));

  // Empties names, paths and counter together, since the two lists are read by the same index.
  mgr->reset_cleanup_packages();
  EXPECT_TRUE(mgr->cleanup_package_names().empty());
  EXPECT_TRUE(mgr->cleanup_package_paths().empty());
  EXPECT_EQ(mgr->cleanup_packages_count(), 0);
}

// Marks one download first, so that there is something to undo when the next directory cannot be
// listed.
TEST_F(RepositoryDownloadTest, MissingPackagesDirectory) {
  const std::string digest = put_file("a_1_all.deb", "a");
  write_list("one_Packages", para("a", "1", "Filename: pool/a_1_all.deb\nMD5sum: " + digest + "\n"));
  auto mgr = manager_over({"one_Packages"});
  scan_and_mark(*mgr);
  ASSERT_EQ(mgr->downloaded_packages_count(), 1);
  progress_.clear();
  testing::internal::CaptureStdout();
  mgr->mark_downloaded_packages(tmp_ / "no-such-dir");
  const std::string printed = testing::internal::GetCapturedStdout();
  // rfind() with position 0 finds the text only at the very start, so this checks the beginning of
  // the output.
  EXPECT_EQ(printed.rfind("Error : ", 0), 0u) << printed;
  EXPECT_NE(printed.find("no-such-dir"), std::string::npos) << printed;
  // The earlier marks are undone and the counters follow.
  EXPECT_EQ(available(*mgr, "a")->status(), Status::AVAILABLE);
  EXPECT_EQ(mgr->downloaded_packages_count(), 0);
  // The failure comes before the first progress event, so not even a starting step is reported.
  EXPECT_TRUE(progress_.empty());
}

// Uses the packages directory of a real project instead of the fixture's, which works because the
// directory is an argument and not part of the manager.
TEST_F(RepositoryDownloadTest, ProjectPackagesDirectory) {
  Project project("p", tmp_ / "projects", base_);
  std::filesystem::create_directories(project.packages_directory());
  const std::string path = build_path({project.packages_directory(), "a_1_all.deb"});
  write_file(path, "a");
  write_list("one_Packages",
             para("a", "1", "Filename: pool/a_1_all.deb\nMD5sum: " + MD5Sum::get_md5(path).value_or("") + "\n"));
  auto mgr = manager_over({"one_Packages"});
  mgr->scan_repositories();
  // Called straight after the scan: fresh records are available and unmarked, and nothing is
  // installed, so no earlier marking is needed.
  mgr->mark_downloaded_packages(project.packages_directory());
  EXPECT_EQ(mgr->downloaded_package_names(), (std::vector<std::string>{"a"}));
}

// ------------------------------------------------------ several architectures

// A paragraph with its architecture and more fields.
std::string arch_para(const std::string& name, const std::string& version, const std::string& arch,
                      const std::string& more = "") {
  // `more` follows the architecture line and, as in para(), each of its fields has to end in a
  // newline.
  return para(name, version, "Architecture: " + arch + "\n" + more);
}

std::string arch_status_para(const std::string& name, const std::string& version, const std::string& arch) {
  // Here the paragraph's own architecture decides about the name, since one status file holds
  // packages of all architectures.
  return "Package: " + name + "\nStatus: install ok installed\nArchitecture: " + arch + "\nVersion: " + version +
         "\n\n";
}

// An amd64 computer with i386 added: lists of both with the same names, a
// binary-all list, a flat one, and a status file with libc6 of both.
TEST_F(RepositoryDownloadTest, SeveralArchitectures) {
  const std::string libc_i386 = put_file("libc6_2.36-9_i386.deb", "libc6 i386");
  const std::string libc_amd64 = put_file("libc6_2.36-9_amd64.deb", "libc6 amd64");
  write_list("amd64_Packages",
             arch_para("app", "1.0", "amd64", "Depends: libc6 (>= 2.36)\n") +
                 arch_para("data", "1.0", "all", "Section: utils\nDescription: from amd64\n") +
                 arch_para("libc6", "2.36-9", "amd64",
                           "Provides: libc-abi\nFilename: pool/libc6_2.36-9_amd64.deb\nMD5sum: " + libc_amd64 + "\n"));
  write_list("i386_Packages",
             arch_para("app", "1.1", "i386", "Depends: libc6 (>= 2.36), data\n") +
                 arch_para("data", "1.0", "all", "Section: utils\nDescription: from i386\n") +
                 arch_para("gone", "1", "i386") +
                 arch_para("libc6", "2.36-9", "i386",
                           "Provides: libc-abi, libc-abi-v (= 2.36)\nFilename: pool/libc6_2.36-9_i386.deb\nMD5sum: " +
                               libc_i386 + "\n"));
  // "odd" and "flat" say i386 but stand in lists that are "all" or of no architecture, so their
  // names stay bare: for a package list the list decides.
  write_list("all_Packages", arch_para("doc", "1", "all") + arch_para("odd", "1", "i386"));
  write_list("flat_Packages", arch_para("flat", "1", "i386"));
  // "old" becomes "old:armhf" although no list is of that architecture, and "plain", which names
  // none, stays bare. libc6 is here twice with different versions, which the qualified names keep
  // apart.
  write_status(arch_status_para("libc6", "2.36-9", "amd64") + arch_status_para("libc6", "2.36-8", "i386") +
               arch_status_para("app", "1.0", "i386") + arch_status_para("data", "1.0", "all") +
               arch_status_para("old", "1", "armhf") + status_para("plain", "1"));
  auto mgr = manager_over_architectures(
      {{"amd64_Packages", "amd64"}, {"i386_Packages", "i386"}, {"all_Packages", "all"}, {"flat_Packages", ""}});
  EXPECT_EQ(mgr->native_architecture(), "amd64");
  testing::internal::CaptureStdout();
  scan_and_mark(*mgr);
  // No output means that no record was refused and no file was broken; names with an architecture
  // pass as well.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  EXPECT_EQ(names(*mgr->available_packages()), (std::vector<std::string>{"app", "app:i386", "data", "doc", "flat",
                                                                         "gone:i386", "libc6", "libc6:i386", "odd"}));
  EXPECT_EQ(names(*mgr->installed_packages()),
            (std::vector<std::string>{"app:i386", "data", "libc6", "libc6:i386", "old:armhf", "plain"}));
  // The arch:all record read first stays, listed once.
  EXPECT_EQ(available(*mgr, "data")->description(), "from amd64");
  EXPECT_EQ(names(mgr->section_map()->at("utils")), (std::vector<std::string>{"data"}));

  // Installed and upgradable states compare like with like.
  struct Case {
    const char* name;
    Status status;
    const char* installed_version;
  };
  // libc6 has 2.36-9 on both sides. libc6:i386 is installed at 2.36-8, so it is upgradable first
  // and then downloaded by its file. The native app is not installed although app:i386 is, so it
  // stays available without an installed version.
  const Case cases[] = {
      {"libc6", Status::INSTALLED, "2.36-9"}, {"libc6:i386", Status::DOWNLOADED, "2.36-8"},
      {"app", Status::AVAILABLE, nullptr},    {"app:i386", Status::UPGRADABLE, "1.0"},
      {"data", Status::INSTALLED, "1.0"},     {"gone:i386", Status::AVAILABLE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackagePtr p = available(*mgr, c.name);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status(), c.status);
    EXPECT_EQ(p->installed_version(), c.installed_version ? OptString(c.installed_version) : std::nullopt);
  }
  // libc6:i386 stays in this list although its status now shows the download: the downloaded step
  // does not take names out of it.
  EXPECT_EQ(mgr->upgradable_package_names(), (std::vector<std::string>{"app:i386", "libc6:i386"}));
  EXPECT_EQ(available(*mgr, "libc6:i386")->old_status(), Status::UPGRADABLE);
  // The file of each architecture belongs to its own record.
  EXPECT_EQ(mgr->downloaded_package_names(), (std::vector<std::string>{"libc6:i386"}));
  // The amd64 file is that of the installed version, so it can go, while the i386 one is an
  // upgrade waiting to be installed.
  EXPECT_EQ(mgr->cleanup_package_names(), (std::vector<std::string>{"libc6"}));

  // A foreign record provides names of its architecture.
  const auto& provided = *mgr->provided_packages();
  EXPECT_EQ(provided.at("libc-abi"), "libc6");
  EXPECT_EQ(provided.at("libc-abi:i386"), "libc6:i386");
  EXPECT_EQ(provided.at("libc-abi-v:i386"), "libc6:i386");
  // One bare name from the native libc6 and two qualified ones from the i386 record; more entries
  // would mean that a name was filed in both forms.
  EXPECT_EQ(provided.size(), 3u);

  // The upgradable app:i386 needs its own architecture's libc6 and the
  // arch:all data.
  EXPECT_EQ(available(*mgr, "libc6:i386")->reverse_depends(), "app:i386 (>= 2.36)");
  EXPECT_EQ(available(*mgr, "data")->reverse_depends(), "app:i386");
  // app:i386 depends on "libc6", which is looked up as libc6:i386. The native app that needs the
  // native libc6 is not upgradable, so nothing is written here.
  EXPECT_FALSE(available(*mgr, "libc6")->reverse_depends());
}

// Without a native architecture nothing counts as foreign.
TEST_F(RepositoryTest, UnknownNativeArchitectureQualifiesNothing) {
  write_list("i386_Packages", arch_para("a", "1", "i386"));
  write_status(arch_status_para("a", "1", "i386"));
  // An empty value and a prefix with nothing after it both leave the architecture unknown. The
  // i386 record and the i386 status paragraph then both stay "a" and still match.
  for (const char* native : {"", "binary-"}) {
    SCOPED_TRACE(native);
    auto mgr = manager_over_architectures({{"i386_Packages", "i386"}}, native);
    EXPECT_EQ(mgr->native_architecture(), "");
    scan_and_mark(*mgr);
    EXPECT_EQ(names(*mgr->available_packages()), (std::vector<std::string>{"a"}));
    EXPECT_EQ(available(*mgr, "a")->status(), Status::INSTALLED);
  }
}

// The counters are stored numbers, not sizes taken on demand, so they lag behind the maps until
// something updates them.
TEST_F(RepositoryTest, CountersFollowTheMaps) {
  write_list("one_Packages", para("a", "2") + para("b", "1") + para("c", "1"));
  write_status(status_para("a", "1") + status_para("z", "1"));
  auto mgr = manager_over({"one_Packages"});
  EXPECT_EQ(mgr->available_packages_count(), 0);
  mgr->scan_repositories();
  // Scanning alone does not count.
  EXPECT_EQ(mgr->available_packages_count(), 0);
  // Counts by map: three available and two installed, z included although no list has it.
  mgr->update_package_counters();
  EXPECT_EQ(mgr->available_packages_count(), 3);
  EXPECT_EQ(mgr->installed_packages_count(), 2);
  scan_and_mark(*mgr);
  // Only a has a higher version available, 2 against 1. The marking brings the counters up to
  // date, so no separate call is needed after it.
  EXPECT_EQ(mgr->upgradable_packages_count(), 1);
  EXPECT_EQ(mgr->downloaded_packages_count(), 0);
  EXPECT_EQ(mgr->cleanup_packages_count(), 0);
  mgr->reset_all();
  EXPECT_TRUE(mgr->available_packages()->empty());
  EXPECT_TRUE(mgr->upgradable_package_names().empty());
  // The maps and lists are already empty here; this call brings the counters into line with them.
  mgr->update_package_counters();
  EXPECT_EQ(mgr->available_packages_count(), 0);
  EXPECT_EQ(mgr->installed_packages_count(), 0);
}

}  // namespace
}  // namespace kest
