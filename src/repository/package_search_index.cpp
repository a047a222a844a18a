#include "repository/package_search_index.h"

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

PackageSearchIndex::PackageSearchIndex(const PackageMap& packages) {
  records_.reserve(packages.size());
  starts_.reserve(packages.size());
  name_lengths_.reserve(packages.size());
  // About a hundred bytes a record (a name and a short description); the
  // text grows past that where lists hold long descriptions.
  text_.reserve(packages.size() * 96);
  for (const auto& [name, pkg] : packages) {
    const OptString& description = pkg->description();
    const std::size_t length = name.size() + (description ? description->size() : 0) + 2;
    // Offsets are 32 bits: a text beyond 4 GiB stops the index there.
    if (text_.size() + length > UINT32_MAX) break;
    records_.push_back(pkg);
    starts_.push_back(static_cast<std::uint32_t>(text_.size()));
    name_lengths_.push_back(static_cast<std::uint32_t>(name.size()));
    append_lower(text_, name);
    text_ += '\n';
    if (description) append_lower(text_, *description);
    text_ += '\0';
  }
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
    const auto index = static_cast<std::uint32_t>(after - starts_.begin() - 1);
    const std::size_t begin = starts_[index];
    const std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : text.size();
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
    pos = end;
  }
  // Records are in name order already: a stable sort by group keeps it.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PackagePtr> out;
  for (std::size_t i = start; i < matches.size() && out.size() < count; ++i)
    out.push_back(records_[matches[i].second]);
  return out;
}

}  // namespace kest
