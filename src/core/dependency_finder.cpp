#include "core/dependency_finder.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <span>
#include <thread>
#include <unordered_set>
#include <utility>

#include "debian/debian_compare.h"
#include "util/console.h"
#include "util/text.h"

namespace kest {
namespace {

const PackageMap& empty_package_map() {
  static const PackageMap map;
  return map;
}

const DependencyFinder::ProvidedMap& empty_provided_map() {
  static const DependencyFinder::ProvidedMap map;
  return map;
}

const char* text_or_empty(const OptString& s) { return s ? s->c_str() : ""; }

std::string_view name_of(const Package& p) { return p.name() ? std::string_view(*p.name()) : std::string_view(); }

// No name of the table.
constexpr std::uint32_t kNoName = 0xffffffffu;

using Relation = DebianCompare::Relation;

// The constraint of an entry, read once: views of its version text.
struct Constraint {
  Relation relation = Relation::kAny;
  bool has_operator = false;  // an operator text that is not empty
  bool has_version = false;
  std::string_view version;
};

Constraint constraint_of(const DependencyItem& item) {
  Constraint c;
  if (item.equality_operator) {
    c.relation = DebianCompare::parse_relation(*item.equality_operator);
    c.has_operator = !item.equality_operator->empty();
  }
  if (item.required_version) {
    c.has_version = true;
    c.version = *item.required_version;
  }
  return c;
}

// Constraints are judged in dpkg's ordering, as apt judges them: a version
// meets an entry without operator, and an absent version on either side
// meets any known operator.
bool meets(const OptString& version, const Constraint& c) {
  if (c.relation == Relation::kAny || !version || !c.has_version) return true;
  return DebianCompare::satisfies(*version, c.relation, c.version);
}

// Whether a "Provides" entry satisfies a dependency entry on its name: an
// entry without a version by any provide, a versioned one only by a
// versioned provide whose version meets it.
bool provide_meets(const Constraint& provide, const Constraint& c) {
  if (!c.has_operator) return true;
  if (!provide.has_version) return false;
  if (c.relation == Relation::kAny || !c.has_version) return true;
  return DebianCompare::satisfies(provide.version, c.relation, c.version);
}

// Calls fn(name) for each comma-separated name of a provided-map entry.
template <typename Fn>
void for_each_listed_name(std::string_view list, Fn&& fn) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view name = list.substr(start, comma - start);
    if (!name.empty()) fn(name);
    start = comma + 1;
  }
}

// Not empty, and no blank or parenthesis (a loop: find_first_of would
// search the set once per character).
bool plain_word(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c == '(' || c == ')' || is_space(c)) return false;
  }
  return true;
}

// The usual forms of one trimmed entry ("name", "name (op version)" with
// single blanks), cut from the text as DependencyListParser reads them;
// false for anything else (the general parser's business).
bool cut_entry(std::string_view entry, std::string_view& name, std::string_view& op, std::string_view& version,
               bool& versioned) {
  const std::size_t open = entry.find('(');
  versioned = false;
  if (open == std::string_view::npos) {
    name = entry;
    return true;
  }
  if (open >= 2 && entry[open - 1] == ' ' && entry.back() == ')') {
    name = entry.substr(0, open - 1);
    const std::string_view relation = entry.substr(open + 1, entry.size() - open - 2);
    const std::size_t blank = relation.find(' ');
    if (blank != std::string_view::npos && plain_word(name)) {
      op = relation.substr(0, blank);
      version = relation.substr(blank + 1);
      if (plain_word(op) && plain_word(version)) {
        versioned = true;
        return true;
      }
    }
  }
  return false;
}

// One trimmed entry as DependencyListParser::convert_to_dependency_item
// reads it.
DependencyItem item_of(std::string_view entry) {
  std::string_view name, op, version;
  bool versioned = false;
  if (cut_entry(entry, name, op, version, versioned)) {
    if (!versioned) return DependencyItem{std::string(name), std::nullopt, std::nullopt};
    return DependencyItem{std::string(name), std::string(op), std::string(version)};
  }
  return DependencyListParser::convert_to_dependency_item(entry);
}

// The entries of a "Provides" value, their names qualified with the
// architecture of a foreign record, as the provided map files them.
std::vector<DependencyItem> provides_of(const Package& pkg) {
  std::vector<DependencyItem> items;
  const OptString& provides = pkg.provides();
  if (!provides || trimmed(*provides).empty()) return items;
  const std::string_view arch = name_architecture(name_of(pkg));
  std::vector<DependencyItem> parsed;
  const std::string_view text = *provides;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    parsed.push_back(item_of(trimmed(text.substr(start, comma - start))));
    start = comma + 1;
  }
  for (DependencyItem& item : parsed) {
    if (!item.package_name || item.package_name->empty()) continue;
    if (!arch.empty()) {
      *item.package_name += ':';
      *item.package_name += arch;
    }
    items.push_back(std::move(item));
  }
  return items;
}

using Groups = std::vector<std::vector<DependencyItem>>;

// "Pre-Depends" then "Depends": what must be there before a package can be
// installed.
Groups required_groups(const Package& pkg) {
  Groups groups;
  for (const OptString* field : {&pkg.pre_depends(), &pkg.depends()}) {
    if (!*field) continue;
    for (auto& group : parse_dependency_groups(**field)) groups.push_back(std::move(group));
  }
  return groups;
}

// "Conflicts" then "Breaks", one item each.
std::vector<DependencyItem> clash_items(const Package& pkg) {
  std::vector<DependencyItem> items;
  for (const OptString* field : {&pkg.conflicts(), &pkg.breaks()}) {
    if (!*field) continue;
    for (auto& group : parse_dependency_groups(**field)) {
      for (auto& item : group) items.push_back(std::move(item));
    }
  }
  return items;
}

void resolve_names(const DependencyNameResolver& names, Groups& groups, std::string_view owner) {
  for (auto& group : groups) {
    for (auto& item : group) names.resolve(item, owner);
  }
}

// Runs a function once, as std::call_once, without its cost: the C
// library's once makes a system call each time one completes, and a run
// completes some ten thousand of them (a record's field, a name's data).
// Callers that find it running wait for it, on a lock and condition shared
// by all (waits are rare and short; the atomic wait of the Windows build
// could miss its wake-up); a function that throws leaves it to be run
// again.
class Once {
 public:
  template <typename Fn>
  void call(Fn&& fn) {
    if (state_.load(std::memory_order_acquire) == kDone) return;
    int expected = kIdle;
    if (state_.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
      try {
        fn();
      } catch (...) {
        finish(kIdle);
        throw;
      }
      finish(kDone);
      return;
    }
    {
      Waiters& w = waiters();
      w.count.fetch_add(1);
      std::unique_lock lock(w.mutex);
      w.changed.wait(lock, [&] { return state_.load() != kBusy; });
      w.count.fetch_sub(1);
    }
    if (state_.load(std::memory_order_acquire) != kDone) call(std::forward<Fn>(fn));
  }

 private:
  static constexpr int kIdle = 0, kBusy = 1, kDone = 2;
  struct Waiters {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::condition_variable changed;
  };
  static Waiters& waiters() {
    static Waiters shared;
    return shared;
  }
  // A waiter counts itself before it looks at the state, and the state is
  // set before the count is read (both in one total order): either the
  // waiter sees the new state, or it is counted and woken, under the lock
  // so that it is either waiting already or sees the state.
  void finish(int state) {
    state_.store(state);
    Waiters& w = waiters();
    if (w.count.load() == 0) return;
    { std::lock_guard lock(w.mutex); }
    w.changed.notify_all();
  }

  std::atomic<int> state_{kIdle};
};

// One entry of a parsed field: the map key its name stands for (resolved
// for the record that has it), that key's id, and its constraint.
struct Entry {
  std::string_view name;
  Constraint constraint;
  std::uint32_t id = kNoName;
  // Whether the candidate (available record) of `id` meets the entry: -1
  // until first asked. Versions never change while the finder lives.
  mutable std::int8_t candidate_meets = -1;
};

// Entries in groups: group g is entries [ends[g - 1], ends[g]). Entries and
// ends share one block, since every record of the lists keeps four of
// these. Texts that are not views of the record's own fields (resolved
// names, the general parser's pieces) are kept in `texts`, made when first
// needed.
struct EntryList {
  std::size_t size() const { return group_count_; }
  std::span<const Entry> entries() const { return {data(), entry_count_}; }
  std::span<const Entry> operator[](std::size_t g) const {
    const std::uint32_t* ends = ends_of();
    const std::uint32_t begin = g == 0 ? 0 : ends[g - 1];
    return {data() + begin, ends[g] - begin};
  }
  // Takes the entries and the groups' ends (each the count of entries up to
  // its group's last).
  void assign(std::span<const Entry> entries, std::span<const std::uint32_t> ends) {
    entry_count_ = static_cast<std::uint32_t>(entries.size());
    group_count_ = static_cast<std::uint32_t>(ends.size());
    block_.reset();
    if (entries.empty() && ends.empty()) return;
    // Storage of bytes (aligned for any object) that the entries and the
    // ends are made in; both are trivial, so nothing needs ending.
    block_ = std::make_unique_for_overwrite<std::byte[]>(entries.size() * sizeof(Entry) +
                                                         ends.size() * sizeof(std::uint32_t));
    std::byte* const at = block_.get();
    std::uninitialized_copy(entries.begin(), entries.end(), reinterpret_cast<Entry*>(at));
    std::uninitialized_copy(ends.begin(), ends.end(),
                            reinterpret_cast<std::uint32_t*>(at + entries.size() * sizeof(Entry)));
  }
  std::string_view keep(std::string text) {
    if (!texts_) texts_ = std::make_unique<std::vector<std::unique_ptr<std::string>>>();
    texts_->push_back(std::make_unique<std::string>(std::move(text)));
    return *texts_->back();
  }

