#include "debian/package_search_index.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <thread>
#include <unordered_map>

#include "util/text.h"

namespace kest {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends the text in lower case, a NUL byte (the record separator) as a
// blank.
void append_lower(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + text.size());
  char* to = out.data() + at;
  for (const char c : text) *to++ = (c == '\0') ? ' ' : lower(c);
}

}  // namespace

void PackageSearchIndex::add(const PackagePtr& record) {
  const std::string& name = *record->name();
  const OptString& description = record->description();
  const std::size_t length = name.size() + (description ? description->size() : 0) + 2;
  // Offsets are 32 bits: a text beyond 4 GiB takes no more records.
  if (text_.size() + length > UINT32_MAX) return;
  if (text_.capacity() < text_.size() + length) text_.reserve(std::max(text_.size() * 2, std::size_t{1} << 20));
  records_.push_back(record);
  starts_.push_back(static_cast<std::uint32_t>(text_.size()));
  name_lengths_.push_back(static_cast<std::uint32_t>(name.size()));
  append_lower(text_, name);
  text_ += '\n';
  if (description) append_lower(text_, *description);
  text_ += '\0';
}

void PackageSearchIndex::add(const PackagePtr& record, std::string_view text, std::uint32_t name_length) {
  if (text_.size() + text.size() > UINT32_MAX) return;
  if (text_.capacity() < text_.size() + text.size()) text_.reserve(std::max(text_.size() * 2, std::size_t{1} << 20));
  records_.push_back(record);
  starts_.push_back(static_cast<std::uint32_t>(text_.size()));
  name_lengths_.push_back(name_length);
  text_.append(text);
}

std::uint32_t PackageSearchIndex::append_text(std::string& out, const Package& record) {
  const OptString& name = record.name();
  if (!name) return 0;
  const OptString& description = record.description();
  append_lower(out, *name);
  out += '\n';
  if (description) append_lower(out, *description);
  out += '\0';
  return static_cast<std::uint32_t>(name->size());
}

void PackageSearchIndex::Builder::reserve(std::size_t records, std::size_t text_bytes) {
  index_->records_.reserve(records);
  index_->starts_.reserve(records);
  index_->name_lengths_.reserve(records);
  index_->text_.reserve(text_bytes);
}

void PackageSearchIndex::Builder::add(const PackagePtr& record) {
  if (record && record->name()) index_->add(record);
}

void PackageSearchIndex::Builder::add_all(const std::vector<PackagePtr>& records, unsigned threads) {
  PackageSearchIndex& index = *index_;
  std::vector<PackagePtr> named;
  named.reserve(records.size());
  std::size_t total = 0;
  for (const PackagePtr& record : records) {
    if (!record || !record->name()) continue;
    total += record->name()->size() + (record->description() ? record->description()->size() : 0) + 2;
    named.push_back(record);
  }
  const std::size_t base = index.text_.size();
  if (base + total > UINT32_MAX) {
    for (const PackagePtr& record : named) index.add(record);  // stops where the offsets end
    return;
  }
  const std::size_t first = index.records_.size();
  index.starts_.resize(first + named.size());
  index.name_lengths_.resize(first + named.size());
  // Each record's place, then the texts in parts side by side.
  std::size_t at = base;
  for (std::size_t i = 0; i < named.size(); ++i) {
    const Package& record = *named[i];
    index.starts_[first + i] = static_cast<std::uint32_t>(at);
    index.name_lengths_[first + i] = static_cast<std::uint32_t>(record.name()->size());
    at += record.name()->size() + (record.description() ? record.description()->size() : 0) + 2;
  }
  index.text_.resize(base + total);
  const std::size_t parts = std::min<std::size_t>(threads + 1, named.size() / 1024 + 1);
  auto write = [&](std::size_t part) {
    for (std::size_t i = named.size() * part / parts; i < named.size() * (part + 1) / parts; ++i) {
      const Package& record = *named[i];
      char* to = index.text_.data() + index.starts_[first + i];
      for (const char c : *record.name()) *to++ = c == '\0' ? ' ' : lower(c);
      *to++ = '\n';
      if (record.description())
        for (const char c : *record.description()) *to++ = c == '\0' ? ' ' : lower(c);
      *to = '\0';
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t part = 1; part < parts; ++part) helpers.emplace_back(write, part);
    write(0);
  }
  for (PackagePtr& record : named) index.records_.push_back(std::move(record));
}

void PackageSearchIndex::Builder::add(const PackagePtr& record, std::string_view text, std::uint32_t name_length) {
  if (record && record->name()) index_->add(record, text, name_length);
}

