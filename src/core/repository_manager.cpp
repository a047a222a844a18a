#include "core/repository_manager.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <deque>
#include <optional>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include "os/platform.h"
#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "debian/dependency_item.h"
#include "debian/package_list_reader.h"
#include "debian/translation_list.h"
#include "core/digest_cache.h"
#include "core/source_manager.h"
#include "debian/debian_names.h"
#include "util/console.h"
#include "util/path.h"
#include "util/text.h"

namespace kest {
namespace {

constexpr const char* kStoredKeys[] = {
    "Package",        "Version",    "Description", "Depends",   "Filename", "Size",
    "Installed-Size", "Recommends", "Pre-Depends", "Provides",  "Suggests", "MD5sum",
    "SHA256",         "Section",    "Status",      "Conflicts", "Breaks",   "Source",
};

// Whether a digest in hexadecimal equals the expected one, in either case.
bool same_hex(const std::string& digest, const OptString& expected) {
  if (!expected || expected->size() != digest.size()) return false;
  for (std::size_t i = 0; i < digest.size(); ++i)
    if (std::tolower(static_cast<unsigned char>((*expected)[i])) != digest[i]) return false;
  return true;
}

// Whether a dpkg "Status" value ("install ok installed") leaves the
// package's files on the computer, as apt counts it: its third word is
// "installed", "unpacked", "half-configured", "triggers-awaited" or
// "triggers-pending". "not-installed" and "config-files" leave none, and a
// "half-installed" package has to be installed again from its file.
bool dpkg_status_is_installed(std::string_view status) {
  std::size_t start = 0;
  std::string_view word;
  for (int i = 0; i < 3; ++i) {
    start = status.find_first_not_of(" \t", start);
    if (start == std::string_view::npos) return false;
    const std::size_t end = std::min(status.find_first_of(" \t", start), status.size());
    word = status.substr(start, end - start);
    start = end;
  }
  return word == "installed" || word == "unpacked" || word == "half-configured" || word == "triggers-awaited" ||
         word == "triggers-pending";
}

std::string_view strip_view(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// Whether `name` is one of the comma-separated names of `list`.
bool has_listed_name(std::string_view list, std::string_view name) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    if (list.substr(start, comma - start) == name) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Whether `name` has an entry in a reverse-dependency text: entries are
// joined by ", ", each a name alone or a name, a space and the bracketed
// relation.
bool has_reverse_entry(std::string_view text, std::string_view name) {
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = text.find(", ", start);
    std::string_view entry = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    entry = entry.substr(0, entry.find(' '));
    if (entry == name) return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 2;
  }
}

// The entry of `name` in `map`, or the first one after it. Lists are mostly
// in name order, and so are the names one record provides, so the place
// right after the last entry handled (`last`) is tried before a search.
template <typename Map>
typename Map::iterator position_of(Map& map, typename Map::iterator last, std::string_view name) {
  if (last != map.end() && std::string_view(last->first) < name) {
    const auto next = std::next(last);
    if (next == map.end() || !(std::string_view(next->first) < name)) return next;
  }
  return map.lower_bound(name);
}

void print_error(const std::string& message) { console::out(format("Error : %s\n", message.c_str())); }

// A text for the console: control characters and bytes outside ASCII as
// "\xNN", so that a hostile value cannot forge or break a log line.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text.substr(0, 200)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// Records whose name or version Debian would not allow never enter the
// maps: such a value could otherwise reach a listing, a file name or a
// command line. Each one refused says so in one line.
// (dpkg's status file may keep a record of a package that has no version
// installed.)
enum class VersionRule { required, optional };
bool accept_record(const Package& pkg, const std::string& list, VersionRule rule = VersionRule::required) {
  const std::string_view name = pkg.name() ? std::string_view(*pkg.name()) : std::string_view();
  const std::string_view version = pkg.version() ? std::string_view(*pkg.version()) : std::string_view();
  const bool version_ok = (rule == VersionRule::optional && !pkg.version()) || is_valid_version(version);
  if (is_valid_package_name(name) && version_ok) return true;
  print_error("Refused a record of " + list + ": not a valid Debian package name and version: \"" + printable(name) +
              "\" \"" + printable(version) + "\"");
  return false;
}

}  // namespace

// Builds the provided map beside the scan: the scanning thread hands over,
// batch by batch in read order, the provided-name entries of the records it
// took (each entry's value the provider's name), and a thread of the feed's
// own links them into the map, which nothing else touches meanwhile.
class RepositoryManager::ProvidedFeed {
 public:
  explicit ProvidedFeed(ProvidedMap& map) : map_(map), last_(map.end()), thread_([this] { run(); }) {}
  ProvidedFeed(const ProvidedFeed&) = delete;
  ProvidedFeed& operator=(const ProvidedFeed&) = delete;
  // Waits until everything handed over is in the map.
  ~ProvidedFeed() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void push(std::vector<ProvidedMap::node_type> entries) {
    if (entries.empty()) return;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(entries));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    while (true) {
      std::vector<ProvidedMap::node_type> entries;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        entries = std::move(queue_.front());
        queue_.pop_front();
      }
      for (ProvidedMap::node_type& entry : entries) take(entry);
    }
  }

  // A provider is listed once under each name.
  void take(ProvidedMap::node_type& entry) {
    auto it = position_of(map_, last_, entry.key());
    if (it == map_.end() || it->first != entry.key()) {
      it = map_.insert(it, std::move(entry));
    } else if (!has_listed_name(it->second, entry.mapped())) {
      it->second += ',';
      it->second += entry.mapped();
    }
    last_ = it;
  }

  ProvidedMap& map_;
  ProvidedMap::iterator last_;  // the entry taken last: names come in runs
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<ProvidedMap::node_type>> queue_;
  bool done_ = false;
  std::thread thread_;
};

