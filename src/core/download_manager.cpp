#include "core/download_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/which.h"
#include "debian/translation_list.h"
#include "os/md5sum.h"
#include "util/console.h"
#include "os/aria2c_downloader.h"
#include "os/aria2c_queue.h"
#include "os/file_safety.h"
#include "os/axel_downloader.h"
#include "os/builtin_downloader.h"
#include "util/path.h"
#include "util/text.h"

namespace kest {
namespace {

std::string backend_of(const DownloaderData& data) {
  return dynamic_cast<const Aria2cData*>(&data) ? "aria2c" : "axel";
}

// The downloader of a second try with the other program: it is the first
// one in every respect, but its messages say that the first program failed
// and how.
class NotedDownloader final : public Downloader {
 public:
  NotedDownloader(std::shared_ptr<Downloader> inner, std::string note)
      : inner_(std::move(inner)), note_(std::move(note)) {
    inner_->started.connect([this] { started.emit(); });
    inner_->finished.connect([this] { finished.emit(); });
    inner_->failed.connect([this](const std::string& message) { failed.emit(message + " (" + note_ + ")"); });
    inner_->progress_changed.connect(
        [this](int percent, const OptString& rate) { progress_changed.emit(percent, rate); });
    inner_->status_changed.connect([this] { status_changed.emit(); });
    inner_->output_changed.connect([this](const std::string& line) { output_changed.emit(line); });
  }
  void start() override { inner_->start(); }
  void stop() override { inner_->stop(); }
  int progress() const override { return inner_->progress(); }
  OptString transfer_rate() const override { return inner_->transfer_rate(); }
  OptString size() const override { return inner_->size(); }
  OptString address() const override { return inner_->address(); }
  std::optional<std::uint64_t> kept_bytes() const override { return inner_->kept_bytes(); }
  OptString output() const override {
    const OptString line = inner_->output();
    return line ? OptString(*line + " (" + note_ + ")") : OptString(note_);
  }
  // Also for a download that came through: the item's message says how.
  OptString error_message() const override {
    const OptString message = inner_->error_message();
    if (!message) return note_;
    return *message + " (" + note_ + ")";
  }

 private:
  std::shared_ptr<Downloader> inner_;
  std::string note_;
};

// The downloader of an item whose file arrived but was refused: it is the
// program's in every respect but its message, which says why.
class RefusedDownloader final : public Downloader {
 public:
  RefusedDownloader(std::shared_ptr<Downloader> inner, std::string message)
      : inner_(std::move(inner)), message_(std::move(message)) {}
  void start() override {}
  void stop() override {}
  int progress() const override { return inner_->progress(); }
  OptString transfer_rate() const override { return inner_->transfer_rate(); }
  OptString size() const override { return inner_->size(); }
  OptString address() const override { return inner_->address(); }
  std::optional<std::uint64_t> kept_bytes() const override { return inner_->kept_bytes(); }
  OptString output() const override { return message_; }
  OptString error_message() const override { return message_; }

