#include "debian/package_search_index.h"

#include <algorithm>
#include <cstdint>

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
  std::shared_ptr<const PackageSearchIndex> out(std::move(index_));
  index_ = std::make_unique<PackageSearchIndex>();
  return out;
}

PackageSearchIndex::PackageSearchIndex(const PackageMap& packages) {
  records_.reserve(packages.size());
  starts_.reserve(packages.size());
  name_lengths_.reserve(packages.size());
  for (const auto& [name, pkg] : packages) add(pkg);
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

std::vector<PackagePtr> PackageSearchIndex::search(std::string_view query, std::size_t start,
                                                   std::size_t count) const {
  std::vector<std::string> words = words_of(query);
  if (words.empty() || count == 0) return {};
  // The longest word is the likeliest to be rare: the pass over the text
  // looks for it, and only its records are tested for the others.
  std::stable_sort(words.begin(), words.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const std::string_view text = text_;
  const std::string_view first = words.front();

  // Group of a match (see the header), then the record's index.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> matches;
  std::size_t pos = 0;
  while ((pos = text.find(first, pos)) != std::string_view::npos) {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), static_cast<std::uint32_t>(pos));
    if (after == starts_.begin()) {
      // In the text of a replaced record before the first one kept.
      if (starts_.empty()) break;
      pos = starts_.front();
      continue;
    }
    const auto index = static_cast<std::uint32_t>(after - starts_.begin() - 1);
    const std::size_t begin = starts_[index];
    const std::size_t next = index + 1 < starts_.size() ? starts_[index + 1] : text.size();
    // The record's own text ends at its NUL byte; after it may lie the text
    // of replaced records, which is never a match.
    const std::size_t end = text.find('\0', begin);
    if (pos >= end) {
      pos = next;
      continue;
    }
    const std::string_view record = text.substr(begin, end - begin);
    const std::string_view name = record.substr(0, name_lengths_[index]);
    bool all = true;
    std::uint8_t group = 3;
    for (const std::string& word : words) {
      if (record.find(word) == std::string_view::npos) {
        all = false;
        break;
      }
      if (name == word) {
        group = 0;
      } else if (name.starts_with(word)) {
        group = std::min<std::uint8_t>(group, 1);
      } else if (name.find(word) != std::string_view::npos) {
        group = std::min<std::uint8_t>(group, 2);
      }
    }
    if (all) matches.emplace_back(group, index);
    pos = next;
  }
  // Records are in the order they were added: by group, then by name.
  std::sort(matches.begin(), matches.end(), [this](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return name_at(a.second) < name_at(b.second);
  });
  std::vector<PackagePtr> out;
  for (std::size_t i = start; i < matches.size() && out.size() < count; ++i)
    out.push_back(records_[matches[i].second]);
  return out;
}

}  // namespace kest