std::shared_ptr<const PackageSearchIndex> PackageSearchIndex::Builder::finish() {
  PackageSearchIndex& index = *index_;
  if (!superseded_.empty()) {
    // Records a newer version replaced leave the index; their text stays
    // behind unused (a few per thousand).
    std::sort(superseded_.begin(), superseded_.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < index.records_.size(); ++i) {
      if (std::binary_search(superseded_.begin(), superseded_.end(), index.records_[i].get())) continue;
      index.records_[kept] = std::move(index.records_[i]);
      index.starts_[kept] = index.starts_[i];
      index.name_lengths_[kept] = index.name_lengths_[i];
      ++kept;
    }
    index.records_.resize(kept);
    index.starts_.resize(kept);
    index.name_lengths_.resize(kept);
  }
  superseded_.clear();
  // The postings are made on a helper thread: the scan is over without
  // waiting for them, and queries meanwhile check every record.
  index.find_ends();
  index.postings_done_ = std::async(std::launch::async, [&index] { index.build_postings(); }).share();
  std::shared_ptr<const PackageSearchIndex> out(std::move(index_));
  index_ = std::make_unique<PackageSearchIndex>();
  return out;
}

PackageSearchIndex::PackageSearchIndex(const PackageMap& packages) {
  records_.reserve(packages.size());
  starts_.reserve(packages.size());
  name_lengths_.reserve(packages.size());
  for (const auto& [name, pkg] : packages)
    if (pkg && pkg->name()) add(pkg);
  find_ends();
  build_postings();
}

std::vector<std::string> PackageSearchIndex::words_of(std::string_view query) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && is_space(query[i])) ++i;
    std::size_t end = i;
    while (end < query.size() && !is_space(query[end]) && query[end] != '\0') ++end;
    if (end > i) {
      std::string word;
      append_lower(word, query.substr(i, end - i));
      if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
    }
    i = end + (end < query.size() ? 1 : 0);
  }
  return words;
}

bool PackageSearchIndex::matches(std::uint32_t index, const std::vector<std::string>& words,
                                 std::uint8_t& group) const {
  const std::string_view record = std::string_view(text_).substr(starts_[index], ends_[index] - starts_[index]);
  const std::string_view name = record.substr(0, name_lengths_[index]);
  group = 3;
  for (const std::string& word : words) {
    if (record.find(word) == std::string_view::npos) return false;
    if (name == word) {
      group = 0;
    } else if (name.starts_with(word)) {
      group = std::min<std::uint8_t>(group, 1);
    } else if (name.find(word) != std::string_view::npos) {
      group = std::min<std::uint8_t>(group, 2);
    }
  }
  return true;
}

std::vector<PackagePtr> PackageSearchIndex::page(std::vector<std::pair<std::uint8_t, std::uint32_t>>& matches,
                                                 std::size_t start, std::size_t count) const {
  std::vector<PackagePtr> out;
  if (start > matches.size()) return out;
  // Only the records up to the end of the page need their order (all of
  // them when the page starts at the end).
  const std::size_t end = start == matches.size() ? start : start + std::min(count, matches.size() - start);
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(end), matches.end(),
                    [this](const auto& a, const auto& b) {
                      if (a.first != b.first) return a.first < b.first;
                      return name_at(a.second) < name_at(b.second);
                    });
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) out.push_back(records_[matches[i].second]);
  return out;
}

namespace {
// Below this length a query word is held by most records: checking every
// record costs less than joining the records of most words.
constexpr std::size_t kShortestPostedWord = 3;
constexpr std::size_t kShortAnswersKept = 256;
}  // namespace