 private:
  std::shared_ptr<Downloader> inner_;
  std::string message_;
};

// Whether two digests in hexadecimal are the same, in either case.
bool same_hex(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Why the package file at `path` is not the one its list names: its
// SHA-256 (MD5 for a list without SHA-256) differs. Nothing when it
// matches or the list gives no digest, and for a file shorter than the
// list says, which the facade reports as cut short.
OptString digest_mismatch(const Package& pkg, const std::string& path) {
  const bool by_sha256 = pkg.sha256().has_value();
  const OptString& expected = by_sha256 ? pkg.sha256() : pkg.md5sum();
  if (!expected) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(fs_path(path), ec);
  if (ec) return std::nullopt;
  const std::int64_t listed = pkg.size() ? parse_leading_int(*pkg.size()) : 0;
  if (listed > 0 && bytes < static_cast<std::uintmax_t>(listed)) return std::nullopt;
  const OptString actual = by_sha256 ? MD5Sum::get_sha256(path) : MD5Sum::get_md5(path);
  if (actual && same_hex(*actual, *expected)) return std::nullopt;
  const std::string name = fs_path(path).filename().string();
  return format("The downloaded file %s does not match its package list (%s %s, expected %s)", name.c_str(),
                by_sha256 ? "SHA-256" : "MD5", actual.value_or("unreadable").c_str(), expected->c_str());
}

// Seconds a single fetch outside the queue waits for a silent server. Such
// fetches bring small files (release files, a few hundred kilobytes at
// most) ahead of the real downloads, so they give up early and once.
constexpr const char* kFetchTimeoutSeconds = "3";

// "scheme://host:port" of an address: what a connection goes to.
std::string host_of(const OptString& link) {
  if (!link) return "";
  const std::size_t scheme = link->find("://");
  const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = link->find('/', from);
  return link->substr(0, end == std::string::npos ? link->size() : end);
}

// The release a list belongs to: its address up to the suite after
// "/dists/" (or its directory when it has none).
std::string release_of(const std::string& link) {
  const std::size_t dists = link.find("/dists/");
  if (dists != std::string::npos) {
    const std::size_t suite_end = link.find('/', dists + 7);
    if (suite_end != std::string::npos) return link.substr(0, suite_end);
  }
  const std::size_t slash = link.rfind('/');
  return slash == std::string::npos ? link : link.substr(0, slash);
}

// A whole number in 1..99, or nothing.
std::optional<int> small_number(std::string_view text) {
  if (text.empty() || text.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? std::optional<int>(n) : std::nullopt;
}

// A connection option of a program: its short and its long name.
struct ConnectionOption {
  const char* short_name;
  const char* long_name;
};
constexpr ConnectionOption kAxelConnections{"-n", "--num-connections"};
constexpr ConnectionOption kAria2cConnections{"-x", "--max-connection-per-server"};
constexpr ConnectionOption kAria2cSplit{"-s", "--split"};

// Takes the option out of `arguments` ("-n 5", "-n5", "--num-connections=5"
// or "--num-connections 5"); returns its last value.
std::optional<int> take_option(std::vector<std::string>& arguments, const ConnectionOption& option) {
  std::optional<int> value;
  std::vector<std::string> kept;
  const std::string short_name = option.short_name, long_name = option.long_name;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if ((a == short_name || a == long_name) && i + 1 < arguments.size()) {
      value = small_number(arguments[++i]);
    } else if (a.size() > short_name.size() && a.compare(0, short_name.size(), short_name) == 0 &&
               small_number(std::string_view(a).substr(short_name.size()))) {
      value = small_number(std::string_view(a).substr(short_name.size()));
    } else if (a.compare(0, long_name.size() + 1, long_name + "=") == 0) {
      value = small_number(std::string_view(a).substr(long_name.size() + 1));
    } else {
      kept.push_back(a);
    }
  }
  arguments = std::move(kept);
  return value;
}

// The connections the item's program opens to its host as configured.
int configured_connections(const DownloaderData& data) {
  std::vector<std::string> arguments = data.arguments();
  if (dynamic_cast<const AxelData*>(&data)) return take_option(arguments, kAxelConnections).value_or(1);
  if (dynamic_cast<const Aria2cData*>(&data)) return take_option(arguments, kAria2cConnections).value_or(1);
  return 1;
}

// Makes the item's program open `connections` to its host.
void fit_connections(DownloaderData& data, int connections) {
  std::vector<std::string> arguments = data.arguments();
  const std::string n = std::to_string(connections);
  if (dynamic_cast<const AxelData*>(&data)) {
    take_option(arguments, kAxelConnections);
    arguments.insert(arguments.end(), {"-n", n});
  } else if (dynamic_cast<const Aria2cData*>(&data)) {
    take_option(arguments, kAria2cConnections);
    take_option(arguments, kAria2cSplit);
    arguments.push_back(std::string(kAria2cConnections.long_name) + "=" + n);
    arguments.push_back(std::string(kAria2cSplit.long_name) + "=" + n);
  } else {
    return;
  }
  data.set_arguments(std::move(arguments));
}

// "-n 5" gives "-n" and "5"; every single blank splits, so two in a row
// give an empty argument; the empty value gives no argument.
std::vector<std::string> split_parameters(const std::string& value) {
  if (value.empty()) return {};
  return split(value, " ");
}

}  // namespace

DownloadManager::DownloadManager(Token, std::string download_directory, std::shared_ptr<BaseManager> base_mgr)
    : download_directory_(std::move(download_directory)), base_mgr_(std::move(base_mgr)) {}

std::shared_ptr<DownloadManager> DownloadManager::from_packages(const std::vector<PackagePtr>& packages,
                                                                std::string download_directory,
                                                                std::shared_ptr<BaseManager> base_mgr) {
  auto mgr = std::make_shared<DownloadManager>(Token(), std::move(download_directory), std::move(base_mgr));
  mgr->packages_ = packages;
  for (const PackagePtr& pkg : packages) {
    const OptString& address = pkg ? pkg->filename() : OptString();
    auto data = mgr->create_init_downloader_data(address);
    // Without a safe name the whole address stands as the name: it cannot
    // pass the downloader's check, and the failure message shows it.
    OptString name = pkg ? pkg->download_file_name() : OptString();
    data->set_filename(name ? *name : address.value_or(""));
    data->set_link(address);
    data->set_download_path(mgr->download_directory_);
    mgr->data_list_.push_back(std::move(data));
    mgr->host_of_.push_back(host_of(address));
    mgr->group_of_.emplace_back();
  }
  mgr->fallback_list_.resize(mgr->data_list_.size());
  mgr->fetched_files_.resize(mgr->data_list_.size());
  return mgr;
}

std::shared_ptr<DownloadManager> DownloadManager::from_sources(const std::vector<SourcePtr>& sources,
                                                               std::string download_directory,
                                                               std::shared_ptr<BaseManager> base_mgr,
                                                               const std::vector<bool>& xz_first) {
  auto mgr = std::make_shared<DownloadManager>(Token(), std::move(download_directory), std::move(base_mgr));
  mgr->sources_ = sources;
  auto list_item = [&mgr](std::string filename, std::string link) {
    auto data = mgr->create_init_downloader_data(link);
    data->set_filename(std::move(filename));
    data->set_link(std::move(link));
    data->set_download_path(mgr->download_directory_);
    data->set_replace(true);
    return data;
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const SourcePtr& source = sources[i];
    if (!source || source->link().empty()) continue;
    const std::string& link = source->link();
    // The file is named by the form it is fetched in: a package list as
    // ".gz", a Translation list as its release names it (".xz", or plain).
    std::string extension = ".gz";
    if (ends_with(link, ".xz"))
      extension = ".xz";
    else if (!ends_with(link, ".gz") && is_translation_list_name(source->filename()))
      extension.clear();
    std::shared_ptr<DownloaderData> gz = list_item(source->filename() + extension, link);
    // Repositories that publish only xz lists (newer Debian-family ones
    // may) answer the ".gz" address with "not found".
    std::shared_ptr<DownloaderData> xz;
    if (ends_with(link, ".gz")) xz = list_item(source->filename() + ".xz", link.substr(0, link.size() - 3) + ".xz");
    if (xz && i < xz_first.size() && xz_first[i]) std::swap(gz, xz);
    mgr->data_list_.push_back(std::move(gz));
    mgr->fallback_list_.push_back(std::move(xz));
    mgr->host_of_.push_back(host_of(link));
    mgr->group_of_.push_back(release_of(link));
  }
  mgr->fetched_files_.resize(mgr->data_list_.size());
  return mgr;
}

OptString DownloadManager::setting(const std::string& key) const {
  if (!base_mgr_) return std::nullopt;
  auto config = base_mgr_->get_main_configuration_file();
  return config ? config->get_value(key) : std::nullopt;
}

std::string DownloadManager::backend_for(const OptString& link) const {
  const std::string chosen = configured_backend_for(link);
  // Where the platform has a downloader of its own (Windows), it stands in
  // for a program that is not there.
  const OptString builtin = builtin_downloader_name();
  if (builtin && (chosen.empty() || !base_mgr_ || !Which::which(chosen, *base_mgr_))) return *builtin;
  return chosen;
}

std::string DownloadManager::configured_backend_for(const OptString& link) const {
  const OptString configured = setting("default-downloader");
  if (configured && configured == builtin_downloader_name()) return *configured;
  if (configured == "aria2c") return "aria2c";
  // axel as Debian ships it refuses valid https certificates ("SSL error:
  // Hostname verification failed"); aria2c checks them properly, so https
  // addresses go to aria2c wherever it is installed.
  if (link && starts_with(*link, "https://") && base_mgr_ && Which::which("aria2c", *base_mgr_)) return "aria2c";
  return configured == "axel" ? "axel" : "";
}

std::shared_ptr<DownloaderData> DownloadManager::create_init_downloader_data(const OptString& link) const {
  return data_for_backend(backend_for(link));
}

std::shared_ptr<DownloaderData> DownloadManager::data_for_backend(const std::string& downloader) const {
  std::shared_ptr<DownloaderData> data;
  OptString parameters;
  std::string program;
  if (downloader == builtin_downloader_name()) return make_builtin_downloader_data();
  if (downloader == "axel") {
    data = std::make_shared<AxelData>();
    program = "axel";
    parameters = setting("axel-downloader-parameters");
  } else if (downloader == "aria2c") {
    data = std::make_shared<Aria2cData>();
    program = "aria2c";
    parameters = setting("aria2c-downloader-parameters");
  } else {
    // An unknown choice: axel from the search path with no parameters.
    return std::make_shared<AxelData>();
  }
  // Absent when the program is nowhere to be found; the item then fails
  // to start.
  data->set_downloader_path(base_mgr_ ? Which::which(program, *base_mgr_) : std::nullopt);
  if (parameters) data->set_arguments(split_parameters(*parameters));
  return data;
}

std::shared_ptr<Downloader> DownloadManager::create_init_downloader(std::shared_ptr<DownloaderData> data) const {
  // The back end that goes with the data item's own kind.
  if (auto builtin = make_builtin_downloader(data)) return builtin;
  if (std::dynamic_pointer_cast<Aria2cData>(data)) return std::make_shared<Aria2cDownloader>(std::move(data));
  return std::make_shared<AxelDownloader>(std::move(data));
}

std::shared_ptr<Downloader> DownloadManager::downloader() const {
  std::lock_guard lock(mutex_);
  return downloader_;
}

OptString DownloadManager::fetched_file(int index) const {
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= fetched_files_.size()) return std::nullopt;
  return fetched_files_[index];
}

bool DownloadManager::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_flag_;
}

