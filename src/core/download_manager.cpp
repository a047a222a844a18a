#include "core/download_manager.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/which.h"
#include "os/aria2c_downloader.h"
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
    inner_->progress_changed.connect([this](int percent, const OptString& rate) { progress_changed.emit(percent, rate); });
    inner_->status_changed.connect([this] { status_changed.emit(); });
    inner_->output_changed.connect([this](const std::string& line) { output_changed.emit(line); });
  }
  void start() override { inner_->start(); }
  void stop() override { inner_->stop(); }
  int progress() const override { return inner_->progress(); }
  OptString transfer_rate() const override { return inner_->transfer_rate(); }
  OptString size() const override { return inner_->size(); }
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

constexpr auto kPauseBetweenItems = std::chrono::microseconds(500000);
// Seconds a single fetch outside the queue waits for a silent server. Such
// fetches bring small files (release files, a few hundred kilobytes at
// most) ahead of the real downloads, so they give up early and once.
constexpr const char* kFetchTimeoutSeconds = "3";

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
    std::shared_ptr<DownloaderData> gz = list_item(source->filename() + ".gz", link);
    // Repositories that publish only xz lists (newer Debian-family ones
    // may) answer the ".gz" address with "not found".
    std::shared_ptr<DownloaderData> xz;
    if (ends_with(link, ".gz"))
      xz = list_item(source->filename() + ".xz", link.substr(0, link.size() - 3) + ".xz");
    if (xz && i < xz_first.size() && xz_first[i]) std::swap(gz, xz);
    mgr->data_list_.push_back(std::move(gz));
    mgr->fallback_list_.push_back(std::move(xz));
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
  auto forward = [this, index, current](DownloadStatusType type) { item_status_changed.emit(index, type, current); };
  const auto c1 = current->started.connect([forward] { forward(DownloadStatusType::STARTED); });
  const auto c2 = current->finished.connect([this, index, path, forward, &outcome] {
    {
      std::lock_guard lock(mutex_);
      fetched_files_[index] = path;
    }
    outcome = Attempt::kFinished;
    forward(DownloadStatusType::FINISHED);
  });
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

void DownloadManager::start() {
  for (std::size_t position = 0; position < data_list_.size(); ++position) {
    const std::shared_ptr<DownloaderData>& data = data_list_[position];
    std::shared_ptr<Downloader> current = create_init_downloader(data);
    bool stopped;
    {
      // From here on a stop reaches the downloader itself.
      std::lock_guard lock(mutex_);
      downloader_ = current;
      stopped = stop_flag_;
    }
    // A stop that came before this item's program could run (before the
    // queue started, between two items) still gives the item its outcome:
    // it fails at once with "Stopped", and no item follows it.
    if (stopped) current->stop();

    const int index = static_cast<int>(position);
    item_starting.emit(index);
    const Attempt outcome = run_item(index, data, current, fallback_list_[position]);

    if (stop_requested()) {
      // An item that finished before the stop keeps its outcome and the
      // next one reports the stop; otherwise this one did.
      if (outcome == Attempt::kFinished) continue;
      return;
    }
    if (position + 1 < data_list_.size()) std::this_thread::sleep_for(kPauseBetweenItems);
  }
}

bool DownloadManager::fetch(const std::string& link, const std::string& filename, std::string* error) {
  std::string first_error;
  const std::shared_ptr<DownloaderData> first = create_init_downloader_data(link);
  if (fetch_with(first, link, filename, &first_error)) return true;
  // A failure other than "no such file" gets one try with the other
  // program, where it is installed.
  std::shared_ptr<DownloaderData> second;
  if (!stop_requested() && !is_not_found_failure(first_error) && is_safe_file_name(filename))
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
      std::filesystem::remove(build_path({download_directory_, filename}), ec);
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
                                                   std::shared_ptr<DownloaderData> xz) {
  bool tried_other = false;
  while (true) {
    // The target is taken before the run: a back end may rewrite the data
    // item's file name from what the program prints.
    const std::string path = build_path({download_directory_, data->filename().value_or("")});
    const bool more = xz || (!tried_other && base_mgr_ &&
                             Which::which(backend_of(*data) == "axel" ? "aria2c" : "axel", *base_mgr_));
    const Attempt attempt = run_attempt(index, current, path, more ? OnFailure::kHoldBack : OnFailure::kReport);
    if (attempt != Attempt::kFailureHeldBack) return attempt;
    const std::string why = current->error_message().value_or("");
    std::shared_ptr<DownloaderData> next;
    std::string note;
    if (xz && is_not_found_failure(why)) {
      // No ".gz" list: the ".xz" one, with the same program.
      next = std::exchange(xz, nullptr);
    } else if (!tried_other && !is_not_found_failure(why) && is_safe_file_name(data->filename().value_or(""))) {
      // The transfer failed (the server refused the program, say): one
      // try with the other program, which says so in its messages.
      next = other_backend_data(*data);
      if (next) note = backend_of(*data) + " failed: " + why + "; tried " + backend_of(*next);
      tried_other = true;
    }
    if (!next) {
      // Nothing more to try: the failure held back is the item's outcome.
      item_status_changed.emit(index, DownloadStatusType::FAILED, current);
      return Attempt::kFailed;
    }
    data = next;
    current = create_init_downloader(data);
    if (!note.empty()) current = std::make_shared<NotedDownloader>(current, note);
    bool stopped;
    {
      std::lock_guard lock(mutex_);
      downloader_ = current;
      stopped = stop_flag_;
    }
    // A stop that came between two tries still gives the item its one
    // outcome: the next try fails at once with "Stopped".
    if (stopped) current->stop();
  }
}

void DownloadManager::stop() {
  std::shared_ptr<Downloader> current;
  {
    std::lock_guard lock(mutex_);
    stop_flag_ = true;
    current = downloader_;
  }
  if (current) current->stop();
}

}  // namespace kest
