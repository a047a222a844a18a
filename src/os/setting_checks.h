// What the settings that name programs or become words of their command
// lines may hold. The `*-parameters` settings are extra words for axel,
// aria2c, apt-get, dpkg and shellinaboxd, and apt-get and dpkg run as root:
// each takes only a short list of plain options, so that no setting can
// name a program, a configuration file, a hook or a directory for them to
// use. The choice settings ("default-downloader", "default-installer") and
// the lists they choose from take only the names the program knows.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest::setting_checks {

// The words the user sees for a setting key ("apt-get parameters" for
// "apt-get-parameters"); the key itself for one without a label.
std::string label_of(std::string_view key);

// Why the value of a `*-parameters` setting is refused, naming the first
// option at fault and the setting by its label; nothing when every word
// is allowed, and for a key with no list of its own.
std::optional<std::string> parameters_refusal(std::string_view key, std::string_view value);

// The options a `*-parameters` setting allows, as the user would write
// them; empty for a key with no list of its own.
std::vector<std::string> allowed_options(std::string_view key);

// The names "downloaders" and "default-downloader" may hold: axel, aria2c
// and the platform's own downloader where it has one.
std::vector<std::string> known_downloaders();
// The names "installers" and "default-installer" may hold.
std::vector<std::string> known_installers();

}  // namespace kest::setting_checks
