#include "core/source_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

#include "os/platform.h"
#include "os/line_reader.h"
#include "debian/deb822_source.h"
#include "util/console.h"
#include "util/path.h"
#include "util/text.h"

namespace kest {
namespace {

void print_error(const std::string& message) { console::out(format("Error : %s\n", message.c_str())); }

// Calls `on_entry` with the name and path of every entry of the directory,
// in apt's order ("sources.list" first, then the others by name), until it
// returns false. False, with a message, when the directory cannot be
// listed.
bool for_each_entry(const std::string& dir,
                    const std::function<bool(const std::string& name, const std::string& path)>& on_entry,
                    std::string* error) {
  std::vector<std::pair<std::string, std::string>> entries;
  const auto names = platform::directory_entries(dir);
  if (!names) {
    *error = format("Failed to read directory '%s'", dir.c_str());
    return false;
  }
  for (const std::string& name : *names) entries.emplace_back(name, build_path({dir, name}));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const bool a_main = a.first == "sources.list", b_main = b.first == "sources.list";
    if (a_main != b_main) return a_main;
    return a.first < b.first;
  });
  for (const auto& [name, path] : entries)
    if (!on_entry(name, path)) return true;
  return true;
}

// The dpkg names of the architectures, native first, each once.
std::vector<std::string> dpkg_architectures(const std::string& native_list_directory,
                                            const std::vector<std::string>& foreign) {
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  const std::string native = trim(native_list_directory);
  // "binary-amd64" becomes "amd64", 7 being the length of "binary-"; a name without that prefix is
  // taken whole.
  add(starts_with(native, "binary-") ? native.substr(7) : native);
  for (const std::string& name : foreign) add(trim(name));
  return names;
}

}  // namespace

// architectures_ is computed from the member architecture_, because the parameter has been moved
// from by then. This relies on architecture_ being declared first in the class.
SourceManager::SourceManager(std::string sources_dir_path, std::string architecture,
                             std::vector<std::string> foreign_architectures)
    : status_source_(Source::only_filename("status")),
      sources_dir_path_(std::move(sources_dir_path)),
      architecture_(std::move(architecture)),
      architectures_(dpkg_architectures(architecture_, foreign_architectures)) {}

// The pins must be read before sorting. The status source is added after it, so it gets no pin and
// stays last.
bool SourceManager::scan_sources() {
  scan_repository_lists();
  scan_constraints();
  sort_sources();
  status_source_ = Source::only_filename("status");
  sources_list_.push_back(status_source_);
  return true;
}

bool SourceManager::scan_repository_lists() {
  // The keys tell which sources were already added, across all files. They are cleared together
  // with the list, or a rescan would take every source for a duplicate.
  sources_list_.clear();
  sources_key_list_.clear();
  auto add_entry = [&](const SourceEntry& entry) {
    for (SourcePtr& source : sources_from_entry(entry, architectures_, sources_key_list_))
      sources_list_.push_back(std::move(source));
  };
  std::string error;
  const bool listed = for_each_entry(
      sources_dir_path_,
      [&](const std::string& name, const std::string& path) {
        if (ends_with(name, ".sources")) {
          std::string text;
          const bool read = read_lines(
              path,
              [&](std::string_view line) {
                // The lines arrive without their ends. The newline is put back because blank lines
                // separate the stanzas.
                text.append(line);
                text.push_back('\n');
              },
              &error);
          // A stanza cut short by a failed read could name the wrong lists.
          if (read)
            for (const SourceEntry& entry : parse_deb822_sources(text)) add_entry(entry);
          return read;
        }
        // There is no dot in the test, so a file named just "list" is read too, while
        // "sources.list.save" is not.
        if (!ends_with(name, "list")) return true;
        return read_lines(
            path,
            [&](std::string_view line) {
              // Lines that give no entry are skipped. Entries are added as they are read, so those
              // before a failed read remain.
              if (const std::optional<SourceEntry> entry = parse_source_line(line)) add_entry(*entry);
            },
            &error);
      },
      &error);
  // The first failure ends the scan; what was read before it stays.
  if (!listed || !error.empty()) print_error(error);
  return true;
}