 private:
  static_assert(std::is_trivially_copyable_v<Entry> && std::is_trivially_destructible_v<Entry> &&
                alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && alignof(Entry) % alignof(std::uint32_t) == 0);
  Entry* data() const { return std::launder(reinterpret_cast<Entry*>(block_.get())); }
  // The ends follow the entries.
  std::uint32_t* ends_of() const {
    return std::launder(reinterpret_cast<std::uint32_t*>(block_.get() + entry_count_ * sizeof(Entry)));
  }

  std::unique_ptr<std::byte[]> block_;
  std::uint32_t entry_count_ = 0;
  std::uint32_t group_count_ = 0;
  std::unique_ptr<std::vector<std::unique_ptr<std::string>>> texts_;
};

// Fewer records than this are walked on the calling thread alone.
constexpr std::size_t kRecordsPerThread = 8192;

// A cheap sign of a name, for a filter that passes over most names before
// they are hashed.
std::size_t mention_sign(std::string_view name) {
  if (name.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(name[i])); };
  return (name.size() * 0x9e5 + byte(0) * 0x3b + byte(name.size() / 2) * 0x1f7 + byte(name.size() - 1)) & 0xffff;
}

// Calls meet(name) for the record's own name, then for the name of every
// entry of the fields apt reads names from: after a separator and blanks,
// up to a blank, "(", ":" or the next separator.
template <typename Fn>
void for_each_mention(std::string_view key, const Package& record, Fn&& meet) {
  meet(key);
  for (const OptString* field : {&record.pre_depends(), &record.depends(), &record.recommends(), &record.suggests(),
                                 &record.conflicts(), &record.breaks(), &record.provides()}) {
    if (!*field) continue;
    const std::string_view text = **field;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
      while (i < n && (text[i] == ' ' || text[i] == ',' || text[i] == '|' || text[i] == '\t' || text[i] == '\n')) ++i;
      const std::size_t start = i;
      while (i < n && text[i] != ' ' && text[i] != ',' && text[i] != '|' && text[i] != '(' && text[i] != ':' &&
             text[i] != '\t' && text[i] != '\n') {
        ++i;
      }
      if (i > start) meet(text.substr(start, i - start));
      while (i < n && text[i] != ',' && text[i] != '|') ++i;
    }
  }
}

// Ranges of package names of about equal size in Debian's lists, for
// walks over the maps side by side: range r holds the names from bound r
// up to bound r + 1 (the last, to the end).
std::span<const std::string_view> name_ranges() {
  static constexpr std::string_view kBounds[] = {"",     "c",    "f",        "h",    "k",    "libb", "libd",
                                                 "libg", "libj", "libm",     "libp", "libs", "libu", "lif",
                                                 "n",    "p",    "python3-", "r",    "s",    "u",    "x"};
  return kBounds;
}

// Calls task(r) for each r below `count`, on up to eight threads when
// `records` is large enough to pay for them; returns when all are done.
template <typename Task>
void run_side_by_side(std::size_t count, std::size_t records, Task&& task) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t r = next++; r < count; r = next++) task(r);
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = records < kRecordsPerThread ? 1 : std::min<std::size_t>(cores, 8);
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
}  // the helpers are joined as they go

}  // namespace

std::pair<std::string_view, std::string_view> source_of(const Package& pkg) {
  std::string_view name = name_of(pkg);
  name = name.substr(0, name.find(':'));
  std::string_view version = pkg.version() ? std::string_view(*pkg.version()) : std::string_view();
  if (const OptString& source = pkg.source()) {
    std::string_view value = *source;
    const std::size_t open = value.find('(');
    const std::string_view source_name = value.substr(0, std::min(value.find_first_of(" ("), value.size()));
    if (!source_name.empty()) name = source_name;
    if (open != std::string_view::npos) {
      const std::size_t close = value.find(')', open);
      std::string_view v =
          value.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (!v.empty()) version = v;
    }
  }
  return {name, version};
}

std::vector<std::vector<DependencyItem>> parse_dependency_groups(std::string_view text) {
  std::vector<std::vector<DependencyItem>> groups;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view entry = text.substr(start, comma - start);
    std::vector<DependencyItem> group;
    std::size_t a = 0;
    while (a <= entry.size()) {
      const std::size_t bar = std::min(entry.find('|', a), entry.size());
      const std::string_view alternative = trimmed(entry.substr(a, bar - a));
      if (!alternative.empty()) group.push_back(item_of(alternative));
      a = bar + 1;
    }
    if (!group.empty()) groups.push_back(std::move(group));
    start = comma + 1;
  }
  return groups;
}

// --- the installed index ---

// An installed record that names a package (or virtual name) in one of its
// fields. `id` and `constraint` are filled when the name table is made.
struct InstalledMention {
  const Package* record;  // the installed record (its installed fields)
  std::string key;        // its map key
  DependencyItem item;    // the entry that names it (for provides: the provide)
  std::size_t group = 0;  // the entry's group among its field's groups
  std::uint32_t id = kNoName;
  Constraint constraint;
};

// An installed record by its source package: its key and the version of
// the source it was built from.
struct SourceMember {
  std::string key;
  std::string installed_source_version;
  std::uint32_t id = kNoName;
};

// Looked up by std::string_view without making a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using MentionIndex = std::unordered_map<std::string, std::vector<InstalledMention>, TextHash, std::equal_to<>>;

struct DependencyFinder::InstalledIndex {
  // Virtual name to the records providing it, name to the records whose
  // "Depends"/"Pre-Depends" name it, and name to the records whose
  // "Breaks"/"Conflicts" name it.
  MentionIndex provides;
  MentionIndex dependents;
  MentionIndex clashes;
  // Source package name to the installed records built from it.
  std::unordered_map<std::string, std::vector<SourceMember>, TextHash, std::equal_to<>> by_source;
};

std::unique_ptr<DependencyFinder::InstalledIndex> DependencyFinder::index_installed(const PackageMap& available,
                                                                                    const PackageMap& installed,
                                                                                    const ProvidedMap& provided,
                                                                                    std::string_view native) {
  auto index = std::make_unique<InstalledIndex>();
  const DependencyNameResolver names(native, available, provided);
  for (const auto& [key, record] : installed) {
    if (!record) continue;
    for (DependencyItem& provide : provides_of(*record)) {
      std::string name = *provide.package_name;
      index->provides[std::move(name)].push_back({record.get(), key, std::move(provide), 0});
    }
    Groups required = required_groups(*record);
    resolve_names(names, required, key);
    for (std::size_t g = 0; g < required.size(); ++g) {
      for (DependencyItem& item : required[g]) {
        if (!item.package_name) continue;
        std::string name = *item.package_name;
        auto& list = index->dependents[std::move(name)];
        if (!list.empty() && list.back().key == key && list.back().group == g) continue;
        list.push_back({record.get(), key, std::move(item), g});
      }
    }
    for (DependencyItem& item : clash_items(*record)) {
      names.resolve(item, key);
      if (!item.package_name) continue;
      std::string name = *item.package_name;
      index->clashes[std::move(name)].push_back({record.get(), key, std::move(item), 0});
    }
    const auto [source, version] = source_of(*record);
    index->by_source[std::string(source)].push_back({key, std::string(version)});
  }
  return index;
}

// --- the name table ---

namespace {

// The fields of one record, each parsed on first use (names resolved) and
// then only read, by every run of the finder and of its copies.
struct ParsedFields {
  Once required_once, recommends_once, clashes_once, provides_once;
  EntryList required;                         // "Pre-Depends" then "Depends"
  EntryList recommends;                       // "Recommends"
  EntryList clashes;                          // "Conflicts" then "Breaks", one entry a group
  std::vector<DependencyItem> provide_items;  // as the provides map keeps them
  EntryList provides;                         // the same, one entry a group
};

// One package listed by the provided map for a virtual name.
struct Provider {
  std::uint32_t id;      // the providing package
  std::uint32_t order;   // its place in the provided map's list, from 1
  const Entry* provide;  // its "Provides" entry for the name, if any
};

// The source package of an available record, with the installed records
// built from a source of that name.
struct SourceInfo {
  std::string_view name;
  std::string_view version;
  const std::vector<SourceMember>* members = nullptr;
};

// What a name stands for in the maps and indexes (null: nothing).
// Trivial, so that the table of a hundred thousand is made without being
// cleared first; "NameInfo{key}" sets the pointers to null.
struct NameInfo {
  const char* key_data;
  std::size_t key_size;
  const PackagePtr* available;
  const Package* installed;     // the installed map's record
  const std::string* provided;  // the provided map's value
  const std::vector<InstalledMention>* installed_provides;
  const std::vector<InstalledMention>* dependents;
  const std::vector<InstalledMention>* clashes;

  static NameInfo of(std::string_view key) { return NameInfo{key.data(), key.size()}; }
  std::string_view key() const { return {key_data, key_size}; }
};

// What runs learn about a name, made when first needed.
struct NameData {
  ParsedFields available;  // of the available record
  Once installed_once;
  std::unique_ptr<ParsedFields> installed;  // of the installed map's record
  Once providers_once;
  std::vector<Provider> providers;
  Once source_once;
  SourceInfo source;
};

// Where apt first meets an available package name when it reads the
// lists (which orders its package ids): the records in the order the lists
// hold them (Package::read_order), each record's own name, then the names
// its fields mention. Places compare as the meetings' order; a name never
// met (or never ranked) has the smallest, all zero.
struct MentionPlace {
  std::uint32_t record_order = 0;  // the record's read_order
  std::uint32_t record_index = 0;  // then its place in key order
  std::uint32_t mention = 0;       // then the mention's place in it, from 1
  auto operator<=>(const MentionPlace&) const = default;
};

}  // namespace

