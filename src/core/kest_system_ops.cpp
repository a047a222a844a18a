// Downloads and installation of the facade.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "os/base_manager.h"
#include "os/compressor.h"
#include "os/md5sum.h"
#include "os/platform.h"
#include "os/which.h"
#include "core/download_manager.h"
#include "os/downloader.h"
#include "core/installation_manager.h"
#include "core/kest_system.h"
#include "core/project.h"
#include "debian/release_file.h"
#include "debian/package_list_reader.h"
#include "core/release_verifier.h"
#include "debian/source_keys.h"
#include "core/trust_settings.h"
#include "core/repository_manager.h"
#include "core/source_manager.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCheckedAtHome = kSignatureCheckedAtHome;

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The downloader of a list item that failed a check of ours, or was never
// fetched: its figures are the real download's (when there was one), its
// error message says why the list was not taken.
class CheckedDownloader final : public Downloader {
 public:
  CheckedDownloader(std::shared_ptr<Downloader> fetched, std::string message)
      : fetched_(std::move(fetched)), message_(std::move(message)) {}
  void start() override {}
  void stop() override {}
  int progress() const override { return fetched_ ? fetched_->progress() : 0; }
  OptString transfer_rate() const override { return fetched_ ? fetched_->transfer_rate() : std::nullopt; }
  OptString size() const override { return fetched_ ? fetched_->size() : std::nullopt; }
  OptString output() const override { return fetched_ ? fetched_->output() : std::nullopt; }
  OptString error_message() const override { return message_; }

 private:
  std::shared_ptr<Downloader> fetched_;
  std::string message_;
};

// Why a package file the program says it finished is not whole: missing,
// empty, or shorter than its list says (a full disk cuts files short while
// the program still reports success); absent otherwise. A file of the
// wrong content is the digest check's business.
// "No space left on device for <file>" when the file's directory has less
// room than the package needs; absent otherwise.
OptString no_space_for(const std::string& path, const Package& pkg) {
  const std::int64_t expected = pkg.size() ? parse_leading_int(*pkg.size()) : 0;
  std::error_code ec;
  const fs::space_info space = fs::space(fs::path(path).parent_path(), ec);
  if (ec || expected <= 0 || space.available >= static_cast<std::uintmax_t>(expected)) return std::nullopt;
  return "No space left on device for " + fs::path(path).filename().string();
}

OptString short_package_file(const OptString& path, const Package& pkg) {
  if (!path) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(*path, ec);
  const std::int64_t expected = pkg.size() ? parse_leading_int(*pkg.size()) : 0;
  if (!ec && size > 0 && (expected <= 0 || size >= static_cast<std::uintmax_t>(expected))) return std::nullopt;
  const std::string name = fs::path(*path).filename().string();
  if (OptString full = no_space_for(*path, pkg)) return full;
  if (ec) return "The downloaded file " + name + " is missing";
  return format("The downloaded file %s is incomplete (%ju of %jd bytes)", name.c_str(), size,
                static_cast<intmax_t>(expected));
}

}  // namespace

std::shared_ptr<DownloadManager> KestSystem::download_manager() const {
  std::lock_guard lock(members_mutex_);
  return dl_mgr_;
}

void KestSystem::set_download_manager(std::shared_ptr<DownloadManager> manager) {
  std::lock_guard lock(members_mutex_);
  dl_mgr_ = std::move(manager);
}

void KestSystem::download_stop() {
  stop_requested_ = true;
  if (auto manager = download_manager()) manager->stop();
}

