// A word search over the names and descriptions (short and long) of the
// records of a package map. The scan feeds it each record as it takes it
// into the map (while the record is fresh in memory), and says which
// records a newer version replaced; finishing starts to make postings (on a
// helper thread, so that the scan need not wait; until they are ready a
// query checks every record): per part of
// the records, each distinct blank-separated word of their texts with the
// records that hold it. A query word lies within one such text word, so the
// records of the query's longest word are those of the text words that hold
// it (found by a pass over the short list of distinct words, not over every
// record); only they are checked for the other words. Words shorter than
// three bytes, which most records hold, check every record instead, and
// the whole ordered answer of such a query is kept for the next pages and
// the next asker.
//
// A query is split at blanks into words; a record matches when every word
// occurs (ASCII letters compared without case, other bytes as they are) in
// its name or its description. Matches are ordered: a name equal to a word
// first, then a name that starts with a word, then a name that holds a
// word, then the rest (found in the description only); within each group
// by name, byte-wise.
//
// Threads: built by one thread, never changed afterwards but for the
// postings its own helper adds once (published through an atomic flag);
// any number of threads may search one index at once.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debian/package.h"

namespace kest {

class PackageSearchIndex {
 public:
  // Made record by record: add() each record taken, superseded() each one
  // a later record of the same name replaced, then finish(). The records
  // are shared, not copied; their names and descriptions are copied into
  // the index.
  class Builder {
   public:
    void add(const PackagePtr& record);
    // The same with the record's text made beforehand by append_text
    // (which may run on another thread).
    void add(const PackagePtr& record, std::string_view text, std::uint32_t name_length);
    void superseded(const Package* record) { superseded_.push_back(record); }
    // Every record of `records` at once, their texts made side by side on
    // up to `threads` helper threads straight into the index.
    void add_all(const std::vector<PackagePtr>& records, unsigned threads);
    // Room for about this many records and bytes of text, taken ahead so
    // that the index does not grow (and copy itself) step by step.
    void reserve(std::size_t records, std::size_t text_bytes);
    std::shared_ptr<const PackageSearchIndex> finish();

   private:
    std::unique_ptr<PackageSearchIndex> index_ = std::make_unique<PackageSearchIndex>();
    std::vector<const Package*> superseded_;
  };

  // The records of `packages`.
  explicit PackageSearchIndex(const PackageMap& packages);
  PackageSearchIndex() = default;

  // The matching records of `query`, `count` of them from the `start`-th,
  // in the order above. An empty query (no word) finds nothing.
  std::vector<PackagePtr> search(std::string_view query, std::size_t start, std::size_t count) const;
  // Every match, in order.
  std::vector<PackagePtr> search(std::string_view query) const { return search(query, 0, records_.size()); }
  // The same answer found by a pass over every record's text, without the
  // postings (the reference the postings are checked against).
  std::vector<PackagePtr> search_every_record(std::string_view query, std::size_t start, std::size_t count) const;

  std::size_t size() const { return records_.size(); }
  // Waits until the postings are made (at once for an index made from a
  // map); queries are answered all the same before.
  void wait_for_postings() const {
    if (postings_done_.valid()) postings_done_.wait();
  }
  bool postings_ready() const { return postings_ready_.load(std::memory_order_acquire); }

  // Appends a record's text as the index keeps it (see below) to `out`;
  // returns the length of its name. Nothing for a record without a name.
  static std::uint32_t append_text(std::string& out, const Package& record);

  // The lower-case words of a query, without repeats.
  static std::vector<std::string> words_of(std::string_view query);

 private:
  void add(const PackagePtr& record);
  void add(const PackagePtr& record, std::string_view text, std::uint32_t name_length);
  // Finds ends_ for the records as they are.
  void find_ends();
  // Makes postings_ (after find_ends), then says they are ready.
  void build_postings();
  // Whether the record at `index` holds every word; its group if so.
  bool matches(std::uint32_t index, const std::vector<std::string>& words, std::uint8_t& group) const;
  // The records of `matches` (group, then index) from the `start`-th, in order.
  std::vector<PackagePtr> page(std::vector<std::pair<std::uint8_t, std::uint32_t>>& matches, std::size_t start,
                               std::size_t count) const;
  // The lower-case name of the record at `index`.
  std::string_view name_at(std::uint32_t index) const {
    return std::string_view(text_).substr(starts_[index], name_lengths_[index]);
  }

  // Per record, in the order added: where its text starts in text_ and how
  // long its name is.
  // A record's text is its lower-case name, a line break, its lower-case
  // description, then a NUL byte that no word can hold.
  std::vector<PackagePtr> records_;
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint32_t> name_lengths_;
  std::string text_;

  // Per record: where its own text ends (at its NUL byte).
  std::vector<std::uint32_t> ends_;
  // The postings of the records [first, last): their distinct words, each
  // followed by a NUL byte, where each starts, and per word the ascending
  // indexes of the records that hold it.
  struct Postings {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::string words;
    std::vector<std::uint32_t> word_starts;
    std::vector<std::uint32_t> offsets;  // word i: records[offsets[i], offsets[i + 1])
    std::vector<std::uint32_t> records;
  };
  // Makes one part's postings and its records' ends.
  void build_part(Postings& part);
  std::vector<Postings> postings_;  // written before postings_ready_, then never
  std::atomic<bool> postings_ready_{false};
  // The whole ordered answers (record indexes) of queries whose words are
  // all shorter than three bytes, by their words each followed by a NUL.
  mutable std::mutex short_answers_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const std::vector<std::uint32_t>>>
      short_answers_;  // guarded by short_answers_mutex_
  // The helper making the postings; last, so that it is waited for before
  // anything it uses goes.
  std::shared_future<void> postings_done_;
};

using PackageSearchIndexPtr = std::shared_ptr<const PackageSearchIndex>;

}  // namespace kest