// A batch is filled where its part of the list is read (maybe a helper
// thread): it checks each record and makes what the maps take of it (the
// map entry with its key, the search text, the entries of its provided
// names, its section list), touching only the records, the source and the
// section table, which nobody changes meanwhile. Handing on, on the
// scanning thread, then links ready entries into the maps: no allocation
// and no text work there for most records.
class RepositoryManager::ListBatch final : public PackageListReader::Batch {
 public:
  // What the batches of one list share.
  struct List {
    RepositoryManager& manager;
    const Source& source;
    const std::string& path;
    std::int32_t index;
    Hints& hints;
    ProvidedFeed& provided;
  };

  explicit ListBatch(const List& list) : list_(list) {}

  void add(PackagePtr record) override {
    Package& pkg = *record;
    if (!accept_record(pkg, list_.path)) return;
    pkg.set_source_index(list_.index);
    // The full download address: the repository's base address and the
    // paragraph's pool path.
    const OptString& pool_path = pkg.filename();
    if (!list_.source.url().empty() || !pool_path) pkg.set_filename(list_.source.url() + pool_path.value_or(""));

    const std::string& name = *pkg.name();
    Entry& entry = entries_.emplace_back();
    entry.selected = list_.source.constraint() && list_.source.constraint()->selects_package(name);
    // Sections not named in the sections file are not listed.
    if (const OptString& section = pkg.section()) {
      const auto found = list_.hints.sections.find(*section);
      if (found != list_.hints.sections.end()) entry.section = found->second;
    }
    entry.text_at = static_cast<std::uint32_t>(text_.size());
    entry.name_length = PackageSearchIndex::append_text(text_, pkg);
    entry.text_end = static_cast<std::uint32_t>(text_.size());
    if (pkg.provides()) add_provided_names(pkg);
    entry.provided_end = static_cast<std::uint32_t>(provided_.size());
    entry.record = &pkg;
    PackageMap one;
    entry.node = one.extract(one.emplace(name, std::move(record)).first);
  }

  void hand_on() override {
    std::uint32_t provided_at = 0;
    constexpr std::size_t kAhead = 8;
    std::vector<ProvidedMap::node_type> provided;
    provided.reserve(provided_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      // The entries were made on other cores: ask for the next ones'
      // memory early, since handing on mostly waits for it.
      if (i + kAhead < entries_.size()) prefetch(entries_[i + kAhead]);
      Entry& entry = entries_[i];
      // The provided names of a record taken go to the provided map; a
      // record dropped for a pinned one provides nothing.
      if (take(entry)) {
        for (std::uint32_t p = provided_at; p < entry.provided_end; ++p) provided.push_back(std::move(provided_[p]));
      }
      provided_at = entry.provided_end;
    }
    list_.provided.push(std::move(provided));
  }

