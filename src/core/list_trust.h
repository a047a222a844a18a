// The release-trust and list-download policy of a project's package lists:
// which releases are fetched and how their signatures are judged, which
// lists are refused, in which form a list is fetched, and when a fetched
// list may take the place of the old one. The facade runs it with the open
// project's directories and its download manager. Functions of values and
// files only; each call works on the files it is given and is safe from
// any thread, as long as no two calls work on the same project's lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/trust_settings.h"
#include "debian/release_file.h"
#include "debian/source.h"
#include "os/downloader.h"

namespace kest {

class BaseManager;
class DownloadManager;

// The message of a list item that was not fetched because the project
// holds the very list its new release names.
inline constexpr const char* kListUnchanged = "Unchanged: the project holds the list its release names";

// What the release check decided for one package list of a download.
struct ListDownload {
  SourcePtr source;
  // Why the list is not downloaded (its item then fails with this text);
  // absent when it is.
  OptString refused;
  // What the list is checked against: the verified release, or the
  // Release file of an unsigned repository the user allowed. Null for an
  // allowed unsigned repository without any release file, whose lists are
  // taken as they come.
  std::shared_ptr<const ReleaseFile> release;
};

// One release of the open project's sources, as the trust settings show it.
struct ReleaseTrust {
  std::string id;  // TrustSettings::release_id
  std::string url;
  std::string release;
  std::optional<ReleaseCheck> last_check;  // absent before any download
  bool allow_unsigned = false;
};

// What a server said of a release file the project keeps, so that the
// next fetch asks for it only if it changed.
struct ReleaseValidators {
  std::string sha256;  // of the kept file the validators describe
  std::string last_modified;
  std::string etag;
};

// Where a project keeps its lists.
struct ListDirectories {
  std::string list_directory;       // the lists and the kept release files
  std::string list_temp_directory;  // fetched files wait here for the verdict
  std::string keys_directory;       // the project's copies of the trusted keys
};

// What the home computer makes of the lists a project brings back. The
// project is untrusted there: a list counts only when its SHA-256 is the
// one named by a release whose signature verifies against the computer's
// own keys (or, for a repository the computer's own sources mark
// "trusted=yes", by its unsigned Release, or as it is without one).
struct HomeListCheck {
  // File names in the list directory that may be read and copied: the
  // lists, and the release files of releases whose every list passed.
  std::set<std::string> accepted;
  // Each refused list's file name with the reason, in source order.
  std::vector<std::pair<std::string, std::string>> refused;
  // The tree the home computer's keys and sources were read under ("/"
  // in the running program; empty: the project's own root).
  std::string home_root;

  bool accepts(const std::string& name) const { return accepted.contains(name); }
  // One message naming every refused list; absent when none is.
  OptString problem() const;
};

struct ReleaseFetch;

class ListTrust {
 public:
  using FetcherFactory = std::function<std::shared_ptr<DownloadManager>()>;
  // A release's outcome for its lists.
  struct ReleaseDecision {
    OptString refused;
    std::shared_ptr<const ReleaseFile> release;
  };