struct DependencyFinder::Tables {
  // The names of the maps; add_installed_index adds the index's.
  Tables(const PackageMap& available_map, const PackageMap& installed_map, const ProvidedMap& provided_map,
         std::string_view native)
      : available(available_map),
        provided(provided_map),
        native_architecture(native),
        names(native_architecture, available_map, provided_map) {
    // Room for the maps' names and, as a rule, the few names that only
    // installed records mention (add() makes more when needed).
    const std::size_t estimate = available_map.size() + provided_map.size() + installed_map.size() * 9 + 64;
    std::size_t capacity = 64;
    while (capacity < estimate * 2) capacity *= 2;
    make_slots(capacity);
    add_map_names(available_map, installed_map, provided_map, estimate);
  }

  void add_installed_index(InstalledIndex& index) {
    // The mentions' ids and constraints are filled once, here, before any
    // run reads them.
    auto resolve = [&](MentionIndex& mentions, auto member) {
      for (auto& [key, list] : mentions) {
        const std::uint32_t id = add(key);
        info[id].*member = &list;
        for (InstalledMention& m : list) {
          m.id = find(m.key);
          m.constraint = constraint_of(m.item);
        }
      }
    };
    resolve(index.provides, &NameInfo::installed_provides);
    resolve(index.dependents, &NameInfo::dependents);
    resolve(index.clashes, &NameInfo::clashes);
    for (auto& [source, members] : index.by_source) {
      for (SourceMember& m : members) m.id = find(m.key);
    }
    by_source = &index.by_source;
    lazy = std::make_unique<Lazy[]>(count);
  }

  // The id of a map key; kNoName when no map or index has it.
  std::uint32_t find(std::string_view key) const {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const auto sign = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots[at];
      if (slot == 0) return kNoName;
      const auto id = static_cast<std::uint32_t>(slot) - 1;
      if (static_cast<std::uint32_t>(slot >> 32) == sign && info[id].key() == key) return id;
    }
  }

  const PackagePtr* available_of(std::uint32_t id) const { return id == kNoName ? nullptr : info[id].available; }

  NameData& data(std::uint32_t id) const {
    Lazy& slot = lazy[id];
    slot.once.call([&] { slot.data = std::make_unique<NameData>(); });
    return *slot.data;
  }

  // The parsed fields of a record that has the key of `id` (kNoName when
  // the key is in no map): the map's own records have theirs in the name's
  // data, others (a caller's copy) in a table of their own.
  ParsedFields& fields(const Package& p, std::uint32_t id) const {
    if (id != kNoName) {
      const NameInfo& n = info[id];
      if (n.available && n.available->get() == &p) return data(id).available;
      if (n.installed == &p) {
        NameData& d = data(id);
        d.installed_once.call([&] { d.installed = std::make_unique<ParsedFields>(); });
        return *d.installed;
      }
    }
    std::lock_guard lock(others_mutex);
    std::unique_ptr<ParsedFields>& slot = others[&p];
    if (!slot) slot = std::make_unique<ParsedFields>();
    return *slot;
  }

  const EntryList& required(const Package& p, std::uint32_t id, std::string_view owner) const {
    ParsedFields& f = fields(p, id);
    f.required_once.call([&] { parse_into(f.required, owner, {&p.pre_depends(), &p.depends()}); });
    return f.required;
  }

  const EntryList& recommends(const Package& p, std::uint32_t id, std::string_view owner) const {
    ParsedFields& f = fields(p, id);
    f.recommends_once.call([&] { parse_into(f.recommends, owner, {&p.recommends()}); });
    return f.recommends;
  }

  const EntryList& clashes(const Package& p, std::uint32_t id, std::string_view owner) const {
    ParsedFields& f = fields(p, id);
    f.clashes_once.call([&] { parse_into(f.clashes, owner, {&p.conflicts(), &p.breaks()}, /*group_each=*/true); });
    return f.clashes;
  }

  // The "Provides" entries, and the items the provides map of a run keeps.
  const ParsedFields& provides(const Package& p, std::uint32_t id) const {
    ParsedFields& f = fields(p, id);
    f.provides_once.call([&] {
      f.provide_items = provides_of(p);
      std::vector<Entry> entries;
      std::vector<std::uint32_t> ends;
      for (const DependencyItem& item : f.provide_items) {
        Entry e;
        e.name = *item.package_name;
        e.id = find(e.name);
        e.constraint = constraint_of(item);
        entries.push_back(e);
        ends.push_back(static_cast<std::uint32_t>(entries.size()));
      }
      f.provides.assign(entries, ends);
    });
    return f;
  }

  // The available providers of a virtual name in the provided map's order.
  const std::vector<Provider>& providers(std::uint32_t id) const {
    static const std::vector<Provider> none;
    if (id == kNoName || !info[id].provided) return none;
    NameData& d = data(id);
    d.providers_once.call([&] {
      std::uint32_t order = 0;
      for_each_listed_name(*info[id].provided, [&](std::string_view name) {
        ++order;
        const std::uint32_t provider = find(name);
        const PackagePtr* p = available_of(provider);
        if (!p) return;
        const Entry* provide = nullptr;
        for (const Entry& e : provides(**p, provider).provides.entries()) {
          if (e.name == info[id].key()) {
            provide = &e;
            break;
          }
        }
        d.providers.push_back({provider, order, provide});
      });
    });
    return d.providers;
  }

  // The source of the available record of `id`.
  const SourceInfo& source(std::uint32_t id) const {
    NameData& d = data(id);
    d.source_once.call([&] { d.source = source_info(**info[id].available); });
    return d.source;
  }

  SourceInfo source_info(const Package& p) const {
    const auto [name, version] = source_of(p);
    auto it = by_source->find(name);
    return {name, version, it == by_source->end() ? nullptr : &it->second};
  }

  // Makes the providers' ranking now rather than when first needed.
  void rank_providers() const {
    ranked.call([this] { rank(); });
  }

  // Parses every map record's fields now, side by side, rather than when a
  // run first meets them: a selection made after that only reads them.
  void parse_all() const {
    parsed_all.call([this] {
      constexpr std::size_t kIdsPerTask = 2048;
      run_side_by_side((count + kIdsPerTask - 1) / kIdsPerTask, count, [this](std::size_t task) {
        const std::size_t end = std::min(count, (task + 1) * kIdsPerTask);
        for (std::size_t i = task * kIdsPerTask; i < end; ++i) {
          const auto id = static_cast<std::uint32_t>(i);
          const NameInfo& n = info[id];
          const Package* records[] = {n.available ? n.available->get() : nullptr, n.installed};
          for (const Package* p : records) {
            if (!p) continue;
            required(*p, id, n.key());
            recommends(*p, id, n.key());
            clashes(*p, id, n.key());
            provides(*p, id);
          }
        }
      });
    });
  }

  MentionPlace place(std::uint32_t id) const {
    rank_providers();
    if (id == kNoName || rank_slot[id] == kNoName) return MentionPlace{};
    return first[rank_slot[id]];
  }

 private:
  // A slot of the hash table: the hash's upper half, then the id plus
  // one (0: an empty slot).
  static std::uint64_t slot_of(std::uint32_t id, std::size_t hash) {
    return (static_cast<std::uint64_t>(hash >> 32) << 32) | (id + 1);
  }
  struct Lazy {
    Once once;
    std::unique_ptr<NameData> data;
  };

  void make_slots(std::size_t capacity) {
    // Zeroed pages from the system, touched only as slots are filled.
    slots.reset(static_cast<std::uint64_t*>(std::calloc(capacity, sizeof(std::uint64_t))));
    if (!slots) throw std::bad_alloc();
    mask = capacity - 1;
  }

  // Files a name not filed yet (only while the table is made).
  std::uint32_t add(std::string_view key) {
    if (const std::uint32_t known = find(key); known != kNoName) return known;
    if (count == info_capacity) {
      info_capacity = info_capacity * 3 / 2 + 64;
      auto grown = std::make_unique_for_overwrite<NameInfo[]>(info_capacity);
      std::copy(info.get(), info.get() + count, grown.get());
      info = std::move(grown);
    }
    if ((count + 1) * 2 > mask + 1) {
      make_slots((mask + 1) * 2);
      for (std::size_t id = 0; id < count; ++id) file(static_cast<std::uint32_t>(id));
    }
    info[count] = NameInfo::of(key);
    file(static_cast<std::uint32_t>(count));
    return static_cast<std::uint32_t>(count++);
  }

  // Puts the name of `id` in a free slot.
  void file(std::uint32_t id) {
    const std::size_t hash = std::hash<std::string_view>{}(info[id].key());
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots[at] == 0) {
        slots[at] = slot_of(id, hash);
        return;
      }
    }
  }

  // Gives ids to the names of the three maps: in ranges of names side by
  // side, each range merging the maps' keys in key order, then filed in the
  // hash table side by side (the names are distinct, so a slot is only
  // claimed, never compared).
  void add_map_names(const PackageMap& available_map, const PackageMap& installed_map, const ProvidedMap& provided_map,
                     std::size_t estimate) {
    struct Part {
      std::vector<NameInfo> names;
      std::vector<std::size_t> hashes;
      std::size_t offset = 0;
    };
    const std::span<const std::string_view> bounds = name_ranges();
    std::vector<Part> parts(bounds.size());
    auto in_range = [&](const auto& map, std::size_t r) {
      return std::pair(map.lower_bound(bounds[r]), r + 1 < bounds.size() ? map.lower_bound(bounds[r + 1]) : map.end());
    };
    run_side_by_side(bounds.size(), available_map.size(), [&](std::size_t r) {
      auto [a, a_end] = in_range(available_map, r);
      auto [p, p_end] = in_range(provided_map, r);
      auto [i, i_end] = in_range(installed_map, r);
      Part& part = parts[r];
      while (a != a_end || p != p_end || i != i_end) {
        // The smallest of the three maps' next keys.
        std::string_view key =
            a != a_end ? std::string_view(a->first) : std::string_view(p != p_end ? p->first : i->first);
        if (p != p_end && std::string_view(p->first) < key) key = p->first;
        if (i != i_end && std::string_view(i->first) < key) key = i->first;
        NameInfo name = NameInfo::of(key);
        if (a != a_end && a->first == key) {
          name.available = a->second ? &a->second : nullptr;
          ++a;
        }
        if (p != p_end && p->first == key) {
          name.provided = &p->second;
          ++p;
        }
        if (i != i_end && i->first == key) {
          name.installed = i->second.get();
          ++i;
        }
        part.names.push_back(name);
        part.hashes.push_back(std::hash<std::string_view>{}(key));
      }
    });
    std::size_t total = 0;
    for (Part& part : parts) {
      part.offset = total;
      total += part.names.size();
    }
    info_capacity = std::max(estimate, total);
    info = std::make_unique_for_overwrite<NameInfo[]>(info_capacity);
    count = total;
    run_side_by_side(bounds.size(), available_map.size(), [&](std::size_t r) {
      const Part& part = parts[r];
      std::copy(part.names.begin(), part.names.end(), info.get() + part.offset);
      for (std::size_t j = 0; j < part.names.size(); ++j) {
        const std::size_t hash = part.hashes[j];
        const std::uint64_t value = slot_of(static_cast<std::uint32_t>(part.offset + j), hash);
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
          std::uint64_t empty = 0;
          if (std::atomic_ref<std::uint64_t>(slots[at]).compare_exchange_strong(empty, value)) break;
        }
      }
    });
  }

  // One trimmed alternative of a field of the record `owner`.
  Entry entry_of(std::string_view alternative, std::string_view owner, bool foreign_owner, EntryList& list) const {
    Entry e;
    std::string_view name, op, version;
    bool versioned = false;
    if (cut_entry(alternative, name, op, version, versioned)) {
      if (versioned) e.constraint = {DebianCompare::parse_relation(op), true, true, version};
    } else {
      DependencyItem item = DependencyListParser::convert_to_dependency_item(alternative);
      if (item.package_name) name = list.keep(std::move(*item.package_name));
      if (item.equality_operator) {
        e.constraint.relation = DebianCompare::parse_relation(*item.equality_operator);
        e.constraint.has_operator = !item.equality_operator->empty();
      }
      if (item.required_version) {
        e.constraint.has_version = true;
        e.constraint.version = list.keep(std::move(*item.required_version));
      }
    }
    // As DependencyNameResolver::resolve: bare names of native records
    // stand for themselves.
    if (!foreign_owner && name.find(':') == std::string_view::npos) {
      e.name = name;
      e.id = find(name);
      return e;
    }
    std::string key = names.key_of(name, owner);
    e.id = find(key);
    e.name = e.id != kNoName ? info[e.id].key() : list.keep(std::move(key));
    return e;
  }

  // The fields' groups in text order, as parse_dependency_groups reads
  // them, into `list`: gathered in the thread's scratch lists first, so
  // that the list's own are made once, at their size.
  // `group_each` makes each alternative a group of its own.
  void parse_into(EntryList& list, std::string_view owner, std::initializer_list<const OptString*> fields,
                  bool group_each = false) const {
    thread_local std::vector<Entry> entries;
    thread_local std::vector<std::uint32_t> ends;
    entries.clear();
    ends.clear();
    const bool foreign_owner = !name_architecture(owner).empty();
    for (const OptString* field : fields) {
      if (!*field) continue;
      const std::string_view text = **field;
      std::size_t start = 0;
      while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view entry = text.substr(start, comma - start);
        const std::size_t before = entries.size();
        std::size_t a = 0;
        while (a <= entry.size()) {
          const std::size_t bar = std::min(entry.find('|', a), entry.size());
          const std::string_view alternative = trimmed(entry.substr(a, bar - a));
          if (!alternative.empty()) entries.push_back(entry_of(alternative, owner, foreign_owner, list));
          a = bar + 1;
        }
        if (entries.size() > before) ends.push_back(static_cast<std::uint32_t>(entries.size()));
        start = comma + 1;
      }
    }
    if (group_each) {
      ends.clear();
      for (std::size_t i = 1; i <= entries.size(); ++i) ends.push_back(static_cast<std::uint32_t>(i));
    }
    list.assign(entries, ends);
  }

  void rank() const;

  const PackageMap& available;
  const ProvidedMap& provided;
  // The resolver keeps a view of it: the tables own their copy.
  const std::string native_architecture;
  const DependencyNameResolver names;
  std::unique_ptr<NameInfo[]> info;
  std::size_t count = 0;
  std::size_t info_capacity = 0;
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint64_t[], Free> slots;
  std::size_t mask = 0;
  std::unique_ptr<Lazy[]> lazy;
  const std::unordered_map<std::string, std::vector<SourceMember>, TextHash, std::equal_to<>>* by_source = nullptr;
  // Records that are no map's record for their name.
  mutable std::mutex others_mutex;
  mutable std::unordered_map<const Package*, std::unique_ptr<ParsedFields>> others;
  // The providers' ranking: per id its slot in `first`, or kNoName.
  mutable Once ranked;
  mutable Once parsed_all;
  mutable std::vector<std::uint32_t> rank_slot;
  mutable std::vector<MentionPlace> first;

 public:
  std::size_t size() const { return count; }
  const NameInfo& operator[](std::uint32_t id) const { return info[id]; }
};