 private:
  struct Entry {
    PackageMap::node_type node;  // the name and the record
    const Package* record = nullptr;
    std::vector<PackagePtr>* section = nullptr;
    bool selected = false;  // by the source's pin
    // The search text in text_, and the length of the name at its start.
    std::uint32_t text_at = 0;
    std::uint32_t text_end = 0;
    std::uint32_t name_length = 0;
    // The record's provided names end here in provided_.
    std::uint32_t provided_end = 0;
  };

  // Asks for the memory the taking of an entry reads: the map node, the
  // record's first and last bytes (its marks) and the shared count
  // before it, without reading any of it here.
  static void prefetch(const Entry& entry) {
#if defined(__GNUC__)
    const char* const bytes = reinterpret_cast<const char*>(entry.record);
    __builtin_prefetch(&entry.node.key());
    __builtin_prefetch(bytes - 16);
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + sizeof(Package) - 1);
#else
    (void)entry;
#endif
  }

  // The entries of the names the record provides, each once, in name
  // order (so that they meet the map near each other); filed under the
  // virtual name alone: "foo (= 1.0)" under "foo", so that a versioned
  // dependency on "foo" finds its providers (the finder reads the version
  // from the provider's own record). A foreign provider's virtual names are
  // of its architecture.
  void add_provided_names(const Package& pkg) {
    const std::string& provider = *pkg.name();
    const std::string_view value = strip_view(*pkg.provides());
    const std::string_view arch = name_architecture(provider);
    const std::size_t first = provided_.size();
    ProvidedMap one;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = value.find(',', start);
      std::string_view virtual_name =
          strip_view(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      virtual_name =
          strip_view(virtual_name.substr(0, std::min(virtual_name.find_first_of(" ("), virtual_name.size())));
      if (!virtual_name.empty()) {
        std::string key(virtual_name);
        if (!arch.empty()) key.append(":").append(arch);
        provided_.push_back(one.extract(one.emplace(std::move(key), provider).first));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    const auto by_key = [](const ProvidedMap::node_type& a, const ProvidedMap::node_type& b) {
      return a.key() < b.key();
    };
    const auto begin = provided_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, provided_.end(), by_key);
    const auto same_key = [](const ProvidedMap::node_type& a, const ProvidedMap::node_type& b) {
      return a.key() == b.key();
    };
    provided_.erase(std::unique(begin, provided_.end(), same_key), provided_.end());
  }

  // Takes one record into the maps: the first record of a name, or a newer
  // version of it, unless the name's first record was pinned. False when
  // the record is dropped before its provided names count.
  bool take(Entry& entry) {
    RepositoryManager& manager = list_.manager;
    PackageMap& map = *manager.available_packages_;
    PackageMap::iterator& last = list_.hints.available;
    const std::string& name = entry.node.key();
    Package& record = *entry.node.mapped();
    const std::string_view text = std::string_view(text_).substr(entry.text_at, entry.text_end - entry.text_at);
    record.set_read_order(++manager.records_read_);
    auto it = position_of(map, last, name);
    if (it == map.end() || it->first != name) {
      if (entry.selected) {
        record.set_forced(true);
        manager.pinned_records_.push_back(entry.node.mapped());
      }
      if (entry.section) entry.section->push_back(entry.node.mapped());
      if (!manager.index_after_join_) manager.search_index_builder_.add(entry.node.mapped(), text, entry.name_length);
      last = map.insert(it, std::move(entry.node));
    } else {
      last = it;
      // A pinned record stays whatever comes later; the newcomer is dropped
      // before its provides are read.
      if (it->second->forced()) return false;
      if (it->second->compare_to(record) == -1) {
        record.set_read_order(it->second->read_order());  // the name was met first there
        if (!manager.index_after_join_) {
          manager.search_index_builder_.superseded(it->second.get());
          manager.search_index_builder_.add(entry.node.mapped(), text, entry.name_length);
        }
        it->second = std::move(entry.node.mapped());
      }
    }
    return true;
  }

  const List& list_;
  std::vector<Entry> entries_;
  std::string text_;
  std::vector<ProvidedMap::node_type> provided_;
};

