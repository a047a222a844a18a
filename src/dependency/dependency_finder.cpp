#include "dependency/dependency_finder.h"

#include <unordered_set>
#include <utility>

#include "package/debian_compare.h"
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

OptString trimmed(const OptString& s) {
  if (!s) return std::nullopt;
  return trim(*s);
}

// "Depends", then "Pre-Depends" and "Recommends", joined by "," where the
// text before is not empty.
std::string dependency_text(const Package& pkg) {
  std::string text = pkg.depends().value_or("");
  for (const OptString* extra : {&pkg.pre_depends(), &pkg.recommends()}) {
    if (!*extra) continue;
    if (!text.empty()) text += ",";
    text += **extra;
  }
  return text;
}

}  // namespace

// The state of one top-level call. The depth-first walk keeps one frame per
// package whose dependencies are being computed, in an explicit stack, so
// that the depth of the dependency graph never reaches the thread's stack.
// A frame goes through the same steps, in the same order, as a recursive
// walk would: first the reverse-dependency pulls (each one's whole subtree
// before the next), then the package's plain entries, then the choices of
// its alternative groups.
class DependencyFinder::Run {
 public:
  Run(const DependencyFinder& finder, std::vector<PackagePtr>& lst_dependencies,
      std::unordered_map<std::string, DependencyItem>& map_provides)
      : finder_(finder),
        names_(finder.native_architecture_, *finder.available_, *finder.provided_),
        lst_(lst_dependencies),
        provides_(map_provides) {
    // The caller may hand in a list that already holds packages (the
    // selected one first); those count as present.
    in_list_.reserve(lst_.size() * 2 + 16);
    for (const PackagePtr& p : lst_) in_list_.insert(p.get());
  }

  void run(const PackagePtr& pkg, bool reverse_only) {
    top_ = pkg.get();
    top_texts_ = std::make_shared<Texts>();
    push(pkg, reverse_only);
    walk();
  }

 private:
  // A package's texts, parsed once per run.
  struct Texts {
    std::optional<std::vector<DependencyItem>> reverse_items;
    bool dependencies_parsed = false;
    bool dependency_text_blank = true;
    std::vector<std::vector<DependencyItem>> groups;
    std::vector<DependencyItem> plain;
  };

  enum class Stage { reverse, plain };

  struct Frame {
    PackagePtr pkg;
    std::shared_ptr<Texts> texts;
    bool reverse_only = false;
    bool check_reverse = false;
    Stage stage = Stage::reverse;
    std::size_t next_reverse = 0;
    std::size_t next_plain = 0;
    std::vector<DependencyItem> choices;
    std::size_t next_choice = 0;
  };

  bool contains(const Package* p) const { return in_list_.count(p) != 0; }

  void append(const PackagePtr& p) {
    lst_.push_back(p);
    in_list_.insert(p.get());
  }

  bool covered_by_provides(const DependencyItem& item) const {
    return !provides_.empty() && !item.required_version && item.package_name &&
           provides_.count(*item.package_name) != 0;
  }

  // Starts the dependency computation (or the reverse check alone) of `pkg`.
  void push(const PackagePtr& pkg, bool reverse_only) {
    Frame frame;
    frame.pkg = pkg;
    // Only the package of the top-level call can be reached a second time
    // (every other one gets a frame only right after it was appended), so
    // its texts are the only ones worth keeping for reuse.
    frame.texts = pkg.get() == top_ ? top_texts_ : std::make_shared<Texts>();
    frame.reverse_only = reverse_only;
    frame.check_reverse = reverse_only || finder_.enable_reverse_dependency_check_;
    if (frame.check_reverse && !frame.texts->reverse_items) {
      std::vector<DependencyItem> items;
      if (const OptString& text = pkg->reverse_depends()) {
        std::vector<std::vector<DependencyItem>> unused_groups;
        DependencyListParser::parse_dependency_string(*text, unused_groups, items);
      }
      frame.texts->reverse_items = std::move(items);
    }
    stack_.push_back(std::move(frame));
  }