void DependencyFinder::Tables::rank() const {
  // Only providers that compete with another provider of one virtual name
  // are ever ranked by it: the table holds their slots, which keeps it
  // small and the walk over some million mentions cheap.
  rank_slot.assign(count, kNoName);
  std::bitset<65536> maybe;
  std::size_t count = 0;
  for (const auto& [virtual_name, providers] : provided) {
    if (providers.find(',') == std::string::npos) continue;
    for_each_listed_name(providers, [&](std::string_view name) {
      const std::uint32_t id = find(name);
      if (id == kNoName || rank_slot[id] != kNoName) return;
      rank_slot[id] = static_cast<std::uint32_t>(count++);
      maybe.set(mention_sign(name));
    });
  }
  first.assign(count, MentionPlace{});
  if (count == 0) return;
  // apt counts every mention as it reads the records in list order; a
  // name ranks by the count at its first mention. The count grows with the
  // record's place (Package::read_order; records of one place in key
  // order) and then with the mention's place in the record, so that pair
  // orders the mentions as the count does, and the records can be walked
  // in any order: in ranges of names, side by side. A place's record index
  // counts from its range's start until the ranges' sizes are known.
  const std::span<const std::string_view> bounds = name_ranges();
  struct Range {
    std::uint32_t count = 0;
    std::vector<MentionPlace> first;  // per slot
  };
  std::vector<Range> ranges(bounds.size());
  run_side_by_side(bounds.size(), available.size(), [&](std::size_t r) {
    std::vector<MentionPlace>& best_of = ranges[r].first;
    best_of.assign(count, MentionPlace{});
    const auto end = r + 1 < bounds.size() ? available.lower_bound(bounds[r + 1]) : available.end();
    std::uint32_t index = 0;
    for (auto it = available.lower_bound(bounds[r]); it != end; ++it) {
      if (!it->second) continue;
      MentionPlace place{it->second->read_order(), index++, 0};
      for_each_mention(it->first, *it->second, [&](std::string_view key) {
        ++place.mention;
        if (!maybe.test(mention_sign(key))) return;
        const std::uint32_t id = find(key);
        if (id == kNoName || rank_slot[id] == kNoName) return;
        MentionPlace& best = best_of[rank_slot[id]];
        if (best.mention == 0 || place < best) best = place;
      });
    }
    ranges[r].count = index;
  });
  std::uint32_t offset = 0;
  for (Range& range : ranges) {
    for (std::size_t s = 0; s < range.first.size(); ++s) {
      MentionPlace place = range.first[s];
      if (place.mention == 0) continue;
      place.record_index += offset;
      MentionPlace& best = first[s];
      if (best.mention == 0 || place < best) best = place;
    }
    offset += range.count;
  }
}

// The tables of a finder and its copies, made once. The finder starts
// making them (and the providers' ranking) on a thread of its own as soon
// as it is made, so that a scan's finder has them before its first request
// comes; a run that comes sooner waits for them (or makes them, if it is
// first). The thread is joined before the tables go.
struct DependencyFinder::SharedTables {
  Once made;
  std::unique_ptr<InstalledIndex> index;
  std::unique_ptr<Tables> tables;  // reads the index
  std::jthread maker;              // last: joined before the rest is freed

  Tables& get(const PackageMap& available, const PackageMap& installed, const ProvidedMap& provided,
              std::string_view native) {
    made.call([&] {
      if (available.size() < kRecordsPerThread) {
        index = index_installed(available, installed, provided, native);
        tables = std::make_unique<Tables>(available, installed, provided, native);
      } else {
        // The index on a thread of its own while the maps' names are filed.
        std::exception_ptr failed;
        {
          std::jthread indexer([&] {
            try {
              index = index_installed(available, installed, provided, native);
            } catch (...) {
              failed = std::current_exception();
            }
          });
          tables = std::make_unique<Tables>(available, installed, provided, native);
        }
        if (failed) std::rethrow_exception(failed);
      }
      tables->add_installed_index(*index);
    });
    return *tables;
  }
};

DependencyFinder::Tables& DependencyFinder::tables() const {
  return tables_->get(*available_, *installed_, *provided_, native_architecture_);
}