std::vector<ListDownload> KestSystem::fetch_release_files(const std::vector<SourcePtr>& sources) {
  auto proj = project();
  if (!proj) return {};
  // A manager of its own with no items, made current so that a stop
  // reaches the fetch that runs.
  auto fetcher = DownloadManager::from_sources({}, proj->list_temp_directory(), base_mgr_);
  set_download_manager(fetcher);
  TrustSettings trust(proj->sources_directory());
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  // One check per release, however many components and architectures
  // share it.
  std::map<std::string, ReleaseDecision> decisions;
  for (const SourcePtr& source : sources) {
    if (!source || source->link().empty()) continue;
    const std::string directory = ReleaseFile::directory_link(*source);
    if (decisions.contains(directory)) continue;
    ReleaseDecision& decision = decisions[directory];
    if (stop_requested_) {
      decision.refused = "Stopped";
      continue;
    }
    decision = check_release(*proj, *fetcher, trust, *source, now);
  }

  std::vector<ListDownload> lists;
  for (const SourcePtr& source : sources) {
    if (!source || source->link().empty()) continue;
    const ReleaseDecision& decision = decisions[ReleaseFile::directory_link(*source)];
    if (source->architecture() == "all" && (!decision.release || !decision.release->has_architecture_all_lists()))
      continue;
    lists.push_back({.source = source, .refused = decision.refused, .release = decision.release});
  }
  return lists;
}

KestSystem::ReleaseDecision KestSystem::check_release(const Project& proj, DownloadManager& fetcher,
                                                      TrustSettings& trust, const Source& source, std::int64_t now) {
  ReleaseDecision decision;
  const std::string directory = ReleaseFile::directory_link(source);
  const std::string prefix = ReleaseFile::local_name_prefix(source);
  const std::string id = TrustSettings::release_id(prefix);
  if (prefix.empty()) {
    decision.refused = "Signature check failed for " + directory + ": the release has no local name";
    return decision;
  }

  // The fetched files wait in the temporary directory until the verdict.
  std::vector<std::string> fetched_names;
  auto fetch = [&](const std::string& name, std::string* error) -> OptString {
    if (stop_requested_) return std::nullopt;
    const std::string filename = prefix + name;
    if (!fetcher.fetch(directory + name, filename, error)) return std::nullopt;
    fetched_names.push_back(name);
    return build_path({proj.list_temp_directory(), filename});
  };
  auto discard = [&] {
    for (const std::string& name : fetched_names)
      remove_quietly(build_path({proj.list_temp_directory(), prefix + name}));
  };

  FetchedRelease files;
  std::string in_release_error, release_error;
  files.in_release = fetch("InRelease", &in_release_error);
  if (files.in_release && !ReleaseVerifier::is_clear_signed_file(*files.in_release)) {
    // Not signed at all: no InRelease for the verdict.
    discard();
    fetched_names.clear();
    files.in_release.reset();
  }
  if (!files.in_release) {
    files.release = fetch("Release", &release_error);
    std::string signature_error;
    if (files.release) files.release_gpg = fetch("Release.gpg", &signature_error);
  }
  if (stop_requested_) {
    discard();
    decision.refused = "Stopped";
    return decision;
  }
  // A release counts as unsigned only when the repository has no release
  // file at all ("not found"); one that could not be fetched says why, and
  // no permission for unsigned lists applies to it.
  const bool fetched_any = files.in_release || files.release;
  if (!fetched_any && !in_release_error.empty() &&
      (!is_not_found_failure(in_release_error) || !is_not_found_failure(release_error))) {
    const std::string& why = is_not_found_failure(in_release_error) ? release_error : in_release_error;
    discard();
    trust.record_check(id, {.verified = false, .message = "could not be fetched: " + why});
    decision.refused = directory + "InRelease could not be fetched: " + why;
    return decision;
  }

  // Where signatures cannot be checked (Windows), a signed release is read
  // as it is: its lists are still checked against its sums, and the kept
  // release files are checked on the home computer before anything of the
  // project is copied into apt or installed.
  std::optional<ReleaseFile> unchecked;
  if (!platform::checks_release_signatures()) unchecked = ReleaseVerifier::read_unverified(files);
  ReleaseVerdict verdict =
      unchecked ? ReleaseVerdict{}
                : ReleaseVerifier::verify_release(files, keys_of_source(source.signed_by(), proj.keys_directory()),
                                                  proj.list_temp_directory(), now);
  // A good signature on another suite's release (the same key signs them
  // all) must not pass for this suite's lists, nor a release read unchecked.
  const ReleaseFile* named = unchecked ? &*unchecked
                             : verdict.type == ReleaseVerdictType::VERIFIED && verdict.release ? &*verdict.release
                                                                                              : nullptr;
  if (named) {
    if (const OptString problem = named->suite_problem(source.release())) {
      const std::string why = *problem;
      if (unchecked) verdict.checked = files.in_release ? "InRelease" : "Release";
      unchecked.reset();
      verdict.type = ReleaseVerdictType::BAD;
      verdict.problem = why;
      verdict.release.reset();
    }
  }
  // Only what was just fetched stays: an older file of another name would
  // describe other lists.
  auto keep_fetched = [&] {
    for (std::string_view name : ReleaseFile::kNames) {
      const std::string filename = prefix + std::string(name);
      const std::string path = build_path({proj.list_directory(), filename});
      if (std::find(fetched_names.begin(), fetched_names.end(), name) == fetched_names.end()) {
        remove_quietly(path);
        continue;
      }
      const std::string from = build_path({proj.list_temp_directory(), filename});
      std::error_code ec;
      fs::rename(from, path, ec);
      if (ec) {
        console::out("Error : Failed to move file '" + from + "': " + ec.message() + "\n");
        remove_quietly(from);
      }
    }
  };

  if (unchecked) {
    keep_fetched();
    trust.record_check(id, {.verified = false, .message = kCheckedAtHome, .checked_at_home = true});
    decision.release = std::make_shared<const ReleaseFile>(std::move(*unchecked));
    return decision;
  }

  switch (verdict.type) {
    case ReleaseVerdictType::VERIFIED:
      keep_fetched();
      trust.record_check(id, {.verified = true, .message = ""});
      decision.release = std::make_shared<const ReleaseFile>(*verdict.release);
      break;
    case ReleaseVerdictType::BAD:
      discard();
      trust.record_check(id, {.verified = false, .message = verdict.problem});
      decision.refused = "Signature check failed for " + directory + verdict.checked + ": " + verdict.problem;
      break;
    case ReleaseVerdictType::UNSIGNED:
      if (!trust.allows_unsigned(id)) {
        discard();
        trust.record_check(id, {.verified = false, .message = "not signed"});
        decision.refused = directory + " is not signed; allow it in the trust settings to download it";
        break;
      }
      keep_fetched();
      trust.record_check(id, {.verified = false, .message = "not signed; downloaded as allowed"});
      if (verdict.release) decision.release = std::make_shared<const ReleaseFile>(*verdict.release);
      break;
  }
  return decision;
}

