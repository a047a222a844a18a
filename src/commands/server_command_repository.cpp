#include "commands/server_command_repository.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <unordered_set>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "util/size_converter.h"
#include "core/kest_system.h"
#include "debian/package_details.h"
#include "core/repository_manager.h"
#include "core/source_manager.h"
#include "util/path.h"
#include "commands/json_answer.h"
#include "commands/request.h"
#include "state/kest_server_system.h"

namespace kest {
namespace {

using command::package_names;
using command::request_value;

// A missing status and any status not named here become an empty text, so the item keeps its
// "status" field and clients see "" instead of a gap.
std::string status_text(std::optional<PackageStatusType> status) {
  if (!status) return "";
  switch (*status) {
    case PackageStatusType::AVAILABLE:
      return "Available";
    case PackageStatusType::INSTALLED:
      return "Installed";
    case PackageStatusType::UPGRADABLE:
      return "Upgradable";
    case PackageStatusType::DOWNLOADED:
      return "Downloaded";
    default:
      return "";
  }
}

// The two marked lists, copied once per answer.
struct MarkedNames {
  std::vector<std::string> to_install;
  std::vector<std::string> to_download;

  // Taking the copies once matters because is_marked runs for each record of an answer, and asking
  // the state each time would copy both lists again and again.
  explicit MarkedNames(const KestServerSystem& css)
      : to_install(css.marked_to_install_packages()), to_download(css.marked_to_download_packages()) {}

  // A downloaded record counts as marked when it is to be installed, an
  // installed one never, any other when it is to be downloaded.
  bool is_marked(const Package& pkg) const {
    const auto status = pkg.status();
    if (status == PackageStatusType::INSTALLED) return false;
    return has(status == PackageStatusType::DOWNLOADED ? to_install : to_download, pkg);
  }

  // The two marks apart: marked to download while the file is still
  // missing, marked to install at home while it is not installed. A
  // package can carry both (downloaded here, installed at home).
  bool download_mark(const Package& pkg) const {
    const auto status = pkg.status();
    if (status == PackageStatusType::INSTALLED || status == PackageStatusType::DOWNLOADED) return false;
    return has(to_download, pkg);
  }
  bool install_mark(const Package& pkg) const {
    return pkg.status() != PackageStatusType::INSTALLED && has(to_install, pkg);
  }

  // The two marks as the fields of a package item.
  std::string fields(const Package& pkg) const {
    return std::string("\"to_download\" : \"") + (download_mark(pkg) ? "true" : "false") + "\", \"to_install\" : \"" +
           (install_mark(pkg) ? "true" : "false") + "\"";
  }