RepositoryManager::RepositoryManager(std::shared_ptr<BaseManager> base_mgr, std::shared_ptr<SourceManager> src_mgr,
                                     std::string repository_dir_path)
    : src_mgr_(std::move(src_mgr)),
      base_mgr_(std::move(base_mgr)),
      lst_package_keys_(std::begin(kStoredKeys), std::end(kStoredKeys)),
      repository_dir_path_(std::move(repository_dir_path)),
      releaser_(std::make_shared<Releaser>()),
      available_packages_(Releaser::fresh<PackageMap>(releaser_)),
      installed_packages_(Releaser::fresh<PackageMap>(releaser_)),
      provided_packages_(Releaser::fresh<ProvidedMap>(releaser_)),
      section_map_(Releaser::fresh<SectionMap>(releaser_)),
      translation_languages_(translation_languages()) {
  for (const std::string& key : lst_package_keys_) {
    if (const std::optional<Package::Field> f = Package::field_of(key))
      stored_fields_.set(static_cast<std::size_t>(*f));
  }
  // Rescans should leave the memory of one scan, not of every one.
  static std::once_flag memory_set;
  std::call_once(memory_set, platform::map_large_blocks_apart);
  if (src_mgr_) src_mgr_->scan_sources();
}

void RepositoryManager::scan_repositories() {
  reset_all();
  records_read_ = 0;
  if (base_mgr_) {
    if (const std::shared_ptr<ConfigurationFile> sections = base_mgr_->get_section_configuration_file()) {
      for (const auto& entry : sections->configuration_map_copy()) section_map_->try_emplace(entry.first);
    }
  }
  // A copy: the loop must not see a list replaced while it runs.
  const std::vector<SourcePtr> sources = src_mgr_ ? src_mgr_->get_sources() : std::vector<SourcePtr>{};
  const int n = static_cast<int>(sources.size());
  // Room for the search index, from the lists' sizes: a Debian list has a
  // record in about every kilobyte, and its names and short descriptions
  // are about a tenth of it. Room taken and not used is never touched.
  std::uintmax_t list_bytes = 0;
  for (const SourcePtr& source : sources) {
    std::error_code ec;
    const std::uintmax_t size =
        std::filesystem::file_size(fs_path(build_path({repository_dir_path_, source->filename()})), ec);
    if (!ec) list_bytes += std::min<std::uintmax_t>(size, PackageListReader::kMaxListBytes);
  }
  // The long descriptions of the components' Translation lists are read
  // on a thread of their own beside the package lists, and joined to the
  // records once both are read; the search index is then made from the
  // joined records.
  const std::vector<std::pair<std::string, int>> translations = translation_files(sources);
  index_after_join_ = !translations.empty();
  PackageListReader::FieldSet fields = stored_fields_;
  std::future<TranslationTable> table;
  if (index_after_join_) {
    fields.set(static_cast<std::size_t>(Package::Field::description_md5));
    table = std::async(std::launch::async, [&translations] {
      TranslationTable read;
      for (const auto& [path, rank] : translations) {
        std::string error;
        if (!read.read_file(path, rank, &error, 4)) console::out("Error : " + error + "\n");
      }
      return read;
    });
  } else {
    search_index_builder_.reserve(static_cast<std::size_t>(list_bytes / 512), static_cast<std::size_t>(list_bytes / 6));
  }
  // The files are read one after another as one stream (the helpers read
  // on into the next one); the progress of each source is told when its
  // turn comes, a list that was never downloaded is skipped silently.
  std::deque<SourceRead> reads;
  std::vector<PackageListReader::FileJob> jobs;
  int told = 0;
  const auto tell_up_to = [&](int last) {
    for (; told <= last; ++told) process_progress_changed.emit("Reading Repositories...", told, n);
  };
  {
    ProvidedFeed provided(*provided_packages_);
    for (int i = 0; i < n; ++i) {
      if (prepare_read(sources[i], reads, jobs, provided) != ReadPlan::queued) continue;
      jobs.back().on_start = [&tell_up_to, i] { tell_up_to(i); };
    }
    PackageListReader(fields).read_files(jobs);
  }  // the provided map is whole here
  tell_up_to(n - 1);
  if (index_after_join_) {
    join_descriptions(table.get());
    index_after_join_ = false;
  }
  search_index_ = Releaser::handed_over(search_index_builder_.finish(), releaser_);
  process_progress_changed.emit("Reading Repositories Finished...", n, n);
}