  void walk() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.stage == Stage::reverse) {
        if (f.check_reverse && f.next_reverse < f.texts->reverse_items->size()) {
          const DependencyItem& item = (*f.texts->reverse_items)[f.next_reverse++];
          if (PackagePtr pulled = reverse_pull(*f.pkg, item)) push(pulled, false);
          continue;
        }
        if (f.reverse_only) {
          stack_.pop_back();
          continue;
        }
        enter_plain_stage(f);
        continue;
      }
      const DependencyItem* item = nullptr;
      if (f.next_plain < f.texts->plain.size()) {
        item = &f.texts->plain[f.next_plain++];
      } else if (f.next_choice < f.choices.size()) {
        item = &f.choices[f.next_choice++];
      } else {
        stack_.pop_back();
        continue;
      }
      // `f` and `item` stay valid until the push below.
      if (PackagePtr next = resolve_plain(*f.pkg, *item)) push(next, false);
    }
  }

  // One entry of `pkg`'s reverse-dependency text: the package it names,
  // appended, when it has to come along; otherwise null.
  PackagePtr reverse_pull(const Package& pkg, const DependencyItem& item) {
    if (DebianCompare::compare_equality_string(pkg.installed_version(), item.required_version,
                                               item.equality_operator)) {
      return nullptr;
    }
    if (DebianCompare::compare_equality_string(trimmed(pkg.version()), trimmed(item.required_version),
                                               item.equality_operator)) {
      PackagePtr pulled = finder_.find_available_ptr(item.package_name);
      if (!pulled || contains(pulled.get())) return nullptr;
      append(pulled);
      return pulled;
    }
    console::out(format("Reverse Dependency not satisifed for %s of %s, %s %s %s\n", text_or_empty(item.package_name),
                        text_or_empty(pkg.name()), text_or_empty(pkg.version()), text_or_empty(item.equality_operator),
                        text_or_empty(item.required_version)));
    return nullptr;
  }

  // Parses the dependency text and chooses one alternative of each group;
  // the choices follow the plain entries.
  void enter_plain_stage(Frame& f) {
    f.stage = Stage::plain;
    Texts& texts = *f.texts;
    if (!texts.dependencies_parsed) {
      const std::string text = dependency_text(*f.pkg);
      texts.dependency_text_blank = trim(text).empty();
      DependencyListParser::parse_dependency_string(text, texts.groups, texts.plain);
      const std::string_view owner = f.pkg->name() ? std::string_view(*f.pkg->name()) : std::string_view();
      for (DependencyItem& item : texts.plain) names_.resolve(item, owner);
      for (std::vector<DependencyItem>& group : texts.groups) {
        for (DependencyItem& alternative : group) names_.resolve(alternative, owner);
      }
      texts.dependencies_parsed = true;
    }
    if (texts.dependency_text_blank && !contains(f.pkg.get())) append(f.pkg);

    for (const std::vector<DependencyItem>& group : texts.groups) {
      const DependencyItem* taken = nullptr;
      const DependencyItem* kept = nullptr;
      std::optional<DependencyItem> provider_item;
      bool met = false;
      for (const DependencyItem& alternative : group) {
        if (const Package* p = finder_.find_available(alternative.package_name)) {
          if (!p->status() || *p->status() != PackageStatusType::AVAILABLE || contains(p)) {
            taken = &alternative;
            break;
          }
          if (covered_by_provides(alternative)) {
            met = true;
            break;
          }
          if (!kept) kept = &alternative;
          continue;
        }
        if (covered_by_provides(alternative)) {
          met = true;
          break;
        }
        if (!kept) {
          if (PackagePtr provider = finder_.get_provider(alternative)) {
            provider_item = DependencyItem::has_params(provider->name(), std::nullopt, std::nullopt);
            break;
          }
        }
      }
      if (met) continue;
      if (taken) {
        f.choices.push_back(*taken);
      } else if (provider_item) {
        f.choices.push_back(std::move(*provider_item));
      } else if (kept) {
        f.choices.push_back(*kept);
      } else {
        console::out(format("OR Dependency Not Satisfied for %s :( Panic!!\n", text_or_empty(f.pkg->name())));
      }
    }
  }

  // One plain entry (or group choice) of `owner`: the package appended for
  // it, whose dependencies come next, or null.
  PackagePtr resolve_plain(const Package& owner, const DependencyItem& item) {
    if (covered_by_provides(item)) return nullptr;
    if (PackagePtr p = finder_.find_available_ptr(item.package_name)) return resolve_one(item, p);
    if (PackagePtr provider = finder_.get_provider(item)) {
      const DependencyItem replacement = DependencyItem::has_params(provider->name(), std::nullopt, std::nullopt);
      if (PackagePtr p = finder_.find_available_ptr(replacement.package_name)) return resolve_one(replacement, p);
      return nullptr;
    }
    console::out(format("AND Dependency Not Satisfied for %s. Provided package %s not found :( Panic!!\n",
                        text_or_empty(owner.name()), text_or_empty(item.package_name)));
    return nullptr;
  }

  // `p` is the available record that the item names.
  PackagePtr resolve_one(const DependencyItem& item, const PackagePtr& p) {
    if (finder_.counts_as_installed(*p)) {
      if (DebianCompare::compare_equality_string(p->installed_version(), item.required_version,
                                                 item.equality_operator)) {
        return nullptr;
      }
      if (finder_.has_usable_new_version(*p) &&
          DebianCompare::compare_equality_string(p->version(), item.required_version, item.equality_operator) &&
          !contains(p.get())) {
        set_provides(*p, provides_);
        append(p);
        return p;
      }
      return nullptr;
    }
    if (!DebianCompare::compare_equality_string(p->version(), item.required_version, item.equality_operator)) {
      return nullptr;
    }
    if (contains(p.get())) return nullptr;
    append(p);
    set_provides(*p, provides_);
    return p;
  }

  const DependencyFinder& finder_;
  const DependencyNameResolver names_;
  std::vector<PackagePtr>& lst_;
  std::unordered_map<std::string, DependencyItem>& provides_;
  std::unordered_set<const Package*> in_list_;
  std::vector<Frame> stack_;
  const Package* top_ = nullptr;
  std::shared_ptr<Texts> top_texts_;
};

