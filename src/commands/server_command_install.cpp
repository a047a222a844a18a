/*
 * Answers the requests around an installation: whether a selection can be installed, how root
 * would be asked for, the start itself, and how it went. The check and the start look names up in
 * the project's lists under the repository's read lock and put the selection to the same
 * check_installation. The start then hands its packages to a thread and returns at once; the
 * outcome is stored in KestServerSystem, where a later request reads it. The privilege answer and
 * the start both rest on the root script runner's plan, so the one foretells what the other will
 * do.
 */
#include "commands/server_command_install.h"

#include <algorithm>
#include <cstdio>

#include "util/size_converter.h"
#include "core/kest_system.h"
#include "os/base_manager.h"
#include "os/configuration_file.h"
#include "os/root_script_runner.h"
#include "commands/json_answer.h"
#include "core/installation_manager.h"
#include "core/project.h"
#include "state/kest_server_system.h"
#include "commands/request.h"

namespace kest {
namespace {

// A text for inside a JSON string: line breaks and tabs become blanks,
// then every value is escaped as all answers escape them.
std::string json_text(std::string text) {
  // One character for one: "a\nb" becomes "a b", and a "\r\n" pair becomes two blanks.
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return json::escape_text(text);
}

// A record without a name gives an empty text instead of being left out, so the names stay in step
// with the packages.
std::vector<std::string> names_of(const std::vector<PackagePtr>& packages) {
  std::vector<std::string> names;
  for (const auto& p : packages) names.push_back(p->name().value_or(""));
  return names;
}

// The available records named by the request, each once, in order; the
// names no record has go to `unknown` (when given), and `named` (when
// given) tells whether the request named anything at all.
std::vector<PackagePtr> selected_packages(KestServerSystem& css, KestSystem& kest, const RequestData& data,
                                          std::vector<std::string>* unknown = nullptr, bool* named = nullptr) {
  std::vector<std::string> names = command::package_names(command::request_value(data, "package"));
  const OptString type = command::request_value(data, "type");
  // A marked type replaces the names of "package" rather than adding to them. An absent or
  // different type equals neither text and leaves those names as they are.
  if (type == "all-marked-to-download") names = css.marked_to_download_packages();
  if (type == "all-marked-to-install") names = css.marked_to_install_packages();
  // Empty names must go before `named` is set: a "package" of ";" then counts as naming nothing,
  // not as naming something unknown.
  std::erase(names, std::string());
  if (named) *named = !names.empty();
  std::vector<PackagePtr> selected;
  for (const auto& name : names) {
    auto pkg = kest.find_package(name);
    if (!pkg && unknown) unknown->push_back(name);
    // Records are compared, not names, so "ready;;ready" gives one record at the place of its
    // first mention.
    if (pkg && std::find(selected.begin(), selected.end(), pkg) == selected.end()) selected.push_back(pkg);
  }
  return selected;
}

}  // namespace

// A row of refusals, each with its own answer; the thread starts only for a request that passes
// them all. The lock is taken in two separate blocks and is free again by the time the thread
// starts.
std::optional<ServerItemResponse> ServerCommandInstall::cmd_install_package(KestServerSystem& css,
                                                                            RequestData& get_data_map) {
  // Asked first, so that a running installation is the answer whatever the selection is. The
  // thread's start at the end can still refuse, and then gives the same text.
  if (css.get_status(StatusFlag::PACKAGE_INSTALLING))
    return json::answer(json::envelope(false, "Ongoing Installation"));
  if (const OptString reason = css.project_not_ready_reason()) return json::answer(json::envelope(false, *reason));

  // `chosen` keeps the names asked for, while `to_install` also takes in what they depend on: for
  // an "app" that needs "lib", `chosen` holds app and `to_install` holds both.
  std::vector<PackagePtr> to_install, to_download;
  std::vector<std::string> chosen;
  if (auto kest = css.kest()) {
    auto lock = css.read_repository();
    std::vector<PackagePtr> selected;
    for (const auto& name : command::package_names(command::request_value(get_data_map, "package"))) {
      auto pkg = kest->find_package(name);
      // A name no list holds is passed over. When no name is left, `to_install` stays empty and
      // the request is refused below.
      if (!pkg) continue;
      chosen.push_back(pkg->name().value_or(name));
      selected.push_back(pkg);
    }
    kest->get_selection_dependencies(selected, to_download, to_install);
  }

  // One package still to download refuses the whole selection, even if the rest is ready. An empty
  // `to_install` covers a selection that is already installed as well as one that found nothing.
  if (to_install.empty() || !to_download.empty())
    return json::answer(json::envelope(false, "Installation Aborted. There are still packages to download"));
  // apt itself checks, before anything runs as root, that it can install
  // the selection from the project's packages alone.
  if (auto kest = css.kest()) {
    auto lock = css.read_repository();
    const InstallCheckResult check = kest->check_installation(selected_packages(css, *kest, get_data_map));
    if (!check.ready()) {
      // Missing and unknown names share one list, missing ones first: missing "a" and unknown "b"
      // read "Still missing: a, b". The check's own message is used only when there is no name to
      // give.
      std::vector<std::string> missing = names_of(check.missing);
      missing.insert(missing.end(), check.unknown.begin(), check.unknown.end());
      std::string message = "Installation Aborted. ";
      message += missing.empty() ? check.message : "Still missing: " + join(missing, ", ");
      return json::answer(json::envelope(false, json_text(message)));
    }
  }
  // Without a way to ask for root here nothing starts; the answer names
  // what to install or set.
  if (auto kest = css.kest(); kest && kest->project() && kest->project()->is_project_original_computer()) {
    // On any other computer no plan is asked for: the thread starts there too, and its refusal is
    // found in the results.
    const RootScriptRunner::Plan plan = kest->root_script_runner()->plan();
    if (plan.way == RootScriptRunner::Way::none)
      return json::answer(json::envelope(false, "Installation Aborted. " + plan.problem));
  }
  // The answer does not wait for the thread: how the installation went
  // shows in its results.
  if (!css.thread_install_packages(std::move(to_install), std::move(chosen)))
    return json::answer(json::envelope(false, "Ongoing Installation"));
  return json::answer(json::envelope(true, "Installation Started"));
}

// Starts nothing. The plan is worked out anew for each request, so a changed setting, display or
// wrapper shows in the next answer.
std::optional<ServerItemResponse> ServerCommandInstall::cmd_get_privilege(KestServerSystem& css, RequestData&) {
  auto kest = css.kest();
  if (!kest || !kest->project()) {
    return json::answer(
        "{ \"method\" : \"\", \"terminal\" : \"\", \"text\" : \"Open a project on its home computer first.\" }");
  }
  const RootScriptRunner::Plan plan = kest->root_script_runner()->plan();
  // The last word is also the fallback: a further Way would be reported as "none" until it is
  // named here.
  const char* way = plan.way == RootScriptRunner::Way::window   ? "window"
                    : plan.way == RootScriptRunner::Way::web    ? "web"
                    : plan.way == RootScriptRunner::Way::direct ? "direct"
                                                                : "none";
  // The method is empty when the plan names none, as with a privilege wrapper of the user's own.
  return json::answer("{ \"method\" : \"" + json::escape_text(plan.method.value_or("")) + "\", \"terminal\" : \"" +
                      way + "\", \"text\" : \"" + json_text(RootScriptRunner::describe(plan)) + "\" }");
}

std::optional<ServerItemResponse> ServerCommandInstall::cmd_check_installation(KestServerSystem& css,
                                                                               RequestData& get_data_map) {
  InstallCheckResult check;
  // The starting value is a refusal, so each path that does not reach check_installation answers
  // "ready" false. The message below it shows only if there is no KestSystem and yet no reason was
  // given.
  check.resolvable = false;
  check.message = "No project is open and read";
  std::vector<std::string> items;
  std::vector<std::string> changes;
  double size = 0;
  // Not ready, with the reason, until there is a read project and a
  // selection of names its lists hold: "ready" is a promise about these
  // packages, never about nothing.
  const OptString not_ready = css.project_not_ready_reason();
  if (not_ready) check.message = *not_ready;
  if (auto kest = css.kest(); kest && !not_ready) {
    // Held to the end of the block because the records in check.missing are still read there. The
    // answer is put together afterwards from texts already copied out.
    auto lock = css.read_repository();
    std::vector<std::string> unknown_names;
    bool named = false;
    const std::vector<PackagePtr> selection = selected_packages(css, *kest, get_data_map, &unknown_names, &named);
    // Whether anything was named comes before whether it was found. For "no-such;ready" the check
    // is not run at all: the unknown name alone decides, and the lists of missing packages and
    // changes stay empty.
    if (!named) {
      check.message = "No package is selected";
    } else if (!unknown_names.empty()) {
      check.unknown = unknown_names;
      check.message = "No package of that name in the project's lists: " + join(unknown_names, ", ");
    } else {
      // Replaces the whole starting refusal, its message included.
      check = kest->check_installation(selection);
      // What the installation changes: each package it installs from the
      // project's files, new or an upgrade of the installed version.
      std::vector<PackagePtr> to_download, to_install;
      // The same split the installation command makes, so the changes listed are the packages it
      // would hand to its thread.
      kest->get_selection_dependencies(selection, to_download, to_install);
      // The order then depends on the names and not on how the dependencies were walked: app, lib,
      // up.
      std::sort(to_install.begin(), to_install.end(), Package::name_less);
      for (const auto& p : to_install) {
        changes.push_back(" { \"name\" : \"" + json_text(p->name().value_or("")) + "\", \"version\" : \"" +
                          json_text(p->version().value_or("")) + "\", \"installed_version\" : \"" +
                          json_text(p->installed_version().value_or("")) + "\", \"size\" : \"" +
                          SizeConverter::convert(p->size()) + "\" } ");
      }
    }
    for (const auto& p : check.missing) {
      items.push_back(" { \"name\" : \"" + json_text(p->name().value_or("")) + "\", \"version\" : \"" +
                      json_text(p->version().value_or("")) + "\", \"size\" : \"" + SizeConverter::convert(p->size()) +
                      "\" } ");
      // A record without a size counts as 0 bytes. The sum is a double, which holds whole numbers
      // exactly up to 2^53.
      size += static_cast<double>(parse_leading_int(p->size().value_or("0")));
    }
  }
  std::vector<std::string> unknown;
  for (const auto& u : check.unknown) unknown.push_back("\"" + json_text(u) + "\"");
  char size_text[32];
  // "%.0f" writes neither a fraction nor an exponent, so a sum of 1536 becomes "1536", the plain
  // digits the converter is given as text.
  std::snprintf(size_text, sizeof size_text, "%.0f", size);
  // Each key is present in every answer; a list without entries comes out as [].
  return json::answer(std::string(" { \"ready\" : \"") + (check.ready() ? "true" : "false") +
                      "\", \"checked_by\" : \"" + (check.checked_by_apt ? "apt" : "finder") + "\", \"message\" : \"" +
                      json_text(check.message) + "\", \"missing\" : [" + join(items, ",") + "], \"unknown\" : [" +
                      join(unknown, ",") + "], \"missing_size\" : \"" + SizeConverter::convert(std::string(size_text)) +
                      "\", \"changes\" : [" + join(changes, ",") + "] } ");
}

// Both texts are empty until an installation has left an outcome, so an empty "success" means none
// yet, as distinct from "false".
std::optional<ServerItemResponse> ServerCommandInstall::cmd_get_install_package_result(KestServerSystem& css,
                                                                                       RequestData&) {
  return json::answer(
      json::envelope_text(css.get_result(ResultKey::INSTALL_SUCCESS), css.get_result(ResultKey::INSTALL_MESSAGE)));
}

// Without a KestSystem the address stays unset and is answered as an empty text, the same as when
// no web terminal runs.
std::optional<ServerItemResponse> ServerCommandInstall::cmd_get_web_terminal(KestServerSystem& css, RequestData&) {
  OptString address;
  if (auto kest = css.kest()) address = kest->root_script_runner()->web_terminal_address();
  return json::answer(" { \"address\" : \"" + json::value(address) + "\" } ");
}

}  // namespace kest