std::vector<PackagePtr> PackageSearchIndex::search(std::string_view query, std::size_t start, std::size_t count) const {
  std::vector<std::string> words = words_of(query);
  if (words.empty() || count == 0 || records_.empty()) return {};
  // The longest word is the likeliest to be rare: its records are found by
  // the postings, and only they are tested for the others.
  std::stable_sort(words.begin(), words.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const std::string& first = words.front();
  std::vector<std::pair<std::uint8_t, std::uint32_t>> found;
  std::uint8_t group = 3;
  const auto test = [&](std::uint32_t index) {
    if (matches(index, words, group)) found.emplace_back(group, index);
  };
  if (first.size() < kShortestPostedWord) {
    // Words of one or two bytes: most records match, and there are few
    // such queries; each one's whole ordered answer is kept once made.
    std::string key;
    for (const std::string& word : words) key += word + '\0';
    std::shared_ptr<const std::vector<std::uint32_t>> answer;
    {
      std::lock_guard lock(short_answers_mutex_);
      if (const auto it = short_answers_.find(key); it != short_answers_.end()) answer = it->second;
    }
    if (!answer) {
      for (std::uint32_t i = 0; i < records_.size(); ++i) test(i);
      page(found, found.size(), 0);  // sorts them all
      auto made = std::make_shared<std::vector<std::uint32_t>>();
      made->reserve(found.size());
      for (const auto& match : found) made->push_back(match.second);
      answer = made;
      std::lock_guard lock(short_answers_mutex_);
      // A few hundred short queries at most are worth keeping.
      if (short_answers_.size() >= kShortAnswersKept) short_answers_.clear();
      short_answers_.emplace(std::move(key), answer);
    }
    std::vector<PackagePtr> out;
    for (std::size_t i = start; i < answer->size() && out.size() < count; ++i) out.push_back(records_[(*answer)[i]]);
    return out;
  }
  if (!postings_ready_.load(std::memory_order_acquire)) {
    for (std::uint32_t i = 0; i < records_.size(); ++i) test(i);
    return page(found, start, count);
  }
  std::vector<std::uint32_t> candidates;
  for (const Postings& part : postings_) {
    const std::string_view words_text = part.words;
    const std::size_t from = candidates.size();
    std::size_t pos = 0;
    while ((pos = words_text.find(first, pos)) != std::string_view::npos) {
      const auto after =
          std::upper_bound(part.word_starts.begin(), part.word_starts.end(), static_cast<std::uint32_t>(pos));
      const auto word = static_cast<std::size_t>(after - part.word_starts.begin() - 1);
      candidates.insert(candidates.end(), part.records.begin() + part.offsets[word],
                        part.records.begin() + part.offsets[word + 1]);
      // The next word: one text word counts once.
      if (word + 1 >= part.word_starts.size()) break;
      pos = part.word_starts[word + 1];
    }
    // A record holding several matching words is listed once.
    std::sort(candidates.begin() + static_cast<std::ptrdiff_t>(from), candidates.end());
    candidates.erase(std::unique(candidates.begin() + static_cast<std::ptrdiff_t>(from), candidates.end()),
                     candidates.end());
  }
  for (const std::uint32_t index : candidates) test(index);
  return page(found, start, count);
}

std::vector<PackagePtr> PackageSearchIndex::search_every_record(std::string_view query, std::size_t start,
                                                                std::size_t count) const {
  const std::vector<std::string> words = words_of(query);
  if (words.empty() || count == 0) return {};
  std::vector<std::pair<std::uint8_t, std::uint32_t>> found;
  for (std::uint32_t i = 0; i < records_.size(); ++i) {
    std::uint8_t group = 3;
    if (matches(i, words, group)) found.emplace_back(group, i);
  }
  return page(found, start, count);
}

void PackageSearchIndex::build_part(Postings& part) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(static_cast<std::size_t>(part.last - part.first) * 4);
  std::vector<std::string_view> words;
  // The last record each word was seen in: a record lists a word once.
  std::vector<std::uint32_t> last_seen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // word, record
  pairs.reserve(static_cast<std::size_t>(part.last - part.first) * 8);
  const std::string_view text = text_;
  for (std::uint32_t r = part.first; r < part.last; ++r) {
    const std::string_view record = text.substr(starts_[r], ends_[r] - starts_[r]);
    std::size_t i = 0;
    while (i < record.size()) {
      while (i < record.size() && is_space(record[i])) ++i;
      std::size_t end = i;
      while (end < record.size() && !is_space(record[end])) ++end;
      if (end > i) {
        const auto [it, added] = ids.try_emplace(record.substr(i, end - i), static_cast<std::uint32_t>(words.size()));
        if (added) {
          words.push_back(it->first);
          last_seen.push_back(r);
          pairs.emplace_back(it->second, r);
        } else if (last_seen[it->second] != r) {
          last_seen[it->second] = r;
          pairs.emplace_back(it->second, r);
        }
      }
      i = end;
    }
  }
  std::size_t bytes = 0;
  for (const std::string_view word : words) bytes += word.size() + 1;
  part.words.reserve(bytes);
  part.word_starts.reserve(words.size());
  for (const std::string_view word : words) {
    part.word_starts.push_back(static_cast<std::uint32_t>(part.words.size()));
    part.words.append(word);
    part.words += '\0';
  }
  // Counted into place: the pairs are in record order, so each word's
  // records stay ascending.
  part.offsets.assign(words.size() + 1, 0);
  for (const auto& [word, record] : pairs) ++part.offsets[word + 1];
  for (std::size_t i = 1; i < part.offsets.size(); ++i) part.offsets[i] += part.offsets[i - 1];
  part.records.resize(pairs.size());
  std::vector<std::uint32_t> next(part.offsets.begin(), part.offsets.end() - 1);
  for (const auto& [word, record] : pairs) part.records[next[word]++] = record;
}

void PackageSearchIndex::find_ends() {
  ends_.resize(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) {
    // The record's own text ends at its NUL byte; after it may lie the
    // text of replaced records.
    const std::size_t end = text_.find('\0', starts_[i]);
    ends_[i] = static_cast<std::uint32_t>(end == std::string::npos ? text_.size() : end);
  }
}

void PackageSearchIndex::build_postings() {
  const auto n = static_cast<std::uint32_t>(records_.size());
  // One thread makes every part, one after the other: more threads would
  // each keep an allocator arena of their own, which grows the server's
  // memory scan after scan, for time the scan does not wait for anyway.
  constexpr std::uint32_t kRecordsPerPart = 32768;
  const std::uint32_t parts = std::max(1u, (n + kRecordsPerPart - 1) / kRecordsPerPart);
  postings_.assign(parts, Postings{});
  for (std::uint32_t p = 0; p < parts; ++p) {
    postings_[p].first = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) * p / parts);
    postings_[p].last = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) * (p + 1) / parts);
    build_part(postings_[p]);
  }
  postings_ready_.store(true, std::memory_order_release);
}

}  // namespace kest
