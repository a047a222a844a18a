#include "core/list_trust.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <system_error>
#include <thread>

#include "core/download_manager.h"
#include "core/release_verifier.h"
#include "debian/package_list_reader.h"
#include "debian/source_keys.h"
#include "debian/source_options.h"
#include "debian/translation_list.h"
#include "os/base_manager.h"
#include "os/compressor.h"
#include "os/file_safety.h"
#include "os/md5sum.h"
#include "os/platform.h"
#include "os/release_fetch.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCheckedAtHome = kSignatureCheckedAtHome;

// Seconds the conditional fetch of a release file waits for a silent
// server before the configured program is tried.
constexpr int kReleaseFetchTimeoutSeconds = 3;

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(fs_path(path), ec);
}

// The downloader of a list item that failed a check of ours, or was never
// fetched: its figures are the real download's (when there was one), its
// error message says why the list was not taken.
class CheckedDownloader final : public Downloader {
 public:
  // `fetched` may be null for a list that was never downloaded; the getters then report 0 or
  // absent, while the error message is given either way.
  CheckedDownloader(std::shared_ptr<Downloader> fetched, std::string message)
      : fetched_(std::move(fetched)), message_(std::move(message)) {}
  void start() override {}
  void stop() override {}
  int progress() const override { return fetched_ ? fetched_->progress() : 0; }
  OptString transfer_rate() const override { return fetched_ ? fetched_->transfer_rate() : std::nullopt; }
  OptString size() const override { return fetched_ ? fetched_->size() : std::nullopt; }
  OptString output() const override { return fetched_ ? fetched_->output() : std::nullopt; }
  OptString error_message() const override { return message_; }
  OptString address() const override { return fetched_ ? fetched_->address() : std::nullopt; }

 private:
  std::shared_ptr<Downloader> fetched_;
  std::string message_;
};

// The downloader of a list not fetched because it did not change: a
// finished item with no transfer, saying so.
class UnchangedDownloader final : public Downloader {
 public:
  explicit UnchangedDownloader(std::string address) : address_(std::move(address)) {}
  void start() override {}
  void stop() override {}
  int progress() const override { return 100; }
  OptString transfer_rate() const override { return std::nullopt; }
  OptString size() const override { return std::nullopt; }
  OptString output() const override { return std::nullopt; }
  OptString error_message() const override { return std::string(kListUnchanged); }
  OptString address() const override { return address_; }

 private:
  std::string address_;
};

// A regular file itself, not a link to one nor anything else.
bool is_plain_file(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(fs_path(path), ec).type() == fs::file_type::regular;
}

// The seconds since the epoch of a file's last change, never later than
// now; now when it cannot be read.
std::int64_t written_at(const OptString& path) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!path) return now;
  std::error_code ec;
  const auto written = fs::last_write_time(fs_path(*path), ec);
  if (ec) return now;
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch())
          .count();
  return std::min(at, now);
}

// The "signed-by" value that may count at home: key files in apt's own
// key places and fingerprints; absent (apt's global keys) when nothing
// is left. An inline key comes with the project and proves nothing.
OptString home_signed_by(const OptString& signed_by, bool* inline_key) {
  *inline_key = false;
  if (!signed_by) return std::nullopt;
  if (contains(*signed_by, "-----BEGIN PGP")) {
    *inline_key = true;
    return std::nullopt;
  }
  std::vector<std::string> kept;
  for (std::string word : words_of(replace_all(*signed_by, ",", " ")))
    if (!starts_with(word, "/") || is_apt_key_location(word)) kept.push_back(std::move(word));
  if (kept.empty()) return std::nullopt;
  return join(kept, " ");
}

// The Translation list of `list`'s component in `language`, fetched from
// `relative` (its path in the release's directory, with the form's
// extension): a source of the same repository, release and architecture.
SourcePtr translation_source(const Source& list, const std::string& relative) {
  auto source = std::make_shared<Source>(list.source_entry_line(), ReleaseFile::directory_link(list) + relative,
                                         list.url(), list.release(), list.component(), list.release_filename());
  source->set_architecture(list.architecture());
  source->set_signed_by(list.signed_by());
  return source;
}

