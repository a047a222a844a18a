// kest-bench: measures the package-list scan and the dependency finder on a
// directory of real, decompressed package lists.
//
//   kest-bench scan LISTDIR
//       Reads every "*Packages" file and the "status" file of LISTDIR into
//       the package maps and marks them the way the facade does after a
//       scan; prints the packages read, the milliseconds and the peak
//       memory. KEST_BENCH_REPEAT=N scans N times more, each after the
//       maps of the one before (as the server rescans), with the finder's
//       making, and the peak memory after them; each prints the memory in
//       use after it ("rss MB"). KEST_BENCH_DOWNLOADED=N puts N package
//       files into the project's packages directory after the first scan,
//       named as the lists' records name them (not installed ones), each
//       of the record's size: a hard link to apt's own copy where
//       /var/cache/apt/archives holds it, else zero bytes; the scans again
//       then mark them (the first reads them all, the next ones find the
//       digests kept, as a rescan of the server does).
//   kest-bench deps LISTDIR [--list] [--no-recommends] [--names FILE] NAME...
//       Scans as above, then computes each named package's dependency list
//       the way the facade's get_dependencies does; prints the count and
//       the milliseconds per package, and with --list the names and
//       versions ("  name version"), also after the whole selection's
//       line. --names reads more names from FILE,
//       one a line; --no-recommends leaves "Recommends" out, as on a
//       computer set not to install them. --selection-only skips the
//       per-package lists: the whole selection is then the first call
//       after the scan (it pays the finder's once-per-scan indexes) and
//       is timed a second time beside it (KEST_BENCH_REPEAT=N times
//       more, for a profiler); then once more on a new finder made half a
//       second before, as a request after a scan finds it (the finder
//       makes its tables and parses every record's fields on a thread of
//       its own meanwhile; how long that took is printed before).
//   kest-bench dump LISTDIR
//       Scans and marks as above, then writes everything the scan made as
//       text: every record of the available and installed maps with its
//       fields and marks, the provided names, the section lists and the
//       search index's size and a few queries' matches. Two builds that
//       write the same text made the same maps.
//   kest-bench search LISTDIR QUERY...
//       Scans as above, then runs each query (words in one argument) over
//       the scan's search index, a hundred times; prints the matches and
//       the best and mean milliseconds of one query.
//   kest-bench blocks [THREADS]
//       Makes 1.5 million small blocks (16 to 215 bytes, about what a scan
//       makes) spread over THREADS threads (default 6; 0: the calling
//       thread alone), each written to, first with the C library's malloc,
//       then with operator new; prints the milliseconds of each. On
//       Windows the two differ: the program's operator new is its own.
//
// The scan reads on helper threads, as the server's does; everything it
// writes goes to a temporary directory that is removed at the end. The
// scan and dump commands also build for Windows (run under wine there).
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "os/base_manager.h"
#include "core/dependency_finder.h"
#include "core/digest_cache.h"
#include "core/repository_manager.h"
#include "core/source_manager.h"
#include "util/console.h"
#include "util/path.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using kest::format;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The memory the process holds now (resident set; the working set on
// Windows).
double rss_mb() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<double>(counters.WorkingSetSize) / (1024.0 * 1024.0);
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
#endif
}

double peak_mb() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
#endif
}

void print(const std::string& text) { kest::console::out(text); }

// A count for "%llu": the Windows C runtime's printf has no "%zu".
unsigned long long count(std::size_t n) { return n; }