DownloadManager::Attempt DownloadManager::run_attempt(int index, const std::shared_ptr<Downloader>& current,
                                                      const std::string& path, OnFailure on_failure) {
  Attempt outcome = Attempt::kFailed;
  auto forward = [this, index, current](DownloadStatusType type) {
    std::lock_guard emitting(emit_mutex_);
    item_status_changed.emit(index, type, current);
  };
  const auto c1 = current->started.connect([forward] { forward(DownloadStatusType::STARTED); });
  const auto c2 = current->finished.connect(
      [this, index, path, current, &outcome] { outcome = accept_arrival(index, path, current); });
  const auto c3 = current->failed.connect([this, forward, on_failure, &outcome](const std::string&) {
    // A stop ends the item at once; only another failure leaves room for
    // a second try.
    if (on_failure == OnFailure::kHoldBack && !stop_requested()) {
      outcome = Attempt::kFailureHeldBack;
      return;
    }
    forward(DownloadStatusType::FAILED);
  });
  const auto c4 = current->status_changed.connect([forward] { forward(DownloadStatusType::STATUS_CHANGED); });
  const auto c5 = current->progress_changed.connect(
      [forward](int, const OptString&) { forward(DownloadStatusType::PROGRESS_CHANGED); });

  current->start();

  current->started.disconnect(c1);
  current->finished.disconnect(c2);
  current->failed.disconnect(c3);
  current->status_changed.disconnect(c4);
  current->progress_changed.disconnect(c5);
  return outcome;
}