std::vector<std::pair<std::string, int>> RepositoryManager::translation_files(
    const std::vector<SourcePtr>& sources) const {
  const std::set<std::string> refused = refused_lists();
  std::vector<std::string> prefixes;
  for (const SourcePtr& source : sources) {
    if (!source) continue;
    std::string prefix = translation_name_prefix(source->filename());
    if (!prefix.empty() && std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end())
      prefixes.push_back(std::move(prefix));
  }
  std::vector<std::pair<std::string, int>> files;
  for (const std::string& prefix : prefixes) {
    for (std::size_t rank = 0; rank < translation_languages_.size(); ++rank) {
      const std::string name = prefix + translation_languages_[rank];
      if (refused.contains(name)) continue;
      const std::string path = build_path({repository_dir_path_, name});
      std::error_code ec;
      if (std::filesystem::is_regular_file(fs_path(path), ec)) files.emplace_back(path, static_cast<int>(rank));
    }
  }
  return files;
}

void RepositoryManager::join_descriptions(TranslationTable table) {
  std::vector<PackagePtr> records;
  records.reserve(available_packages_->size());
  for (const auto& [name, record] : *available_packages_) records.push_back(record);
  // In parts side by side: each record is touched by one part only, the
  // table only read.
  const unsigned helpers = PackageListReader::default_threads();
  const std::size_t count = std::min<std::size_t>(helpers + 1, records.size() / 1024 + 1);
  auto join = [&records, &table, count](std::size_t part) {
    for (std::size_t i = records.size() * part / count; i < records.size() * (part + 1) / count; ++i) {
      Package& pkg = *records[i];
      const OptString md5 = pkg.description_md5();
      pkg.set(Package::Field::description_md5, std::nullopt);
      // A record with no md5 of its own takes its name's description,
      // unless its list already gave it a long one; a foreign
      // architecture's record ("name:i386") the bare name's.
      const bool own_long = !md5 && pkg.description() && pkg.description()->find('\n') != std::string::npos;
      if (!own_long && pkg.name()) {
        const std::string_view name = *pkg.name();
        if (OptString text = table.find(md5.value_or(""), name.substr(0, name.find(':'))))
          pkg.set(Package::Field::description, std::move(text));
      }
    }
  };
  {
    std::vector<std::jthread> running;
    for (std::size_t part = 1; part < count; ++part) running.emplace_back(join, part);
    join(0);
  }
  // The lists' text goes before the index's is made.
  table = TranslationTable();
  search_index_builder_.add_all(records, helpers);
}

void RepositoryManager::set_translation_languages(std::vector<std::string> languages) {
  translation_languages_ = std::move(languages);
}

void RepositoryManager::set_refused_lists(std::set<std::string> names) {
  std::lock_guard lock(refused_lists_mutex_);
  refused_lists_ = std::move(names);
}

std::set<std::string> RepositoryManager::refused_lists() const {
  std::lock_guard lock(refused_lists_mutex_);
  return refused_lists_;
}

void RepositoryManager::scan_status_repository() {
  clear_lists();
  installed_packages_ = Releaser::fresh<PackageMap>(releaser_);
  if (src_mgr_ && src_mgr_->get_status_source()) scan_repository(src_mgr_->get_status_source());
}

std::string RepositoryManager::native_architecture() const {
  if (!src_mgr_) return {};
  std::string_view arch = src_mgr_->get_architecture();
  if (arch.starts_with("binary-")) arch.remove_prefix(std::string_view("binary-").size());
  return std::string(arch);
}

// One source's file as a scan reads it, and what its records need; kept
// in place (a deque) while the files are read.
struct RepositoryManager::SourceRead {
  std::string path;
  Hints hints;
  std::optional<ListBatch::List> list;            // a package list's
  PackageListReader::RecordHandler on_installed;  // the status file's
};

