#include "debian/package_search_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest {
namespace {

PackageMap fixture_map() {
  struct Row {
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {"evince", "Document (PostScript, PDF) viewer\n Evince is a simple multi-page document viewer.\n .\n It can"
                 " show PDF files and RESIZE nothing."},
      {"imagemagick", "image manipulation programs\n Use it to resize images."},
      {"pdf-tools", "tools for PDF files"},
      {"pdf", "the pdf package itself"},
      {"pdfarranger", "merge or split pdf documents"},
      {"python3-pdf", "PDF library for Python"},
      {"zathura", "document viewer with a minimalist interface"},
      {"nodesc", nullptr},
  };
  PackageMap map;
  for (const Row& row : rows) {
    auto pkg = std::make_shared<Package>();
    pkg->set_name(std::string(row.name));
    if (row.description) pkg->set_value("Description", row.description);
    map.emplace(row.name, pkg);
  }
  return map;
}

std::vector<std::string> names(const std::vector<PackagePtr>& found) {
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(p->name().value_or(""));
  return out;
}

TEST(PackageSearchIndex, FindsWordsInNamesAndBothDescriptionsInRankOrder) {
  const PackageSearchIndex index(fixture_map());
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Exact name, then prefixes, then names holding it, then descriptions.
      {"pdf", {"pdf", "pdf-tools", "pdfarranger", "python3-pdf", "evince"}},
      // Case does not matter, in the query or the text.
      {"PDF", {"pdf", "pdf-tools", "pdfarranger", "python3-pdf", "evince"}},
      // A word of the long description only.
      {"resize", {"evince", "imagemagick"}},
      {"minimalist", {"zathura"}},
      // Every word must occur, each in the name or the description.
      {"document viewer", {"evince", "zathura"}},
      {"viewer   DOCUMENT", {"evince", "zathura"}},
      {"pdf split", {"pdfarranger"}},
      {"pdf nowhere", {}},
      // A word may be part of a longer word.
      {"manipul", {"imagemagick"}},
      // A record without a description is found by its name.
      {"nodesc", {"nodesc"}},
      // No word: nothing.
      {"", {}},
      {"   ", {}},
      // A word never spans two records' texts, nor a name and its description.
      {"nothing.imagemagick", {}},
      {"evincedocument", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(index.search(c.query)), c.expected);
  }
}

TEST(PackageSearchIndex, PagesThroughTheMatches) {
  const PackageSearchIndex index(fixture_map());
  EXPECT_EQ(names(index.search("pdf", 0, 2)), (std::vector<std::string>{"pdf", "pdf-tools"}));
  EXPECT_EQ(names(index.search("pdf", 2, 2)), (std::vector<std::string>{"pdfarranger", "python3-pdf"}));
  EXPECT_EQ(names(index.search("pdf", 4, 2)), (std::vector<std::string>{"evince"}));
  EXPECT_TRUE(index.search("pdf", 5, 2).empty());
  EXPECT_TRUE(index.search("pdf", 0, 0).empty());
}

TEST(PackageSearchIndex, SharesTheRecordsAndAnEmptyIndexFindsNothing) {
  const PackageMap map = fixture_map();
  const PackageSearchIndex index(map);
  EXPECT_EQ(index.size(), map.size());
  const auto found = index.search("zathura");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], map.at("zathura"));
  EXPECT_TRUE(PackageSearchIndex().search("pdf").empty());
  EXPECT_TRUE(PackageSearchIndex(PackageMap{}).search("pdf").empty());
}

// Fed in list order, as a scan reads the records: the order of the answer
// is still by group and name, and a record replaced by a newer version is
// never found.
TEST(PackageSearchIndex, ABuilderFedInReadOrderLeavesReplacedRecordsOut) {
  auto record = [](const char* name, const char* description) {
    auto pkg = std::make_shared<Package>();
    pkg->set_name(std::string(name));
    pkg->set_value("Description", description);
    return pkg;
  };
  PackageSearchIndex::Builder builder;
  // Replaced records first, in the middle and last: their text is never
  // taken for a neighbour's.
  const auto first_gone = record("gone", "an old thing");
  builder.add(first_gone);
  const auto old_viewer = record("viewer", "an old viewer");
  builder.add(record("zviewer", "the last viewer"));
  builder.add(old_viewer);
  builder.add(record("aviewer", "the first viewer"));
  const auto new_viewer = record("viewer", "a new viewer with more");
  builder.superseded(old_viewer.get());
  builder.add(new_viewer);
  const auto last_gone = record("gone", "another old thing");
  builder.add(last_gone);
  builder.superseded(first_gone.get());
  builder.superseded(last_gone.get());
  const auto index = builder.finish();
  EXPECT_EQ(index->size(), 3u);
  EXPECT_EQ(names(index->search("viewer")), (std::vector<std::string>{"viewer", "aviewer", "zviewer"}));
  const auto found = index->search("viewer", 0, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], new_viewer);
  EXPECT_TRUE(index->search("old").empty());
  EXPECT_EQ(names(index->search("more")), (std::vector<std::string>{"viewer"}));
  // The builder starts again empty.
  EXPECT_EQ(builder.finish()->size(), 0u);
}

TEST(PackageSearchIndex, SplitsAQueryIntoLowerCaseWordsOnce) {
  EXPECT_EQ(PackageSearchIndex::words_of("  Foo bar\tFOO  baz "), (std::vector<std::string>{"foo", "bar", "baz"}));
  EXPECT_TRUE(PackageSearchIndex::words_of("").empty());
}

}  // namespace
}  // namespace kest
