// Reads apt's own settings files, as apt reads them at its start: every
// file of the parts directory ("/etc/apt/apt.conf.d") in name order, then
// the main file ("/etc/apt/apt.conf"); a later setting replaces an earlier
// one. The syntax is apt.conf's: "Name::Sub "value";", scopes in braces
// ("APT { Install-Recommends "false"; };"), comments after "//" or "#"
// and between "/*" and "*/"; names compare without regard to case. Only
// files whose names apt reads count: letters, digits, "_", "-" and "."
// only, and either no "." at all or the extension ".conf".
// Stateless functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/text.h"

namespace kest {

// The value the settings give `key` ("APT::Install-Recommends"); absent
// when none sets it. Missing files and directories are read as empty.
OptString read_apt_setting(const std::string& main_file, const std::string& parts_directory, std::string_view key);

// The value `key` gets in one settings text; absent when it sets none.
OptString apt_setting_in_text(std::string_view text, std::string_view key);

// apt's reading of a yes/no value: "true", "yes", "on", "with", "enable"
// or "1" is true, "false", "no", "off", "without", "disable" or "0" false
// (any case); absent for anything else.
std::optional<bool> apt_boolean(std::string_view value);

// Whether the computer installs "Recommends" (apt's default: yes), from
// its settings files.
bool apt_installs_recommends(const std::string& main_file, const std::string& parts_directory);

}  // namespace kest