RepositoryManager::ReadPlan RepositoryManager::prepare_read(const SourcePtr& source, std::deque<SourceRead>& reads,
                                                            std::vector<PackageListReader::FileJob>& jobs,
                                                            ProvidedFeed& provided) {
  if (!source) return ReadPlan::missing;
  std::string path = build_path({repository_dir_path_, source->filename()});
  if (!ends_with(path, "Packages") && path != build_path({repository_dir_path_, "status"})) return ReadPlan::no_list;
  std::error_code ec;
  if (!std::filesystem::exists(fs_path(path), ec)) return ReadPlan::missing;
  {
    std::lock_guard lock(refused_lists_mutex_);
    if (refused_lists_.contains(source->filename())) return ReadPlan::missing;
  }

  using Naming = PackageListReader::Naming;
  const std::string native = native_architecture();
  SourceRead& read = reads.emplace_back();
  read.path = std::move(path);
  PackageListReader::FileJob& job = jobs.emplace_back();
  job.path = read.path;
  if (source->filename() == "status") {
    // The status file holds every architecture: each paragraph says its own.
    job.naming = Naming{.rule = Naming::Rule::record, .architecture = native};
    read.on_installed = [this, &read](PackagePtr pkg) {
      if (accept_record(*pkg, read.path, VersionRule::optional)) add_installed_package(std::move(pkg));
    };
    job.make_batch = PackageListReader::batches_for(read.on_installed);
    return ReadPlan::queued;
  }
  // Without a known native architecture no list counts as foreign.
  const std::string& arch = source->architecture();
  const bool foreign = !native.empty() && !arch.empty() && arch != native && arch != "all";
  if (foreign) job.naming = Naming{.rule = Naming::Rule::list, .architecture = arch};

  std::int32_t index = -1;
  if (src_mgr_) {
    const std::vector<SourcePtr>& sources = src_mgr_->get_sources();
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] == source) {
        index = static_cast<std::int32_t>(i);
        break;
      }
    }
  }
  read.hints = Hints{available_packages_->end(), {}};
  // Looked up for every record: a hash table beats the ordered map here.
  for (auto& [section, list] : *section_map_) read.hints.sections.emplace(section, &list);
  const ListBatch::List& list =
      read.list.emplace(ListBatch::List{*this, *source, read.path, index, read.hints, provided});
  job.make_batch = [&list] { return std::make_unique<ListBatch>(list); };
  return ReadPlan::queued;
}

bool RepositoryManager::scan_repository(const SourcePtr& source) {
  std::deque<SourceRead> reads;
  std::vector<PackageListReader::FileJob> jobs;
  {
    ProvidedFeed provided(*provided_packages_);
    const ReadPlan plan = prepare_read(source, reads, jobs, provided);
    if (plan != ReadPlan::queued) return plan == ReadPlan::no_list;
    PackageListReader(stored_fields_).read_files(jobs);
  }
  return jobs[0].ok;
}

void RepositoryManager::add_installed_package(PackagePtr pkg) {
  const std::string& name = *pkg->name();
  auto it = installed_packages_->lower_bound(name);
  // The first paragraph of a name wins.
  if (it != installed_packages_->end() && it->first == name) return;
  const OptString& status = pkg->status_string();
  if (!status || !dpkg_status_is_installed(*status)) return;
  pkg->set_status_string(std::nullopt);
  installed_packages_->emplace_hint(it, name, std::move(pkg));
}

void RepositoryManager::set_reverse_dependencies() {
  if (upgradable_packages_.empty()) return;
  records_unmarked_ = false;
  const std::string native = native_architecture();
  const DependencyNameResolver names(native, *available_packages_, *provided_packages_);
  std::vector<std::vector<DependencyItem>> or_dependencies;
  std::vector<DependencyItem> and_dependencies;
  for (const std::string& name : upgradable_packages_) {
    const auto found = available_packages_->find(name);
    if (found == available_packages_->end()) continue;
    const Package& pkg = *found->second;
    std::string text = pkg.depends().value_or("");
    for (const OptString* more : {&pkg.pre_depends(), &pkg.recommends()}) {
      if (!*more) continue;
      if (!text.empty()) text += ',';
      text += **more;
    }
    if (strip_view(text).empty()) continue;
    or_dependencies.clear();
    and_dependencies.clear();
    // Only plain entries count; groups of alternatives are not followed.
    DependencyListParser::parse_dependency_string(text, or_dependencies, and_dependencies);
    for (DependencyItem& item : and_dependencies) {
      names.resolve(item, name);
      if (!item.package_name) continue;
      const auto target = available_packages_->find(*item.package_name);
      if (target == available_packages_->end()) continue;
      Package& needed = *target->second;
      const std::string entry = item.equality_operator
                                    ? format("%s (%s %s)", name.c_str(), item.equality_operator->c_str(),
                                             item.required_version.value_or("").c_str())
                                    : name;
      const OptString& current = needed.reverse_depends();
      if (!current) {
        needed.set_reverse_depends(entry);
      } else if (!has_reverse_entry(*current, name)) {
        needed.set_reverse_depends(*current + ", " + entry);
      }
    }
  }
}