DownloadManager::Attempt DownloadManager::accept_arrival(int index, const std::string& path,
                                                         const std::shared_ptr<Downloader>& current) {
  // A package file that is not the one its list names is no download: it
  // fails with the reason, and the file goes.
  const auto i = static_cast<std::size_t>(index);
  if (i < packages_.size() && packages_[i]) {
    if (const OptString why = digest_mismatch(*packages_[i], path)) {
      std::error_code ec;
      std::filesystem::remove(fs_path(path), ec);
      console::out("Error : " + *why + "\n");
      std::lock_guard emitting(emit_mutex_);
      item_status_changed.emit(index, DownloadStatusType::FAILED, std::make_shared<RefusedDownloader>(current, *why));
      return Attempt::kFailed;
    }
  }
  {
    std::lock_guard lock(mutex_);
    fetched_files_[index] = path;
  }
  std::lock_guard emitting(emit_mutex_);
  item_status_changed.emit(index, DownloadStatusType::FINISHED, current);
  return Attempt::kFinished;
}

int DownloadManager::parallel_downloads() const {
  const OptString value = setting("parallel-downloads");
  const std::optional<int> n = value ? small_number(trim(*value)) : std::nullopt;
  return n ? std::min(*n, kMaxParallelDownloads) : 4;
}

std::vector<int> DownloadManager::running_items() const {
  std::lock_guard lock(mutex_);
  std::vector<int> items;
  for (std::size_t i = 0; i < running_.size(); ++i)
    if (running_[i]) items.push_back(static_cast<int>(i));
  return items;
}