OptString KestSystem::put_list_in_place(const Project& proj, const ListDownload& list, const std::string& fetched) {
  const Source& source = *list.source;
  const bool xz = ends_with(fetched, ".xz");
  std::string address = source.link();
  if (xz && ends_with(address, ".gz")) address = address.substr(0, address.size() - 3) + ".xz";
  const std::string mismatch = "Hash mismatch for " + address;
  const std::string name = fs::path(Compressor::plain_name(fetched)).filename().string();
  const std::string checked = build_path({proj.list_temp_directory(), name});
  const std::string target = build_path({proj.list_directory(), name});

  // The entry of the file as fetched, else of the plain list.
  std::optional<ReleaseFile::IndexEntry> entry;
  bool plain_entry = false;
  if (list.release) {
    const std::string directory = ReleaseFile::directory_link(source);
    const std::string relative = starts_with(address, directory) ? address.substr(directory.size()) : "";
    if (!relative.empty()) {
      entry = list.release->sha256_entry(relative);
      if (!entry) {
        entry = list.release->sha256_entry(Compressor::plain_name(relative));
        plain_entry = entry.has_value();
      }
    }
    if (!entry || (!plain_entry && MD5Sum::get_sha256(fetched) != entry->sha256)) {
      remove_quietly(fetched);
      return mismatch;
    }
  }
  if (const OptString program = Compressor::missing_program(fetched, *base_mgr_)) {
    // Windows has no xz of its own; a copy in the bin directory is used.
    remove_quietly(fetched);
    return "Failed to decompress " + address + ": " + *program + " is not installed (it may be put in " +
           base_mgr_->get_bin_directory() + ")";
  }
  if (!Compressor::decompress(fetched, checked, *base_mgr_)) {
    remove_quietly(checked);
    return "Failed to decompress " + address;
  }
  if (plain_entry && MD5Sum::get_sha256(checked) != entry->sha256) {
    remove_quietly(checked);
    return mismatch;
  }
  // The scan would refuse it; it never takes the place of a list.
  std::error_code size_ec;
  if (fs::file_size(checked, size_ec) > PackageListReader::kMaxListBytes && !size_ec) {
    remove_quietly(checked);
    return address + " is larger than 1 GiB once decompressed; refused";
  }
  std::error_code ec;
  fs::rename(checked, target, ec);
  if (ec) {
    remove_quietly(checked);
    return "Failed to move " + checked + ": " + ec.message();
  }
  return std::nullopt;
}

