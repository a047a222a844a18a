// Test-only support for the status, download, install and update command
// tests: a data tree with an initialised server state, a hand-written
// project "home" whose one source names a test address, a listener that
// accepts connections and never answers but for release files (so that a
// real download stays at its first item without any report until it is
// stopped), and helpers to
// call handlers and wait for background work. Header only; used from the
// test thread.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/test_support.h"
#include "core/kest_system.h"
#include "http/kest_server.h"
#include "http/server_item_response.h"
#include "core/download_manager.h"
#include "core/trust_settings.h"
#include "state/kest_server_system.h"
#include "util/text.h"

namespace kest::testing_support {

// Accepts TCP connections on 127.0.0.1 and never answers, except that a
// repository's release files (InRelease, Release, Release.gpg) are "not
// found": a list download from it asks for its lists (once the release is
// allowed unsigned) and then waits until it is stopped; any other download
// waits at once. With `hold_releases` the release files wait too, so that
// a list download stays in its release fetch until it is stopped.
class SilentServer {
 public:
  explicit SilentServer(bool hold_releases = false)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this, hold_releases] {
      for (;;) {
        asio::ip::tcp::socket socket(io_);
        std::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        std::string head;
        asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        const std::string line = head.substr(0, head.find("\r\n"));
        if (!ec && !hold_releases &&
            (line.find("Release ") != std::string::npos || line.find("Release.gpg ") != std::string::npos)) {
          const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          asio::write(socket, asio::buffer(answer), ec);
          continue;
        }
        held_.push_back(std::move(socket));
      }
    });
  }
  ~SilentServer() {
    // A blocking accept is not woken by closing the acceptor: a connection
    // of our own ends the loop.
    stopping_ = true;
    std::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
    if (thread_.joinable()) thread_.join();
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  unsigned short port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = acceptor_.local_endpoint().port();
  std::vector<asio::ip::tcp::socket> held_;  // only the server thread touches it
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

using testing_support::md5_hex;

// One package-list paragraph whose size and digest describe `content`.
inline std::string paragraph(const std::string& name, const std::string& content, const std::string& extra = "") {
  return "Package: " + name + "\nVersion: 1\nFilename: pool/" + name +
         "_1_amd64.deb\nSize: " + std::to_string(content.size()) + "\nMD5sum: " + md5_hex(content) +
         "\nSection: utils\nDescription: " + name + " package\n" + extra + "\n";
}

// The status-file paragraph of an installed package.
inline std::string installed(const std::string& name) {
  return "Package: " + name + "\nStatus: install ok installed\nVersion: 1\n\n";
}

// The "system" object of the status answer with the named flags true and
// every other flag false, keys in their byte-wise order.
inline std::string system_object(std::initializer_list<std::string> on) {
  static const char* const keys[] = {
      "kest_initialized",   "package_downloading", "package_installing", "project_created",  "project_creating",
      "project_deleted",    "project_deleting",    "project_opened",     "project_updating", "repository_downloading",
      "repository_scanned", "repository_scanning", "system_updating"};
  std::string text;
  for (const char* key : keys) {
    bool value = false;
    for (const auto& k : on) value = value || k == key;
    if (!text.empty()) text += ",";
    text += std::string("\"") + key + "\" : \"" + (value ? "true" : "false") + "\" ";
  }
  return "\"system\" : {" + text + "} ";
}

using Handler = std::optional<ServerItemResponse> (*)(KestServerSystem&, RequestData&);

// The answer with its overall rate, which depends on the time the download
// took, as "-".
// Also without the byte and file figures that follow it, which the tests
// of those figures check on their own.
inline std::string without_rate(const std::string& answer) {
  static const std::regex rate("\"overall_transfer_rate\" : \"[^\"]*\"");
  static const std::regex figures(", \"bytes_done\" : .*?\"items\" : \\[[^\\]]*\\] ");
  return std::regex_replace(std::regex_replace(answer, figures, ""), rate, "\"overall_transfer_rate\" : \"-\"");
}

// The fields of a whole download that follow "max_count".
inline std::string overall_fields(const std::string& running, int finished, const std::string& size,
                                  const std::string& rate = "-") {
  return " , \"running_items\" : [" + running + "] , \"finished_count\" : \"" + std::to_string(finished) +
         "\" , \"overall_size\" : \"" + size + "\" , \"overall_transfer_rate\" : \"" + rate + "\" ";
}

class CommandTest : public testing::Test {
 protected:
  void SetUp() override {
    system_ = std::make_shared<KestServerSystem>();
    ASSERT_TRUE(system_->initialize_kest_system(dir_ / "data", dir_ / "projects"));
    // The exact answers of these tests follow the one-by-one queue; several
    // downloads at once have tests of their own.
    system_->kest()->base_manager()->get_main_configuration_file()->set_value("parallel-downloads", "1");
  }

  // The body of a handler's answer, which must be plain text.
  static std::string call(Handler handler, KestServerSystem& system, RequestData data = {}) {
    auto response = handler(system, data);
    if (!response) {
      ADD_FAILURE() << "no answer";
      return "<none>";
    }
    EXPECT_EQ(response->get_response_type(), "text/plain");
    EXPECT_EQ(response->get_send_type(), ServerItemResponseSendType::HTTP);
    return response->get_data();
  }
  std::string call(Handler handler, RequestData data = {}) { return call(handler, *system_, std::move(data)); }

  // Writes the project "home": one source at 127.0.0.1:`port`, its package
  // list, the status file, and package files already in the project; then
  // opens and scans it.
  void make_project(unsigned short port, const std::string& packages_text, const std::string& status_text,
                    const std::vector<std::pair<std::string, std::string>>& downloaded = {}) {
    port_ = port;
    const std::string p = dir_ / "projects/home";
    namespace fs = std::filesystem;
    fs::create_directories(p + "/data/sources");
    fs::create_directories(p + "/data/list/temp");
    fs::create_directories(p + "/data/packages");
    write_file(p + "/info.kest",
               "#Melvora Kest Project Information File\nProject Name : home\nArchitecture : binary-amd64\n");
    write_file(p + "/data/sources/sources.list",
               "deb http://127.0.0.1:" + std::to_string(port) + "/ubuntu bookworm main\n");
    write_file(p + "/data/list/" + list_name(), packages_text);
    write_file(p + "/data/list/status", status_text);
    for (const auto& [name, content] : downloaded) write_file(p + "/data/packages/" + name + "_1_amd64.deb", content);
    // The home computer's own sources trust the test repository as it is,
    // so its unsigned lists count at home.
    write_home_sources("deb [trusted=yes] http://127.0.0.1:" + std::to_string(port) + "/ubuntu bookworm main\n");
    system_->kest()->get_projects();
    ASSERT_TRUE(system_->open_project("home"));
    scan_and_wait();
  }

  // The home computer's keys and sources, read under a tree of the test.
  std::string home_root() const { return dir_ / "home-root"; }
  void write_home_sources(const std::string& text) {
    std::filesystem::create_directories(home_root() + "/etc/apt/trusted.gpg.d");
    write_file(home_root() + "/etc/apt/sources.list", text);
    system_->kest()->set_home_root(home_root());
  }

  std::string list_name() const {
    return "127.0.0.1:" + std::to_string(port_) + "_ubuntu_dists_bookworm_main_binary-amd64_Packages";
  }
  // Lets the project's release download unsigned: a test server that
  // serves no release file then still gets its lists asked for.
  void allow_unsigned_release() {
    ASSERT_TRUE(TrustSettings((dir_ / "projects/home") + "/data/sources")
                    .set_allow_unsigned("127.0.0.1:" + std::to_string(port_) + "_ubuntu_dists_bookworm", true));
  }
  // The name the download answers give the project's one source.
  std::string source_name() const { return "127.0.0.1:" + std::to_string(port_) + " bookworm main"; }

  void scan_and_wait() {
    system_->thread_scan_repositories(false);
    ASSERT_TRUE(eventually([&] { return system_->get_status(StatusFlag::REPOSITORY_SCANNED); }));
  }

  // Waits until the download of that kind has its record and its first
  // item is under way (the queue's own manager, not the one that fetches
  // release files, has a current downloader), so that a stop lands on a
  // running item; or until the download has ended.
  void wait_for_record(DownloadType type) {
    ASSERT_TRUE(eventually([&] {
      auto s = system_->download_status();
      auto manager = system_->kest()->download_manager();
      // The starter puts an empty record in place at once; the download's
      // own record comes when its items are known.
      const bool running = system_->get_status(type == DownloadType::PACKAGE ? StatusFlag::PACKAGE_DOWNLOADING
                                                                             : StatusFlag::REPOSITORY_DOWNLOADING);
      return s && s->download_type == type &&
             (!running || (s->item_count() > 0 && manager && !manager->data_list().empty() && manager->downloader()));
    }));
  }

  TempDir dir_;
  std::shared_ptr<KestServerSystem> system_;
  unsigned short port_ = 0;
};

}  // namespace kest::testing_support