int DownloadManager::next_item_locked(int parallel) const {
  // Connections now open per host, and the releases whose lists run.
  std::map<std::string, int> open;
  std::set<std::string> busy_groups;
  for (std::size_t i = 0; i < running_.size(); ++i) {
    if (!running_[i]) continue;
    open[host_of_[i]] += connections_[i];
    if (!group_of_[i].empty()) busy_groups.insert(group_of_[i]);
  }
  for (std::size_t i = 0; i < data_list_.size(); ++i) {
    if (started_[i]) continue;
    if (!group_of_[i].empty() && busy_groups.contains(group_of_[i])) continue;
    // One item alone may always run, whatever its count.
    if (parallel > 1 && open[host_of_[i]] >= parallel) continue;
    return static_cast<int>(i);
  }
  return -1;
}

void DownloadManager::run_worker(int parallel) {
  while (true) {
    int index = -1;
    int connections = 0;
    std::shared_ptr<Downloader> current;
    {
      std::unique_lock lock(mutex_);
      item_ended_.wait(lock, [&] {
        if (stop_flag_) return true;
        index = next_item_locked(parallel);
        // Nothing may start now: wait while some item runs that, by ending,
        // may let one start.
        return index >= 0 || std::none_of(running_.begin(), running_.end(), [](const auto& d) { return d != nullptr; });
      });
      if (stop_flag_ || index < 0) return;
      const std::shared_ptr<DownloaderData>& data = data_list_[index];
      if (parallel > 1) {
        // This item's share of the host's connections: the configured count,
        // but no more than the host has free, and split among the items
        // waiting for it so that the small files of a long queue run side
        // by side rather than one after another on several connections.
        int open = 0, waiting = 0;
        for (std::size_t i = 0; i < data_list_.size(); ++i) {
          if (host_of_[i] != host_of_[index]) continue;
          if (running_[i]) open += connections_[i];
          if (!started_[i]) ++waiting;
        }
        const int share = parallel / std::min(parallel, std::max(1, waiting));
        const int configured = configured_connections(*data);
        connections = std::max(1, std::min({configured, parallel - open, share}));
        // Parameters that already fit stay as they are.
        if (connections < configured) fit_connections(*data, connections);
      }
      current = create_init_downloader(data);
      started_[index] = true;
      running_[index] = current;
      connections_[index] = std::max(1, connections);
      downloader_ = current;
    }
    run_started_item(index, current, connections);
    {
      std::lock_guard lock(mutex_);
      running_[index] = nullptr;
      connections_[index] = 0;
    }
    item_ended_.notify_all();
  }
}

void DownloadManager::run_started_item(int index, const std::shared_ptr<Downloader>& current, int connections) {
  {
    std::lock_guard emitting(emit_mutex_);
    item_starting.emit(index);
  }
  const Attempt outcome = run_item(index, data_list_[index], current, fallback_list_[index], connections);
  if (outcome == Attempt::kFailed) {
    std::lock_guard lock(mutex_);
    if (stop_flag_) stop_reported_ = true;
  }
}

void DownloadManager::start() {
  const std::size_t n = data_list_.size();
  {
    std::lock_guard lock(mutex_);
    started_.assign(n, false);
    running_.assign(n, nullptr);
    connections_.assign(n, 0);
  }
  const int parallel = parallel_downloads();
  const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(parallel), n));
  if (run_aria2c_queue(parallel)) {
    // Done in one process.
  } else if (workers == 1) {
    run_worker(parallel);
  } else {
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) threads.emplace_back([this, parallel] { run_worker(parallel); });
    for (std::thread& t : threads) t.join();
  }
  // A stop that no running item reported (it came before the queue
  // started, between items, or as the running ones finished) still gives
  // the queue its outcome: the first item that never started fails at once
  // with "Stopped", and none follows it.
  int first_unstarted = -1;
  std::shared_ptr<Downloader> current;
  {
    std::lock_guard lock(mutex_);
    if (!stop_flag_ || stop_reported_) return;
    for (std::size_t i = 0; i < n && first_unstarted < 0; ++i)
      if (!started_[i]) first_unstarted = static_cast<int>(i);
    if (first_unstarted < 0) return;
    current = create_init_downloader(data_list_[first_unstarted]);
    started_[first_unstarted] = true;
    running_[first_unstarted] = current;
    downloader_ = current;
  }
  current->stop();
  run_started_item(first_unstarted, current, 0);
  std::lock_guard lock(mutex_);
  running_[first_unstarted] = nullptr;
}

