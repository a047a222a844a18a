/*
 * Answers digest requests for the files of one directory and reads a file only when neither map
 * holds an entry with its present stamp. The constructor fills loaded_ from a tab-separated text
 * file. digest() looks there, then in kept_, and gathers in kept_ what the next load should find.
 * save() writes kept_ out and makes it the new loaded_, so it belongs after the round's digest()
 * calls. changed_ forces that write even when both maps have the same number of entries.
 */
#include "core/digest_cache.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "os/file_manager.h"
#include "os/md5sum.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// First line of the file; a different one (another format) is ignored.
constexpr std::string_view kHeader = "kest-digests 1";

const char* algorithm_name(int algorithm) {
  return algorithm == static_cast<int>(DigestAlgorithm::kSha256) ? "sha256" : "md5";
}

std::optional<int> algorithm_of(std::string_view name) {
  if (name == "sha256") return static_cast<int>(DigestAlgorithm::kSha256);
  if (name == "md5") return static_cast<int>(DigestAlgorithm::kMd5);
  return std::nullopt;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  // The whole text must be the number: "12x" stops at the x and is refused, as is a value too
  // large for T.
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_hex_digest(std::string_view text) {
  return (text.size() == 32 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A name the one-line format can hold and that stays inside the directory.
bool storable_name(std::string_view name) {
  // The explicit length of 6 brings the NUL into the set; without it the view would end before it.
  // A tab or line break in a name would shift the fields of its line.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\t\n\r/\\\0", 6)) == std::string_view::npos;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t tab = line.find('\t');
    // With no tab left, the count is npos and substr takes the rest, so "a\t\tb" gives "a", "" and
    // "b", and an empty line gives one empty field.
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

OptString read_whole_file(const std::string& path, DigestAlgorithm algorithm) {
  return algorithm == DigestAlgorithm::kSha256 ? MD5Sum::get_sha256(path) : MD5Sum::get_md5(path);
}

}  // namespace

DigestCache::DigestCache(std::string cache_file, std::string directory, DigestFunction digest)
    : cache_file_(std::move(cache_file)),
      directory_(std::move(directory)),
      read_(digest ? std::move(digest) : DigestFunction(read_whole_file)),
      started_ns_(platform::now_ns()) {
  load();
}

void DigestCache::load() {
  const std::optional<std::string> text = FileManager::read_file(cache_file_);
  // A missing file is the first scan; anything unusable is dropped whole
  // and written anew, never half trusted.
  changed_ = true;
  if (!text) return;
  std::string_view rest(*text);
  // Filled apart from loaded_, so that each early return below leaves loaded_ empty and changed_
  // true.
  std::map<Key, Entry> entries;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return;  // cut short
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::vector<std::string_view> fields = split_tabs(line);
    if (first) {
      if (fields.size() != 2 || fields[0] != kHeader || fields[1] != directory_) return;
      first = false;
      continue;
    }
    if (fields.size() != 8 || !storable_name(fields[0])) return;
    Entry entry;
    const std::optional<int> algorithm = algorithm_of(fields[1]);
    // The digest's length must also fit its algorithm: 64 digits for sha256, 32 for md5. One bad
    // field rejects the whole file.
    if (!algorithm || !parse_number(fields[2], entry.stamp.size) || !parse_number(fields[3], entry.stamp.modified_ns) ||
        !parse_number(fields[4], entry.stamp.changed_ns) || !parse_number(fields[5], entry.stamp.inode) ||
        !parse_number(fields[6], entry.stamp.device) || !is_hex_digest(fields[7]) ||
        fields[7].size() != (*algorithm == static_cast<int>(DigestAlgorithm::kSha256) ? 64u : 32u))
      return;
    entry.digest = std::string(fields[7]);
    entries[{std::string(fields[0]), *algorithm}] = std::move(entry);
  }
  // An empty file never reaches the header check and counts as unusable.
  if (first) return;
  loaded_ = std::move(entries);
  changed_ = false;
}

OptString DigestCache::digest(const std::string& file_name, DigestAlgorithm algorithm) {
  const std::string path = build_path({directory_, file_name});
  // Taken before the read, so that comparing it with a second stamp afterwards shows a change made
  // meanwhile.
  const std::optional<platform::FileStamp> before = platform::file_stamp(path);
  if (!before) return std::nullopt;
  const Key key{file_name, static_cast<int>(algorithm)};
  if (const auto found = loaded_.find(key); found != loaded_.end() && found->second.stamp == *before) {
    // Asked for again within this round: keep it for the next load.
    kept_.insert_or_assign(key, found->second);
    return found->second.digest;
  }
  // Reached when the loaded entry is absent or stale; finds a digest computed earlier by this
  // object.
  if (const auto found = kept_.find(key); found != kept_.end() && found->second.stamp == *before)
    return found->second.digest;

  ++files_read_;
  OptString digest = read_(path, algorithm);
  if (!digest) return std::nullopt;
  const std::optional<platform::FileStamp> after = platform::file_stamp(path);
  const std::int64_t newest = std::max(before->modified_ns, before->changed_ns);
  // With a start at 10 s and a settling time of 2 s, a file last touched at 8 s is kept, while one
  // touched at 9 s is read and returned but not kept. The start is the object's construction, not
  // this call.
  if (storable_name(file_name) && after && *after == *before && newest <= started_ns_ - settle_ns_) {
    kept_.insert_or_assign(key, Entry{*before, *digest});
    changed_ = true;
  }
  return digest;
}

// While changed_ is false, kept_ holds only entries copied from loaded_, so equal sizes mean equal
// contents. After a failure both maps and changed_ stay as they were, and a later call tries
// again.
bool DigestCache::save() {
  // Entries loaded but not asked for again belong to files gone.
  if (!changed_ && kept_.size() == loaded_.size()) return true;
  std::string text = std::string(kHeader) + "\t" + directory_ + "\n";
  for (const auto& [key, entry] : kept_) {
    text += format("%s\t%s\t%llu\t%lld\t%lld\t%llu\t%llu\t%s\n", key.first.c_str(), algorithm_name(key.second),
                   static_cast<unsigned long long>(entry.stamp.size), static_cast<long long>(entry.stamp.modified_ns),
                   static_cast<long long>(entry.stamp.changed_ns), static_cast<unsigned long long>(entry.stamp.inode),
                   static_cast<unsigned long long>(entry.stamp.device), entry.digest.c_str());
  }
  // Shared by all objects of the process; together with the process id it gives each write its own
  // temporary name.
  static std::atomic<unsigned> counter = 0;
  const std::string temporary =
      cache_file_ + ".tmp-" + std::to_string(platform::process_id()) + "-" + std::to_string(++counter);
  std::error_code ec;
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  bool ok = file != nullptr;
  if (ok) {
    ok = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
    // fclose stands first so that the file is closed even after a failed write; its own failure
    // counts too.
    ok = std::fclose(file) == 0 && ok;
  }
  // The user's alone, like everything else in the project.
  if (ok) fs::permissions(fs_path(temporary), fs::perms::owner_read | fs::perms::owner_write, ec);
  // Renamed only once complete and restricted, so a failure before this leaves the old cache file
  // in place.
  if (ok && !ec) fs::rename(fs_path(temporary), fs_path(cache_file_), ec);
  if (!ok || ec) {
    console::out("Error : Failed to write file '" + cache_file_ + "'" + (ec ? ": " + ec.message() : std::string()) +
                 "\n");
    // Reuses ec, so the message above has to be built first.
    fs::remove(fs_path(temporary), ec);
    return false;
  }
  loaded_ = kept_;
  changed_ = false;
  return true;
}

}  // namespace kest