// The Translation lists the project holds for the components of
// `members` (one release's lists), as sources of their own.
std::vector<SourcePtr> kept_translations(const std::vector<SourcePtr>& members, const std::string& list_directory) {
  std::vector<SourcePtr> found;
  std::vector<std::string> prefixes;
  for (const SourcePtr& member : members) {
    if (member->component().empty() || member->architecture().empty()) continue;
    const std::string prefix = translation_name_prefix(member->filename());
    if (prefix.empty() || std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end()) continue;
    prefixes.push_back(prefix);
    std::error_code ec;
    for (fs::directory_iterator it(fs_path(list_directory), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!starts_with(name, prefix) || name.size() == prefix.size() || Compressor::plain_name(name) != name) continue;
      SourcePtr source = translation_source(*member, translation_path(member->component(), name.substr(prefix.size())));
      // Only a name the source gives back is its list (no quoted oddities).
      if (source->filename() == name) found.push_back(std::move(source));
    }
  }
  return found;
}

// One release's part of the check at home: its lists' verdicts.
HomeListCheck check_release_at_home(const std::string& prefix, const std::vector<SourcePtr>& members,
                                    const std::string& list_directory, const std::string& home_root,
                                    const std::string& work_directory,
                                    const std::vector<SourceTrustEntry>& home_entries) {
  HomeListCheck check;
  const Source& first = *members.front();
  // The lists of this release that the project holds.
  std::vector<SourcePtr> present;
  for (const SourcePtr& source : members) {
    std::error_code ec;
    if (fs::symlink_status(fs_path(build_path({list_directory, source->filename()})), ec).type() !=
            fs::file_type::not_found &&
        std::none_of(present.begin(), present.end(),
                     [&](const SourcePtr& p) { return p->filename() == source->filename(); }))
      present.push_back(source);
  }
  // Its Translation lists are checked like its package lists.
  for (SourcePtr& translation : kept_translations(members, list_directory)) present.push_back(std::move(translation));
  if (present.empty()) return check;
  auto refuse_all = [&](const std::string& why) {
    for (const SourcePtr& source : present) check.refused.emplace_back(source->filename(), why);
  };
  if (prefix.empty()) {
    refuse_all("its release has no local name");
    return check;
  }

  auto kept = [&](std::string_view name) -> OptString {
    const std::string path = build_path({list_directory, prefix + std::string(name)});
    return is_plain_file(path) ? OptString(path) : std::nullopt;
  };
  FetchedRelease files;
  files.in_release = kept("InRelease");
  if (files.in_release && !ReleaseVerifier::is_clear_signed_file(*files.in_release)) files.in_release.reset();
  if (!files.in_release) {
    files.release = kept("Release");
    if (files.release) files.release_gpg = kept("Release.gpg");
  }

  bool inline_key = false;
  const OptString signed_by = home_signed_by(first.signed_by(), &inline_key);
  if (inline_key) {
    refuse_all("its source brings a key of its own; only this computer's keys count here");
    return check;
  }
  // Valid-Until and Date are judged as of the fetch (never later than
  // now): a release valid when its lists were fetched does not expire
  // on the way home.
  const ReleaseVerdict verdict =
      ReleaseVerifier::verify_release(files, keys_of_source(signed_by, home_root), work_directory,
                                      written_at(files.in_release ? files.in_release : files.release));
  std::optional<ReleaseFile> release;
  if (verdict.type == ReleaseVerdictType::VERIFIED) {
    release = verdict.release;
    if (const OptString problem = release ? release->suite_problem(first.release()) : OptString("no release")) {
      refuse_all("its release " + verdict.checked + " is for another suite: " + *problem);
      return check;
    }
  } else if (verdict.type == ReleaseVerdictType::BAD) {
    refuse_all("the signature of its release " + verdict.checked +
               " does not verify with this computer's keys: " + verdict.problem);
    return check;
  } else {
    // Unsigned: only where this computer's own sources trust the
    // repository as it is.
    const std::string uri = first.url().empty() || first.url().back() == '/' ? first.url() : first.url() + "/";
    const bool trusted = std::any_of(home_entries.begin(), home_entries.end(), [&](const SourceTrustEntry& e) {
      const auto it = e.options.find("trusted");
      return e.uri == uri && e.suite == first.release() && it != e.options.end() && to_lower(it->second) == "yes";
    });
    if (!trusted) {
      refuse_all(files.release || files.in_release || kept("InRelease")
                     ? "its release is not signed"
                     : "no signed release of it is kept with the lists");
      return check;
    }
    release = verdict.release;
  }

  // Each list against its release's digest of the plain list.
  bool all_passed = true;
  const std::string directory = ReleaseFile::directory_link(first);
  for (const SourcePtr& source : present) {
    const std::string name = source->filename();
    const std::string path = build_path({list_directory, name});
    OptString why;
    if (!is_plain_file(path)) {
      why = "not a regular file";
    } else if (release) {
      const std::string& link = source->link();
      const std::string relative =
          starts_with(link, directory) ? Compressor::plain_name(link.substr(directory.size())) : "";
      const auto entry = relative.empty() ? std::nullopt : release->sha256_entry(relative);
      if (!entry)
        why = "its release names no SHA-256 for " + (relative.empty() ? link : relative);
      else if (MD5Sum::get_sha256(path) != entry->sha256)
        why = "its SHA-256 is not the one its release names";
    }
    if (why) {
      all_passed = false;
      check.refused.emplace_back(name, *why);
    } else {
      check.accepted.insert(name);
    }
  }
  if (all_passed)
    for (const OptString& file : {files.in_release, files.release, files.release_gpg})
      if (file) check.accepted.insert(fs_path(*file).filename().string());
  return check;
}

}  // namespace

