// The server state: everything that survives between requests. It owns the
// core facade and keeps the status flags of long operations and the results
// of the last ones. Request handlers read it on the server's thread while
// background operations write it, so every accessor locks and hands out
// copies, and a flag's test-and-set is one step.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/signal.h"

namespace kest {

class KestSystem;

class KestServerSystem {
 public:
  KestServerSystem();

  Signal<> system_status_changed;

  // Builds the facade over the two directories and initialises it.
  bool initialize_kest_system(const std::string& data_dir, const std::string& projs_dir);

  std::shared_ptr<KestSystem> kest() const;

  std::map<std::string, bool> flag_status_map() const;
  std::map<std::string, std::string> flag_result_map() const;
  bool get_status(const std::string& status_name) const;
  void change_system_status(const std::string& status_name, bool status);
  // Sets the flag and returns true when it was false: one step, so two
  // starters racing for the same flag cannot both win.
  bool test_and_set_status(const std::string& status_name);
  void set_result(const std::string& key, const std::string& value);

  int server_port() const;
  void set_server_port(int port);
  std::string error_message() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<KestSystem> kest_;
  std::map<std::string, bool> flag_status_map_;
  std::map<std::string, std::string> flag_result_map_;
  std::string err_message_;
  int server_port_ = 8080;
};

}  // namespace kest