  static bool has(const std::vector<std::string>& list, const Package& pkg) {
    const std::string name = pkg.name().value_or("");
    return std::find(list.begin(), list.end(), name) != list.end();
  }
};

// A leading decimal floating-point number, "." as the decimal point in every
// locale; no number gives 0.
double parse_size(const OptString& text) {
  if (!text) return 0;
  std::string_view s = *text;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  // from_chars accepts a minus sign but no plus sign, so a leading plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  // Reading stops at the first character that does not belong to the number, so "12.5 kB" gives
  // 12.5. A number out of range is an error like no number at all, and both give 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc()) return 0;
  return value;
}

// A record's "Installed-Size" (kilobytes, as dpkg counts them) in bytes;
// 0 without one.
double installed_bytes(const Package& pkg) { return parse_size(pkg.installed_size()) * 1024; }

// A size field's text for a record: empty when the record has none (the
// status file's records have no "Size": nothing is downloaded for them).
std::string size_field(const OptString& size) { return size ? SizeConverter::convert(size) : std::string(); }

std::string installed_size_field(const Package& pkg) {
  return pkg.installed_size() ? SizeConverter::bytes_text(installed_bytes(pkg)) : std::string();
}

// Whether the record is another version of an installed package (the scan
// marks the installed version on it, and an installed record's status is
// "installed"): fetching it upgrades rather than installs anew.
bool is_upgrade(const Package& pkg) {
  return pkg.installed_version() && !pkg.installed_version()->empty() && pkg.installed_version() != pkg.version() &&
         pkg.status() != PackageStatusType::INSTALLED;
}

// The short description: the first line of the record's description.
OptString short_description(const Package& pkg) {
  // Without a line break find gives npos and substr then keeps the whole text. "Text editor\n
  // more" becomes "Text editor", and a missing description stays missing.
  const OptString& text = pkg.description();
  if (!text) return text;
  return text->substr(0, text->find('\n'));
}

// The installed version of a record: the one the scan marks on an
// available record, else a status file record's own (installed or
// upgradable, with no version marked); else nothing.
OptString installed_version_of(const Package& pkg) {
  if (pkg.installed_version()) return pkg.installed_version();
  const auto status = pkg.status();
  return status == PackageStatusType::INSTALLED || status == PackageStatusType::UPGRADABLE ? pkg.version()
                                                                                           : std::nullopt;
}

// The fields shared by every package item, without the closing brace:
// "size" is the download size, "installed_size" the room it takes once
// installed, "installed_version" the version the status file holds (empty
// when none is installed).
std::string item_fields(const Package& pkg) {
  return " { \"name\" : \"" + json::value(pkg.name()) + "\", \"version\" : \"" + json::value(pkg.version()) +
         "\", \"description\" : \"" + json::value(short_description(pkg)) + "\", \"status\" : \"" +
         status_text(pkg.status()) + "\", \"section\" : \"" + json::value(pkg.section()) + "\", \"size\" : \"" +
         size_field(pkg.size()) + "\", \"installed_size\" : \"" + installed_size_field(pkg) +
         "\", \"installed_version\" : \"" + json::value(installed_version_of(pkg)) + "\"";
}

// A package item with its marked flag (browse and marked lists).
std::string browse_item(const Package& pkg, const MarkedNames& marked) {
  return item_fields(pkg) + ", \"marked\" : \"" + (marked.is_marked(pkg) ? "true" : "false") + "\", " +
         marked.fields(pkg) + " } ";
}

// A package item without the marked flag (clean-up and dependency lists).
std::string plain_item(const Package& pkg) { return item_fields(pkg) + " } "; }

// "[ " followed by the browse items joined by ",", then "]".
std::string browse_array(const std::vector<PackagePtr>& packages, const MarkedNames& marked) {
  // Null records are skipped, so the array can be shorter than the list it is given. An empty list
  // gives "[ ]", which is still valid JSON.
  std::vector<std::string> items;
  items.reserve(packages.size());
  for (const auto& p : packages)
    if (p) items.push_back(browse_item(*p, marked));
  return "[ " + join(items, ",") + "]";
}

std::string list_item(const std::string& name, const std::string& description, std::size_t count) {
  return "{ \"name\" : \"" + json::escape_text(name) + "\" , \"description\" : \"" + description +
         "\" , \"count\" : \"" + std::to_string(count) + "\" }";
}

std::string mark_envelope(bool success) {
  return std::string(" { \"success\" : \"") + (success ? "true" : "false") + "\", \"message\" : \"\" } ";
}

// The shortest decimal text that reads back to the same number; whole
// numbers without fraction or exponent.
std::string size_text(double value) {
  // to_chars may choose an exponent for large whole numbers, so those are printed with "%.0f"
  // instead: 2048.0 gives "2048", while 0.5 takes the path below and gives "0.5". The finite test
  // comes first because infinity equals its own floor.
  if (std::isfinite(value) && value == std::floor(value)) return format("%.0f", value);
  // The shortest form of a double needs far fewer than 64 characters, so the error case below is
  // only a fallback.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

int count_value(const OptString& text, int missing) {
  if (!text) return missing;
  // The value is clamped while it is still 64 bits wide. "99999999999" becomes INT_MAX; narrowing
  // first would wrap it to an unrelated number. Negative counts pass through.
  return static_cast<int>(std::clamp<std::int64_t>(parse_leading_int(*text), INT_MIN, INT_MAX));
}

// Knows just the two types that go with named packages. The "all-..." types give nothing here, so
// callers have to test for them first.
std::optional<MarkPackageType> mark_type(const std::string& type) {
  if (type == "to-install") return MarkPackageType::TO_INSTALL;
  if (type == "to-download") return MarkPackageType::TO_DOWNLOAD;
  return std::nullopt;
}

// Hands out a shared pointer, so the repository stays alive while the handler works with it. It is
// null when there is no system yet, and callers must allow for that.
std::shared_ptr<RepositoryManager> repository_of(const KestServerSystem& css) {
  auto kest = css.kest();
  return kest ? kest->repository_manager() : nullptr;
}

// The available record of a name, or nothing.
PackagePtr available_package(const RepositoryManager* repo, const std::string& name) {
  // A null repository or a missing map counts as "not found", which is why callers can pass
  // repo.get() without a check of their own.
  if (!repo || !repo->available_packages()) return nullptr;
  const auto& map = *repo->available_packages();
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

// The answer to marking or unmarking one package: the envelope with the
// marks the package carries now, so that the page shows what the server
// holds ("to_download", "to_install"); several names or none give the
// plain envelope.
std::string one_mark_envelope(KestServerSystem& css, const RepositoryManager* repo, const OptString& package) {
  if (!repo || !package || contains(*package, ";")) return mark_envelope(true);
  const auto pkg = available_package(repo, *package);
  if (!pkg) return mark_envelope(true);
  return " { \"success\" : \"true\", \"message\" : \"\", " + MarkedNames(css).fields(*pkg) + " } ";
}

// One page of the main or the current query, as "get-next" and
// "get-previous" answer it. The caller holds the repository read lock.
std::string page(KestServerSystem& css, const RequestData& data, bool forward) {
  const OptString type = request_value(data, "type");
  // A missing type answers a single blank, while an unknown type leaves the query null and gives
  // an empty array.
  if (!type) return " ";
  const int count = count_value(request_value(data, "count"), 10);
  // Both queries belong to the server state, not to the request, so the place reached in a listing
  // carries over from one request to the next.
  PackageQueryPtr query;
  if (*type == "main") {
    query = css.package_query();
  } else if (*type == "current") {
    query = css.current_query();
  }
  std::vector<PackagePtr> records;
  if (query) records = forward ? query->next(count) : query->previous(count);
  return browse_array(records, MarkedNames(css));
}

// Makes the query current from its first record and answers its first page
// of 21 records. The caller holds the repository read lock.
std::string show_listing(KestServerSystem& css, RequestData& data, PackageQueryPtr query) {
  // The query may have been paged through before, as the one from package_query() can be, so it is
  // set back to the first record.
  if (query) query->set_index(0);
  // This has to come before page(), which gets its query from the state by the type "current". A
  // null query is set as well, so that paging does not go on in the listing shown before.
  css.set_current_query(std::move(query));
  // The request's own type and count are overwritten, so every listing starts with the same page
  // size whatever the client sent.
  data["type"] = "current";
  data["count"] = "20";
  return page(css, data, true);
}

// A non-negative whole number from a request value, at most `most`;
// `missing` for a missing or unreadable one.
std::size_t index_value(const OptString& text, std::size_t missing, std::size_t most) {
  if (!text) return missing;
  std::size_t value = 0;
  const std::string_view s = *text;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be the number. With a limit of 1000, "5000" gives 1000, but "-1", "12a"
  // and an empty text give the missing value. So does a number too large for the type, because
  // reading it is an error and the limit is never reached.
  if (ec != std::errc() || end != s.data() + s.size()) return missing;
  return std::min(value, most);
}

// What the lists know of a name: "true" for a record (available or
// installed), "virtual" for a name only provided by others, else "false".
const char* known_name(const RepositoryManager& repo, const std::string& name) {
  // Real records are tested before provided names, so a name that is both answers "true". The
  // results are string literals and stay valid after the call.
  if ((repo.available_packages() && repo.available_packages()->count(name)) ||
      (repo.installed_packages() && repo.installed_packages()->count(name)))
    return "true";
  if (repo.provided_packages() && repo.provided_packages()->count(name)) return "virtual";
  return "false";
}

// One relation field as a JSON array of entries, each with its text, its
// alternatives' names (once each) and its alternatives as written (name,
// text with constraint), every name with whether the lists know it.
std::string relation_array(const RepositoryManager& repo, const OptString& value) {
  std::vector<std::string> entries;
  if (value) {
    for (const package_details::RelationEntry& entry : package_details::relation_entries(*value)) {
      std::vector<std::string> names, alternatives;
      for (const std::string& name : entry.names)
        names.push_back("{ \"name\" : \"" + json::escape_text(name) + "\", \"known\" : \"" + known_name(repo, name) +
                        "\" }");
      for (const package_details::RelationAlternative& a : entry.alternatives)
        alternatives.push_back("{ \"text\" : \"" + json::escape_text(a.text) + "\", \"name\" : \"" +
                               json::escape_text(a.name) + "\", \"known\" : \"" + known_name(repo, a.name) + "\" }");
      entries.push_back("{ \"text\" : \"" + json::escape_text(entry.text) + "\", \"names\" : [ " + join(names, ", ") +
                        " ], \"alternatives\" : [ " + join(alternatives, ", ") + " ] }");
    }
  }
  return "[ " + join(entries, ", ") + " ]";
}

}  // namespace

std::optional<ServerItemResponse> ServerCommandRepository::cmd_search_packages(KestServerSystem& css,
                                                                               RequestData& get_data_map) {
  const OptString text = request_value(get_data_map, "text");
  // The start has no limit of its own. Paging is carried by the request alone: start 40 with count
  // 20 asks for the third page, and the server's current query is neither used nor changed.
  const std::size_t start = index_value(request_value(get_data_map, "start"), 0, SIZE_MAX);
  // A page is at most a thousand records: the answer stays small.
  const std::size_t count = index_value(request_value(get_data_map, "count"), 20, 1000);
  auto lock = css.read_repository();
  auto repo = repository_of(css);
  std::vector<PackagePtr> found;
  // A missing text or a missing index gives an empty array rather than an error.
  if (text && repo && repo->search_index()) found = repo->search_index()->search(*text, start, count);
  return json::answer(browse_array(found, MarkedNames(css)));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_package_details(KestServerSystem& css,
                                                                                   RequestData& get_data_map) {
  const OptString name = request_value(get_data_map, "package");
  auto lock = css.read_repository();
  auto kest = css.kest();
  auto repo = repository_of(css);
  PackagePtr pkg = name ? available_package(repo.get(), *name) : nullptr;
  if (!pkg && name && repo && repo->installed_packages()) {
    const auto it = repo->installed_packages()->find(*name);
    if (it != repo->installed_packages()->end()) pkg = it->second;
  }
  if (!pkg) return json::answer(json::envelope(false, "No package of that name is in the lists"));
  // Debian's own lists carry the short description only (the long ones
  // are in translation files); the status file has the long one of an
  // installed version.
  OptString description = pkg->description();
  if (repo && repo->installed_packages() && (!description || description->find('\n') == std::string::npos)) {
    const auto it = repo->installed_packages()->find(*pkg->name());
    if (it != repo->installed_packages()->end() && it->second->version() == pkg->version() &&
        it->second->description() && it->second->description()->find('\n') != std::string::npos)
      description = it->second->description();
  }

  // Homepage, maintainer, Replaces and Enhances are not kept by the scan:
  // the record's own list is read for them.
  std::map<std::string, std::string> more;
  if (const auto& sources = repo->source_manager() ? repo->source_manager()->get_sources() : std::vector<SourcePtr>{};
      pkg->source_index() >= 0 && static_cast<std::size_t>(pkg->source_index()) < sources.size()) {
    const std::string path = build_path({repo->repository_dir_path(), sources[pkg->source_index()]->filename()});
    const std::string& full = *pkg->name();
    more =
        package_details::list_fields(path, std::string_view(full).substr(0, full.find(':')),
                                     pkg->version().value_or(""), {"Homepage", "Maintainer", "Replaces", "Enhances"});
  }
  std::vector<std::string> needed;
  if (repo->available_packages())
    for (const std::string& n : package_details::needed_by(*repo->available_packages(), *pkg->name()))
      needed.push_back("\"" + json::escape_text(n) + "\"");

  // What marking it adds: the dependency answer's packages still to fetch.
  std::vector<PackagePtr> unsatisfied, satisfied;
  double adds_size = 0;
  if (kest && pkg->status() != PackageStatusType::INSTALLED)
    kest->get_package_dependencies(pkg, unsatisfied, satisfied);
  for (const PackagePtr& p : unsatisfied) adds_size += parse_size(p->size());
  // The installed version (the status file's) beside the candidate (the
  // lists' record): both when the lists have the name, one of them else.
  PackagePtr installed;
  if (repo->installed_packages()) {
    const auto it = repo->installed_packages()->find(*pkg->name());
    if (it != repo->installed_packages()->end()) installed = it->second;
  }
  const PackagePtr candidate = available_package(repo.get(), *pkg->name());
  std::string installed_size = installed_size_field(*pkg);
  if (installed_size.empty() && installed) installed_size = installed_size_field(*installed);
  auto listed = [&more](const char* key) { return more.count(key) ? OptString(more[key]) : OptString(); };

  auto field = [](const char* key, const std::string& value) {
    return std::string("\"") + key + "\" : \"" + json::escape_text(value) + "\"";
  };
  std::vector<std::string> parts = {
      field("name", *pkg->name()),
      field("version", pkg->version().value_or("")),
      field("status", status_text(pkg->status())),
      field("section", pkg->section().value_or("")),
      field("installed_version", installed ? installed->version().value_or("") : std::string()),
      field("candidate_version", candidate ? candidate->version().value_or("") : std::string()),
      field("size", size_field(pkg->size())),
      field("installed_size", installed_size),
      field("description", description.value_or("")),
      field("homepage", more.count("Homepage") ? more["Homepage"] : std::string()),
      field("maintainer", more.count("Maintainer") ? more["Maintainer"] : std::string()),
      "\"depends\" : " + relation_array(*repo, pkg->depends()),
      "\"pre_depends\" : " + relation_array(*repo, pkg->pre_depends()),
      "\"recommends\" : " + relation_array(*repo, pkg->recommends()),
      "\"suggests\" : " + relation_array(*repo, pkg->suggests()),
      "\"enhances\" : " + relation_array(*repo, listed("Enhances")),
      "\"conflicts\" : " + relation_array(*repo, pkg->conflicts()),
      "\"breaks\" : " + relation_array(*repo, pkg->breaks()),
      "\"replaces\" : " + relation_array(*repo, listed("Replaces")),
      "\"provides\" : " + relation_array(*repo, pkg->provides()),
      "\"needed_by\" : [ " + join(needed, ", ") + " ]",
      field("adds_count", std::to_string(unsatisfied.size())),
      field("adds_size", SizeConverter::convert(size_text(adds_size))),
      field("marked", MarkedNames(css).is_marked(*pkg) ? "true" : "false"),
      MarkedNames(css).fields(*pkg),
  };
  return json::answer(" { " + join(parts, ", ") + " } ");
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_scan_repositories(KestServerSystem& css,
                                                                                 RequestData& get_data_map) {
  if (css.get_status(StatusFlag::REPOSITORY_SCANNING))
    return json::answer(json::envelope(false, "Ongoing Repository Scan"));
  const bool status_file_only = request_value(get_data_map, "mode") == "status-file-only";
  css.thread_scan_repositories(status_file_only);
  return json::answer(json::envelope(true, "Scan repository thread started"));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_main_lists(KestServerSystem& css, RequestData&) {
  // The counts start at 0, so without a repository the answer still has its full set of entries.
  std::size_t available = 0, installed = 0, upgradable = 0, downloaded = 0;
  {
    // One lock covers the four counts, so they describe the same state of the repository. The
    // block releases it before the marked lists are read and the text is built.
    auto lock = css.read_repository();
    if (auto repo = repository_of(css)) {
      if (repo->available_packages()) available = repo->available_packages()->size();
      if (repo->installed_packages()) installed = repo->installed_packages()->size();
      upgradable = repo->upgradable_package_names().size();
      downloaded = repo->downloaded_package_names().size();
    }
  }
  const std::vector<std::string> items = {
      list_item("available", "Available Packages", available),
      list_item("installed", "Installed Packages", installed),
      list_item("upgradable", "Upgradable Packages", upgradable),
      list_item("downloaded", "Downloaded Packages", downloaded),
      list_item("marked-to-download", "Marked to Download Packages", css.marked_to_download_packages().size()),
      list_item("marked-to-install", "Marked to Install Packages", css.marked_to_install_packages().size()),
  };
  return json::answer("[ " + join(items, ",") + "]");
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_sections(KestServerSystem& css, RequestData&) {
  auto kest = css.kest();
  std::shared_ptr<ConfigurationFile> sections_file;
  // The section descriptions come from a configuration file, not from the repository, so they are
  // fetched before the lock is taken. Without the file the sections are still listed, just with no
  // description.
  if (kest && kest->base_manager()) sections_file = kest->base_manager()->get_section_configuration_file();
  std::vector<std::string> items;
  {
    auto lock = css.read_repository();
    auto repo = repository_of(css);
    if (repo && repo->section_map()) {
      for (const auto& [key, list] : *repo->section_map()) {
        const OptString description = sections_file ? sections_file->get_value(key) : std::nullopt;
        items.push_back(list_item(key, json::value(description), list.size()));
      }
    }
  }
  return json::answer("[ " + join(items, ",") + "]");
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_section_packages(KestServerSystem& css,
                                                                                    RequestData& get_data_map) {
  auto lock = css.read_repository();
  const OptString section = request_value(get_data_map, "section");
  auto repo = repository_of(css);
  // These early answers leave the current query alone, so after a request for an unknown section
  // paging goes on in the listing shown before.
  if (!section || !repo || !repo->section_map()) return json::answer(" ");
  auto it = repo->section_map()->find(*section);
  if (it == repo->section_map()->end()) return json::answer(" ");
  return json::answer(show_listing(css, get_data_map, PackageQuery::package_list(it->second, PackageQueryType::SOME)));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_available_packages(KestServerSystem& css,
                                                                                      RequestData& get_data_map) {
  auto lock = css.read_repository();
  // The listing uses the main query itself instead of building a new one, and show_listing sets it
  // back to its start.
  return json::answer(show_listing(css, get_data_map, css.package_query()));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_installed_packages(KestServerSystem& css,
                                                                                      RequestData& get_data_map) {
  auto lock = css.read_repository();
  auto repo = repository_of(css);
  // Without a repository the map is null and is still passed on, so the installed listing takes
  // the same path through show_listing in either case.
  std::shared_ptr<const PackageMap> installed = repo ? repo->installed_packages() : nullptr;
  return json::answer(show_listing(css, get_data_map, PackageQuery::package_map(installed, PackageQueryType::SOME)));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_upgradable_packages(KestServerSystem& css,
                                                                                       RequestData& get_data_map) {
  auto lock = css.read_repository();
  auto repo = repository_of(css);
  std::vector<PackagePtr> list;
  // Without a repository the list stays empty but still becomes the current query. The next page
  // is then empty too, and not a page of some other listing.
  if (repo) list = repo->get_upgradable_packages();
  return json::answer(show_listing(css, get_data_map, PackageQuery::package_list(list, PackageQueryType::SOME)));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_downloaded_packages(KestServerSystem& css,
                                                                                       RequestData& get_data_map) {
  auto lock = css.read_repository();
  auto repo = repository_of(css);
  std::vector<PackagePtr> list;
  if (repo) list = repo->get_downloaded_packages();
  return json::answer(show_listing(css, get_data_map, PackageQuery::package_list(list, PackageQueryType::SOME)));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_cleanup_packages(KestServerSystem& css,
                                                                                    RequestData&) {
  std::vector<std::string> items;
  std::int64_t total = 0;
  {
    auto lock = css.read_repository();
    auto repo = repository_of(css);
    if (repo) {
      for (const auto& name : repo->cleanup_package_names()) {
        auto pkg = available_package(repo.get(), name);
        // A name without an available record is left out of both the items and the total, so the
        // size always matches the list beside it.
        if (!pkg) continue;
        items.push_back(plain_item(*pkg));
        total += parse_leading_int(pkg->size().value_or(""));
      }
    }
  }
  return json::answer(" { \"cleanup\" : [" + join(items, ",") + "], \"cleanup_size\" : \"" +
                      SizeConverter::convert(std::to_string(total)) + "\" } ");
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_package_dependencies(KestServerSystem& css,
                                                                                        RequestData& get_data_map) {
  std::vector<std::string> names = package_names(request_value(get_data_map, "package"));
  const OptString type = request_value(get_data_map, "type");
  if (type == "all-marked-to-download") {
    names = css.marked_to_download_packages();
  } else if (type == "all-marked-to-install") {
    names = css.marked_to_install_packages();
  }

  auto lock = css.read_repository();
  auto kest = css.kest();
  auto repo = repository_of(css);
  std::vector<PackagePtr> selected;
  for (const auto& name : names) {
    auto pkg = available_package(repo.get(), name);
    if (pkg && std::find(selected.begin(), selected.end(), pkg) == selected.end()) selected.push_back(pkg);
  }

  // "recommends" answers as if the project's Recommends choice were the
  // one given (the selection panel shows the difference).
  std::optional<bool> recommends;
  if (const OptString r = request_value(get_data_map, "recommends"); r == "true" || r == "false")
    recommends = r == "true";

  std::vector<PackagePtr> unsatisfied, satisfied;
  if (kest) kest->get_selection_dependencies(selected, unsatisfied, satisfied, recommends);
  std::stable_sort(unsatisfied.begin(), unsatisfied.end(), Package::name_less);
  std::stable_sort(satisfied.begin(), satisfied.end(), Package::name_less);

  auto format_list = [](const std::vector<PackagePtr>& list, double& total) {
    std::vector<std::string> items;
    for (const auto& p : list) {
      items.push_back(plain_item(*p));
      total += parse_size(p->size());
    }
    return join(items, ",");
  };
  double unsatisfied_total = 0, satisfied_total = 0;
  const std::string unsatisfied_items = format_list(unsatisfied, unsatisfied_total);
  const std::string satisfied_items = format_list(satisfied, satisfied_total);
  // As apt's "N upgraded, M newly installed": every package of the answer
  // (missing or downloaded) is either the newer version of an installed
  // one or new, with the size of its files.
  std::size_t upgrade_count = 0, new_count = 0;
  double upgrade_total = 0, new_total = 0;
  for (const auto* group : {&unsatisfied, &satisfied}) {
    for (const PackagePtr& p : *group) {
      const bool upgrade = is_upgrade(*p);
      (upgrade ? upgrade_count : new_count) += 1;
      (upgrade ? upgrade_total : new_total) += parse_size(p->size());
    }
  }
  return json::answer(" { \"satisfied\" : [ " + satisfied_items + " ] , \"unsatisfied\" : [ " + unsatisfied_items +
                      " ] , \"satisfied_size\" : \"" + SizeConverter::convert(size_text(satisfied_total)) +
                      "\", \"unsatisfied_size\" : \"" + SizeConverter::convert(size_text(unsatisfied_total)) +
                      "\", \"overall_size\" : \"" +
                      SizeConverter::convert(size_text(satisfied_total + unsatisfied_total)) +
                      "\", \"upgrade_count\" : \"" + std::to_string(upgrade_count) + "\", \"upgrade_size\" : \"" +
                      SizeConverter::bytes_text(upgrade_total) + "\", \"new_count\" : \"" + std::to_string(new_count) +
                      "\", \"new_size\" : \"" + SizeConverter::bytes_text(new_total) + "\" }");
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_satisfied_downloaded_packages(KestServerSystem& css,
                                                                                                 RequestData&) {
  std::vector<PackagePtr> ready;
  auto lock = css.read_repository();
  auto kest = css.kest();
  auto repo = repository_of(css);
  if (repo) {
    for (const auto& name : repo->downloaded_package_names()) {
      auto pkg = available_package(repo.get(), name);
      if (!pkg) continue;
      std::vector<PackagePtr> unsatisfied, satisfied;
      // A package whose needs could not be computed is not known to be ready.
      if (kest->get_package_dependencies(pkg, unsatisfied, satisfied) && unsatisfied.empty()) ready.push_back(pkg);
    }
  }
  std::stable_sort(ready.begin(), ready.end(), Package::name_less);
  std::vector<std::string> items;
  for (const auto& p : ready) items.push_back(plain_item(*p));
  return json::answer(" [  " + join(items, ",") + " ] ");
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_next(KestServerSystem& css,
                                                                        RequestData& get_data_map) {
  // page() does not lock by itself and expects the caller to hold the lock, here and in the
  // handler for the previous page.
  auto lock = css.read_repository();
  return json::answer(page(css, get_data_map, true));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_previous(KestServerSystem& css,
                                                                            RequestData& get_data_map) {
  auto lock = css.read_repository();
  return json::answer(page(css, get_data_map, false));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_find_package(KestServerSystem& css,
                                                                            RequestData& get_data_map) {
  std::vector<PackagePtr> found;
  auto lock = css.read_repository();
  const OptString package = request_value(get_data_map, "package");
  auto query = css.package_query();
  if (package && query) {
    // The search goes through the main query, so it finds packages that the current listing does
    // not show. The records follow the order of the names in the request, and names not found are
    // left out.
    for (const auto& name : split(*package, ";"))
      if (auto pkg = query->find_package(name)) found.push_back(pkg);
  }
  return json::answer(browse_array(found, MarkedNames(css)));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_find_package_starts_with(KestServerSystem& css,
                                                                                        RequestData& get_data_map) {
  auto lock = css.read_repository();
  auto query = css.current_query();
  std::vector<PackagePtr> found;
  if (query) {
    // The position is set back even when no name was sent, so such a request answers an empty
    // array and still moves the current listing to its start.
    query->set_index(0);
    // Without a name there is nothing to search for.
    if (const OptString package = request_value(get_data_map, "package")) found = query->find_starts_with(*package, 20);
  }
  return json::answer(browse_array(found, MarkedNames(css)));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_get_marked_packages(KestServerSystem& css,
                                                                                   RequestData& get_data_map) {
  const OptString type = request_value(get_data_map, "type");
  if (!type) return json::answer("");
  std::vector<std::string> names;
  if (*type == "to-install") {
    names = css.marked_to_install_packages();
  } else if (*type == "to-download") {
    names = css.marked_to_download_packages();
  }
  auto lock = css.read_repository();
  auto repo = repository_of(css);
  std::vector<PackagePtr> packages;
  // The marks are plain names and can outlive their record, for instance after a new scan. Those
  // without an available record are not shown.
  for (const auto& name : names)
    if (auto pkg = available_package(repo.get(), name)) packages.push_back(pkg);
  // page() knows only "main" and "current". With the request's own "to-install" or "to-download"
  // left in place it would find no query and answer an empty array.
  get_data_map["type"] = "current";

  const OptString count = request_value(get_data_map, "count");
  // A count of "-1" asks for all the records at once. It returns before the query is set, so the
  // listing the user is paging through stays current.
  if (count == "-1") return json::answer(browse_array(packages, MarkedNames(css)));
  // Unlike show_listing, this keeps a count sent by the client and fills in 20 only when there is
  // none.
  if (!count) get_data_map["count"] = "20";
  auto query = PackageQuery::package_list(packages, PackageQueryType::SOME);
  query->set_index(0);
  css.set_current_query(query);
  return json::answer(page(css, get_data_map, true));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_mark_package(KestServerSystem& css,
                                                                            RequestData& get_data_map) {
  const OptString type = request_value(get_data_map, "type");
  if (!type) return json::answer(mark_envelope(false));
  // mark_package looks the names up in the package maps.
  auto lock = css.read_repository();
  auto repo = repository_of(css);
  std::optional<std::vector<std::string>> names;
  MarkPackageType as = MarkPackageType::TO_DOWNLOAD;
  if (*type == "all-downloaded") {
    if (repo) names = repo->downloaded_package_names();
    as = MarkPackageType::TO_INSTALL;
  } else if (*type == "all-upgradable") {
    if (repo) names = repo->upgradable_package_names();
    as = MarkPackageType::TO_DOWNLOAD;
  } else if (auto t = mark_type(*type)) {
    if (const OptString package = request_value(get_data_map, "package")) names = package_names(package);
    as = *t;
  }
  if (!names) return json::answer(mark_envelope(false));
  css.mark_packages(as, *names);
  if (!mark_type(*type)) return json::answer(mark_envelope(true));
  return json::answer(one_mark_envelope(css, repo.get(), request_value(get_data_map, "package")));
}

std::optional<ServerItemResponse> ServerCommandRepository::cmd_unmark_package(KestServerSystem& css,
                                                                              RequestData& get_data_map) {
  const OptString type = request_value(get_data_map, "type");
  if (!type) return json::answer(mark_envelope(false));
  if (*type == "all-to-download") {
    css.clear_marked_packages(MarkPackageType::TO_DOWNLOAD);
    return json::answer(mark_envelope(true));
  }
  if (*type == "all-to-install") {
    css.clear_marked_packages(MarkPackageType::TO_INSTALL);
    return json::answer(mark_envelope(true));
  }
  const auto t = mark_type(*type);
  const OptString package = request_value(get_data_map, "package");
  if (!t || !package) return json::answer(mark_envelope(false));
  css.unmark_package(*t, *package);
  auto lock = css.read_repository();
  return json::answer(one_mark_envelope(css, repository_of(css).get(), package));
}

}  // namespace kest
