/*
 * Runs a list of downloads one after another through axel or aria2c. The factories turn packages
 * or sources into a list of downloader data, and start() then makes one downloader per entry,
 * forwards its events with the entry's position, and pauses before the next. The stop flag and the
 * current downloader are shared with other threads under the mutex; the data list is filled before
 * the manager is handed out.
 */
#include "process/download_manager.h"

#include <chrono>
#include <thread>

#include "base/base_manager.h"
#include "base/configuration_file.h"
#include "base/which.h"
#include "process/aria2c_downloader.h"
#include "process/axel_downloader.h"
#include "util/text.h"

namespace kest {
namespace {

constexpr auto kPauseBetweenItems = std::chrono::microseconds(500000);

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
  // A null package still gets an entry, so a position in data_list_ is also the package's position
  // in the caller's vector.
  for (const PackagePtr& pkg : packages) {
    auto data = mgr->create_init_downloader_data();
    // The conditional yields a temporary, and binding it to a const reference keeps it alive until
    // the end of this pass.
    const OptString& address = pkg ? pkg->filename() : OptString();
    // Without a safe name the whole address stands as the name: it cannot
    // pass the downloader's check, and the failure message shows it.
    OptString name = pkg ? pkg->download_file_name() : OptString();
    data->set_filename(name ? *name : address.value_or(""));
    data->set_link(address);
    data->set_download_path(mgr->download_directory_);
    mgr->data_list_.push_back(std::move(data));
  }
  return mgr;
}

std::shared_ptr<DownloadManager> DownloadManager::from_sources(const std::vector<SourcePtr>& sources,
                                                               std::string download_directory,
                                                               std::shared_ptr<BaseManager> base_mgr) {
  auto mgr = std::make_shared<DownloadManager>(Token(), std::move(download_directory), std::move(base_mgr));
  mgr->sources_ = sources;
  for (const SourcePtr& source : sources) {
    // Skipped sources get no entry, so the index sent with an event counts the kept sources, not
    // the caller's vector.
    if (!source || source->link().empty()) continue;
    auto data = mgr->create_init_downloader_data();
    data->set_filename(source->filename() + ".gz");
    data->set_link(source->link());
    data->set_download_path(mgr->download_directory_);
    data->set_replace(true);
    mgr->data_list_.push_back(std::move(data));
  }
  return mgr;
}

OptString DownloadManager::setting(const std::string& key) const {
  if (!base_mgr_) return std::nullopt;
  auto config = base_mgr_->get_main_configuration_file();
  return config ? config->get_value(key) : std::nullopt;
}

// The data type chosen here has to match the downloader that create_init_downloader picks from the
// same setting, so another downloader needs a branch in both. An absent setting equals neither
// name and ends in the axel fallback.
std::shared_ptr<DownloaderData> DownloadManager::create_init_downloader_data() const {
  const OptString downloader = setting("default-downloader");
  std::shared_ptr<DownloaderData> data;
  OptString parameters;
  std::string program;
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
  if (setting("default-downloader") == "aria2c") return std::make_shared<Aria2cDownloader>(std::move(data));
  return std::make_shared<AxelDownloader>(std::move(data));
}

// Hands out a shared copy, so the downloader outlives the lock for the caller. Null until the
// first item has been made, and afterwards the latest item, even once that has ended.
std::shared_ptr<Downloader> DownloadManager::downloader() const {
  std::lock_guard lock(mutex_);
  return downloader_;
}

// Works through the list on the caller's thread. Each item's handlers are connected only around
// its start() call, so only events emitted during that call are forwarded.
void DownloadManager::start() {
  for (std::size_t position = 0; position < data_list_.size(); ++position) {
    {
      std::lock_guard lock(mutex_);
      if (stop_flag_) {
        // The request is used up here: a stop that came before start() cancels this run, and a
        // later start() is free to go ahead.
        stop_flag_ = false;
        return;
      }
    }
    std::shared_ptr<Downloader> current = create_init_downloader(data_list_[position]);
    {
      // A stop that came while the downloader was being made: the item
      // never starts. From here on a stop reaches the downloader itself.
      std::lock_guard lock(mutex_);
      if (stop_flag_) {
        stop_flag_ = false;
        return;
      }
      // Published under the same lock as the check above. stop() sets the flag and reads
      // downloader_ in one locked step, so either the check sees the flag or stop() gets this
      // downloader; no request falls between.
      downloader_ = current;
    }

    const int index = static_cast<int>(position);
    auto forward = [this, index, current](DownloadStatusType type) { item_status_changed.emit(index, type, current); };
    const auto c1 = current->started.connect([forward] { forward(DownloadStatusType::STARTED); });
    const auto c2 = current->finished.connect([forward] { forward(DownloadStatusType::FINISHED); });
    // The failure text is dropped here, as are the progress values below; a receiver has the
    // downloader itself to ask.
    const auto c3 = current->failed.connect([forward](const std::string&) { forward(DownloadStatusType::FAILED); });
    const auto c4 = current->status_changed.connect([forward] { forward(DownloadStatusType::STATUS_CHANGED); });
    const auto c5 = current->progress_changed.connect(
        [forward](int, const OptString&) { forward(DownloadStatusType::PROGRESS_CHANGED); });

    current->start();

    // The handlers hold shared pointers to the downloader whose signals store them. Without
    // disconnecting, that cycle would keep every finished downloader alive.
    current->started.disconnect(c1);
    current->finished.disconnect(c2);
    current->failed.disconnect(c3);
    current->status_changed.disconnect(c4);
    current->progress_changed.disconnect(c5);

    std::this_thread::sleep_for(kPauseBetweenItems);
  }
}

// Ends the running item and, through the flag, the rest of the list. The downloader is stopped
// outside the lock, so that handlers it triggers can call downloader() without a deadlock. During
// the pause between items downloader_ still holds the item that just ended, and the flag is what
// ends the run.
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