// Ends the process without tearing down the maps: freeing a few hundred
// thousand records is no part of a scan and would only blur the timing.
[[noreturn]] void quick_exit_with(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

// A directory removed with its contents when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
#ifdef _WIN32
    // A new directory named after the process; another name when one is left.
    std::error_code ec;
    for (unsigned i = 0; i < 100 && path_.empty(); ++i) {
      const fs::path dir = fs::temp_directory_path(ec) /
                           format("kest-bench-%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()), i);
      if (fs::create_directory(dir, ec)) path_ = dir.string();
    }
#else
    std::string pattern = (fs::temp_directory_path() / "kest-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
  }
  ~ScratchDir() { remove(); }
  void remove() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    path_.clear();
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string operator/(const std::string& name) const { return kest::build_path({path_, name}); }

 private:
  std::string path_;
};

// The managers of one scan over LISTDIR, set up as the facade would for a
// project whose sources are exactly the lists found there.
struct Scan {
  std::shared_ptr<kest::BaseManager> base;
  std::shared_ptr<kest::SourceManager> sources;
  std::unique_ptr<kest::RepositoryManager> repo;
  std::string packages_dir;
  std::string digests_file;
  double ms = 0;       // reading and marking
  double read_ms = 0;  // reading alone
};

bool run_scan(const std::string& list_dir, const ScratchDir& scratch, Scan& scan) {
  std::error_code ec;
  if (!fs::is_directory(list_dir, ec)) {
    print(format("Error : not a directory: %s\n", list_dir.c_str()));
    return false;
  }
  std::vector<std::string> lists;
  for (const auto& entry : fs::directory_iterator(list_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (kest::ends_with(name, "Packages")) lists.push_back(name);
  }
  // The listing order is the file system's; sort for a repeatable source order.
  std::sort(lists.begin(), lists.end());

  scan.base = std::make_shared<kest::BaseManager>(scratch / "data", scratch / "projects");
  // Only the sections file is needed: no tools (their set-up runs a child
  // process).
  scan.base->create_directories();
  scan.base->create_configuration_files();
  scan.base->initialize_base();
  const std::string sources_dir = scratch / "sources";
  const std::string packages_dir = scratch / "packages";
  scan.packages_dir = packages_dir;
  scan.digests_file = scratch / ".package-digests";
  fs::create_directories(sources_dir, ec);
  fs::create_directories(packages_dir, ec);
  scan.sources = std::make_shared<kest::SourceManager>(sources_dir, "binary-amd64");
  // The constructor scans the (empty) sources directory; then the lists of
  // LISTDIR become the sources, the status source last.
  scan.repo = std::make_unique<kest::RepositoryManager>(scan.base, scan.sources, list_dir);
  std::vector<kest::SourcePtr> source_list;
  for (const std::string& name : lists) source_list.push_back(kest::Source::only_filename(name));
  source_list.push_back(scan.sources->get_status_source());
  scan.sources->set_sources(std::move(source_list));

  const Clock::time_point start = Clock::now();
  scan.repo->scan_repositories();
  scan.read_ms = ms_since(start);
  scan.repo->reset_mark_packages();
  scan.repo->mark_packages();
  scan.repo->mark_downloaded_packages(packages_dir, scan.digests_file);
  scan.ms = ms_since(start);
  return true;
}

void print_scan(const Scan& scan) {
  const int available = scan.repo->available_packages_count();
  const int installed = scan.repo->installed_packages_count();
  print(format("packages read: %d (available %d, installed %d, upgradable %d)\n", available + installed, available,
               installed, scan.repo->upgradable_packages_count()));
  print(format("scan ms: %.1f (reading %.1f, marking %.1f)\n", scan.ms, scan.read_ms, scan.ms - scan.read_ms));
  print(format("peak MB: %.1f\n", peak_mb()));
}

// Makes `total` blocks over `threads` threads with `take` (keeping them
// until the end, as a scan keeps its records); the milliseconds.
template <typename Take, typename Give>
double time_blocks(unsigned threads, std::size_t total, Take take, Give give) {
  const unsigned workers = std::max(threads, 1u);
  std::vector<std::vector<void*>> kept(workers);
  const Clock::time_point start = Clock::now();
  auto work = [&](unsigned k) {
    std::vector<void*>& mine = kept[k];
    const std::size_t n = total / workers;
    mine.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t size = 16 + (i * 37) % 200;
      char* const block = static_cast<char*>(take(size));
      block[0] = static_cast<char>(i);
      block[size - 1] = static_cast<char>(i);
      mine.push_back(block);
    }
  };
  if (threads == 0) {
    work(0);
  } else {
    std::vector<std::thread> running;
    for (unsigned k = 0; k < workers; ++k) running.emplace_back(work, k);
    for (std::thread& t : running) t.join();
  }
  const double ms = ms_since(start);
  for (const std::vector<void*>& list : kept) {
    for (void* block : list) give(block);
  }
  return ms;
}

int cmd_blocks(unsigned threads) {
  constexpr std::size_t kTotal = 1'500'000;
  const double by_malloc = time_blocks(
      threads, kTotal, [](std::size_t n) { return std::malloc(n); }, std::free);
  const double by_new = time_blocks(
      threads, kTotal, [](std::size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); });
  print(format("blocks: %llu on %u threads: malloc %.1f ms, operator new %.1f ms\n", count(kTotal), threads, by_malloc,
               by_new));
  return 0;
}