bool SourceManager::scan_constraints() {
  constraints_list_.clear();
  std::string error;
  const bool listed = for_each_entry(
      sources_dir_path_,
      [&](const std::string& name, const std::string& path) {
        if (name != "preferences" && !ends_with(name, ".pref")) return true;
        std::string text;
        const bool read = read_lines(
            path,
            [&](std::string_view line) {
              text.append(line);
              text.push_back('\n');
            },
            &error);
        // Stanzas read before a failure are kept; returning `read` then ends the scan.
        for (AptConstraintPtr& constraint : AptConstraint::parse_stanzas(text))
          constraints_list_.push_back(std::move(constraint));
        return read;
      },
      &error);
  if (!listed || !error.empty()) print_error(error);
  // sort_sources relies on this order.
  AptConstraintSorter::sort(constraints_list_);
  return true;
}

// Works in passes: each pass takes its matches out of sources_list_ and leaves the rest, in
// unchanged order, for the next.
void SourceManager::sort_sources() {
  std::vector<SourcePtr> result;
  result.reserve(sources_list_.size());
  // Moves the sources that `take` accepts to the result, in list order.
  auto move_matching = [&](const std::function<bool(Source&)>& take) {
    std::vector<SourcePtr> remaining;
    for (SourcePtr& source : sources_list_) {
      if (take(*source)) {
        result.push_back(std::move(source));
      } else {
        remaining.push_back(std::move(source));
      }
    }
    sources_list_ = std::move(remaining);
  };
  // Highest priority first: a source keeps the strongest pin that selects it.
  for (const AptConstraintPtr& constraint : constraints_list_) {
    // A source taken here is gone from later passes, so the first matching pin wins. With pins
    // 1001 and 500 both matching, it gets 1001.
    move_matching([&](Source& source) {
      if (!source.is_selected_by(*constraint)) return false;
      source.set_constraint(constraint);
      return true;
    });
  }
  // The text may stand anywhere: "trusty-updates" and "trusty-proposed-updates" match,
  // "trusty-security" does not.
  move_matching([](Source& source) { return contains(source.release(), "updates"); });
  move_matching([](Source&) { return true; });
  sources_list_ = std::move(result);
}

bool SourceManager::check_ppa_exists(const std::string& ppa) const {
  return std::any_of(sources_list_.begin(), sources_list_.end(),
                     [&](const SourcePtr& source) { return source->ppa_short() == ppa; });
}

std::vector<SourcePtr> SourceManager::get_sources_from_ppa(const std::string& ppa) const {
  std::vector<SourcePtr> found;
  for (const SourcePtr& source : sources_list_)
    if (source->ppa_short() == ppa) found.push_back(source);
  return found;
}

bool SourceManager::create_ppa_source_list(const std::string& ppa, const std::string& source_entry_contents,
                                           const std::string& release) {
  if (check_ppa_exists(ppa)) return false;
  std::string name = replace_all(replace_all(ppa, "ppa:", ""), "/", "-");
  if (!release.empty()) name += "-" + release;
  name += ".list";
  // The list belongs directly in the sources directory: a name that still
  // holds a separator could point anywhere else.
  if (contains(name, "/") || contains(name, "\\")) return false;

  const std::string path = build_path({sources_dir_path_, name});
  // "x": create exclusively, so an existing list is never overwritten.
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (!file) {
    print_error(format("Failed to create file '%s': %s", path.c_str(), std::generic_category().message(errno).c_str()));
    return false;
  }
  const bool written =
      std::fwrite(source_entry_contents.data(), 1, source_entry_contents.size(), file) == source_entry_contents.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    print_error(format("Failed to write file '%s': %s", path.c_str(),
                       std::generic_category().message(written ? errno : write_errno).c_str()));
    // A half-written list would be read by the next scan; it is ours to remove.
    std::error_code ec;
    std::filesystem::remove(fs_path(path), ec);
    return false;
  }
  return true;
}

}  // namespace kest