void DependencyFinder::wait_until_made() const {
  const Tables& t = tables();
  t.rank_providers();
  t.parse_all();
}

void DependencyFinder::start_tables() {
  // The thread reads only what the finder's copies share with it: the maps
  // and the tables, all kept until it is joined.
  tables_->maker = std::jthread([shared = tables_.get(), available = available_, installed = installed_,
                                 provided = provided_, native = native_architecture_] {
    try {
      const Tables& t = shared->get(*available, *installed, *provided, native);
      t.rank_providers();
      t.parse_all();
    } catch (...) {
      // Out of memory: the first run makes them, or reports it.
    }
  });
}

// What the attempts at one selection learn: packages that must not be
// taken, and packages that won a clash (what clashes with them is not
// taken either, before or after they are marked).
struct DependencyFinder::Bans {
  std::unordered_set<std::uint32_t> banned;
  std::unordered_set<std::uint32_t> winners;
};

// The state of one top-level call: which packages are marked (the caller's
// list; by name id), and the stack of marked packages whose consequences
// are being worked out.
class DependencyFinder::Run {
 public:
  // `banned`: packages that an earlier attempt found must not be taken.
  Run(const DependencyFinder& finder, std::vector<PackagePtr>& lst_dependencies,
      std::unordered_map<std::string, DependencyItem>& map_provides, const Bans& bans)
      : finder_(finder),
        t_(finder.tables()),
        lst_(lst_dependencies),
        provides_(map_provides),
        banned_(bans.banned),
        marked_(t_.size(), 0),
        installable_(t_.size(), 0) {
    // The winners of earlier attempts clash as if they were marked.
    for (const std::uint32_t w : bans.winners) {
      index_clashes(**t_[w].available, w);
      marked_[w] |= kWinner;
    }
    // The caller may hand in a list that already holds packages (the
    // selected one first); those count as marked, and stay.
    for (const PackagePtr& p : lst_) {
      const std::uint32_t id = p ? id_of(*p) : kNoName;
      ids_.push_back(id);
      if (!p) continue;
      note_marked(*p, id);
      keep(id);
    }
  }

  void install(const PackagePtr& pkg) {
    const std::uint32_t id = id_of(*pkg);
    if (pkg->status() == PackageStatusType::INSTALLED && !contains(*pkg, id)) return;
    if (!contains(*pkg, id)) {
      // A selected package wins over what was chosen for an earlier one.
      if (is_map_record(*pkg, id)) win_over(clashing_marked(id), id);
      append(pkg, id);
    }
    keep(id);
    push(pkg, id, Stage::own_clashes);
    walk();
  }

  // Adds the packages this attempt found must not be taken to `banned`;
  // whether there were new ones (then the selection is worked out again).
  bool add_bans(Bans& bans) const {
    bool grew = false;
    for (const std::uint32_t id : new_bans_) grew |= bans.banned.insert(id).second;
    for (const std::uint32_t id : new_winners_) bans.winners.insert(id);
    return grew;
  }

  // The console messages of the attempt, printed once it is the last.
  void print_messages() const {
    for (const std::string& m : messages_) console::out(m);
  }

 private:
  enum class Stage { own_clashes, reverse_clashes, same_source, required, recommends, dependents, done };

  struct Frame {
    PackagePtr pkg;
    std::uint32_t id = kNoName;  // the id of its name
    Stage stage = Stage::own_clashes;
    std::size_t next = 0;
    std::size_t next_virtual = 0;
  };

  // A version of a package as the computer will have it.
  struct Target {
    const OptString* version = nullptr;
    bool candidate = false;  // the version is that of the name's available record
  };

  // --- marks and installed state ---

  std::uint32_t id_of(const Package& p) const { return t_.find(name_of(p)); }

  // Whether `p` is the map's record of its name's id.
  bool is_map_record(const Package& p, std::uint32_t id) const {
    const PackagePtr* a = t_.available_of(id);
    return a && a->get() == &p;
  }

  void note_marked(const Package& p, std::uint32_t id) {
    if (is_map_record(p, id)) {
      marked_[id] |= kMarked;
      if (!(marked_[id] & kWinner)) index_clashes(p, id);
    } else {
      others_.insert(&p);
    }
  }

  // Whether the available record of `id` is in the list.
  bool marked(std::uint32_t id) const {
    if (id == kNoName) return false;
    if (marked_[id] & kMarked) return true;
    if (others_.empty()) return false;
    const PackagePtr* a = t_.available_of(id);
    return a && others_.count(a->get()) != 0;
  }

  bool contains(const Package& p, std::uint32_t id) const {
    return is_map_record(p, id) ? (marked_[id] & kMarked) != 0 : others_.count(&p) != 0;
  }

  // Files what the "Conflicts" and "Breaks" of `p` name, for the packages
  // marked after it.
  void index_clashes(const Package& p, std::uint32_t id) {
    for (const Entry& c : clashes_of(p, id).entries()) {
      if (c.id == kNoName) continue;
      clash_index_[c.id].push_back({id, &c});
      marked_[c.id] |= kNamedByClash;
    }
  }

  void append(const PackagePtr& p, std::uint32_t id) {
    lst_.push_back(p);
    ids_.push_back(id);
    note_marked(*p, id);
    for (const DependencyItem& item : t_.provides(*p, id).provide_items) {
      provides_.try_emplace(*item.package_name, item);
    }
  }

  bool downloaded_counts_installed(const Package& p) const {
    return finder_.treat_downloaded_as_installed_ && p.status() == PackageStatusType::DOWNLOADED;
  }

  // Whether the computer has a version of the available record `p`.
  static bool has_installed_version(const Package& p) {
    const auto status = p.status();
    if (!status) return false;
    if (*status == PackageStatusType::INSTALLED || *status == PackageStatusType::UPGRADABLE) return true;
    return *status == PackageStatusType::DOWNLOADED && p.installed_version().has_value();
  }

  // Whether `p` has a candidate version that is not installed already.
  bool fetchable(const Package& p) const {
    return p.status() != PackageStatusType::INSTALLED && !downloaded_counts_installed(p);
  }

  // The installed fields of the package `id` whose available record is `p`.
  const Package* installed_fields(std::uint32_t id, const Package& p) const {
    if (id != kNoName && t_[id].installed) return t_[id].installed;
    return &p;
  }

  // The installed version of `id`, leaving the marks aside.
  std::optional<Target> installed_target(std::uint32_t id) const {
    if (id == kNoName) return std::nullopt;
    if (const PackagePtr* a = t_[id].available) {
      const Package& p = **a;
      if (downloaded_counts_installed(p)) return Target{&p.version(), true};
      if (has_installed_version(p)) {
        if (p.installed_version()) return Target{&p.installed_version(), false};
        return Target{&p.version(), true};
      }
      return std::nullopt;
    }
    if (const Package* inst = t_[id].installed) return Target{&inst->version(), false};
    return std::nullopt;
  }

  // The version of `id` the computer will have with the marks.
  std::optional<Target> target(std::uint32_t id) const {
    if (id == kNoName) return std::nullopt;
    if (const PackagePtr* a = t_[id].available) {
      if (marked(id)) return Target{&(*a)->version(), true};
    }
    return installed_target(id);
  }

  // Whether the version `t` of the entry's name meets the entry.
  static bool meets_target(const Target& t, const Entry& e, const Tables& tables) {
    if (!t.candidate) return meets(*t.version, e.constraint);
    return meets_candidate(e, tables);
  }

  // Whether the candidate of the entry's name meets it, worked out once.
  static bool meets_candidate(const Entry& e, const Tables& tables) {
    if (e.constraint.relation == Relation::kAny) return true;
    std::atomic_ref<std::int8_t> memo(e.candidate_meets);
    const std::int8_t known = memo.load(std::memory_order_relaxed);
    if (known >= 0) return known != 0;
    const bool result = meets((*tables[e.id].available)->version(), e.constraint);
    memo.store(result ? 1 : 0, std::memory_order_relaxed);
    return result;
  }

  // --- parsed fields ---

  std::string_view key_of(std::uint32_t id, const Package& p) const {
    return id != kNoName ? t_[id].key() : name_of(p);
  }

  const EntryList& required_of(const Package& p, std::uint32_t id) const { return t_.required(p, id, key_of(id, p)); }
  const EntryList& recommends_of(const Package& p, std::uint32_t id) const {
    return t_.recommends(p, id, key_of(id, p));
  }
  const EntryList& clashes_of(const Package& p, std::uint32_t id) const { return t_.clashes(p, id, key_of(id, p)); }
  std::span<const Entry> provides_list(const Package& p, std::uint32_t id) const {
    return t_.provides(p, id).provides.entries();
  }

  // --- satisfaction ---

  // Whether the entry is met by the versions the computer will have (with
  // `now_only`, by its installed versions alone).
  bool satisfied(const Entry& e, bool now_only) const {
    if (e.id == kNoName) return false;
    const std::optional<Target> t = now_only ? installed_target(e.id) : target(e.id);
    if (t && meets_target(*t, e, t_)) return true;
    if (!now_only) {
      for (const Provider& provider : t_.providers(e.id)) {
        const Package& p = **t_[provider.id].available;
        if (!(marked(provider.id) || downloaded_counts_installed(p))) continue;
        if (provider.provide && provide_meets(provider.provide->constraint, e.constraint)) return true;
      }
    }
    if (const auto* mentions = t_[e.id].installed_provides) {
      for (const InstalledMention& m : *mentions) {
        // A provider that is being replaced provides what its new version does.
        if (!now_only && marked(m.id)) continue;
        if (const PackagePtr* a = t_.available_of(m.id);
            a && !has_installed_version(**a) && !downloaded_counts_installed(**a)) {
          continue;
        }
        if (provide_meets(m.constraint, e.constraint)) return true;
      }
    }
    return false;
  }