DependencyFinder::DependencyFinder(std::shared_ptr<const PackageMap> available_packages,
                                   std::shared_ptr<const PackageMap> installed_packages,
                                   std::shared_ptr<const ProvidedMap> provided_packages,
                                   std::string native_architecture)
    : available_packages_(std::move(available_packages)),
      installed_packages_(std::move(installed_packages)),
      provided_packages_(std::move(provided_packages)),
      available_(available_packages_ ? available_packages_.get() : &empty_package_map()),
      provided_(provided_packages_ ? provided_packages_.get() : &empty_provided_map()),
      native_architecture_(std::move(native_architecture)) {}

bool DependencyFinder::get_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& lst_dependencies,
                                        std::unordered_map<std::string, DependencyItem>& map_provides) {
  if (!pkg) return true;
  Run(*this, lst_dependencies, map_provides).run(pkg, false);
  return true;
}

bool DependencyFinder::get_reverse_dependencies(const PackagePtr& pkg, std::vector<PackagePtr>& lst_dependencies,
                                                std::unordered_map<std::string, DependencyItem>& map_provides) {
  if (!pkg) return true;
  Run(*this, lst_dependencies, map_provides).run(pkg, true);
  return true;
}

bool DependencyFinder::counts_as_installed(const Package& pkg) const {
  const auto status = pkg.status();
  if (!status) return false;
  return *status == PackageStatusType::INSTALLED || *status == PackageStatusType::UPGRADABLE ||
         (*status == PackageStatusType::DOWNLOADED && treat_downloaded_as_installed_);
}

bool DependencyFinder::has_usable_new_version(const Package& pkg) const {
  const auto status = pkg.status();
  if (!status) return false;
  return *status == PackageStatusType::UPGRADABLE ||
         (*status == PackageStatusType::DOWNLOADED && treat_downloaded_as_installed_);
}

PackagePtr DependencyFinder::find_available_ptr(const OptString& name) const {
  if (!name) return nullptr;
  auto it = available_->find(*name);
  return it == available_->end() ? nullptr : it->second;
}

const Package* DependencyFinder::find_available(const OptString& name) const {
  if (!name) return nullptr;
  auto it = available_->find(*name);
  return it == available_->end() ? nullptr : it->second.get();
}

PackagePtr DependencyFinder::get_provider(const DependencyItem& item) const {
  if (!item.package_name) return nullptr;
  auto it = provided_->find(*item.package_name);
  if (it == provided_->end()) return nullptr;
  // A provider already on the computer (or fetched) wins over one that is
  // merely available, whatever the order of the names.
  PackagePtr first_known;
  for (const std::string& name : split(it->second, ",")) {
    auto found = available_->find(name);
    if (found == available_->end() || !found->second) continue;
    const PackagePtr& p = found->second;
    if (p->status() && *p->status() != PackageStatusType::AVAILABLE) return p;
    if (!first_known) first_known = p;
  }
  return first_known;
}

void DependencyFinder::set_provides(const Package& pkg, std::unordered_map<std::string, DependencyItem>& map_provides) {
  const OptString& provides = pkg.provides();
  if (!provides) return;
  // A foreign record provides names of its own architecture.
  const std::string_view arch = pkg.name() ? name_architecture(*pkg.name()) : std::string_view();
  for (DependencyItem& item : DependencyListParser::convert_string_list_to_dependency_item_list(*provides)) {
    if (!item.package_name) continue;
    if (!arch.empty()) {
      *item.package_name += ':';
      *item.package_name += arch;
    }
    std::string name = *item.package_name;
    map_provides.try_emplace(std::move(name), std::move(item));
  }
}

}  // namespace kest
