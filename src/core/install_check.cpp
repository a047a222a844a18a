/*
 * Asks apt-get which archives an installation would need and compares its answer with the
 * repository's records and downloaded names. check() drops what is installed, makes a scratch
 * directory and runs apt-get with the arguments from apt_arguments(), which gets its list
 * directory from apt_list_directory(). parse_uri_lines() turns the output into names and versions,
 * and check() sorts them into held, missing and unknown. If apt-get or a scratch directory is not
 * to be had, the caller's finder list is returned instead. The scratch directory must outlive the
 * run, because the arguments point into it.
 */
#include "core/install_check.h"

#include <algorithm>
#include <random>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "os/base_manager.h"
#include "os/which.h"
#include "os/process_manager.h"
#include "core/project.h"
#include "debian/source.h"
#include "core/repository_manager.h"
#include "util/encoding.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

std::string last_path_element(std::string_view uri) {
  const std::size_t slash = uri.rfind('/');
  // "%3a" and the other %XX escapes apt puts in archive file names.
  return *percent_decode(slash == std::string_view::npos ? uri : uri.substr(slash + 1), StrayPercent::kept);
}

// A scratch directory under the program's temporary directory, removed
// with its contents when the object goes.
class Scratch {
 public:
  // A new directory of a random name (create_directory fails for a name
  // that exists, so two checks never share one).
  explicit Scratch(const std::string& parent) {
    std::error_code ec;
    // An error here is not reported on its own: create_directory below then fails too and path_
    // stays empty, which the caller has to test.
    fs::create_directories(fs_path(parent), ec);
    std::random_device random;
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      const std::string candidate = build_path({parent, "install-check-" + std::to_string(random())});
      if (fs::create_directory(fs_path(candidate), ec) && !ec) path_ = candidate;
    }
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(fs_path(path_), ec);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::vector<std::string> InstallCheck::apt_arguments(const std::string& apt_get, const std::string& scratch,
                                                     const Project& project, const std::vector<PackagePtr>& packages) {
  std::string arch = project.architecture().value_or("");
  // "binary-" is 7 characters long, so "binary-amd64" becomes "amd64", the form apt knows.
  if (arch.starts_with("binary-")) arch.erase(0, 7);
  // The native architecture comes first, then the foreign ones, as in "amd64,i386".
  std::string architectures = arch;
  for (const std::string& foreign : project.foreign_architectures()) architectures += "," + foreign;
  const std::string cache = build_path({scratch, "cache"});
  std::vector<std::string> args = {
      apt_get,
      "-q",
      "--print-uris",
      "-o",
      "Dir::State::status=" + project.status_file(),
      "-o",
      "Dir::State::Lists=" + apt_list_directory(project.list_directory(), scratch),
      "-o",
      "Dir::State::extended_states=" + build_path({scratch, "extended_states"}),
      "-o",
      "Dir::Etc::SourceList=" + project.sources_list_file(),
      "-o",
      "Dir::Etc::SourceParts=" + project.sources_directory(),
      "-o",
      "Dir::Etc::Preferences=" + project.preferences_file(),
      "-o",
      "Dir::Etc::PreferencesParts=" + project.sources_directory(),
      "-o",
      "Dir::Cache=" + cache,
      "-o",
      "Dir::Cache::pkgcache=" + build_path({cache, "pkgcache.bin"}),
      "-o",
      "Dir::Cache::srcpkgcache=" + build_path({cache, "srcpkgcache.bin"}),
      "-o",
      "Dir::Cache::archives=" + build_path({scratch, "archives"}),
      "-o",
      "Dir::Log=" + scratch,
      "-o",
      "Debug::NoLocking=1",
      "-o",
      "APT::Get::AllowUnauthenticated=true",
      "-o",
      std::string("APT::Install-Recommends=") + (project.install_recommends() ? "true" : "false"),
  };
  // Without a known architecture both settings are left out and apt falls back to its own.
  if (!arch.empty()) {
    args.insert(args.end(), {"-o", "APT::Architecture=" + arch, "-o", "APT::Architectures=" + architectures});
  }
  args.push_back("install");
  for (const PackagePtr& p : packages) {
    // The exact version is pinned, as in "libc6=2.36-9", so that apt judges the selected record
    // and not another candidate.
    if (p && p->name()) args.push_back(*p->name() + "=" + p->version().value_or(""));
  }
  return args;
}

std::string InstallCheck::apt_list_directory(const std::string& list_directory, const std::string& scratch) {
  std::vector<std::string> names;
  bool renamed = false;
  std::error_code ec;
  // With the error_code forms an unreadable or absent directory ends the loop instead of throwing;
  // with no names gathered, the directory is returned as it came.
  for (fs::directory_iterator it(list_directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status does not follow links, so links are skipped along with subdirectories.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    names.push_back(it->path().filename().string());
    // One differing name is enough: apt reads a single list directory, so every list must then be
    // linked into the new one.
    renamed = renamed || apt_list_name(names.back()) != names.back();
  }
  if (!renamed || scratch.empty()) return list_directory;
  const std::string lists = build_path({scratch, "lists"});
  fs::create_directories(build_path({lists, "partial"}), ec);
  if (ec) return list_directory;
  for (const std::string& name : names) {
    std::error_code link_ec;
    // The target is made absolute because a relative one would be resolved from the link's own
    // directory. A link that cannot be made is passed over; if two names map to one apt name, the
    // first link stays.
    fs::create_symlink(fs::absolute(build_path({list_directory, name}), link_ec),
                       build_path({lists, apt_list_name(name)}), link_ec);
  }
  return lists;
}

std::vector<InstallCheck::UriLine> InstallCheck::parse_uri_lines(const std::vector<std::string>& output,
                                                                 const std::string& native) {
  std::vector<UriLine> lines;
  for (const std::string& raw : output) {
    const std::string line = trim(raw);
    // Progress text and other lines that do not open with a quote are skipped.
    if (line.size() < 2 || line.front() != '\'') continue;
    const std::size_t close = line.find('\'', 1);
    if (close == std::string::npos) continue;
    UriLine entry;
    entry.uri = line.substr(1, close - 1);
    const std::vector<std::string> fields = split(trim(line.substr(close + 1)), " ");
    if (fields.empty()) continue;
    std::string file = fields[0];
    if (ends_with(file, ".deb")) file.resize(file.size() - 4);
    // Splitting comes before decoding, so an underscore written as an escape cannot add a part.
    // "fonts_1%3a6.0_all" gives "fonts", "1:6.0" and "all".
    const std::vector<std::string> parts = split(file, "_");
    if (parts.size() != 3) continue;
    entry.name = *percent_decode(parts[0], StrayPercent::kept);
    entry.version = *percent_decode(parts[1], StrayPercent::kept);
    const std::string arch = *percent_decode(parts[2], StrayPercent::kept);
    // The name has to match the keys of the available packages: with native "amd64", an "i386"
    // file of libc6 becomes "libc6:i386", while "all" and "none" stay bare.
    if (arch != "all" && arch != "none" && arch != native && !native.empty()) entry.name += ":" + arch;
    lines.push_back(std::move(entry));
  }
  return lines;
}

InstallCheckResult InstallCheck::check(const BaseManager& base, const Project& project, const RepositoryManager& repo,
                                       const std::vector<PackagePtr>& selection,
                                       const std::vector<PackagePtr>& finder_missing) {
  InstallCheckResult result;
  std::vector<PackagePtr> wanted;
  for (const PackagePtr& p : selection) {
    if (p && p->status() != PackageStatusType::INSTALLED) wanted.push_back(p);
  }
  const OptString apt_get = Which::which("apt-get", base);
  if (!apt_get) {
    result.missing = finder_missing;
    result.message = "apt-get is not on this computer: the dependency finder's list is the answer";
    return result;
  }
  // Set before the early return: a selection with nothing left to install counts as answered, and
  // ready() is true.
  result.checked_by_apt = true;
  if (wanted.empty()) return result;

  Scratch scratch(base.get_temporary_directory());
  if (scratch.path().empty()) {
    result.checked_by_apt = false;
    result.missing = finder_missing;
    result.message = "No temporary directory for the check: the dependency finder's list is the answer";
    return result;
  }
  std::error_code ec;
  fs::create_directories(fs_path(build_path({scratch.path(), "cache"})), ec);
  // The archive directory starts empty, so apt prints a line for each archive it needs, including
  // those the project already holds; the loop at the end tells them apart.
  fs::create_directories(fs_path(build_path({scratch.path(), "archives", "partial"})), ec);

  ProcessManager process;
  std::vector<std::string> output;
  std::optional<int> status;
  // Both handlers are connected before run(), since output and status are read as soon as it
  // returns.
  process.output_changed.connect([&output](const std::string& line) { output.push_back(line); });
  process.finished.connect([&status](int code) { status = code; });
  process.run(apt_arguments(*apt_get, scratch.path(), project, wanted), scratch.path());

  // An empty status means that no exit code was reported; it is treated like a refusal by apt.
  if (!status || *status != 0) {
    result.resolvable = false;
    std::vector<std::string> errors;
    for (const std::string& line : output) {
      const std::string text = trim(line);
      // The "E:" mark is cut off, so "E: Unable to locate package x" is reported as "Unable to
      // locate package x".
      if (text.starts_with("E:")) errors.push_back(trim(text.substr(2)));
    }
    result.message = errors.empty() ? "apt-get could not compute the installation" : join(errors, " ");
    return result;
  }

  // The same prefix is cut as in apt_arguments(); otherwise "amd64" would not equal "binary-amd64"
  // and native packages would get a suffix.
  std::string native = project.architecture().value_or("");
  if (native.starts_with("binary-")) native.erase(0, 7);
  const auto& downloaded = repo.downloaded_package_names();
  const std::unordered_set<std::string> downloaded_names(downloaded.begin(), downloaded.end());
  const auto& available = *repo.available_packages();
  for (const UriLine& line : parse_uri_lines(output, native)) {
    auto it = available.find(line.name);
    const PackagePtr record = it == available.end() ? nullptr : it->second;
    // A matching name is not enough: if the record's file differs from the one in the address, as
    // with another version, the package goes to unknown.
    const bool same_file = record && record->download_file_name() == last_path_element(line.uri);
    if (!same_file) {
      result.unknown.push_back(line.name + " " + line.version);
      continue;
    }
    // Both the record's status and the list of downloaded names must agree before a package counts
    // as held.
    const bool held = record->status() == PackageStatusType::DOWNLOADED && downloaded_names.count(line.name) != 0;
    if (!held) result.missing.push_back(record);
  }
  std::sort(result.missing.begin(), result.missing.end(), Package::name_less);
  std::sort(result.unknown.begin(), result.unknown.end());
  return result;
}

}  // namespace kest