OptString HomeListCheck::problem() const {
  if (refused.empty()) return std::nullopt;
  std::string text = refused.size() == 1 ? "A package list of the project is refused on this computer: "
                                         : "Package lists of the project are refused on this computer: ";
  for (std::size_t i = 0; i < refused.size(); ++i) {
    if (i) text += "; ";
    text += refused[i].first + " (" + refused[i].second + ")";
  }
  return text + ". Download the lists again.";
}

HomeListCheck ListTrust::check_lists_at_home(const std::vector<SourcePtr>& sources, const std::string& list_directory,
                                             const std::string& home_root, const std::string& work_directory) {
  HomeListCheck check;
  check.home_root = home_root;
  const std::vector<SourceTrustEntry> home_entries = computer_trust_entries(home_root);
  // The sources of each release, in source order.
  std::vector<std::pair<std::string, std::vector<SourcePtr>>> releases;
  for (const SourcePtr& source : sources) {
    if (!source || source->link().empty() || source->filename() == "status") continue;
    const std::string prefix = ReleaseFile::local_name_prefix(*source);
    auto it = std::find_if(releases.begin(), releases.end(), [&](const auto& r) { return r.first == prefix; });
    if (it == releases.end()) it = releases.insert(releases.end(), {prefix, {}});
    it->second.push_back(source);
  }

  // Releases are judged side by side: each runs gpgv and digests its
  // lists, and the user waits for the slowest rather than their sum.
  std::vector<std::future<HomeListCheck>> parts;
  for (const auto& [prefix, members] : releases)
    parts.push_back(std::async(std::launch::async, [&, &prefix = prefix, &members = members] {
      return check_release_at_home(prefix, members, list_directory, home_root, work_directory, home_entries);
    }));
  for (auto& part : parts) {
    HomeListCheck done = part.get();
    check.accepted.merge(done.accepted);
    for (auto& refused : done.refused) check.refused.push_back(std::move(refused));
  }
  return check;
}

// One release's files as fetched into the temporary directory, before the
// verdict.
struct ReleaseFetch {
  FetchedRelease files;
  std::vector<std::string> fetched_names;  // of ReleaseFile::kNames
  std::string in_release_error, release_error;
  // Per fetched name, what the server said of the file: kept with the
  // release files when they are kept.
  std::map<std::string, ReleaseValidators> validators;
};