  // The decision for every list of `sources` (see
  // KestSystem::fetch_release_files): one release check per distinct
  // release, through `fetcher`; lists for "all" left out unless the
  // release has lists of its own for it; sources without a link left out.
  // Once `stop` is set, what is not reached is refused with "Stopped".
  // The release files are fetched side by side, `parallel` releases at a
  // time, each through a fetcher of its own from `make_fetcher` (called on
  // the fetching threads; a null one leaves its release unfetched).
  static std::vector<ListDownload> decide_lists(const std::vector<SourcePtr>& sources, const ListDirectories& dirs,
                                                const FetcherFactory& make_fetcher, int parallel, TrustSettings& trust,
                                                const std::atomic<bool>& stop, std::int64_t now);
  // Fetches one release's files ("InRelease", else "Release" with
  // "Release.gpg") and judges them; records the verdict in `trust`.
  static ReleaseDecision check_release(const ListDirectories& dirs, DownloadManager& fetcher, TrustSettings& trust,
                                       const Source& source, std::int64_t now, const std::atomic<bool>& stop);
  // The Translation lists fetched beside `lists` (as decide_lists gives
  // them): per component of each release that was not refused, the lists
  // of `languages` (in their order) that its release names, each in the
  // smallest form named that this computer can unpack (`can_unpack` of
  // ".xz" or ".gz"), else plain; checked against the same release. None
  // for a release without them, nor for a flat repository.
  using CanUnpack = std::function<bool(const std::string& extension)>;
  static std::vector<ListDownload> translation_lists(const std::vector<ListDownload>& lists,
                                                     const std::vector<std::string>& languages,
                                                     const CanUnpack& can_unpack);
  // Removes from the list directory the Translation lists of the
  // components of `lists` whose release was not refused that are not
  // among `translations`: a language no longer wanted, or one the release
  // dropped, which the check at home would refuse.
  static void remove_other_translations(const ListDirectories& dirs, const std::vector<ListDownload>& lists,
                                        const std::vector<ListDownload>& translations);
  // Whether the list is fetched as ".xz" first: where this computer can
  // unpack it (`can_unxz`) and its release names an ".xz" form smaller
  // than the ".gz" one, or only the ".xz" one.
  static bool fetch_xz_first(const ListDownload& list, bool can_unxz);
  // Whether the project already holds the list its release names: the
  // kept plain list has the size and SHA-256 the release gives for the
  // plain name. Such a list is not fetched again. False without a release
  // (an unsigned repository taken as it comes) or without an entry.
  static bool list_unchanged(const ListDirectories& dirs, const ListDownload& list);
  // The item downloader of a list left as it is because `list_unchanged`:
  // it reports no transfer and the message `kListUnchanged`.
  static std::shared_ptr<Downloader> unchanged_downloader(const ListDownload& list);
  // Checks a finished list (`fetched`, ".gz" or ".xz") against its release,
  // decompresses it to the temporary directory and moves it into the list
  // directory; the reason when it is not taken ("Hash mismatch for
  // <address>", a decompression failure, a list over the scan's limit).
  // Nothing unchecked ever replaces a list.
  static OptString put_list_in_place(const ListDirectories& dirs, const BaseManager& base_mgr, const ListDownload& list,
                                     const std::string& fetched);
  // The item downloader of a list that failed a check of ours, or was
  // never fetched (`fetched` null): the real download's figures, the
  // reason as its error message.
  static std::shared_ptr<Downloader> refused_downloader(std::shared_ptr<Downloader> fetched, std::string message);
  // Each distinct release of `sources` (in their order), with its last
  // check and permission; the "status" entry and sources without a link
  // are left out.
  static std::vector<ReleaseTrust> release_trust(const std::vector<SourcePtr>& sources, const TrustSettings& trust);
  // Whether some release of `sources` is recorded as "checked at home" and
  // so waits for the check of `check_signatures_at_home`. Reads the trust
  // settings only.
  static bool awaits_check_at_home(const std::vector<SourcePtr>& sources, const TrustSettings& trust);
  // Checks the kept release files of releases recorded as "checked at
  // home" (see KestSystem::check_signatures_at_home) and records each
  // outcome; the first failure's text, absent when none fails.
  static OptString check_signatures_at_home(const std::vector<SourcePtr>& sources, const ListDirectories& dirs,
                                            TrustSettings& trust);
  // Judges every list of `sources` found in `list_directory` on the home
  // computer, whose key files and sources are read under `home_root` ("/"
  // in the running program). A "signed-by" of the project's sources counts
  // only for key files in apt's own key places, never a key written into
  // the entry. Lists never downloaded are neither accepted nor refused.
  // `work_directory` holds the temporary files of the signature checks.
  static HomeListCheck check_lists_at_home(const std::vector<SourcePtr>& sources, const std::string& list_directory,
                                           const std::string& home_root, const std::string& work_directory);

 private:
  // The verdict on one release's files as they were fetched.
  static ReleaseDecision judge_release(const ListDirectories& dirs, ReleaseFetch fetched, TrustSettings& trust,
                                       const Source& source, std::int64_t now, const std::atomic<bool>& stop);
};

}  // namespace kest