bool KestSystem::download_repositories(const std::vector<ListDownload>& lists) {
  auto proj = project();
  if (!proj) return false;
  // The manager's items are the lists not refused; `item_of` turns its
  // indices back into indices of `lists`.
  std::vector<SourcePtr> wanted;
  std::vector<int> item_of;
  std::vector<bool> xz_first;
  const bool can_unxz = Which::which("xz", *base_mgr_).has_value();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].refused || !lists[i].source || lists[i].source->link().empty()) continue;
    wanted.push_back(lists[i].source);
    item_of.push_back(static_cast<int>(i));
    // The smallest form the release names and this computer can unpack:
    // ".xz" where it is smaller than ".gz" (8.8 MB against 12.1 MB for
    // Debian 12's main list), or the only one named.
    bool xz = false;
    const std::string& link = lists[i].source->link();
    const std::string directory = ReleaseFile::directory_link(*lists[i].source);
    if (can_unxz && lists[i].release && ends_with(link, ".gz") && starts_with(link, directory)) {
      const std::string relative = link.substr(directory.size(), link.size() - directory.size() - 3);
      const auto gz = lists[i].release->sha256_entry(relative + ".gz");
      const auto xz_entry = lists[i].release->sha256_entry(relative + ".xz");
      xz = xz_entry && (!gz || xz_entry->size < gz->size);
    }
    xz_first.push_back(xz);
  }
  auto manager = DownloadManager::from_sources(wanted, proj->list_temp_directory(), base_mgr_, xz_first);
  const int n = static_cast<int>(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].refused) continue;
    download_item_status_changed.emit(static_cast<int>(i), DownloadStatusType::FAILED,
                                      std::make_shared<CheckedDownloader>(nullptr, *lists[i].refused));
  }
  // Reads `lists` and `item_of` by reference: it runs only within `start`
  // below, and is disconnected after it.
  auto on_item = [this, proj, &lists, &item_of, manager_ptr = manager.get(), n](
                     int item, DownloadStatusType status, const std::shared_ptr<Downloader>& downloader) {
    if (item < 0 || static_cast<std::size_t>(item) >= item_of.size()) return;
    const int index = item_of[item];
    process_progress_changed.emit("Downloading Repositories...", index, n);
    if (status != DownloadStatusType::FINISHED) {
      download_item_status_changed.emit(index, status, downloader);
      return;
    }
    // ".gz" or, when the repository had none, ".xz".
    const OptString fetched = manager_ptr->fetched_file(item);
    const OptString failure = fetched ? put_list_in_place(*proj, lists[index], *fetched)
                                      : OptString("Failed to download " + lists[index].source->link());
    if (failure) {
      download_item_status_changed.emit(index, DownloadStatusType::FAILED,
                                        std::make_shared<CheckedDownloader>(downloader, *failure));
    } else {
      download_item_status_changed.emit(index, status, downloader);
    }
  };
  const auto connection = manager->item_status_changed.connect(on_item);
  set_download_manager(manager);
  if (stop_requested_) manager->stop();
  manager->start();
  manager->item_status_changed.disconnect(connection);
  process_progress_changed.emit("Downloading Repositories Complete...", n, n);
  return true;
}