namespace {

// The validators of a release's kept files: "<prefix>validators" in the
// list directory, one line per file, "name<TAB>sha256<TAB>last-modified
// <TAB>etag".
std::string validators_path(const ListDirectories& dirs, const std::string& prefix) {
  return build_path({dirs.list_directory, prefix + "validators"});
}

std::map<std::string, ReleaseValidators> read_validators(const ListDirectories& dirs, const std::string& prefix) {
  std::map<std::string, ReleaseValidators> out;
  const std::string path = validators_path(dirs, prefix);
  if (!is_plain_file(path)) return out;
  std::ifstream in(fs_path(path));
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line, "\t");
    if (fields.size() != 4) continue;
    out[fields[0]] = {.sha256 = fields[1], .last_modified = fields[2], .etag = fields[3]};
  }
  return out;
}

void write_validators(const ListDirectories& dirs, const std::string& prefix,
                      const std::map<std::string, ReleaseValidators>& validators) {
  const std::string path = validators_path(dirs, prefix);
  if (validators.empty()) {
    remove_quietly(path);
    return;
  }
  std::string text;
  for (const auto& [name, v] : validators) {
    // A value that could break the line is not kept.
    if (contains(v.last_modified, "\t") || contains(v.etag, "\t") || contains(v.last_modified, "\n") ||
        contains(v.etag, "\n"))
      continue;
    text += name + "\t" + v.sha256 + "\t" + v.last_modified + "\t" + v.etag + "\n";
  }
  const std::string temp = build_path({dirs.list_temp_directory, prefix + "validators"});
  {
    std::ofstream out(fs_path(temp), std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      out.close();
      remove_quietly(temp);
      return;
    }
  }
  if (file_safety::move_into_place(temp, path)) remove_quietly(temp);
}

// Fetches one release's files: "InRelease", else "Release" with
// "Release.gpg". An InRelease that is not clear-signed is dropped.
ReleaseFetch fetch_release(const ListDirectories& dirs, DownloadManager& fetcher, const Source& source,
                           const std::atomic<bool>& stop) {
  ReleaseFetch result;
  const std::string directory = ReleaseFile::directory_link(source);
  const std::string prefix = ReleaseFile::local_name_prefix(source);
  if (prefix.empty()) return result;
  const std::map<std::string, ReleaseValidators> kept_validators = read_validators(dirs, prefix);
  auto fetch = [&](const std::string& name, std::string* error) -> OptString {
    if (stop) return std::nullopt;
    const std::string filename = prefix + name;
    const std::string temp = build_path({dirs.list_temp_directory, filename});
    // Release files come through the conditional fetch (on Linux plain
    // http ones only): a file the project holds, with the validators the
    // server gave for it, is asked for only if it changed. Anything it
    // cannot do goes to the configured program as before.
    std::string if_modified_since, if_none_match;
    const std::string kept = build_path({dirs.list_directory, filename});
    const auto known = kept_validators.find(name);
    if (known != kept_validators.end() && is_plain_file(kept) && MD5Sum::get_sha256(kept) == known->second.sha256) {
      if_modified_since = known->second.last_modified;
      if_none_match = known->second.etag;
    }
    const ReleaseFetchResult got = fetch_release_file(directory + name, temp, if_modified_since, if_none_match, stop,
                                                      std::chrono::seconds(kReleaseFetchTimeoutSeconds));
    bool arrived = false;
    if (got.kind == ReleaseFetchResult::Kind::kNotModified && (!if_modified_since.empty() || !if_none_match.empty())) {
      // The kept file is taken as if it had just arrived; should it have
      // gone meanwhile, the program fetches it in full.
      remove_quietly(temp);
      std::error_code ec;
      fs::copy_file(fs_path(kept), fs_path(temp), ec);
      arrived = !ec;
      if (arrived)
        result.validators[name] = {.sha256 = known->second.sha256,
                                   .last_modified = got.last_modified.empty() ? if_modified_since : got.last_modified,
                                   .etag = got.etag.empty() ? if_none_match : got.etag};
    } else if (got.kind == ReleaseFetchResult::Kind::kFetched) {
      arrived = true;
      if (!got.last_modified.empty() || !got.etag.empty())
        result.validators[name] = {
            .sha256 = MD5Sum::get_sha256(temp).value_or(""), .last_modified = got.last_modified, .etag = got.etag};
    }
    if (got.kind == ReleaseFetchResult::Kind::kNotFound) {
      if (error) *error = got.error;
      return std::nullopt;
    }
    if (!arrived) {
      if (stop) return std::nullopt;
      if (!fetcher.fetch(directory + name, filename, error)) return std::nullopt;
    }
    result.fetched_names.push_back(name);
    return temp;
  };
  FetchedRelease& files = result.files;
  files.in_release = fetch("InRelease", &result.in_release_error);
  if (files.in_release && !ReleaseVerifier::is_clear_signed_file(*files.in_release)) {
    // Not signed at all: no InRelease for the verdict.
    remove_quietly(*files.in_release);
    result.fetched_names.clear();
    result.validators.clear();
    files.in_release.reset();
  }
  if (!files.in_release) {
    files.release = fetch("Release", &result.release_error);
    std::string signature_error;
    if (files.release) files.release_gpg = fetch("Release.gpg", &signature_error);
  }
  return result;
}

}  // namespace