  bool satisfied(std::span<const Entry> group, bool now_only) const {
    return std::any_of(group.begin(), group.end(), [&](const Entry& e) { return satisfied(e, now_only); });
  }

  // --- choosing ---

  struct Option {
    std::uint32_t id;
    bool real;
    std::uint32_t order;
  };

  // The packages that could be marked for one alternative, best first.
  const std::vector<Option>& options_for(const Entry& e) {
    options_.clear();
    if (e.id == kNoName) return options_;
    if (const PackagePtr* real = t_[e.id].available) {
      if (!marked(e.id) && fetchable(**real) && meets_candidate(e, t_)) options_.push_back({e.id, true, 0});
    }
    for (const Provider& provider : t_.providers(e.id)) {
      const Package& p = **t_[provider.id].available;
      if (marked(provider.id) || !fetchable(p) || provider.id == e.id) continue;
      if (provider.provide && provide_meets(provider.provide->constraint, e.constraint)) {
        options_.push_back({provider.id, false, provider.order});
      }
    }
    if (options_.size() < 2) return options_;
    // The real package first, then essential ones, then by priority, then
    // the provider read last (apt's newest package).
    std::stable_sort(options_.begin(), options_.end(), [this](const Option& a, const Option& b) {
      if (a.real != b.real) return a.real;
      const Package& pa = **t_[a.id].available;
      const Package& pb = **t_[b.id].available;
      if (pa.essential() != pb.essential()) return pa.essential();
      if (pa.priority_rank() != pb.priority_rank()) return pa.priority_rank() < pb.priority_rank();
      const MentionPlace ma = t_.place(id_of(pa)), mb = t_.place(id_of(pb));
      if (ma != mb) return ma > mb;
      return a.order > b.order;
    });
    return options_;
  }

  // Whether some package could be marked for the alternative.
  bool has_option(const Entry& e) const {
    if (e.id == kNoName) return false;
    if (const PackagePtr* real = t_[e.id].available) {
      if (!banned(e.id) && fetchable(**real) && meets_candidate(e, t_)) return true;
    }
    for (const Provider& provider : t_.providers(e.id)) {
      if (banned(provider.id) || !fetchable(**t_[provider.id].available)) continue;
      if (provider.provide && provide_meets(provider.provide->constraint, e.constraint)) return true;
    }
    return false;
  }

