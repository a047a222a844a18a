#include "core/dependency_finder.h"

#include <algorithm>
#include <atomic>
#include <memory_resource>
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

bool has_operator(const DependencyItem& item) { return item.equality_operator && !item.equality_operator->empty(); }

// Constraints are judged in dpkg's ordering, as apt judges them.
bool version_satisfies(const OptString& version, const DependencyItem& item) {
  return DebianCompare::satisfies_as_dpkg(version, item.required_version, item.equality_operator);
}

// Whether a "Provides" entry satisfies a dependency entry on its name: an
// entry without a version by any provide, a versioned one only by a
// versioned provide whose version meets it.
bool provide_satisfies(const DependencyItem& provide, const DependencyItem& item) {
  if (!has_operator(item)) return true;
  if (!provide.required_version) return false;
  return DebianCompare::satisfies_as_dpkg(provide.required_version, item.required_version, item.equality_operator);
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

std::string_view trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool plain_word(std::string_view s) {
  return !s.empty() && s.find_first_of(" \t\n\v\f\r()") == std::string_view::npos;
}

// One trimmed entry as DependencyListParser::convert_to_dependency_item
// reads it. The usual forms ("name", "name (op version)" with single
// blanks) are cut from the text directly; anything else goes through the
// general parser.
DependencyItem item_of(std::string_view entry) {
  const std::size_t open = entry.find('(');
  if (open == std::string_view::npos) return DependencyItem{std::string(entry), std::nullopt, std::nullopt};
  if (open >= 2 && entry[open - 1] == ' ' && entry.back() == ')') {
    const std::string_view name = entry.substr(0, open - 1);
    const std::string_view relation = entry.substr(open + 1, entry.size() - open - 2);
    const std::size_t blank = relation.find(' ');
    if (blank != std::string_view::npos && plain_word(name)) {
      const std::string_view op = relation.substr(0, blank);
      const std::string_view version = relation.substr(blank + 1);
      if (plain_word(op) && plain_word(version)) {
        return DependencyItem{std::string(name), std::string(op), std::string(version)};
      }
    }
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
      std::string_view v = value.substr(open + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                 : close - open - 1);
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

// The fields of one record, each parsed on first use (names resolved) and
// then only read, by every run of the finder and of its copies.
struct DependencyFinder::ParsedFields {
  std::once_flag required_once, recommends_once, clashes_once, provides_once;
  Groups required;
  Groups recommends;
  std::vector<DependencyItem> clashes;
  std::vector<DependencyItem> provides;
};

struct DependencyFinder::ParseCache {
  std::mutex mutex;  // guards `fields` (the map, not the entries)
  std::unordered_map<const Package*, std::unique_ptr<ParsedFields>> fields;
};

// The state of one top-level call: which packages are marked (the
// caller's list), the parsed fields of the records met, and the stack of
// marked packages whose consequences are being worked out.
class DependencyFinder::Run {
 public:
  Run(const DependencyFinder& finder, std::vector<PackagePtr>& lst_dependencies,
      std::unordered_map<std::string, DependencyItem>& map_provides)
      : finder_(finder),
        names_(finder.native_architecture_, *finder.available_, *finder.provided_),
        lst_(lst_dependencies),
        provides_(map_provides) {
    // The caller may hand in a list that already holds packages (the
    // selected one first); those count as marked.
    in_list_.reserve(lst_.size() * 2 + 16);
    for (const PackagePtr& p : lst_) in_list_.insert(p.get());
  }

  void install(const PackagePtr& pkg) {
    if (pkg->status() == PackageStatusType::INSTALLED && !contains(pkg.get())) return;
    if (!contains(pkg.get())) append(pkg);
    push(pkg, Stage::own_clashes);
    walk();
  }

  void reverse_only(const PackagePtr& pkg) {
    reverse_only_ = pkg.get();
    push(pkg, Stage::reverse_clashes);
    walk();
  }

 private:
  // A version of a package as the computer will have it: the record whose
  // fields it has and its version.
  struct Target {
    const Package* fields = nullptr;
    const OptString* version = nullptr;
  };

  enum class Stage { own_clashes, reverse_clashes, same_source, required, recommends, dependents, done };

  struct Frame {
    PackagePtr pkg;
    Stage stage = Stage::own_clashes;
    std::size_t next = 0;
    std::size_t next_virtual = 0;
  };

  // --- marks and installed state ---

  bool contains(const Package* p) const { return in_list_.count(p) != 0; }

  void append(const PackagePtr& p) {
    lst_.push_back(p);
    in_list_.insert(p.get());
    set_provides(*p);
  }

  void set_provides(const Package& pkg) {
    for (const DependencyItem& item : provides_list(pkg)) provides_.try_emplace(*item.package_name, item);
  }

  // Map lookups are memoised for the run: the same few thousand names are
  // looked up again and again.
  const PackagePtr* find_available(std::string_view key) const {
    if (auto memo = lookups_.find(key); memo != lookups_.end()) return memo->second;
    auto it = finder_.available_->find(key);
    const PackagePtr* found = it == finder_.available_->end() || !it->second ? nullptr : &it->second;
    lookups_.emplace(key, found);
    return found;
  }

  const Package* find_installed_only(std::string_view key) const {
    auto it = finder_.installed_->find(key);
    return it == finder_.installed_->end() || !it->second ? nullptr : it->second.get();
  }

  // The providers' names of a virtual name (the provided map's value).
  const std::string* find_provided(std::string_view key) const {
    auto it = finder_.provided_->find(key);
    return it == finder_.provided_->end() ? nullptr : &it->second;
  }

  bool downloaded_counts_installed(const Package& p) const {
    return finder_.treat_downloaded_as_installed_ && p.status() == PackageStatusType::DOWNLOADED;
  }

  // Whether the computer has a version of the available record `p`.
  bool has_installed_version(const Package& p) const {
    const auto status = p.status();
    if (!status) return false;
    if (*status == PackageStatusType::INSTALLED || *status == PackageStatusType::UPGRADABLE) return true;
    return *status == PackageStatusType::DOWNLOADED && p.installed_version().has_value();
  }

  // Whether `p` has a candidate version that is not installed already.
  bool fetchable(const Package& p) const {
    return p.status() != PackageStatusType::INSTALLED && !downloaded_counts_installed(p);
  }

  const OptString& installed_version_of(const Package& p) const {
    return p.installed_version() ? p.installed_version() : p.version();
  }

  // The installed fields of the package `key` whose available record is `p`.
  const Package* installed_fields(std::string_view key, const Package& p) const {
    if (const Package* inst = find_installed_only(key)) return inst;
    return &p;
  }

  // The installed version of `key`, leaving the marks aside.
  std::optional<Target> installed_target(std::string_view key) const {
    if (const PackagePtr* a = find_available(key)) {
      if (downloaded_counts_installed(**a)) return Target{a->get(), &(*a)->version()};
      if (has_installed_version(**a)) return Target{installed_fields(key, **a), &installed_version_of(**a)};
      return std::nullopt;
    }
    if (const Package* inst = find_installed_only(key)) return Target{inst, &inst->version()};
    return std::nullopt;
  }

  // The version of `key` the computer will have with the marks.
  std::optional<Target> target(std::string_view key) const {
    if (const PackagePtr* a = find_available(key)) {
      if (contains(a->get()) || downloaded_counts_installed(**a)) return Target{a->get(), &(*a)->version()};
      if (has_installed_version(**a)) return Target{installed_fields(key, **a), &installed_version_of(**a)};
      return std::nullopt;
    }
    if (const Package* inst = find_installed_only(key)) return Target{inst, &inst->version()};
    return std::nullopt;
  }

  bool marked_key(std::string_view key) const {
    const PackagePtr* a = find_available(key);
    return a && contains(a->get());
  }

  // --- parsed fields ---

  // The parsed fields of a record, from the finder's cache (one lock per
  // record and run; the run keeps what it found).
  ParsedFields& parsed(const Package& p) {
    if (auto it = parsed_.find(&p); it != parsed_.end()) return *it->second;
    ParseCache& cache = *finder_.parsed_;
    ParsedFields* fields = nullptr;
    {
      std::lock_guard lock(cache.mutex);
      std::unique_ptr<ParsedFields>& slot = cache.fields[&p];
      if (!slot) slot = std::make_unique<ParsedFields>();
      fields = slot.get();
    }
    parsed_.emplace(&p, fields);
    return *fields;
  }

  const Groups& required_of(const Package& p, std::string_view owner) {
    ParsedFields& e = parsed(p);
    std::call_once(e.required_once, [&] {
      e.required = required_groups(p);
      resolve_names(names_, e.required, owner);
    });
    return e.required;
  }

  const Groups& recommends_of(const Package& p, std::string_view owner) {
    ParsedFields& e = parsed(p);
    std::call_once(e.recommends_once, [&] {
      if (p.recommends()) e.recommends = parse_dependency_groups(*p.recommends());
      resolve_names(names_, e.recommends, owner);
    });
    return e.recommends;
  }

  const std::vector<DependencyItem>& clashes_of(const Package& p, std::string_view owner) {
    ParsedFields& e = parsed(p);
    std::call_once(e.clashes_once, [&] {
      e.clashes = clash_items(p);
      for (auto& item : e.clashes) names_.resolve(item, owner);
    });
    return e.clashes;
  }

  const std::vector<DependencyItem>& provides_list(const Package& p) {
    ParsedFields& e = parsed(p);
    std::call_once(e.provides_once, [&] { e.provides = provides_of(p); });
    return e.provides;
  }

  // The entry of p's "Provides" for the virtual name `key`, if any.
  const DependencyItem* provide_entry(const Package& p, std::string_view key) {
    for (const DependencyItem& item : provides_list(p)) {
      if (*item.package_name == key) return &item;
    }
    return nullptr;
  }

  // --- satisfaction ---

  // Whether the entry is met by the versions the computer will have (with
  // `now_only`, by its installed versions alone).
  bool satisfied(const DependencyItem& item, bool now_only) {
    if (!item.package_name) return false;
    const std::string_view key = *item.package_name;
    const std::optional<Target> t = now_only ? installed_target(key) : target(key);
    if (t && version_satisfies(*t->version, item)) return true;
    if (!now_only) {
      if (const std::string* providers = find_provided(key)) {
        bool met = false;
        for_each_listed_name(*providers, [&](std::string_view name) {
          if (met) return;
          const PackagePtr* p = find_available(name);
          if (!p || !(contains(p->get()) || downloaded_counts_installed(**p))) return;
          if (const DependencyItem* provide = provide_entry(**p, key)) met = provide_satisfies(*provide, item);
        });
        if (met) return true;
      }
    }
    if (auto it = finder_.installed_provides_.find(key); it != finder_.installed_provides_.end()) {
      for (const InstalledMention& m : it->second) {
        // A provider that is being replaced provides what its new version does.
        if (!now_only && marked_key(m.key)) continue;
        if (const PackagePtr* a = find_available(m.key); a && !has_installed_version(**a) &&
                                                           !downloaded_counts_installed(**a)) {
          continue;
        }
        if (provide_satisfies(m.item, item)) return true;
      }
    }
    return false;
  }

  bool satisfied(const std::vector<DependencyItem>& group, bool now_only) {
    return std::any_of(group.begin(), group.end(),
                       [&](const DependencyItem& item) { return satisfied(item, now_only); });
  }

  // --- choosing ---

  struct Option {
    const PackagePtr* pkg;
    bool real;
    std::size_t order;
  };

  // The packages that could be marked for one alternative, best first.
  std::vector<Option> options_for(const DependencyItem& item) {
    std::vector<Option> options;
    if (!item.package_name) return options;
    const std::string_view key = *item.package_name;
    if (const PackagePtr* real = find_available(key)) {
      if (!contains(real->get()) && fetchable(**real) && version_satisfies((*real)->version(), item)) {
        options.push_back({real, true, 0});
      }
    }
    if (const std::string* providers = find_provided(key)) {
      std::size_t order = 0;
      for_each_listed_name(*providers, [&](std::string_view name) {
        ++order;
        const PackagePtr* p = find_available(name);
        if (!p || contains(p->get()) || !fetchable(**p) || name == key) return;
        const DependencyItem* provide = provide_entry(**p, key);
        if (provide && provide_satisfies(*provide, item)) options.push_back({p, false, order});
      });
    }
    // The real package first, then essential ones, then by priority, then
    // the provider read last (apt's newest package).
    std::stable_sort(options.begin(), options.end(), [this](const Option& a, const Option& b) {
      if (a.real != b.real) return a.real;
      const Package& pa = **a.pkg;
      const Package& pb = **b.pkg;
      if (pa.essential() != pb.essential()) return pa.essential();
      if (pa.priority_rank() != pb.priority_rank()) return pa.priority_rank() < pb.priority_rank();
      const MentionPlace ma = finder_.first_mention(name_of(pa)), mb = finder_.first_mention(name_of(pb));
      if (ma != mb) return ma > mb;
      return a.order > b.order;
    });
    return options;
  }

  // Whether some package could be marked for the alternative.
  bool has_option(const DependencyItem& item) {
    if (!item.package_name) return false;
    const std::string_view key = *item.package_name;
    if (const PackagePtr* real = find_available(key)) {
      if (fetchable(**real) && version_satisfies((*real)->version(), item)) return true;
    }
    const std::string* providers = find_provided(key);
    if (!providers) return false;
    bool found = false;
    for_each_listed_name(*providers, [&](std::string_view name) {
      if (found) return;
      const PackagePtr* p = find_available(name);
      if (!p || !fetchable(**p)) return;
      const DependencyItem* provide = provide_entry(**p, key);
      found = provide && provide_satisfies(*provide, item);
    });
    return found;
  }

  // Whether every required entry of p's candidate names something that
  // exists: installed, marked, or to be had. Marks only ever satisfy more
  // entries, so a package found installable stays so for the run.
  bool installable(const Package& p) {
    auto [it, inserted] = installable_.try_emplace(&p, true);
    if (!inserted) return it->second;
    for (const auto& group : required_of(p, name_of(p))) {
      const bool possible = std::any_of(group.begin(), group.end(), [&](const DependencyItem& item) {
        return satisfied(item, false) || has_option(item);
      });
      if (!possible) {
        installable_.erase(&p);
        return false;
      }
    }
    return true;
  }

  const PackagePtr* choose(const std::vector<DependencyItem>& group) {
    for (const DependencyItem& item : group) {
      for (const Option& option : options_for(item)) {
        if (installable(**option.pkg)) return option.pkg;
      }
    }
    return nullptr;
  }

  // --- upgrades forced by clashes ---

  // Whether an entry of `p`'s "Conflicts"/"Breaks" hits the version
  // `version` of `key` (or a virtual name that version provides, listed in
  // `provides`).
  bool clashes_with(const Package& p, const std::string& p_key, std::string_view key, const OptString& version,
                    const std::vector<DependencyItem>& provides) {
    for (const DependencyItem& item : clashes_of(p, p_key)) {
      if (!item.package_name) continue;
      if (*item.package_name == key && version_satisfies(version, item)) return true;
      for (const DependencyItem& provide : provides) {
        if (*item.package_name == *provide.package_name && *item.package_name != p_key &&
            provide_satisfies(provide, item)) {
          return true;
        }
      }
    }
    return false;
  }

  // The installed package `key` clashes with the marked `other`: its
  // candidate is marked when it is an upgrade free of the clash.
  const PackagePtr* upgrade_out_of_clash(std::string_view key, const Package& other, const std::string& other_key) {
    const PackagePtr* cand = find_available(key);
    if (!cand || contains(cand->get()) || !fetchable(**cand) || !has_installed_version(**cand)) return nullptr;
    const Package& c = **cand;
    const std::string c_key(key);
    // The candidate must neither be hit by `other` nor hit `other` itself.
    if (clashes_with(other, other_key, c_key, c.version(), provides_list(c))) return nullptr;
    if (clashes_with(c, c_key, other_key, other.version(), provides_list(other))) return nullptr;
    return cand;
  }

  // --- the walk ---

  void push(const PackagePtr& pkg, Stage stage) {
    Frame frame;
    frame.pkg = pkg;
    frame.stage = stage;
    stack_.push_back(std::move(frame));
  }

  void mark(const PackagePtr& p) {
    append(p);
    push(p, Stage::own_clashes);
  }

  void walk() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (const PackagePtr* next = step(f)) {
        // `f` is not used after the push.
        mark(*next);
      }
    }
  }

  // Works on the frame's current stage until it marks a package (returned)
  // or the frame ends (popped, null).
  const PackagePtr* step(Frame& f) {
    const Package& pkg = *f.pkg;
    const std::string key(name_of(pkg));
    switch (f.stage) {
      case Stage::own_clashes: {
        const auto& clashes = clashes_of(pkg, key);
        while (f.next < clashes.size()) {
          const DependencyItem& item = clashes[f.next];
          if (!item.package_name) {
            ++f.next;
            continue;
          }
          const std::string_view name = *item.package_name;
          if (f.next_virtual == 0) {
            f.next_virtual = 1;
            if (name != key && !marked_key(name)) {
              const std::optional<Target> t = installed_target(name);
              if (t && version_satisfies(*t->version, item)) {
                if (const PackagePtr* up = upgrade_out_of_clash(name, pkg, key)) return up;
              }
            }
          }
          if (auto it = finder_.installed_provides_.find(name); it != finder_.installed_provides_.end()) {
            while (f.next_virtual - 1 < it->second.size()) {
              const InstalledMention& m = it->second[f.next_virtual - 1];
              ++f.next_virtual;
              if (m.key == key || marked_key(m.key) || !provide_satisfies(m.item, item)) continue;
              if (const PackagePtr* up = upgrade_out_of_clash(m.key, pkg, key)) return up;
            }
          }
          ++f.next;
          f.next_virtual = 0;
        }
        f.stage = Stage::reverse_clashes;
        f.next = 0;
        f.next_virtual = 0;
        return nullptr;
      }
      case Stage::reverse_clashes: {
        // Installed packages whose "Conflicts"/"Breaks" hit the new version,
        // by its name (f.next_virtual 0) or a virtual name it provides.
        const auto& provides = provides_list(pkg);
        while (f.next_virtual <= provides.size()) {
          const std::string name = f.next_virtual == 0 ? key : *provides[f.next_virtual - 1].package_name;
          auto it = finder_.installed_clashes_.find(name);
          if (it != finder_.installed_clashes_.end()) {
            while (f.next < it->second.size()) {
              const InstalledMention& m = it->second[f.next++];
              if (m.key == key || marked_key(m.key)) continue;
              const bool hit = f.next_virtual == 0 ? version_satisfies(pkg.version(), m.item)
                                                   : provide_satisfies(provides[f.next_virtual - 1], m.item);
              if (!hit) continue;
              if (const PackagePtr* up = upgrade_out_of_clash(m.key, pkg, key)) return up;
            }
          }
          ++f.next_virtual;
          f.next = 0;
        }
        f.next = 0;
        f.next_virtual = 0;
        f.stage = reverse_only_ == &pkg ? Stage::dependents : Stage::same_source;
        return nullptr;
      }
      case Stage::same_source: {
        const auto [source, candidate_source_version] = source_of(pkg);
        auto it = finder_.installed_by_source_.find(source);
        if (it != finder_.installed_by_source_.end()) {
          std::optional<std::string_view> installed_source_version;
          if (has_installed_version(pkg)) {
            for (const SourceMember& m : it->second) {
              if (m.key == key) installed_source_version = m.installed_source_version;
            }
          }
          while (f.next < it->second.size()) {
            const SourceMember& m = it->second[f.next++];
            if (m.key == key) continue;
            if (installed_source_version && m.installed_source_version != *installed_source_version) continue;
            const PackagePtr* other = find_available(m.key);
            if (!other || contains(other->get()) || !fetchable(**other) || !has_installed_version(**other)) continue;
            if (source_of(**other).second != candidate_source_version) continue;
            return other;
          }
        }
        f.stage = Stage::required;
        f.next = 0;
        return nullptr;
      }
      case Stage::required: {
        const auto& groups = required_of(pkg, key);
        while (f.next < groups.size()) {
          const auto& group = groups[f.next++];
          if (satisfied(group, false)) continue;
          if (const PackagePtr* chosen = choose(group)) return chosen;
          if (group.size() > 1) {
            console::out(format("OR Dependency Not Satisfied for %s :( Panic!!\n", text_or_empty(pkg.name())));
          } else {
            console::out(format("AND Dependency Not Satisfied for %s. Provided package %s not found :( Panic!!\n",
                                text_or_empty(pkg.name()), text_or_empty(group.front().package_name)));
          }
        }
        f.stage = Stage::recommends;
        f.next = 0;
        return nullptr;
      }
      case Stage::recommends: {
        if (finder_.install_recommends_) {
          const auto& groups = recommends_of(pkg, key);
          while (f.next < groups.size()) {
            const auto& group = groups[f.next++];
            if (!recommends_wanted(pkg, key, group) || satisfied(group, false)) continue;
            if (const PackagePtr* chosen = choose(group)) return chosen;
          }
        }
        f.stage = Stage::dependents;
        f.next = 0;
        return nullptr;
      }
      case Stage::dependents: {
        if ((finder_.enable_reverse_dependency_check_ || reverse_only_ == &pkg) && has_installed_version(pkg)) {
          auto it = finder_.installed_dependents_.find(key);
          if (it != finder_.installed_dependents_.end()) {
            while (f.next < it->second.size()) {
              const InstalledMention& m = it->second[f.next++];
              if (m.key == key || marked_key(m.key)) continue;
              const auto& groups = required_of(*m.record, m.key);
              if (m.group >= groups.size() || satisfied(groups[m.group], false)) continue;
              const PackagePtr* cand = find_available(m.key);
              if (cand && !contains(cand->get()) && fetchable(**cand)) return cand;
            }
          }
        }
        f.stage = Stage::done;
        return nullptr;
      }
      case Stage::done:
        stack_.pop_back();
        return nullptr;
    }
    stack_.pop_back();
    return nullptr;
  }

  // An upgraded package follows a "Recommends" entry only when its
  // installed version had none on the same package, or had one that is
  // satisfied now: what the user left out before stays out.
  bool recommends_wanted(const Package& pkg, const std::string& key, const std::vector<DependencyItem>& group) {
    if (!has_installed_version(pkg) || group.empty() || !group.front().package_name) return true;
    const Package* inst = installed_fields(key, pkg);
    if (inst == &pkg) return true;
    const std::string& first = *group.front().package_name;
    bool mentioned = false;
    for (const auto& old_group : recommends_of(*inst, key)) {
      const bool names_it = std::any_of(old_group.begin(), old_group.end(), [&](const DependencyItem& item) {
        return item.package_name && *item.package_name == first;
      });
      if (!names_it) continue;
      mentioned = true;
      if (satisfied(old_group, true)) return true;
    }
    return !mentioned;
  }

  const DependencyFinder& finder_;
  const DependencyNameResolver names_;
  std::vector<PackagePtr>& lst_;
  std::unordered_map<std::string, DependencyItem>& provides_;
  // The run's own tables live in one arena, freed at once when the run
  // ends: they only grow, and making and freeing their many small nodes
  // one by one cost more than the walk itself.
  std::pmr::monotonic_buffer_resource arena_{std::size_t{1} << 16};
  std::pmr::unordered_set<const Package*> in_list_{&arena_};
  std::pmr::unordered_map<const Package*, ParsedFields*> parsed_{&arena_};
  mutable std::pmr::unordered_map<std::pmr::string, const PackagePtr*, TextHash, std::equal_to<>> lookups_{&arena_};
  std::pmr::unordered_map<const Package*, bool> installable_{&arena_};
  std::vector<Frame> stack_;
  const Package* reverse_only_ = nullptr;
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
      parsed_(std::make_shared<ParseCache>()) {
  index_installed();
}

void DependencyFinder::index_installed() {
  const DependencyNameResolver names(native_architecture_, *available_, *provided_);
  auto index = [&](const std::string& key, const Package& record) {
    for (DependencyItem& provide : provides_of(record)) {
      std::string name = *provide.package_name;
      installed_provides_[std::move(name)].push_back({&record, key, std::move(provide), 0});
    }
    Groups required = required_groups(record);
    resolve_names(names, required, key);
    for (std::size_t g = 0; g < required.size(); ++g) {
      for (DependencyItem& item : required[g]) {
        if (!item.package_name) continue;
        std::string name = *item.package_name;
        auto& list = installed_dependents_[std::move(name)];
        if (!list.empty() && list.back().key == key && list.back().group == g) continue;
        list.push_back({&record, key, std::move(item), g});
      }
    }
    for (DependencyItem& item : clash_items(record)) {
      names.resolve(item, key);
      if (!item.package_name) continue;
      std::string name = *item.package_name;
      installed_clashes_[std::move(name)].push_back({&record, key, std::move(item), 0});
    }
  };
  for (const auto& [key, record] : *installed_) {
    if (!record) continue;
    index(key, *record);
    const auto [source, version] = source_of(*record);
    installed_by_source_[std::string(source)].push_back({key, std::string(version)});
  }
}

namespace {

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

// Fewer records than this are walked on the calling thread alone.
constexpr std::size_t kRecordsPerThread = 8192;

// A cheap sign of a name, for a filter that passes over most names before
// they are hashed.
std::size_t mention_sign(std::string_view name) {
  if (name.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(name[i])); };
  return (name.size() * 0x9e5 + byte(0) * 0x3b + byte(name.size() / 2) * 0x1f7 + byte(name.size() - 1)) & 0xffff;
}

}  // namespace

DependencyFinder::MentionPlace DependencyFinder::first_mention(std::string_view name) const {
  Mentions& mentions = *mentions_;
  std::call_once(mentions.made, [this, &mentions] {
    // Only providers that compete with another provider of one virtual
    // name are ever ranked by it: the table holds their names (views of
    // the provided map's text), which keeps it small and the walk over
    // some million mentions cheap.
    for (const auto& [virtual_name, providers] : *provided_) {
      if (providers.find(',') == std::string::npos) continue;
      for_each_listed_name(providers, [&](std::string_view name) {
        if (mentions.slot.try_emplace(name, mentions.slot.size()).second) mentions.maybe.set(mention_sign(name));
      });
    }
    mentions.first.assign(mentions.slot.size(), MentionPlace{});
    if (mentions.slot.empty()) return;
    // apt counts every mention as it reads the records in list order; a
    // name ranks by the count at its first mention. The count grows with
    // the record's place (Package::read_order; records of one place in key
    // order) and then with the mention's place in the record, so that pair
    // orders the mentions as the count does, and the records can be walked
    // in any order: in ranges of names, side by side. A place's record
    // index counts from its range's start until the ranges' sizes are
    // known.
    const std::vector<std::string_view> bounds = {"",     "c",    "f",    "h",    "k",    "libb", "libd", "libg", "libj",
                                                  "libm", "libp", "libs", "libu", "lif",  "n",    "p",    "python3-",
                                                  "r",    "s",    "u",    "x"};
    struct Range {
      std::uint32_t count = 0;
      std::vector<MentionPlace> first;  // per slot
    };
    std::vector<Range> ranges(bounds.size());
    std::atomic<std::size_t> next_range{0};
    const auto& slot = mentions.slot;
    const auto& maybe = mentions.maybe;
    auto walk = [&] {
      for (std::size_t r = next_range++; r < bounds.size(); r = next_range++) {
        std::vector<MentionPlace>& first = ranges[r].first;
        first.assign(slot.size(), MentionPlace{});
        const auto end = r + 1 < bounds.size() ? available_->lower_bound(bounds[r + 1]) : available_->end();
        std::uint32_t index = 0;
        for (auto it = available_->lower_bound(bounds[r]); it != end; ++it) {
          if (!it->second) continue;
          MentionPlace place{it->second->read_order(), index++, 0};
          for_each_mention(it->first, *it->second, [&](std::string_view key) {
            ++place.mention;
            if (!maybe.test(mention_sign(key))) return;
            auto found = slot.find(key);
            if (found == slot.end()) return;
            MentionPlace& best = first[found->second];
            if (best.mention == 0 || place < best) best = place;
          });
        }
        ranges[r].count = index;
      }
    };
    {
      const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
      const std::size_t threads = available_->size() < kRecordsPerThread ? 1 : std::min<std::size_t>(cores, 8);
      std::vector<std::jthread> helpers;
      for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(walk);
      walk();
    }  // the helpers are joined here
    std::uint32_t offset = 0;
    for (Range& range : ranges) {
      for (std::size_t s = 0; s < range.first.size(); ++s) {
        MentionPlace place = range.first[s];
        if (place.mention == 0) continue;
        place.record_index += offset;
        MentionPlace& best = mentions.first[s];
        if (best.mention == 0 || place < best) best = place;
      }
      offset += range.count;
    }
  });
  auto it = mentions.slot.find(name);
  return it == mentions.slot.end() ? MentionPlace{} : mentions.first[it->second];
}

void DependencyFinder::get_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& lst_dependencies,
                                        std::unordered_map<std::string, DependencyItem>& map_provides) {
  if (!pkg) return;
  Run(*this, lst_dependencies, map_provides).install(pkg);
}

void DependencyFinder::get_dependencies(const std::vector<PackagePtr>& selection,
                                        std::vector<PackagePtr>& lst_dependencies,
                                        std::unordered_map<std::string, DependencyItem>& map_provides) {
  Run run(*this, lst_dependencies, map_provides);
  for (const PackagePtr& pkg : selection) {
    if (pkg) run.install(pkg);
  }
}

void DependencyFinder::get_reverse_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& lst_dependencies,
                                                std::unordered_map<std::string, DependencyItem>& map_provides) {
  if (!pkg) return;
  Run(*this, lst_dependencies, map_provides).reverse_only(pkg);
}

}  // namespace kest