void RepositoryManager::update_package_counters() {
  ctr_available_packages_ = static_cast<int>(available_packages_->size());
  ctr_installed_packages_ = static_cast<int>(installed_packages_->size());
  ctr_upgradable_packages_ = static_cast<int>(upgradable_packages_.size());
  ctr_downloaded_packages_ = static_cast<int>(downloaded_packages_.size());
  ctr_cleanup_packages_ = static_cast<int>(cleanup_packages_.size());
}

void RepositoryManager::clear_lists() {
  upgradable_packages_.clear();
  downloaded_packages_.clear();
  cleanup_packages_.clear();
  cleanup_package_paths_.clear();
}

void RepositoryManager::reset_all() {
  // New objects rather than emptied ones: whoever holds the old maps (the
  // dependency finder of the last scan) keeps them whole.
  available_packages_ = Releaser::fresh<PackageMap>(releaser_);
  installed_packages_ = Releaser::fresh<PackageMap>(releaser_);
  provided_packages_ = Releaser::fresh<ProvidedMap>(releaser_);
  section_map_ = Releaser::fresh<SectionMap>(releaser_);
  search_index_ = std::make_shared<const PackageSearchIndex>();
  search_index_builder_ = PackageSearchIndex::Builder();
  pinned_records_.clear();
  records_unmarked_ = true;
  clear_lists();
}

void RepositoryManager::reset_mark_packages() {
  if (records_unmarked_) {
    // Nothing has marked the records since they were read or reset: only
    // the pins are left to clear. This spares a walk over every record,
    // which would be most of the cost of the marking after a scan.
    for (const PackagePtr& pkg : pinned_records_) pkg->set_forced(false);
  } else {
    for (const auto& [name, pkg] : *available_packages_) {
      pkg->set_status(PackageStatusType::AVAILABLE);
      pkg->set_reverse_depends(std::nullopt);
      pkg->set_installed_version(std::nullopt);
      // A pin acts only while the lists are read.
      pkg->set_forced(false);
    }
  }
  pinned_records_.clear();
  records_unmarked_ = true;
  clear_lists();
  update_package_counters();
}

void RepositoryManager::mark_packages() {
  records_unmarked_ = false;
  const int n = static_cast<int>(installed_packages_->size());
  int i = 0;
  for (const auto& [name, installed] : *installed_packages_) {
    process_progress_changed.emit("Marking Packages...", i++, n);
    const auto found = available_packages_->find(name);
    if (found == available_packages_->end()) {
      // Installed and in no list: installed all the same, never "available".
      installed->set_status(PackageStatusType::INSTALLED);
      continue;
    }
    Package& available = *found->second;
    available.set_installed_version(installed->version());
    // An installed version newer than the available one shows as installed.
    const PackageStatusType status =
        installed->compare_to(available) == -1 ? PackageStatusType::UPGRADABLE : PackageStatusType::INSTALLED;
    available.set_status(status);
    installed->set_status(status);
    if (status == PackageStatusType::UPGRADABLE) upgradable_packages_.push_back(name);
  }
  process_progress_changed.emit("Marking Packages Complete...", n, n);
  set_reverse_dependencies();
  update_package_counters();
}