bool DownloadManager::fetch(const std::string& link, const std::string& filename, std::string* error) {
  std::string first_error;
  const std::shared_ptr<DownloaderData> first = create_init_downloader_data(link);
  if (fetch_with(first, link, filename, &first_error)) return true;
  // A failure other than "no such file" gets one try with the other
  // program, where it is installed.
  std::shared_ptr<DownloaderData> second;
  if (!stop_requested() && !is_not_found_failure(first_error) && !starts_with(first_error, "Refusing to download") &&
      is_safe_file_name(filename))
    second = other_backend_data(*first);
  std::string second_error;
  if (second && fetch_with(second, link, filename, &second_error)) return true;
  if (error) {
    *error = second ? second_error + " (" + backend_of(*first) + " failed: " + first_error + "; tried " +
                          backend_of(*second) + ")"
                    : first_error;
  }
  return false;
}

bool DownloadManager::fetch_with(const std::shared_ptr<DownloaderData>& data, const std::string& link,
                                 const std::string& filename, std::string* error) {
  data->set_filename(filename);
  data->set_link(link);
  data->set_download_path(download_directory_);
  data->set_replace(true);
  // A silent server must not hold the caller for the back end's default
  // of a minute or more. The configured parameters follow and still win.
  std::vector<std::string> arguments;
  if (std::dynamic_pointer_cast<Aria2cData>(data)) {
    arguments = {std::string("--connect-timeout=") + kFetchTimeoutSeconds,
                 std::string("--timeout=") + kFetchTimeoutSeconds, "--max-tries=1"};
  } else {
    arguments = {"-T", kFetchTimeoutSeconds};
  }
  const std::vector<std::string> configured = data->arguments();
  arguments.insert(arguments.end(), configured.begin(), configured.end());
  data->set_arguments(std::move(arguments));

  std::shared_ptr<Downloader> current = create_init_downloader(data);
  {
    std::lock_guard lock(mutex_);
    if (stop_flag_) {
      *error = "Stopped";
      return false;
    }
    downloader_ = current;
  }
  bool arrived = false;
  const auto connection = current->finished.connect([&arrived] { arrived = true; });
  current->start();
  current->finished.disconnect(connection);
  if (!arrived) {
    *error = current->error_message().value_or("Failed to download " + link);
    if (is_safe_file_name(filename)) {
      // What a failed try may have left (an error page, a partial file).
      std::error_code ec;
      std::filesystem::remove(fs_path(build_path({download_directory_, filename})), ec);
    }
  }
  return arrived;
}

std::shared_ptr<DownloaderData> DownloadManager::other_backend_data(const DownloaderData& data) const {
  const std::string other = backend_of(data) == "axel" ? "aria2c" : "axel";
  if (!base_mgr_ || !Which::which(other, *base_mgr_)) return nullptr;
  std::shared_ptr<DownloaderData> copy = data_for_backend(other);
  copy->set_filename(data.filename());
  copy->set_link(data.link());
  copy->set_download_path(data.download_path());
  // A fresh start: what the first program left is not the second one's to
  // resume.
  copy->set_replace(true);
  return copy;
}

DownloadManager::Attempt DownloadManager::run_item(int index, std::shared_ptr<DownloaderData> data,
                                                   std::shared_ptr<Downloader> current,
                                                   std::shared_ptr<DownloaderData> xz, int connections,
                                                   bool tried_other) {
  while (true) {
    // The target is taken before the run: a back end may rewrite the data
    // item's file name from what the program prints.
    const std::string path = build_path({download_directory_, data->filename().value_or("")});
    const bool more =
        xz || (!tried_other && base_mgr_ && Which::which(backend_of(*data) == "axel" ? "aria2c" : "axel", *base_mgr_));
    const Attempt attempt = run_attempt(index, current, path, more ? OnFailure::kHoldBack : OnFailure::kReport);
    if (attempt != Attempt::kFailureHeldBack) return attempt;
    const std::string why = current->error_message().value_or("");
    std::shared_ptr<DownloaderData> next;
    std::string note;
    if (xz && is_not_found_failure(why)) {
      // No ".gz" list: the ".xz" one, with the same program.
      next = std::exchange(xz, nullptr);
    } else if (!tried_other && !is_not_found_failure(why) && !starts_with(why, "Refusing to download") &&
               is_safe_file_name(data->filename().value_or(""))) {
      // The transfer failed (the server refused the program, say): one
      // try with the other program, which says so in its messages.
      next = other_backend_data(*data);
      if (next) note = backend_of(*data) + " failed: " + why + "; tried " + backend_of(*next);
      tried_other = true;
    }
    if (!next) {
      // Nothing more to try: the failure held back is the item's outcome.
      std::lock_guard emitting(emit_mutex_);
      item_status_changed.emit(index, DownloadStatusType::FAILED, current);
      return Attempt::kFailed;
    }
    data = next;
    if (connections > 0 && connections < configured_connections(*data)) fit_connections(*data, connections);
    current = create_init_downloader(data);
    if (!note.empty()) current = std::make_shared<NotedDownloader>(current, note);
    bool stopped;
    {
      std::lock_guard lock(mutex_);
      downloader_ = current;
      running_[index] = current;
      stopped = stop_flag_;
    }
    // A stop that came between two tries still gives the item its one
    // outcome: the next try fails at once with "Stopped".
    if (stopped) current->stop();
  }
}