  // Whether every required entry of the candidate of `id` names something
  // that exists: installed, marked, or to be had. Marks only ever satisfy
  // more entries, so a package found installable stays so for the run.
  bool installable(std::uint32_t id) {
    if (installable_[id]) return true;
    const Package& p = **t_[id].available;
    const EntryList& groups = t_.required(p, id, name_of(p));
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto group = groups[g];
      const bool possible =
          std::any_of(group.begin(), group.end(), [&](const Entry& e) { return satisfied(e, false) || has_option(e); });
      if (!possible) return false;
    }
    installable_[id] = 1;
    return true;
  }

  bool banned(std::uint32_t id) const { return !banned_.empty() && banned_.count(id) != 0; }

  // The package for an unmet group of `owner` (`critical`: of its
  // "Pre-Depends"/"Depends"): the first that can be had and clashes with
  // nothing marked; else as clash_choice settles it.
  std::uint32_t choose(std::span<const Entry> group, const Frame& owner, bool critical) {
    clashing_.clear();
    for (const Entry& e : group) {
      for (const Option& option : options_for(e)) {
        if (banned(option.id) && !(critical && sole_need(owner, group) == option.id)) continue;
        if (!installable(option.id)) continue;
        if (!clashes_with_marked(option.id)) return option.id;
        if (std::find(clashing_.begin(), clashing_.end(), option.id) == clashing_.end()) clashing_.push_back(option.id);
      }
    }
    if (clashing_.empty()) return kNoName;
    return clash_choice(clashing_.front(), group, owner, critical);
  }

  // --- clashes among the marked packages ---
  //
  // apt keeps a package that the selection cannot do without (a selected
  // package, and the only package that can meet a "Depends" of one it
  // keeps so), and gives up a package that was one choice of several when
  // a later one clashes with it and what chose it is met without it. A
  // package given up is banned and the selection is worked out again
  // without it, so that nothing it brought stays in the list.

  // Whether marking the candidate of `id` clashes with a marked package.
  bool clashes_with_marked(std::uint32_t id) const {
    if (!(marked_[id] & kNamedByClash) && !t_.provides(**t_[id].available, id).provides.size()) {
      const EntryList& own = clashes_of(**t_[id].available, id);
      if (own.size() == 0) return false;
    }
    return !clashing_marked(id).empty();
  }

  // The marked packages that the candidate of `id` clashes with, either
  // way: its "Conflicts"/"Breaks" hit their candidates (by name or by what
  // they provide), or theirs hit it.
  std::vector<std::uint32_t> clashing_marked(std::uint32_t id) const {
    std::vector<std::uint32_t> found;
    auto add = [&](std::uint32_t other) {
      if (other != id && std::find(found.begin(), found.end(), other) == found.end()) found.push_back(other);
    };
    const Package& p = **t_[id].available;
    for (const Entry& c : clashes_of(p, id).entries()) {
      if (c.id == kNoName || c.id == id) continue;
      if ((marked_[c.id] & (kMarked | kWinner)) && meets_candidate(c, t_)) add(c.id);
      for (const Provider& provider : t_.providers(c.id)) {
        if ((marked_[provider.id] & (kMarked | kWinner)) && provider.provide &&
            provide_meets(provider.provide->constraint, c.constraint)) {
          add(provider.id);
        }
      }
    }
    auto hit_by = [&](std::uint32_t name, const Constraint* provide) {
      if (!(marked_[name] & kNamedByClash)) return;
      const auto it = clash_index_.find(name);
      if (it == clash_index_.end()) return;
      for (const auto& [marker, c] : it->second) {
        if (!(marked_[marker] & (kMarked | kWinner))) continue;
        if (provide ? provide_meets(*provide, c->constraint) : meets_candidate(*c, t_)) add(marker);
      }
    };
    hit_by(id, nullptr);
    for (const Entry& provide : provides_list(p, id)) {
      if (provide.id != kNoName && provide.id != id) hit_by(provide.id, &provide.constraint);
    }
    return found;
  }

  // The one package that could meet the group at all (by its candidate or
  // a provide), or kNoName when none or several could.
  std::uint32_t sole_option(std::span<const Entry> group) const {
    std::uint32_t only = kNoName;
    for (const Entry& e : group) {
      if (e.id == kNoName) continue;
      auto consider = [&](std::uint32_t candidate) {
        if (only == kNoName) only = candidate;
        return only == candidate;
      };
      if (t_[e.id].available && meets_candidate(e, t_) && !consider(e.id)) return kNoName;
      for (const Provider& provider : t_.providers(e.id)) {
        if (provider.provide && provide_meets(provider.provide->constraint, e.constraint) && !consider(provider.id)) {
          return kNoName;
        }
      }
    }
    return only;
  }

  // The sole option of a required group of a kept owner.
  std::uint32_t sole_need(const Frame& owner, std::span<const Entry> group) const {
    return kept(owner.id) ? sole_option(group) : kNoName;
  }

  // Whether a marked package is one the selection cannot do without: a
  // selected one, one marked for another reason than a choice (an upgrade),
  // or the sole option of a required group of a kept package. A winner of
  // an earlier attempt counts as kept while it is not marked.
  bool kept(std::uint32_t id) const {
    if (id == kNoName) return true;
    const std::uint8_t bits = marked_[id];
    if (!(bits & kMarked)) return (bits & kWinner) != 0;
    return (bits & kKept) || !(bits & kChosen);
  }

  // Makes a marked package kept, and with it the marked sole options of
  // its required groups.
  void keep(std::uint32_t id) {
    if (id == kNoName || (marked_[id] & kKept)) return;
    std::vector<std::uint32_t> todo{id};
    while (!todo.empty()) {
      const std::uint32_t k = todo.back();
      todo.pop_back();
      if (marked_[k] & kKept) continue;
      marked_[k] |= kKept;
      const PackagePtr* a = t_.available_of(k);
      if (!a || !(marked_[k] & kMarked)) continue;
      const EntryList& groups = required_of(**a, k);
      for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::uint32_t sole = sole_option(groups[g]);
        if (sole != kNoName && (marked_[sole] & (kMarked | kKept)) == kMarked) todo.push_back(sole);
      }
    }
  }

  // A required group of a kept owner that is met already: its sole
  // option, when marked, is kept too (as apt keeps it).
  void keep_sole_of_met(const Frame& owner, std::span<const Entry> group) {
    if (!kept(owner.id)) return;
    if (group.size() == 1) {
      const Entry& e = group.front();
      // The usual case, a plain name without providers, decided at once.
      if (e.id == kNoName || (marked_[e.id] & (kMarked | kKept)) != kMarked) {
        if (e.id == kNoName || !t_[e.id].provided) return;
      }
    }
    const std::uint32_t sole = sole_option(group);
    if (sole != kNoName && (marked_[sole] & (kMarked | kKept)) == kMarked) keep(sole);
  }

  // The marked packages of `others` give way to `winner`: banned for the
  // next attempt, in which the winner's clashes count from the start.
  void win_over(const std::vector<std::uint32_t>& others, std::uint32_t winner) {
    bool any = false;
    for (const std::uint32_t x : others) {
      if (kept(x) || !(marked_[x] & kMarked)) continue;
      new_bans_.insert(x);
      any = true;
    }
    if (any) new_winners_.insert(winner);
  }

  // Whether an entry of the group names the package `id` or a virtual
  // name its candidate provides.
  bool names(std::span<const Entry> group, std::uint32_t id) const {
    const std::span<const Entry> provides = provides_list(**t_[id].available, id);
    for (const Entry& e : group) {
      if (e.id == id) return true;
      for (const Entry& pr : provides) {
        if (pr.id == e.id) return true;
      }
    }
    return false;
  }

  // Whether every required group of a marked package that names one of
  // `dropped` is met with them gone and `taken` marked.
  // With `recommends`, their "Recommends" groups too (a recommended
  // package does not push out what another package recommends by name).
  bool met_without(const std::vector<std::uint32_t>& dropped, std::uint32_t taken, bool recommends) {
    // Asked again for the same package, the answer of the first time
    // stands (the attempt after this one settles what changed since).
    const std::uint64_t key = (static_cast<std::uint64_t>(taken) << 1) | (recommends ? 1 : 0);
    if (const auto it = met_without_.find(key); it != met_without_.end()) return it->second;
    const bool ok = met_without_now(dropped, taken, recommends);
    met_without_.emplace(key, ok);
    return ok;
  }

  bool met_without_now(const std::vector<std::uint32_t>& dropped, std::uint32_t taken, bool recommends) {
    const std::uint8_t taken_was = marked_[taken];
    for (const std::uint32_t x : dropped) marked_[x] &= static_cast<std::uint8_t>(~kMarked);
    marked_[taken] |= kMarked;
    // The names the dropped packages stand for: their own and what they
    // provide.
    std::vector<std::uint32_t> gone;
    for (const std::uint32_t x : dropped) {
      gone.push_back(x);
      for (const Entry& pr : provides_list(**t_[x].available, x)) {
        if (pr.id != kNoName) gone.push_back(pr.id);
      }
    }
    index_names();
    bool ok = true;
    for (const std::uint32_t name : gone) {
      const auto it = named_by_.find(name);
      if (it == named_by_.end()) continue;
      for (const auto& [i, code] : it->second) {
        const bool recommended = (code & 1) != 0;
        if (recommended && !recommends) continue;
        const std::uint32_t mid = ids_[i];
        if (!(marked_[mid] & kMarked)) continue;
        const Package& m = *lst_[i];
        const EntryList& groups = recommended ? recommends_of(m, mid) : required_of(m, mid);
        if (!satisfied(groups[code >> 1], false)) {
          ok = false;
          break;
        }
      }
      if (!ok) break;
    }
    marked_[taken] = taken_was;
    for (const std::uint32_t x : dropped) marked_[x] |= kMarked;
    return ok;
  }

  // Which groups of the list's packages name what: filed once per run,
  // for the packages added since the last time.
  void index_names() {
    for (; named_upto_ < lst_.size(); ++named_upto_) {
      const PackagePtr& m = lst_[named_upto_];
      const std::uint32_t mid = ids_[named_upto_];
      if (!m || mid == kNoName || !is_map_record(*m, mid)) continue;
      const EntryList* fields[] = {&required_of(*m, mid), &recommends_of(*m, mid)};
      for (std::uint32_t f = 0; f < 2; ++f) {
        const EntryList& groups = *fields[f];
        for (std::size_t g = 0; g < groups.size(); ++g) {
          const std::uint32_t code = static_cast<std::uint32_t>(g << 1) | f;
          for (const Entry& e : groups[g]) {
            if (e.id != kNoName) named_by_[e.id].push_back({static_cast<std::uint32_t>(named_upto_), code});
          }
        }
      }
    }
  }

  // How many groups of the other marked packages name the package or a
  // name it provides (apt's resolver keeps the package more of them want).
  std::size_t wanted(std::uint32_t id) {
    index_names();
    std::size_t count = 0;
    auto add = [&](std::uint32_t name) {
      const auto it = named_by_.find(name);
      if (it == named_by_.end()) return;
      for (const auto& entry : it->second) {
        const std::uint32_t mid = ids_[entry.first];
        if (mid != id && (marked_[mid] & kMarked)) ++count;
      }
    };
    add(id);
    for (const Entry& pr : provides_list(**t_[id].available, id)) {
      if (pr.id != kNoName && pr.id != id) add(pr.id);
    }
    return count;
  }

  // Every option of the group left clashes with a marked package; `y` is
  // the first of them. As apt settles it: the others give way when they
  // were choices (not kept) and `y` is kept, or what needs them (for a
  // recommended `y`, also what recommends them, and only when `y` names
  // them) is met without them; else `y` is not taken.
  std::uint32_t clash_choice(std::uint32_t y, std::span<const Entry> group, const Frame& owner, bool critical) {
    const std::vector<std::uint32_t> others = clashing_marked(y);
    const bool all_droppable = std::none_of(others.begin(), others.end(), [&](std::uint32_t x) { return kept(x); });
    const bool y_kept = critical && sole_need(owner, group) == y;
    // A recommended `y` wins only over what its own "Conflicts"/"Breaks"
    // name.
    const auto declares = [&] {
      const Package& yp = **t_[y].available;
      return std::all_of(others.begin(), others.end(), [&](std::uint32_t x) {
        const Package& xp = **t_[x].available;
        return clashes_with(yp, y, t_[y].key(), t_[x].key(), xp.version(), provides_list(xp, x));
      });
    };
    if (all_droppable && (y_kept || ((critical || declares()) && met_without(others, y, !critical)))) {
      // The others go (apt takes the later package and gives them up).
      win_over(others, y);
      return y;
    }
    // Two recommended packages: the one more of the answer wants stays.
    if (all_droppable && !critical &&
        std::all_of(others.begin(), others.end(), [&](std::uint32_t x) { return wanted(y) > wanted(x); })) {
      // The others go (apt takes the later package and gives them up).
      win_over(others, y);
      return y;
    }
    // The later package cannot be had beside them.
    if (!critical) return kNoName;
    // A package that cannot do without it cannot be had either: the next
    // attempt passes it over (its only option is banned). A kept owner
    // keeps the clash (apt cannot install the selection either).
    if (!kept(owner.id)) {
      for (const std::uint32_t option : clashing_) new_bans_.insert(option);
    } else {
      // The owner cannot do without it, so nothing later makes it go.
      clash_kept_ = true;
    }
    return y;
  }

  // --- upgrades forced by clashes ---

  // Whether an entry of `p`'s "Conflicts"/"Breaks" hits the version
  // `version` of `key` (or a virtual name that version provides, listed in
  // `provides`).
  bool clashes_with(const Package& p, std::uint32_t p_id, std::string_view p_key, std::string_view key,
                    const OptString& version, std::span<const Entry> provides) const {
    const EntryList& clashes = clashes_of(p, p_id);
    for (const Entry& item : clashes.entries()) {
      if (item.name == key && meets(version, item.constraint)) return true;
      for (const Entry& provide : provides) {
        if (item.name == provide.name && item.name != p_key && provide_meets(provide.constraint, item.constraint)) {
          return true;
        }
      }
    }
    return false;
  }

  // The installed package `id` clashes with the marked `other`: its
  // candidate is marked when it is an upgrade free of the clash.
  std::uint32_t upgrade_out_of_clash(std::uint32_t id, const Package& other, std::uint32_t other_id) const {
    const PackagePtr* cand = t_.available_of(id);
    if (!cand || marked(id) || !fetchable(**cand) || !has_installed_version(**cand)) return kNoName;
    const Package& c = **cand;
    // The candidate must neither be hit by `other` nor hit `other` itself.
    if (clashes_with(other, other_id, name_of(other), t_[id].key(), c.version(), provides_list(c, id))) return kNoName;
    if (clashes_with(c, id, t_[id].key(), name_of(other), other.version(), provides_list(other, other_id))) {
      return kNoName;
    }
    return id;
  }

  // --- the walk ---

  void push(const PackagePtr& pkg, std::uint32_t id, Stage stage) {
    Frame frame;
    frame.pkg = pkg;
    frame.id = id;
    frame.stage = stage;
    stack_.push_back(std::move(frame));
  }

  void walk() {
    while (!stack_.empty()) {
      const std::uint32_t next = step(stack_.back());
      if (next == kNoName) continue;
      // The frame stepped is not used after the push.
      const PackagePtr& p = *t_[next].available;
      append(p, next);
      if (next_chosen_) marked_[next] |= kChosen;
      if (next_kept_) keep(next);
      next_chosen_ = next_kept_ = false;
      push(p, next, Stage::own_clashes);
    }
  }

  // Works on the frame's current stage until it marks a package (its id,
  // returned) or the frame ends (popped, kNoName).
  std::uint32_t step(Frame& f) {
    const Package& pkg = *f.pkg;
    const std::string_view key = name_of(pkg);
    switch (f.stage) {
      case Stage::own_clashes: {
        const EntryList& clashes = clashes_of(pkg, f.id);
        while (f.next < clashes.entries().size()) {
          const Entry& item = clashes.entries()[f.next];
          const std::string_view name = item.name;
          if (f.next_virtual == 0) {
            f.next_virtual = 1;
            if (name != key && !marked(item.id)) {
              const std::optional<Target> t = installed_target(item.id);
              if (t && meets_target(*t, item, t_)) {
                if (const std::uint32_t up = upgrade_out_of_clash(item.id, pkg, f.id); up != kNoName) return up;
              }
            }
          }
          if (const auto* mentions = item.id == kNoName ? nullptr : t_[item.id].installed_provides) {
            while (f.next_virtual - 1 < mentions->size()) {
              const InstalledMention& m = (*mentions)[f.next_virtual - 1];
              ++f.next_virtual;
              if (m.key == key || marked(m.id) || !provide_meets(m.constraint, item.constraint)) continue;
              if (const std::uint32_t up = upgrade_out_of_clash(m.id, pkg, f.id); up != kNoName) return up;
            }
          }
          ++f.next;
          f.next_virtual = 0;
        }
        f.stage = Stage::reverse_clashes;
        f.next = 0;
        f.next_virtual = 0;
        return kNoName;
      }
      case Stage::reverse_clashes: {
        // Installed packages whose "Conflicts"/"Breaks" hit the new version,
        // by its name (f.next_virtual 0) or a virtual name it provides.
        const std::span<const Entry> provides = provides_list(pkg, f.id);
        while (f.next_virtual <= provides.size()) {
          const std::uint32_t name = f.next_virtual == 0 ? f.id : provides[f.next_virtual - 1].id;
          if (const auto* mentions = name == kNoName ? nullptr : t_[name].clashes) {
            while (f.next < mentions->size()) {
              const InstalledMention& m = (*mentions)[f.next++];
              if (m.key == key || marked(m.id)) continue;
              const bool hit = f.next_virtual == 0
                                   ? meets(pkg.version(), m.constraint)
                                   : provide_meets(provides[f.next_virtual - 1].constraint, m.constraint);
              if (!hit) continue;
              if (const std::uint32_t up = upgrade_out_of_clash(m.id, pkg, f.id); up != kNoName) return up;
            }
          }
          ++f.next_virtual;
          f.next = 0;
        }
        f.next = 0;
        f.next_virtual = 0;
        f.stage = Stage::same_source;
        return kNoName;
      }
      case Stage::same_source: {
        const SourceInfo source = is_map_record(pkg, f.id) ? t_.source(f.id) : t_.source_info(pkg);
        if (source.members) {
          std::optional<std::string_view> installed_source_version;
          if (has_installed_version(pkg)) {
            for (const SourceMember& m : *source.members) {
              if (m.key == key) installed_source_version = m.installed_source_version;
            }
          }
          while (f.next < source.members->size()) {
            const SourceMember& m = (*source.members)[f.next++];
            if (m.key == key) continue;
            if (installed_source_version && m.installed_source_version != *installed_source_version) continue;
            const PackagePtr* other = t_.available_of(m.id);
            if (!other || marked(m.id) || !fetchable(**other) || !has_installed_version(**other)) continue;
            if (t_.source(m.id).version != source.version) continue;
            return m.id;
          }
        }
        f.stage = Stage::required;
        f.next = 0;
        return kNoName;
      }
      case Stage::required: {
        const EntryList& groups = required_of(pkg, f.id);
        while (f.next < groups.size()) {
          const auto group = groups[f.next++];
          if (satisfied(group, false)) {
            keep_sole_of_met(f, group);
            continue;
          }
          if (const std::uint32_t chosen = choose(group, f, true); chosen != kNoName) {
            next_kept_ = clash_kept_ || sole_need(f, group) == chosen;
            clash_kept_ = false;
            return chose(chosen);
          }
          if (group.size() > 1) {
            messages_.push_back(format("OR Dependency Not Satisfied for %s :( Panic!!\n", text_or_empty(pkg.name())));
          } else {
            messages_.push_back(
                format("AND Dependency Not Satisfied for %s. Provided package %s not found :( Panic!!\n",
                       text_or_empty(pkg.name()), std::string(group.front().name).c_str()));
          }
        }
        f.stage = Stage::recommends;
        f.next = 0;
        return kNoName;
      }
      case Stage::recommends: {
        if (finder_.install_recommends_) {
          const EntryList& groups = recommends_of(pkg, f.id);
          while (f.next < groups.size()) {
            const auto group = groups[f.next++];
            if (!recommends_wanted(pkg, f.id, group) || satisfied(group, false)) continue;
            if (const std::uint32_t chosen = choose(group, f, false); chosen != kNoName) return chose(chosen);
          }
        }
        f.stage = Stage::dependents;
        f.next = 0;
        return kNoName;
      }
      case Stage::dependents: {
        if (finder_.enable_reverse_dependency_check_ && has_installed_version(pkg)) {
          if (const auto* mentions = f.id == kNoName ? nullptr : t_[f.id].dependents) {
            while (f.next < mentions->size()) {
              const InstalledMention& m = (*mentions)[f.next++];
              if (m.key == key || marked(m.id)) continue;
              const EntryList& groups = required_of(*m.record, m.id);
              if (m.group >= groups.size() || satisfied(groups[m.group], false)) continue;
              const PackagePtr* cand = t_.available_of(m.id);
              if (cand && fetchable(**cand)) return m.id;
            }
          }
        }
        f.stage = Stage::done;
        return kNoName;
      }
      case Stage::done:
        stack_.pop_back();
        return kNoName;
    }
    stack_.pop_back();
    return kNoName;
  }

  // Notes that the package the step returns is a choice for a group.
  std::uint32_t chose(std::uint32_t id) {
    next_chosen_ = true;
    return id;
  }

  // An upgraded package follows a "Recommends" entry only when its
  // installed version had none on the same package, or had one that is
  // satisfied now: what the user left out before stays out.
  bool recommends_wanted(const Package& pkg, std::uint32_t id, std::span<const Entry> group) const {
    if (!has_installed_version(pkg) || group.empty()) return true;
    const Package* inst = installed_fields(id, pkg);
    if (inst == &pkg) return true;
    const std::string_view first = group.front().name;
    bool mentioned = false;
    const EntryList& old_groups = recommends_of(*inst, id);
    for (std::size_t g = 0; g < old_groups.size(); ++g) {
      const auto old_group = old_groups[g];
      const bool names_it =
          std::any_of(old_group.begin(), old_group.end(), [&](const Entry& item) { return item.name == first; });
      if (!names_it) continue;
      mentioned = true;
      if (satisfied(old_group, true)) return true;
    }
    return !mentioned;
  }

  const DependencyFinder& finder_;
  const Tables& t_;
  std::vector<PackagePtr>& lst_;
  std::unordered_map<std::string, DependencyItem>& provides_;
  // Marks by name id: whether the name's available record is in the list,
  // and whether it was found installable.
  // The bits of marked_: in the list; chosen for a group; named by a
  // marked package's "Conflicts"/"Breaks".
  // kept (see kept()); a winner of an earlier attempt.
  static constexpr std::uint8_t kMarked = 1, kChosen = 2, kNamedByClash = 4, kKept = 8, kWinner = 16;
  const std::unordered_set<std::uint32_t>& banned_;
  std::vector<std::uint8_t> marked_;
  std::vector<std::uint8_t> installable_;
  // Name id to the marked packages whose "Conflicts"/"Breaks" entry names it.
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, const Entry*>>> clash_index_;
  // The name ids of the list's packages, in its order.
  std::vector<std::uint32_t> ids_;
  std::unordered_set<std::uint32_t> new_bans_;
  std::unordered_set<std::uint32_t> new_winners_;
  std::unordered_map<std::uint64_t, bool> met_without_;
  // Name id to the groups of the list's packages that name it: the list
  // index, and the group's number times two plus one for "Recommends".
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> named_by_;
  std::size_t named_upto_ = 0;
  std::vector<std::string> messages_;
  bool next_chosen_ = false;
  bool next_kept_ = false;
  bool clash_kept_ = false;
  // Packages in the list that are not the map's record of their name.
  std::unordered_set<const Package*> others_;
  std::vector<Option> options_;
  // The options of the group being chosen for that clash with marked ones.
  std::vector<std::uint32_t> clashing_;
  std::vector<Frame> stack_;
};

