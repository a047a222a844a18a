#include "debian/package_search_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kest {
namespace {

PackageMap fixture_map() {
  struct Row {
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {"evince",
       "Document (PostScript, PDF) viewer\n Evince is a simple multi-page document viewer.\n .\n It can"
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
  // Asked before and after its postings are made, the index answers alike.
  const auto before = names(index->search("viewer"));
  index->wait_for_postings();
  EXPECT_TRUE(index->postings_ready());
  EXPECT_EQ(names(index->search("viewer")), before);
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

// Records added all at once, their texts made side by side (after some
// fed one by one), answer as the index made from the map does.
TEST(PackageSearchIndex, RecordsAddedAllAtOnceAnswerAsTheMapsIndex) {
  PackageMap map = fixture_map();
  for (int i = 0; i < 5000; ++i) {
    auto pkg = std::make_shared<Package>();
    pkg->set_name("filler" + std::to_string(i));
    pkg->set_value("Description", "Filler NUMBER " + std::to_string(i) + (i % 11 == 0 ? "\n long PDF text" : ""));
    map.emplace(*pkg->name(), pkg);
  }
  std::vector<PackagePtr> records;
  for (const auto& [name, record] : map) records.push_back(record);
  records.push_back(std::make_shared<Package>());  // no name: left out
  PackageSearchIndex::Builder builder;
  builder.add(records.front());
  builder.add_all(std::vector<PackagePtr>(records.begin() + 1, records.end()), 3);
  const auto index = builder.finish();
  const PackageSearchIndex reference(map);
  EXPECT_EQ(index->size(), reference.size());
  for (const char* query : {"pdf", "number 4999", "resize", "filler1 long", "viewer", "nodesc", "e"})
    EXPECT_EQ(names(index->search(query)), names(reference.search(query))) << query;
  EXPECT_EQ(index->search("pdf").size(), reference.search("pdf").size());
}

// The postings give exactly the answer of a pass over every record, for
// queries that cross what the postings split on: case, bytes beyond ASCII,
// words split across name and description, words inside longer words and
// across punctuation, one- and two-letter words, a word longer than any.
TEST(PackageSearchIndex, PostingsAnswerAsAPassOverEveryRecord) {
  struct Row {
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {"Evince", "Document (PostScript, PDF) viewer\n .\n multi-page\tdocument VIEWER"},
      {"libpdf-dev", "PDF library, development files (C++ headers)"},
      {"caf\xc3\xa9-tools", "tools for the caf\xc3\xa9 \xc3\x89T\xc3\x89 season"},
      {"a", "the letter a"},
      {"ee", "two e's: e.e"},
      {"pdfviewer", "a viewer of pdf"},
      {"viewer-pdf", "see the name"},
      {"x", nullptr},
      {"zz-tail", "ends with pdfviewer"},
      {"c++-utils", "utilities for C++ (g++, clang++)"},
  };
  PackageMap map;
  for (const Row& row : rows) {
    auto pkg = std::make_shared<Package>();
    pkg->set_name(std::string(row.name));
    if (row.description) pkg->set_value("Description", row.description);
    map.emplace(row.name, pkg);
  }
  // Many filler records, so the postings come in several parts.
  for (int i = 0; i < 40000; ++i) {
    auto pkg = std::make_shared<Package>();
    const std::string name = "filler" + std::to_string(i);
    pkg->set_name(name);
    pkg->set_value("Description", "Filler package number " + std::to_string(i % 977) + (i % 7 == 0 ? " pdf" : ""));
    map.emplace(name, pkg);
  }
  const PackageSearchIndex index(map);
  const char* queries[] = {
      "pdf",
      "PDF Viewer",
      "viewer pdf",
      "e",
      "E",
      "ee",
      "a",
      "x",
      "c++",
      "g++,",
      "(c++",
      "caf\xc3\xa9",
      "CAF\xc3\xa9",
      "\xc3\xa9t\xc3\xa9",
      "\xc3\x89t\xc3\x89",
      "\xc3\xa9",
      "multi-page",
      "page\tdocument",
      "nothing-like-this-anywhere-at-all-longer",
      "evince document",
      "pdfviewer",
      "ewer",
      "filler12 pdf",
      "number 97",
      "",
      " ",
      "e.e",
      ".",
      "ll",
      "filler39999",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const auto all = index.search_every_record(query, 0, SIZE_MAX);
    EXPECT_EQ(names(index.search(query)), names(all));
    // And page by page.
    for (const std::size_t start : {std::size_t{0}, std::size_t{3}, all.size() / 2, all.size()}) {
      const auto expected = index.search_every_record(query, start, 7);
      EXPECT_EQ(names(index.search(query, start, 7)), names(expected));
    }
  }
  // Sanity of the reference: names first, then descriptions.
  EXPECT_EQ(names(index.search("pdfviewer")), (std::vector<std::string>{"pdfviewer", "zz-tail"}));
  EXPECT_EQ(names(index.search("caf\xc3\xa9")), (std::vector<std::string>{"caf\xc3\xa9-tools"}));
  EXPECT_TRUE(index.search("CAF\xc3\x89").empty());  // bytes beyond ASCII keep their case
  EXPECT_EQ(index.search("filler").size(), 40000u);
}

// Short queries asked by several threads at once (their kept answers are
// made and read side by side) answer as a pass over every record does.
TEST(PackageSearchIndex, ShortQueriesFromSeveralThreadsAnswerAlike) {
  PackageMap map;
  for (int i = 0; i < 3000; ++i) {
    auto pkg = std::make_shared<Package>();
    const std::string name = (i % 3 == 0 ? "e" : "x") + std::to_string(i);
    pkg->set_name(name);
    pkg->set_value("Description", i % 5 == 0 ? "has ee in it" : "nothing");
    map.emplace(name, pkg);
  }
  const PackageSearchIndex index(map);
  const char* queries[] = {"e", "ee", "x", "e x", "no", "E"};
  std::vector<std::vector<std::string>> expected;
  for (const char* query : queries) expected.push_back(names(index.search_every_record(query, 5, 40)));
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (std::size_t q = 0; q < std::size(queries); ++q)
          if (names(index.search(queries[q], 5, 40)) != expected[q]) ++wrong;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(PackageSearchIndex, SplitsAQueryIntoLowerCaseWordsOnce) {
  EXPECT_EQ(PackageSearchIndex::words_of("  Foo bar\tFOO  baz "), (std::vector<std::string>{"foo", "bar", "baz"}));
  EXPECT_TRUE(PackageSearchIndex::words_of("").empty());
}

}  // namespace
}  // namespace kest
