#include "app/kest_main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "os/base_manager.h"
#include "os/child_process.h"
#include "os/data_location.h"
#include "os/file_safety.h"
#include "os/configuration_file.h"
#include "core/linux_information.h"
#include "os/platform.h"
#include "os/system_information.h"
#include "os/process_manager.h"
#include "core/kest_system.h"
#include "http/access_log.h"
#include "http/access_token.h"
#include "http/kest_server.h"
#include "http/server_probe.h"
#include "commands/server_router.h"
#include "state/kest_server_system.h"
#include "util/console.h"
#include "util/path.h"

namespace kest {

namespace {

constexpr std::uint16_t kDefaultPort = 8080;

DataLocation choose_directories() {
  std::error_code ec;
  switch (SystemInformation::get_operating_system_type()) {
    case OperatingSystemType::LINUX: {
      // The base directory is fixed when the program is built. Installed
      // for every user it is read-only: each user then keeps a data tree
      // of their own.
      const char* xdg = std::getenv("XDG_DATA_HOME");
      DataLocation d =
          choose_data_location(KEST_BASE_DIR, file_safety::can_create_in(build_path({KEST_BASE_DIR, "data"})),
                               platform::home_directory(), xdg ? xdg : "");
      std::filesystem::current_path(fs_path(KEST_BASE_DIR), ec);
      return d;
    }
    case OperatingSystemType::WINDOWS: {
      // The base directory is the folder holding the program, as the zip
      // unpacks it, whatever folder it is started from (a shortcut's
      // "Start in", a command prompt elsewhere).
      std::string folder = platform::program_directory();
      if (folder.empty()) folder = path_text(std::filesystem::current_path(ec));
      std::string w = build_path({folder, "kest-system"});
      DataLocation d;
      d.data = build_path({w, "data"});
      d.interface = build_path({d.data, "server"});
      d.projects = build_path({w, "projects"});
      std::filesystem::current_path(fs_path(w), ec);
      return d;
    }
    case OperatingSystemType::UNKNOWN:
      break;
  }
  return {};
}

// Whether the address with its token is shown although a browser took
// the page. On Linux only on a terminal, the user's own, which nobody else
// reads (a program started from the desktop may write to a log other
// users can read). On Windows always: explorer never tells whether a
// browser took the page, and what a program prints goes to the user's own
// console window, or wherever the user sent it (a pipe in Git Bash, a file).
bool address_shown_on_console() {
#ifdef _WIN32
  return true;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

// Hands the page to the platform's opener. On Linux the opener's exit
// status tells whether a browser took it; without a display its complaints
// are kept off the console, where the address line says what to do. On
// Windows explorer is started without waiting for it.
bool open_with_default_application(const std::string& target) {
  if (SystemInformation::get_operating_system_type() != OperatingSystemType::LINUX)
    return ProcessManager::run_default_application(target);
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool desktop = (display && *display) || (wayland && *wayland);
  std::string error;
  auto child =
      ChildProcess::spawn({.argv = {"xdg-open", target},
                           .output = desktop ? ChildProcess::Output::kInherit : ChildProcess::Output::kCapture},
                          &error);
  return child && child->wait([](ChildProcess::Stream, std::string_view) {}) == 0;
}

// A missing name compares unequal to "root", which leaves the decision to the user id check.
bool is_refused_user() {
  LinuxInformation info;
  // The name check is the rule; the effective user id also catches a
  // superuser account under another name.
  return info.get_computer_name() == std::optional<std::string>("root") || platform::is_superuser();
}

}  // namespace

// The cast to unsigned 64 bits comes before the mask, so negative numbers wrap in a defined way:
// "-1" keeps its low 16 bits, 65535, and "65537" becomes 1. Text without a leading number ends at
// the default port, as 0 does.
std::uint16_t Main::port_from_setting(const std::optional<std::string>& value) {
  if (!value) return kDefaultPort;
  auto port = static_cast<std::uint16_t>(static_cast<std::uint64_t>(parse_leading_int(*value)) & 0xFFFF);
  return port == 0 ? kDefaultPort : port;
}

int Main::main() {
  platform::ignore_broken_pipes();
  platform::use_utf8_console();

  auto server_system = std::make_shared<KestServerSystem>();
  std::unique_ptr<KestServerRouter> router;
  std::unique_ptr<KestServer> server;
  AccessLog access_log([](const std::string& lines) { console::out(lines); });
  bool already_running = false;
  // Any user can read a program's command line, so an address with the
  // token goes to the browser as a page only this user can read, which
  // leads it there. The address itself is shown on the console when no
  // browser took the page, and always on a terminal: a terminal is the
  // user's own.
  auto open_in_browser = [](const std::string& config_dir, const std::string& address) {
    const std::string opener = build_path({config_dir, "open.html"});
    std::string opener_error;
    const bool opened =
        access_token::write_private_file(opener,
                                         "<!DOCTYPE html><meta charset=\"utf-8\"><meta name=\"referrer\" "
                                         "content=\"no-referrer\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                                             address + "\"><a href=\"" + address + "\">Melvora Kest</a>",
                                         &opener_error) &&
        open_with_default_application("file://" + opener);
    if (!opened) {
      console::out("Unable to open web browser. Please do it manually by opening a web browser and navigate to " +
                   address + "\n");
    } else if (address_shown_on_console()) {
      console::out("Kest opens in the web browser. Its address, for this user only: " + address + "\n");
    }
  };

  auto initialize_server = [&]() -> bool {
    DataLocation dirs = choose_directories();
    if (SystemInformation::get_operating_system_type() == OperatingSystemType::LINUX && is_refused_user()) {
      console::out("Error : Running kest-server with superuser privileges is not allowed.\n");
      return false;
    }
    router = std::make_unique<KestServerRouter>(server_system);
    if (dirs.per_user) console::out("Data directory : " + dirs.data + "\n");
    if (!server_system->initialize_kest_system(dirs.data, dirs.projects, dirs.interface)) return false;

    auto config = server_system->kest()->base_manager()->get_main_configuration_file();
    std::uint16_t port = port_from_setting(config ? config->get_value("server-port") : std::nullopt);

    const std::string token_file =
        build_path({server_system->kest()->base_manager()->get_configurations_directory(), "token"});
    server = std::make_unique<KestServer>();
    if (!server->use_port(port)) {
      // Started a second time: the browser goes to the running server, once
      // it has proven that it holds this user's token. Anything else on the
      // port gets neither the token nor the browser.
      const std::string token = ServerProbe::read_token(token_file);
      if (ServerProbe::holds_token(port, token)) {
        const std::string address = ServerProbe::browser_address(port, token);
        console::out("kest-server already runs on port " + std::to_string(port) + "; opening it in the browser.\n");
        open_in_browser(server_system->kest()->base_manager()->get_configurations_directory(), address);
        already_running = true;
        return false;
      }
      const std::string config_path =
          build_path({server_system->kest()->base_manager()->get_configurations_directory(), "config.kest"});
      console::out("Error : " + server->bind_error() + "\n");
      console::out(format(
          "Error : Unable to use port %d. Another program holds it (not this user's kest-server): set another port "
          "as \"server-port\" in %s, or end that program.\n",
          port, config_path.c_str()));
      return false;
    }
    server_system->set_server_port(port);

    // Only the user who can read the token file drives the server. It is
    // written once the port is ours, so a second instance that fails to
    // bind never replaces the running one's token.
    const std::optional<std::string> token = access_token::make();
    const std::string config_dir = server_system->kest()->base_manager()->get_configurations_directory();
    std::string token_error;
    if (!token || !access_token::write_private_file(build_path({config_dir, "token"}), *token + "\n", &token_error)) {
      console::out("Error : " + (token ? token_error : std::string("No random source for the access token")) + "\n");
      return false;
    }
    server->set_access_token(*token);

    KestServer& srv = *server;
    KestServerRouter& rtr = *router;
    srv.started.connect([] { console::out("[Server] Started\n"); });
    srv.stopped.connect([] { console::out("[Server] Stopped\n"); });
    srv.error_occurred.connect([](const std::string& m) { console::out("[Server] Error : " + m + "\n"); });
    srv.request_occurred.connect([&rtr, &access_log](const OptString& location, RequestData& data) {
      auto it = data.find("location");
      const OptString& shown = it == data.end() ? std::nullopt : it->second;
      access_log.request(shown.value_or("(null)"));
      rtr.route(location, data);
    });
    rtr.response_occurred.connect([&srv](const std::string& data, std::size_t length, const std::string& type) {
      srv.write(data, length, type);
    });
    rtr.stop_server_requested.connect([&srv] { srv.stop_server(); });
    // Read-only commands are answered side by side on helper threads.
    KestServer::SideBySide side;
    side.chooses = KestServerRouter::side_by_side;
    side.answer = [&rtr, &access_log](const OptString& location, RequestData& data) {
      access_log.request(location.value_or("(null)"));
      return rtr.answer(location, data);
    };
    // Half the cores, two to eight: the server's own thread and the
    // background work keep the rest.
    side.threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    srv.set_side_by_side(std::move(side));

    open_in_browser(config_dir, ServerProbe::browser_address(port, *token));
    return true;
  };

  if (!initialize_server()) {
    if (already_running) return 0;
    console::out("Error : Failed to start server!\n");
    return 0;
  }
  server->start_server();
  return 0;
}

}  // namespace kest