DependencyFinder::DependencyFinder(std::shared_ptr<const PackageMap> available_packages,
                                   std::shared_ptr<const PackageMap> installed_packages,
                                   std::shared_ptr<const ProvidedMap> provided_packages,
                                   std::string native_architecture)
    : available_packages_(std::move(available_packages)),
      installed_packages_(std::move(installed_packages)),
      provided_packages_(std::move(provided_packages)),
      available_(available_packages_ ? available_packages_.get() : &empty_package_map()),
      installed_(installed_packages_ ? installed_packages_.get() : &empty_package_map()),
      provided_(provided_packages_ ? provided_packages_.get() : &empty_provided_map()),
      native_architecture_(std::move(native_architecture)),
      tables_(std::make_shared<SharedTables>()) {
  start_tables();
}

namespace {

// Attempts at one selection: each one after the first bans what the one
// before found must go. Bans only grow, and a clash rarely needs more
// than one.
constexpr int kMaxAttempts = 6;

}  // namespace

template <typename Body>
void DependencyFinder::resolve(std::vector<PackagePtr>& lst_dependencies,
                               std::unordered_map<std::string, DependencyItem>& map_provides,
                               std::vector<std::size_t>* ends, Body&& body) {
  const std::vector<PackagePtr> initial_list = lst_dependencies;
  const std::unordered_map<std::string, DependencyItem> initial_provides = map_provides;
  Bans bans;
  for (int attempt = 1;; ++attempt) {
    Run run(*this, lst_dependencies, map_provides, bans);
    body(run);
    if (attempt == kMaxAttempts || !run.add_bans(bans)) {
      run.print_messages();
      return;
    }
    lst_dependencies = initial_list;
    map_provides = initial_provides;
    if (ends) ends->clear();
  }
}

void DependencyFinder::get_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& lst_dependencies,
                                        std::unordered_map<std::string, DependencyItem>& map_provides) {
  if (!pkg) return;
  resolve(lst_dependencies, map_provides, nullptr, [&](Run& run) { run.install(pkg); });
}

void DependencyFinder::get_dependencies(const std::vector<PackagePtr>& selection,
                                        std::vector<PackagePtr>& lst_dependencies,
                                        std::unordered_map<std::string, DependencyItem>& map_provides,
                                        std::vector<std::size_t>* ends) {
  resolve(lst_dependencies, map_provides, ends, [&](Run& run) {
    for (const PackagePtr& pkg : selection) {
      if (pkg) run.install(pkg);
      if (ends) ends->push_back(lst_dependencies.size());
    }
  });
}

}  // namespace kest
