// The application's identity, as the browser's "about" view shows it. A
// class of constants without state; safe from any thread. Every value is
// plain text without double quotes or backslashes, because it goes into
// the JSON answers as it is.
#pragma once

#include <array>
#include <string_view>

namespace kest {

class KestInformation {
 public:
  static constexpr std::string_view application_name = "Melvora Kest Server";
  static constexpr std::string_view application_version = "0.1";
  static constexpr std::string_view application_revision = "173";
  static constexpr std::string_view description =
      "Melvora Kest downloads Linux applications and everything they need on any computer with an internet "
      "connection and installs them back, offline, on the computer they are meant for.";
  static constexpr std::string_view short_description = "Offline package manager for Debian-family Linux";
  // Each entry is a name followed by an e-mail address.
  static constexpr std::array<std::string_view, 1> authors = {"Melvora Kest Developers <developers@melvora.invalid>"};
  static constexpr std::array<std::string_view, 0> translators = {};
  // The project's page on its code-hosting service and the maker's page on
  // a social network; neither exists yet.
  static constexpr std::string_view launchpad_url = "";
  static constexpr std::string_view facebook_url = "";
  static constexpr std::string_view license =
      "Copyright (C) 2026 Melvora Kest Developers. Licensed under the GNU General Public License, version 3 or "
      "later.";
};

}  // namespace kest