int usage() {
  print(
      "usage: kest-bench scan LISTDIR\n"
      "       kest-bench deps LISTDIR [--list] [--no-recommends] [--selection-only] [--names FILE] NAME...\n"
      "       kest-bench dump LISTDIR\n"
      "       kest-bench search LISTDIR QUERY...\n"
      "       kest-bench blocks [THREADS]\n");
  return 2;
}

// Puts `wanted` package files of the scan's records (not installed ones)
// into its packages directory; how many and their megabytes.
void make_downloaded_files(const Scan& scan, std::size_t wanted) {
  std::size_t made = 0;
  double bytes = 0;
  std::vector<char> zeros(1 << 20, 0);
  for (const auto& [name, pkg] : *scan.repo->available_packages()) {
    if (made == wanted) break;
    if (pkg->status() == kest::PackageStatusType::INSTALLED) continue;
    const kest::OptString file_name = pkg->download_file_name();
    if (!file_name || !pkg->size()) continue;
    const std::uint64_t size = std::strtoull(pkg->size()->c_str(), nullptr, 10);
    const std::string target = kest::build_path({scan.packages_dir, *file_name});
    std::error_code ec;
    fs::create_hard_link(fs::path("/var/cache/apt/archives") / *file_name, target, ec);
    if (ec) {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      for (std::uint64_t left = size; left > 0 && out;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        out.write(zeros.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
      if (!out) continue;
    }
    ++made;
    bytes += static_cast<double>(size);
  }
  print(format("downloaded files made: %llu (%.1f MB)\n", count(made), bytes / (1024.0 * 1024.0)));
  // Digests are kept only for files whose times lie a while back (a write
  // in the same clock step would go unseen): wait that out, as a user's
  // rescan after a download would.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kest::DigestCache::kSettleNs + 100'000'000));
}

int cmd_scan(const std::string& list_dir) {
  ScratchDir scratch;
  if (!scratch.ok()) return 1;
  Scan scan;
  if (!run_scan(list_dir, scratch, scan)) return 1;
  print_scan(scan);
  print(format("rss MB: %.1f\n", rss_mb()));
  if (const char* downloaded = std::getenv("KEST_BENCH_DOWNLOADED"))
    make_downloaded_files(scan, std::strtoull(downloaded, nullptr, 10));
  // KEST_BENCH_REPEAT=N scans again N times, as the server does: each one
  // first lets go of the maps of the one before.
  const char* repeat = std::getenv("KEST_BENCH_REPEAT");
  std::unique_ptr<kest::DependencyFinder> held;
  for (int i = repeat ? std::atoi(repeat) : 0; i > 0; --i) {
    const Clock::time_point start = Clock::now();
    scan.repo->scan_repositories();
    const double read_ms = ms_since(start);
    scan.repo->reset_mark_packages();
    scan.repo->mark_packages();
    const Clock::time_point marking = Clock::now();
    scan.repo->mark_downloaded_packages(scan.packages_dir, scan.digests_file);
    const double downloaded_ms = ms_since(marking);
    const Clock::time_point made = Clock::now();
    // The finder stays until the next scan has made its own, as the
    // server's does: it holds the maps of the scan before meanwhile.
    held = std::make_unique<kest::DependencyFinder>(scan.repo->available_packages(), scan.repo->installed_packages(),
                                                    scan.repo->provided_packages(), scan.repo->native_architecture());
    print(format("scan again ms: %.1f (reading %.1f, downloaded %.1f of %d files read %d, finder %.1f)\n",
                 ms_since(start), read_ms, downloaded_ms,
                 scan.repo->downloaded_packages_count() + scan.repo->cleanup_packages_count(),
                 scan.repo->files_digested(), ms_since(made)));
    // The maps of the scan before are freed on a thread of the manager's
    // own: give it a moment, so that the figure is of one scan's maps.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    print(format("rss MB: %.1f\n", rss_mb()));
  }
  if (repeat) print(format("peak MB after the scans again: %.1f\n", peak_mb()));
  scratch.remove();
  quick_exit_with(0);
}

int cmd_deps(const std::string& list_dir, const std::vector<std::string>& names, bool list, bool recommends,
             bool selection_only) {
  ScratchDir scratch;
  if (!scratch.ok()) return 1;
  Scan scan;
  if (!run_scan(list_dir, scratch, scan)) return 1;
  print_scan(scan);

  const Clock::time_point made = Clock::now();
  kest::DependencyFinder finder(scan.repo->available_packages(), scan.repo->installed_packages(),
                                scan.repo->provided_packages(), scan.repo->native_architecture());
  print(format("finder ms: %.2f\n", ms_since(made)));
  finder.set_install_recommends(recommends);
  int missing = 0;
  for (const std::string& name : names) {
    if (selection_only) break;
    const auto found = scan.repo->available_packages()->find(name);
    if (found == scan.repo->available_packages()->end()) {
      print(format("deps %s: not available\n", name.c_str()));
      ++missing;
      continue;
    }
    // As the facade does: the list starts with the package itself.
    std::vector<kest::PackagePtr> dependencies{found->second};
    std::unordered_map<std::string, kest::DependencyItem> map_provides;
    finder.set_treat_downloaded_as_installed(false);
    finder.set_enable_reverse_dependency_check(true);
    const Clock::time_point start = Clock::now();
    finder.get_dependencies(found->second, dependencies, map_provides);
    const double ms = ms_since(start);
    print(format("deps %s: %llu packages, %.2f ms\n", name.c_str(), count(dependencies.size()), ms));
    if (list) {
      for (const kest::PackagePtr& p : dependencies)
        print("  " + p->name().value_or("") + " " + p->version().value_or("") + "\n");
    }
  }
  if (names.size() > 1 || selection_only) {
    // The whole selection at once, one list shared by every name, as the
    // dependency command computes a selection.
    std::vector<kest::PackagePtr> selection;
    for (const std::string& name : names) {
      const auto found = scan.repo->available_packages()->find(name);
      if (found != scan.repo->available_packages()->end()) selection.push_back(found->second);
    }
    const std::size_t selected = selection.size();
    std::vector<const char*> whens{""};
    if (selection_only) {
      whens = {" (first call)", " (again)"};
      // KEST_BENCH_REPEAT more runs, for a profiler.
      const char* repeat = std::getenv("KEST_BENCH_REPEAT");
      for (int i = repeat ? std::atoi(repeat) : 0; i > 0; --i) whens.push_back(" (again)");
    }
    for (const char* when : whens) {
      std::vector<kest::PackagePtr> shared;
      std::unordered_map<std::string, kest::DependencyItem> map_provides;
      const Clock::time_point start = Clock::now();
      finder.get_dependencies(selection, shared, map_provides);
      print(format("selection of %llu%s: %llu packages, %.2f ms\n", count(selected), when, count(shared.size()),
                   ms_since(start)));
      if (list && when == whens.front()) {
        for (const kest::PackagePtr& p : shared)
          print("  " + p->name().value_or("") + " " + p->version().value_or("") + "\n");
      }
    }
    if (selection_only) {
      kest::DependencyFinder later(scan.repo->available_packages(), scan.repo->installed_packages(),
                                   scan.repo->provided_packages(), scan.repo->native_architecture());
      later.set_install_recommends(recommends);
      const Clock::time_point made = Clock::now();
      later.wait_until_made();
      const double ready_ms = ms_since(made);
      std::this_thread::sleep_until(made + std::chrono::milliseconds(500));
      print(format("finder ready (tables, ranking, parsed fields) after %.2f ms\n", ready_ms));
      std::vector<kest::PackagePtr> shared;
      std::unordered_map<std::string, kest::DependencyItem> map_provides;
      const Clock::time_point start = Clock::now();
      later.get_dependencies(selection, shared, map_provides);
      print(format("selection of %llu (first call, finder made 0.5 s before): %llu packages, %.2f ms\n",
                   count(selected), count(shared.size()), ms_since(start)));
    }
  }
  scratch.remove();
  quick_exit_with(missing == 0 ? 0 : 1);
}

// One record as a line: its name, marks and every field present.
void dump_record(std::string& out, const kest::Package& p) {
  out += format("%s read=%u source=%d forced=%d arch=%d priority=%d essential=%d status=%d",
                p.name().value_or("?").c_str(), p.read_order(), p.source_index(), p.forced() ? 1 : 0,
                static_cast<int>(p.multi_arch()), static_cast<int>(p.priority_rank()), p.essential() ? 1 : 0,
                p.status() ? static_cast<int>(*p.status()) : -1);
  for (std::size_t i = 0; i < kest::Package::kFieldCount; ++i) {
    const auto field = static_cast<kest::Package::Field>(i);
    if (const kest::OptString& value = p.get(field)) out += format(" |%llu=%s", count(i), value->c_str());
  }
  out += '\n';
}

int cmd_dump(const std::string& list_dir) {
  ScratchDir scratch;
  if (!scratch.ok()) return 1;
  Scan scan;
  if (!run_scan(list_dir, scratch, scan)) return 1;
  std::string out;
  for (const auto& [name, pkg] : *scan.repo->available_packages()) {
    out += "available ";
    out += name;
    out += ": ";
    dump_record(out, *pkg);
  }
  for (const auto& [name, pkg] : *scan.repo->installed_packages()) {
    out += "installed ";
    out += name;
    out += ": ";
    dump_record(out, *pkg);
  }
  for (const auto& [name, providers] : *scan.repo->provided_packages()) {
    out += "provided ";
    out += name;
    out += ": ";
    out += providers;
    out += '\n';
  }
  for (const auto& [section, list] : *scan.repo->section_map()) {
    out += "section ";
    out += section;
    out += ':';
    for (const kest::PackagePtr& p : list) {
      out += ' ';
      out += p->name().value_or("?");
      out += '=';
      out += p->version().value_or("?");
    }
    out += '\n';
  }
  const kest::PackageSearchIndexPtr index = scan.repo->search_index();
  out += format("search index: %llu records\n", count(index->size()));
  for (const char* query : {"pdf", "python3", "editor", "lib", "a"}) {
    out += format("search %s:", query);
    for (const kest::PackagePtr& p : index->search(query)) {
      out += ' ';
      out += p->name().value_or("?");
    }
    out += '\n';
  }
  out += format("upgradable: %d downloaded: %d\n", scan.repo->upgradable_packages_count(),
                scan.repo->downloaded_packages_count());
  std::fwrite(out.data(), 1, out.size(), stdout);
  scratch.remove();
  quick_exit_with(0);
}

int cmd_search(const std::string& list_dir, const std::vector<std::string>& queries) {
  ScratchDir scratch;
  if (!scratch.ok()) return 1;
  Scan scan;
  if (!run_scan(list_dir, scratch, scan)) return 1;
  print_scan(scan);
  const kest::PackageSearchIndexPtr index = scan.repo->search_index();
  // The scan fed the index record by record; made once more from the map,
  // for comparison, it costs a walk over every record.
  const Clock::time_point made = Clock::now();
  const kest::PackageSearchIndex again(*scan.repo->available_packages());
  print(format("index records: %llu (made again from the map: %.1f ms)\n", count(index->size()), ms_since(made)));
  if (again.size() != index->size()) return 1;
  constexpr int kRounds = 100;
  for (const std::string& query : queries) {
    const std::size_t matches = index->search(query).size();
    double best = 0;
    double total = 0;
    for (int i = 0; i < kRounds; ++i) {
      const Clock::time_point start = Clock::now();
      // A page as the browser asks for it: the first twenty.
      const std::vector<kest::PackagePtr> page = index->search(query, 0, 20);
      const double ms = ms_since(start);
      if (page.size() != std::min<std::size_t>(matches, 20)) return 1;
      total += ms;
      if (i == 0 || ms < best) best = ms;
    }
    print(format("search \"%s\": %llu matches, best %.2f ms, mean %.2f ms\n", query.c_str(), count(matches), best,
                 total / kRounds));
  }
  scratch.remove();
  quick_exit_with(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "scan") return cmd_scan(args[1]);
  if (args.size() == 2 && args[0] == "dump") return cmd_dump(args[1]);
  if (!args.empty() && args.size() <= 2 && args[0] == "blocks")
    return cmd_blocks(args.size() == 2 ? static_cast<unsigned>(std::atoi(args[1].c_str())) : 6u);
  if (args.size() >= 3 && args[0] == "search")
    return cmd_search(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  if (args.size() >= 3 && args[0] == "deps") {
    bool list = false;
    bool recommends = true;
    bool selection_only = false;
    std::vector<std::string> names;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--list") {
        list = true;
      } else if (args[i] == "--no-recommends") {
        recommends = false;
      } else if (args[i] == "--selection-only") {
        selection_only = true;
      } else if (args[i] == "--names" && i + 1 < args.size()) {
        std::ifstream in(args[++i]);
        if (!in) return usage();
        for (std::string line; std::getline(in, line);) {
          if (!kest::trim(line).empty()) names.push_back(kest::trim(line));
        }
      } else {
        names.push_back(args[i]);
      }
    }
    if (names.empty()) return usage();
    return cmd_deps(args[1], names, list, recommends, selection_only);
  }
  return usage();
}