std::vector<ReleaseTrust> KestSystem::release_trust() const {
  auto proj = project();
  auto source_mgr = source_manager();
  if (!proj || !source_mgr) return {};
  TrustSettings trust(proj->sources_directory());
  std::vector<ReleaseTrust> releases;
  // In the order the source files give them: the source manager's own list
  // puts pinned and "-updates" sources first, for the scan.
  const std::vector<std::string>& architectures = source_mgr->get_architectures();
  SourceManager in_file_order(proj->sources_directory(), source_mgr->get_architecture(),
                              std::vector<std::string>(architectures.size() > 1 ? architectures.begin() + 1
                                                                                : architectures.end(),
                                                       architectures.end()));
  in_file_order.scan_repository_lists();
  for (const SourcePtr& source : in_file_order.get_sources()) {
    if (!source || source->link().empty() || source->filename() == "status") continue;
    const std::string id = TrustSettings::release_id(ReleaseFile::local_name_prefix(*source));
    if (id.empty() || std::any_of(releases.begin(), releases.end(), [&](const ReleaseTrust& r) { return r.id == id; }))
      continue;
    releases.push_back({.id = id,
                        .url = source->url(),
                        .release = source->release(),
                        .last_check = trust.last_check(id),
                        .allow_unsigned = trust.allows_unsigned(id)});
  }
  return releases;
}

OptString KestSystem::check_signatures_at_home() {
  if (!platform::checks_release_signatures()) return std::nullopt;
  auto proj = project();
  auto source_mgr = source_manager();
  if (!proj || !source_mgr) return std::nullopt;
  TrustSettings trust(proj->sources_directory());
  std::vector<std::string> seen;
  OptString first_problem;
  for (const SourcePtr& source : source_mgr->get_sources()) {
    if (!source || source->link().empty() || source->filename() == "status") continue;
    const std::string prefix = ReleaseFile::local_name_prefix(*source);
    const std::string id = TrustSettings::release_id(prefix);
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    const std::optional<ReleaseCheck> last = trust.last_check(id);
    if (!last || !last->checked_at_home) continue;

    auto kept = [&](const std::string& name) -> OptString {
      const std::string path = build_path({proj->list_directory(), prefix + name});
      std::error_code ec;
      return fs::is_regular_file(path, ec) ? OptString(path) : std::nullopt;
    };
    FetchedRelease files;
    files.in_release = kept("InRelease");
    if (!files.in_release) {
      files.release = kept("Release");
      files.release_gpg = kept("Release.gpg");
    }
    // Valid-Until and Date are judged as of the fetch: a release that was
    // valid when its lists were fetched does not expire on the way home.
    std::int64_t fetched_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (const OptString& file = files.in_release ? files.in_release : files.release) {
      std::error_code ec;
      const auto written = fs::last_write_time(*file, ec);
      if (!ec)
        fetched_at = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::file_clock::to_sys(written).time_since_epoch())
                         .count();
    }
    const ReleaseVerdict verdict = ReleaseVerifier::verify_release(
        files, keys_of_source(source->signed_by(), proj->keys_directory()), proj->list_temp_directory(), fetched_at);
    if (verdict.type == ReleaseVerdictType::VERIFIED) {
      trust.record_check(id, {.verified = true, .message = kCheckedAtHome});
      continue;
    }
    const std::string why = verdict.type == ReleaseVerdictType::BAD
                                ? verdict.problem
                                : "the release files kept with its lists are missing or not signed";
    trust.record_check(id, {.verified = false, .message = why, .checked_at_home = true});
    if (!first_problem)
      first_problem = "Signature check failed for " + ReleaseFile::directory_link(*source) + verdict.checked + ": " + why;
  }
  return first_problem;
}