void DownloadManager::stop() {
  std::vector<std::shared_ptr<Downloader>> running;
  std::shared_ptr<Aria2cQueue> queue;
  {
    std::lock_guard lock(mutex_);
    stop_flag_ = true;
    queue = queue_;
    for (const auto& d : running_)
      if (d) running.push_back(d);
    // A fetch outside the queue, or the last item run.
    if (downloader_ && std::find(running.begin(), running.end(), downloader_) == running.end())
      running.push_back(downloader_);
  }
  item_ended_.notify_all();
  if (queue) queue->stop();
  for (const auto& d : running) d->stop();
}

}  // namespace kest

namespace kest {

bool DownloadManager::run_aria2c_queue(int parallel) {
  const std::size_t n = data_list_.size();
  // A single file has nothing to share.
  if (n < 2) return false;
  for (const auto& data : data_list_)
    if (!std::dynamic_pointer_cast<Aria2cData>(data) || !data->downloader_path()) return false;
  // The item list is the user's alone: it names every file and address.
  const std::string queue_directory = build_path({download_directory_, ".kest-aria2c-queue"});
  if (file_safety::make_private_directory(queue_directory)) return false;

  // The configured parameters hold for every item; the host gets at most
  // "parallel-downloads" connections in all, as item by item.
  Aria2cData options;
  options.set_arguments(data_list_[0]->arguments());
  const int per_item = std::max(1, parallel / std::min(parallel, static_cast<int>(n)));
  if (configured_connections(options) > per_item) fit_connections(options, per_item);
  std::vector<std::string> command = {*data_list_[0]->downloader_path(), "-j", std::to_string(parallel),
                                      // Progress once a second into a pipe (the default is a minute).
                                      "--summary-interval=1",
                                      // A partial file's state saved every second: a stop keeps it.
                                      "--auto-save-interval=1",
                                      // An address is one file: a metalink or torrent served there is
                                      // never followed to other files.
                                      "--follow-metalink=false", "--follow-torrent=false",
                                      "--enable-http-keep-alive=true",
                                      // A name taken is a failure, never a file written beside it.
                                      "--auto-file-renaming=false"};
  const std::vector<std::string> configured = options.arguments();
  command.insert(command.end(), configured.begin(), configured.end());
  auto queue = std::make_shared<Aria2cQueue>(command, build_path({queue_directory, "items"}));
  const std::weak_ptr<Aria2cQueue> weak = queue;
  auto stop_queue = [weak] {
    if (auto q = weak.lock()) q->stop();
  };

  std::vector<std::shared_ptr<Aria2cQueueItem>> items(n);
  std::vector<Aria2cQueue::Entry> entries;
  std::vector<int> retries;
  for (std::size_t i = 0; i < n; ++i) {
    const std::shared_ptr<DownloaderData>& data = data_list_[i];
    items[i] = std::make_shared<Aria2cQueueItem>(data, stop_queue);
    const std::string name = data->filename().value_or("");
    OptString why;
    DownloadPlacement placement;
    if (!is_safe_file_name(name)) {
      why = format("Refusing to download to unsafe file name \"%s\"", name.c_str());
    } else if ((why = Aria2cQueue::unfit_for_input_file(data->link().value_or(""), name)) ||
               (why = prepare_download_placement(download_directory_, name, data->replace(), ".aria2", placement))) {
      console::out("Error : " + *why + "\n");
    }
    if (why) {
      // Never handed to the program: the item fails at once.
      const auto refused = std::make_shared<RefusedDownloader>(items[i], *why);
      {
        std::lock_guard lock(mutex_);
        started_[i] = true;
        downloader_ = refused;
      }
      std::lock_guard emitting(emit_mutex_);
      item_starting.emit(static_cast<int>(i));
      item_status_changed.emit(static_cast<int>(i), DownloadStatusType::FAILED, refused);
      continue;
    }
    if (data->replace()) {
      // A list starts anew: nothing an earlier try left is resumed.
      for (const std::string& path :
           {placement.partial, placement.partial + ".aria2", placement.target, placement.target + ".aria2"}) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(fs_path(path), ec)))
          std::filesystem::remove(fs_path(path), ec);
      }
    }
    const int index = static_cast<int>(i);
    Aria2cQueueItem* raw = items[i].get();
    const std::string target = placement.target;
    auto forward = [this, index, &items](DownloadStatusType type) {
      std::lock_guard emitting(emit_mutex_);
      item_status_changed.emit(index, type, items[index]);
    };
    raw->started.connect([this, index, &items, forward] {
      {
        std::lock_guard lock(mutex_);
        started_[index] = true;
        running_[index] = items[index];
        downloader_ = items[index];
      }
      {
        std::lock_guard emitting(emit_mutex_);
        item_starting.emit(index);
      }
      forward(DownloadStatusType::STARTED);
    });
    raw->progress_changed.connect([forward](int, const OptString&) { forward(DownloadStatusType::PROGRESS_CHANGED); });
    raw->finished.connect([this, index, target, &items] {
      accept_arrival(index, target, items[index]);
      std::lock_guard lock(mutex_);
      running_[index] = nullptr;
    });
    raw->failed.connect([this, index, forward, &retries](const std::string& why) {
      bool stopped;
      {
        std::lock_guard lock(mutex_);
        started_[index] = true;
        running_[index] = nullptr;
        stopped = stop_flag_;
        if (stopped) stop_reported_ = true;
      }
      const auto i = static_cast<std::size_t>(index);
      const bool xz = fallback_list_[i] && is_not_found_failure(why);
      const bool other = !is_not_found_failure(why) && !starts_with(why, "Refusing to download") && base_mgr_ &&
                         Which::which("axel", *base_mgr_);
      if (!stopped && (xz || other)) {
        // Another try speaks for the item.
        retries.push_back(index);
        return;
      }
      forward(DownloadStatusType::FAILED);
    });
    entries.push_back({items[i], placement, data->replace()});
  }

  bool stopped;
  {
    std::lock_guard lock(mutex_);
    queue_ = queue;
    stopped = stop_flag_;
    // The program takes the first item up first.
    if (!entries.empty()) downloader_ = entries.front().item;
  }
  if (stopped) queue->stop();
  queue->run(std::move(entries));
  std::error_code ec;
  std::filesystem::remove(fs_path(queue_directory), ec);

  // The second tries, one by one, as item by item: the ".xz" list after
  // "not found", or axel after any other failure.
  for (const int index : retries) {
    const auto i = static_cast<std::size_t>(index);
    const std::string why = items[i]->error_message().value_or("");
    std::shared_ptr<DownloaderData> xz = fallback_list_[i];
    std::shared_ptr<DownloaderData> next;
    std::string note;
    bool tried_other = false;
    if (xz && is_not_found_failure(why)) {
      next = std::exchange(xz, nullptr);
    } else {
      next = other_backend_data(*data_list_[i]);
      if (next) note = "aria2c failed: " + why + "; tried " + backend_of(*next);
      tried_other = true;
    }
    std::shared_ptr<Downloader> current = next ? create_init_downloader(next) : items[i];
    if (!note.empty()) current = std::make_shared<NotedDownloader>(current, note);
    {
      std::lock_guard lock(mutex_);
      downloader_ = current;
      running_[i] = current;
      stopped = stop_flag_;
    }
    Attempt outcome = Attempt::kFailed;
    if (!next) {
      std::lock_guard emitting(emit_mutex_);
      item_status_changed.emit(index, DownloadStatusType::FAILED, current);
    } else {
      // A stop before this try still gives the item its one outcome.
      if (stopped) current->stop();
      outcome = run_item(index, next, current, xz, 0, tried_other);
    }
    std::lock_guard lock(mutex_);
    running_[i] = nullptr;
    if (outcome == Attempt::kFailed && stop_flag_) stop_reported_ = true;
  }
  std::lock_guard lock(mutex_);
  queue_ = nullptr;
  return true;
}

}  // namespace kest