void RepositoryManager::mark_downloaded_packages(const std::string& packages_directory,
                                                 const std::string& digest_cache_file) {
  reset_mark_downloaded_packages();
  records_unmarked_ = false;
  const auto names = platform::directory_entries(packages_directory);
  if (!names) {
    print_error(format("Error opening directory '%s': it cannot be read", packages_directory.c_str()));
    update_package_counters();
    return;
  }
  process_progress_changed.emit("Marking Downloaded Packages...", 0, 1);
  // Without a cache file the digests are kept for this marking alone.
  DigestCache digests(digest_cache_file, packages_directory, digest_function_);
  digests.set_settle_ns(digest_settle_ns_);
  for (const std::string& file_name : *names) {
    if (!ends_with(file_name, ".deb")) continue;
    std::string package_name = trim(std::string_view(file_name).substr(0, file_name.find('_')));
    PackagePtr owner = record_owning(package_name, file_name);
    const std::size_t last = file_name.rfind('_');
    if (!owner && last != std::string::npos && last > file_name.find('_')) {
      // "name_version_arch.deb" of a foreign architecture belongs to "name:arch".
      package_name += ':';
      package_name.append(file_name, last + 1, file_name.size() - std::string_view(".deb").size() - last - 1);
      owner = record_owning(package_name, file_name);
    }
    if (!owner) continue;
    Package& pkg = *owner;
    const std::string path = build_path({packages_directory, file_name});
    if (pkg.status() == PackageStatusType::INSTALLED) {
      // Its version is installed already: the file is not needed.
      cleanup_packages_.push_back(package_name);
      cleanup_package_paths_.push_back(path);
      continue;
    }
    // A file that cannot be read counts as damaged, even for a record that
    // has no digest to compare with. The list's SHA-256 decides where it
    // has one (every current archive does); MD5 only for lists without it.
    const bool by_sha256 = pkg.sha256().has_value();
    const OptString digest = digests.digest(file_name, by_sha256 ? DigestAlgorithm::kSha256 : DigestAlgorithm::kMd5);
    if (!digest || !same_hex(*digest, by_sha256 ? pkg.sha256() : pkg.md5sum())) {
      cleanup_packages_.push_back(package_name);
      cleanup_package_paths_.push_back(path);
      console::out(format("Broken : %s\n", file_name.c_str()));
    } else {
      downloaded_packages_.push_back(package_name);
      pkg.set_old_status(pkg.status());
      pkg.set_status(PackageStatusType::DOWNLOADED);
    }
  }
  files_digested_ = digests.files_read();
  if (!digest_cache_file.empty()) digests.save();
  process_progress_changed.emit("Marking Downloaded Packages Finished...", 1, 1);
  update_package_counters();
}

PackagePtr RepositoryManager::record_owning(const std::string& name, const std::string& file_name) const {
  const auto found = available_packages_->find(name);
  if (found == available_packages_->end()) return nullptr;
  // A record whose address ends in no usable file name owns no file.
  const OptString own_file = found->second->download_file_name();
  if (!own_file || *own_file != file_name) return nullptr;
  return found->second;
}

void RepositoryManager::reset_mark_downloaded_packages() {
  if (!downloaded_packages_.empty()) records_unmarked_ = false;
  for (const std::string& name : downloaded_packages_) {
    const auto found = available_packages_->find(name);
    if (found == available_packages_->end()) continue;
    found->second->set_status(found->second->old_status());
    found->second->set_old_status(std::nullopt);
  }
  downloaded_packages_.clear();
  cleanup_packages_.clear();
  cleanup_package_paths_.clear();
  update_package_counters();
}

void RepositoryManager::reset_cleanup_packages() {
  cleanup_packages_.clear();
  cleanup_package_paths_.clear();
  update_package_counters();
}

std::vector<PackagePtr> RepositoryManager::get_upgradable_packages() const {
  std::vector<PackagePtr> result;
  for (const std::string& name : upgradable_packages_) {
    const auto found = available_packages_->find(name);
    if (found != available_packages_->end()) result.push_back(found->second);
  }
  return result;
}

std::vector<PackagePtr> RepositoryManager::get_downloaded_packages() const {
  std::vector<PackagePtr> result;
  for (const std::string& name : downloaded_packages_) {
    const auto found = available_packages_->find(name);
    if (found != available_packages_->end()) result.push_back(found->second);
  }
  return result;
}

}  // namespace kest