bool KestSystem::set_allow_unsigned(const std::string& id, bool allow) {
  auto proj = project();
  if (!proj) return false;
  const std::vector<ReleaseTrust> releases = release_trust();
  if (std::none_of(releases.begin(), releases.end(), [&](const ReleaseTrust& r) { return r.id == id; })) return false;
  return TrustSettings(proj->sources_directory()).set_allow_unsigned(id, allow);
}

bool KestSystem::download_all_repositories() {
  std::vector<SourcePtr> sources;
  if (auto source_mgr = source_manager())
    for (const auto& s : source_mgr->get_sources())
      if (s->filename() != "status") sources.push_back(s);
  return download_repositories(fetch_release_files(sources));
}

bool KestSystem::download_packages(const std::vector<PackagePtr>& pkgs) {
  auto proj = project();
  if (!proj) return false;
  auto manager = DownloadManager::from_packages(pkgs, proj->packages_directory(), base_mgr_);
  const int asked = static_cast<int>(pkgs.size());
  manager->item_status_changed.connect([this, asked, manager_ptr = manager.get()](
                                           int index, DownloadStatusType status,
                                           const std::shared_ptr<Downloader>& downloader) {
    process_progress_changed.emit("Downloading Packages...", index, asked);
    const auto& data = manager_ptr->data_list();
    const auto& packages = manager_ptr->get_packages();
    const auto i = static_cast<std::size_t>(index);
    if (index >= 0 && i < data.size() && i < packages.size() && data[i] && packages[i] && data[i]->filepath()) {
      // A program that reports success for a cut-short file, or fails
      // with its own words, is told apart from a full disk.
      OptString problem;
      if (status == DownloadStatusType::FINISHED) problem = short_package_file(data[i]->filepath(), *packages[i]);
      if (status == DownloadStatusType::FAILED) problem = no_space_for(*data[i]->filepath(), *packages[i]);
      if (problem) {
        console::out("Error : " + *problem + "\n");
        download_item_status_changed.emit(index, DownloadStatusType::FAILED,
                                          std::make_shared<CheckedDownloader>(downloader, *problem));
        return;
      }
    }
    download_item_status_changed.emit(index, status, downloader);
  });
  set_download_manager(manager);
  if (stop_requested_) manager->stop();
  manager->start();
  const int n = static_cast<int>(manager->get_packages().size());
  process_progress_changed.emit("Downloading Packages Finished...", n, n);
  return true;
}

void KestSystem::mark_downloaded_packages() {
  auto repo = repository_manager();
  auto proj = project();
  if (repo && proj) repo->mark_downloaded_packages(proj->packages_directory());
}

bool KestSystem::install_packages(const std::vector<PackagePtr>& pkgs, const std::vector<std::string>& chosen) {
  auto manager = installation_manager();
  auto proj = project();
  if (!manager || !proj) return false;
  if (const OptString problem = check_signatures_at_home()) {
    console::out("Error : " + *problem + "\n");
    process_progress_changed.emit("Installation Failed...", 1, 1);
    manager->failed.emit(*problem);
    return false;
  }
  process_progress_changed.emit("Installing Packages...", 0, 1);
  if (manager->start_installation(pkgs, chosen) == InstallationResultType::SUCCESS) {
    proj->update_project_status_file();
    process_progress_changed.emit("Installation Complete...", 1, 1);
    return true;
  }
  process_progress_changed.emit("Installation Failed...", 1, 1);
  return false;
}

}  // namespace kest