std::vector<ListDownload> ListTrust::decide_lists(const std::vector<SourcePtr>& sources, const ListDirectories& dirs,
                                                  const FetcherFactory& make_fetcher, int parallel,
                                                  TrustSettings& trust, const std::atomic<bool>& stop,
                                                  std::int64_t now) {
  // One check per release, however many components and architectures
  // share it: the first source of each release speaks for it.
  std::vector<std::pair<std::string, SourcePtr>> releases;
  for (const SourcePtr& source : sources) {
    if (!source || source->link().empty()) continue;
    const std::string directory = ReleaseFile::directory_link(*source);
    if (std::none_of(releases.begin(), releases.end(), [&](const auto& r) { return r.first == directory; }))
      releases.emplace_back(directory, source);
  }

  // The release files of all releases are fetched side by side, each
  // with a fetcher of its own, `parallel` at a time; the verdicts follow
  // one after another, in source order, as they write the trust settings.
  std::vector<std::optional<ReleaseFetch>> fetched(releases.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < releases.size(); i = next++) {
      if (stop || ReleaseFile::local_name_prefix(*releases[i].second).empty()) continue;
      const std::shared_ptr<DownloadManager> fetcher = make_fetcher();
      if (!fetcher) continue;
      fetched[i] = fetch_release(dirs, *fetcher, *releases[i].second, stop);
    }
  };
  const std::size_t workers = std::min<std::size_t>(releases.size(), static_cast<std::size_t>(std::max(parallel, 1)));
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(worker);
    worker();
  }

  std::map<std::string, ReleaseDecision> decisions;
  for (std::size_t i = 0; i < releases.size(); ++i) {
    ReleaseDecision& decision = decisions[releases[i].first];
    if (stop) {
      if (fetched[i])
        for (const std::string& name : fetched[i]->fetched_names)
          remove_quietly(
              build_path({dirs.list_temp_directory, ReleaseFile::local_name_prefix(*releases[i].second) + name}));
      decision.refused = "Stopped";
      continue;
    }
    decision = judge_release(dirs, fetched[i] ? std::move(*fetched[i]) : ReleaseFetch{}, trust, *releases[i].second,
                             now, stop);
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

ListTrust::ReleaseDecision ListTrust::check_release(const ListDirectories& dirs, DownloadManager& fetcher,
                                                    TrustSettings& trust, const Source& source, std::int64_t now,
                                                    const std::atomic<bool>& stop) {
  return judge_release(dirs, fetch_release(dirs, fetcher, source, stop), trust, source, now, stop);
}

ListTrust::ReleaseDecision ListTrust::judge_release(const ListDirectories& dirs, ReleaseFetch fetched,
                                                    TrustSettings& trust, const Source& source, std::int64_t now,
                                                    const std::atomic<bool>& stop) {
  ReleaseDecision decision;
  const std::string directory = ReleaseFile::directory_link(source);
  const std::string prefix = ReleaseFile::local_name_prefix(source);
  const std::string id = TrustSettings::release_id(prefix);
  if (prefix.empty()) {
    decision.refused = "Signature check failed for " + directory + ": the release has no local name";
    return decision;
  }
  const std::vector<std::string>& fetched_names = fetched.fetched_names;
  auto discard = [&] {
    for (const std::string& name : fetched_names) remove_quietly(build_path({dirs.list_temp_directory, prefix + name}));
  };
  FetchedRelease& files = fetched.files;
  const std::string& in_release_error = fetched.in_release_error;
  const std::string& release_error = fetched.release_error;
  if (stop) {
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
                : ReleaseVerifier::verify_release(files, keys_of_source(source.signed_by(), dirs.keys_directory),
                                                  dirs.list_temp_directory, now);
  // A good signature on another suite's release (the same key signs them
  // all) must not pass for this suite's lists, nor a release read unchecked.
  const ReleaseFile* named = unchecked                                                         ? &*unchecked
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
    write_validators(dirs, prefix, fetched.validators);
    for (std::string_view name : ReleaseFile::kNames) {
      const std::string filename = prefix + std::string(name);
      const std::string path = build_path({dirs.list_directory, filename});
      if (std::find(fetched_names.begin(), fetched_names.end(), name) == fetched_names.end()) {
        remove_quietly(path);
        continue;
      }
      const std::string from = build_path({dirs.list_temp_directory, filename});
      std::error_code ec;
      fs::rename(fs_path(from), fs_path(path), ec);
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

std::vector<ListDownload> ListTrust::translation_lists(const std::vector<ListDownload>& lists,
                                                       const std::vector<std::string>& languages,
                                                       const CanUnpack& can_unpack) {
  std::vector<ListDownload> translations;
  std::vector<std::string> components;  // the release directory and component of each one done
  for (const ListDownload& list : lists) {
    if (list.refused || !list.release || !list.source) continue;
    const Source& source = *list.source;
    if (source.component().empty() || source.architecture().empty() ||
        translation_name_prefix(source.filename()).empty())
      continue;
    const std::string key = ReleaseFile::directory_link(source) + source.component();
    if (std::find(components.begin(), components.end(), key) != components.end()) continue;
    components.push_back(key);
    for (const std::string& language : languages) {
      const std::string plain = translation_path(source.component(), language);
      // The smallest form this computer can unpack; the plain list always.
      std::optional<std::string> chosen;
      std::uint64_t chosen_size = 0;
      for (const std::string extension : {"", ".gz", ".xz"}) {
        const auto entry = list.release->sha256_entry(plain + extension);
        if (!entry || (!extension.empty() && !can_unpack(extension))) continue;
        if (!chosen || entry->size < chosen_size) {
          chosen = extension;
          chosen_size = entry->size;
        }
      }
      if (!chosen) continue;
      SourcePtr translation = translation_source(source, plain + *chosen);
      if (std::any_of(translations.begin(), translations.end(),
                      [&](const ListDownload& t) { return t.source->filename() == translation->filename(); }))
        continue;
      translations.push_back({.source = std::move(translation), .refused = std::nullopt, .release = list.release});
    }
  }
  return translations;
}

void ListTrust::remove_other_translations(const ListDirectories& dirs, const std::vector<ListDownload>& lists,
                                          const std::vector<ListDownload>& translations) {
  std::set<std::string> prefixes;
  for (const ListDownload& list : lists) {
    if (list.refused || !list.release || !list.source) continue;
    const std::string prefix = translation_name_prefix(list.source->filename());
    if (!prefix.empty()) prefixes.insert(prefix);
  }
  if (prefixes.empty()) return;
  std::set<std::string> wanted;
  for (const ListDownload& translation : translations)
    if (translation.source) wanted.insert(translation.source->filename());
  std::vector<std::string> stale;
  std::error_code ec;
  for (fs::directory_iterator it(fs_path(dirs.list_directory), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_translation_list_name(name) || wanted.contains(name)) continue;
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return starts_with(name, p); }))
      stale.push_back(name);
  }
  for (const std::string& name : stale) remove_quietly(build_path({dirs.list_directory, name}));
}

bool ListTrust::fetch_xz_first(const ListDownload& list, bool can_unxz) {
  // The smallest form the release names and this computer can unpack:
  // ".xz" where it is smaller than ".gz" (8.8 MB against 12.1 MB for
  // Debian 12's main list), or the only one named.
  if (!list.source) return false;
  const std::string& link = list.source->link();
  const std::string directory = ReleaseFile::directory_link(*list.source);
  if (!can_unxz || !list.release || !ends_with(link, ".gz") || !starts_with(link, directory)) return false;
  // Cuts the directory and the 3 characters of ".gz": a link of directory +
  // "main/binary-amd64/Packages.gz" leaves "main/binary-amd64/Packages", to which either ending is
  // added for the lookup.
  const std::string relative = link.substr(directory.size(), link.size() - directory.size() - 3);
  const auto gz = list.release->sha256_entry(relative + ".gz");
  const auto xz_entry = list.release->sha256_entry(relative + ".xz");
  // Equal sizes stay with ".gz"; a release that names no ".xz" gives false.
  return xz_entry && (!gz || xz_entry->size < gz->size);
}

bool ListTrust::list_unchanged(const ListDirectories& dirs, const ListDownload& list) {
  if (list.refused || !list.release || !list.source) return false;
  const Source& source = *list.source;
  const std::string& link = source.link();
  const std::string directory = ReleaseFile::directory_link(source);
  if (!starts_with(link, directory)) return false;
  const auto entry = list.release->sha256_entry(Compressor::plain_name(link.substr(directory.size())));
  if (!entry) return false;
  const std::string path = build_path({dirs.list_directory, source.filename()});
  if (!is_plain_file(path)) return false;
  // The size first: a changed list is told apart without reading it.
  std::error_code ec;
  if (fs::file_size(fs_path(path), ec) != entry->size || ec) return false;
  const OptString digest = MD5Sum::get_sha256(path);
  return digest && *digest == entry->sha256;
}

std::shared_ptr<Downloader> ListTrust::unchanged_downloader(const ListDownload& list) {
  return std::make_shared<UnchangedDownloader>(list.source ? list.source->link() : std::string());
}

OptString ListTrust::put_list_in_place(const ListDirectories& dirs, const BaseManager& base_mgr,
                                       const ListDownload& list, const std::string& fetched) {
  const Source& source = *list.source;
  const bool xz = ends_with(fetched, ".xz");
  std::string address = source.link();
  if (xz && ends_with(address, ".gz")) address = address.substr(0, address.size() - 3) + ".xz";
  const std::string mismatch = "Hash mismatch for " + address;
  const std::string name = fs_path(Compressor::plain_name(fetched)).filename().string();
  const std::string checked = build_path({dirs.list_temp_directory, name});
  const std::string target = build_path({dirs.list_directory, name});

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
  // A list fetched as it is (a Translation list named only plain) was
  // checked above and needs no decompression.
  const bool plain = Compressor::plain_name(fetched) == fetched;
  if (plain && fs_path(fetched) != fs_path(checked)) {
    std::error_code ec;
    fs::rename(fs_path(fetched), fs_path(checked), ec);
    if (ec) {
      remove_quietly(fetched);
      return "Failed to take " + address + ": " + ec.message();
    }
  }
  if (plain) {
    // Nothing to decompress.
  } else if (const OptString program = Compressor::missing_program(fetched, base_mgr)) {
    // Windows has no xz of its own; a copy in the bin directory is used.
    remove_quietly(fetched);
    return "Failed to decompress " + address + ": " + *program + " is not installed (it may be put in " +
           base_mgr.get_bin_directory() + ")";
  }
  if (!plain && !Compressor::decompress(fetched, checked, base_mgr)) {
    remove_quietly(checked);
    return "Failed to decompress " + address;
  }
  if (plain_entry && MD5Sum::get_sha256(checked) != entry->sha256) {
    remove_quietly(checked);
    return mismatch;
  }
  // The scan would refuse it; it never takes the place of a list.
  std::error_code size_ec;
  if (PackageListReader::over_list_limit(fs::file_size(fs_path(checked), size_ec)) && !size_ec) {
    remove_quietly(checked);
    return address + " is larger than 1 GiB once decompressed; refused";
  }
  // A link or any other file planted under the list's name is refused,
  // naming it; what it points to is never written.
  if (const OptString why = file_safety::move_into_place(checked, target)) {
    remove_quietly(checked);
    return "Refusing to put " + address + " in place: " + *why;
  }
  return std::nullopt;
}

std::shared_ptr<Downloader> ListTrust::refused_downloader(std::shared_ptr<Downloader> fetched, std::string message) {
  return std::make_shared<CheckedDownloader>(std::move(fetched), std::move(message));
}

// One entry per release id, in the order the sources first mention it; url and release name come
// from that first source. Sources with the filename "status" or without an id are left out.
std::vector<ReleaseTrust> ListTrust::release_trust(const std::vector<SourcePtr>& sources, const TrustSettings& trust) {
  std::vector<ReleaseTrust> releases;
  for (const SourcePtr& source : sources) {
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

// Uses the same source filter as check_signatures_at_home, so it is true exactly when that call
// would have a release to check.
bool ListTrust::awaits_check_at_home(const std::vector<SourcePtr>& sources, const TrustSettings& trust) {
  for (const SourcePtr& source : sources) {
    if (!source || source->link().empty() || source->filename() == "status") continue;
    const std::string id = TrustSettings::release_id(ReleaseFile::local_name_prefix(*source));
    if (id.empty()) continue;
    const std::optional<ReleaseCheck> last = trust.last_check(id);
    if (last && last->checked_at_home) return true;
  }
  return false;
}

OptString ListTrust::check_signatures_at_home(const std::vector<SourcePtr>& sources, const ListDirectories& dirs,
                                              TrustSettings& trust) {
  std::vector<std::string> seen;
  OptString first_problem;
  for (const SourcePtr& source : sources) {
    if (!source || source->link().empty() || source->filename() == "status") continue;
    const std::string prefix = ReleaseFile::local_name_prefix(*source);
    const std::string id = TrustSettings::release_id(prefix);
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    const std::optional<ReleaseCheck> last = trust.last_check(id);
    if (!last || !last->checked_at_home) continue;

    auto kept = [&](const std::string& name) -> OptString {
      const std::string path = build_path({dirs.list_directory, prefix + name});
      std::error_code ec;
      return fs::is_regular_file(fs_path(path), ec) ? OptString(path) : std::nullopt;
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
      const auto written = fs::last_write_time(fs_path(*file), ec);
      if (!ec)
        fetched_at = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::file_clock::to_sys(written).time_since_epoch())
                         .count();
    }
    const ReleaseVerdict verdict = ReleaseVerifier::verify_release(
        files, keys_of_source(source->signed_by(), dirs.keys_directory), dirs.list_temp_directory, fetched_at);
    if (verdict.type == ReleaseVerdictType::VERIFIED) {
      trust.record_check(id, {.verified = true, .message = kCheckedAtHome});
      continue;
    }
    const std::string why = verdict.type == ReleaseVerdictType::BAD
                                ? verdict.problem
                                : "the release files kept with its lists are missing or not signed";
    trust.record_check(id, {.verified = false, .message = why, .checked_at_home = true});
    if (!first_problem)
      first_problem =
          "Signature check failed for " + ReleaseFile::directory_link(*source) + verdict.checked + ": " + why;
  }
  return first_problem;
}

}  // namespace kest
