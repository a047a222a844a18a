#include "os/setting_checks.h"

#include <algorithm>
#include <span>

#include "os/builtin_downloader.h"
#include "util/text.h"

namespace kest::setting_checks {
namespace {

// What follows an option that takes a value, as "--name=VALUE", as the
// next word, or (short options) joined to it as "-n5".
enum class Value {
  kNone,
  kNumber,  // digits
  kSize,    // digits with an optional K or M ("1M")
  kPath,    // an absolute path of plain characters (a style sheet)
};

struct Option {
  std::string_view name;
  Value value = Value::kNone;
};

struct Rule {
  std::string_view key;
  std::string_view label;
  std::span<const Option> options;
  // Families of options that only make the program stricter
  // ("--no-force-..." and "--refuse-..." of dpkg): the prefix followed by
  // lower-case letters and hyphens.
  std::span<const std::string_view> stricter_prefixes;
};

// apt-get runs as root over the project's files: no "-o"/"-c", no
// directory, no hook, nothing that lowers authentication.
constexpr Option kAptGet[] = {
    {"-y"},
    {"--yes"},
    {"--assume-yes"},
    {"--no-download"},
    {"--no-install-recommends"},
    {"--install-recommends"},
    {"--no-install-suggests"},
    {"-f"},
    {"--fix-broken"},
    {"-q"},
    {"-qq"},
    {"--quiet"},
    {"--allow-downgrades"},
    {"--no-remove"},
};

// dpkg runs as root: the action it is given (-i) and choices about
// dependencies and configuration files, never another root, database,
// log or force that lets a package overwrite the system.
constexpr Option kDpkg[] = {
    {"-i"},
    {"--install"},
    {"-E"},
    {"--skip-same-version"},
    {"-G"},
    {"-B"},
    {"--auto-deconfigure"},
    {"--force-depends"},
    {"--force-conflicts"},
    {"--force-breaks"},
    {"--force-downgrade"},
    {"--force-confold"},
    {"--force-confnew"},
    {"--force-confdef"},
    {"--force-confmiss"},
};
constexpr std::string_view kDpkgStricter[] = {"--no-force-", "--refuse-"};

// The downloaders run as the user; the target file and directory are the
// program's own choice, never a setting's.
constexpr Option kAxel[] = {
    {"-n", Value::kNumber},
    {"--num-connections", Value::kNumber},
    {"-s", Value::kNumber},
    {"--max-speed", Value::kNumber},
    {"-T", Value::kNumber},
    {"--timeout", Value::kNumber},
    {"--max-redirect", Value::kNumber},
    {"-a"},
    {"--alternate"},
    {"-q"},
    {"--quiet"},
    {"-v"},
    {"--verbose"},
    {"-N"},
    {"--no-proxy"},
    {"-4"},
    {"--ipv4"},
    {"-6"},
    {"--ipv6"},
};

constexpr Option kAria2c[] = {
    {"-x", Value::kNumber},
    {"--max-connection-per-server", Value::kNumber},
    {"-s", Value::kNumber},
    {"--split", Value::kNumber},
    {"-k", Value::kSize},
    {"--min-split-size", Value::kSize},
    {"-m", Value::kNumber},
    {"--max-tries", Value::kNumber},
    {"--retry-wait", Value::kNumber},
    {"-t", Value::kNumber},
    {"--timeout", Value::kNumber},
    {"--connect-timeout", Value::kNumber},
    {"--max-download-limit", Value::kSize},
    {"--lowest-speed-limit", Value::kSize},
    {"--summary-interval", Value::kNumber},
    {"-q"},
    {"--quiet"},
};

// shellinaboxd: its look and its logging; its services, port, user and
// served files stay the program's choice.
constexpr Option kShellinabox[] = {
    {"-t"},
    {"--disable-ssl"},
    {"--disable-ssl-menu"},
    {"--no-beep"},
    {"-n"},
    {"--numeric"},
    {"--localhost-only"},
    {"-q"},
    {"--quiet"},
    {"-v"},
    {"--verbose"},
    {"--css", Value::kPath},
};

constexpr Rule kRules[] = {
    {"apt-get-parameters", "apt-get parameters", kAptGet, {}},
    {"dpkg-parameters", "dpkg parameters", kDpkg, kDpkgStricter},
    {"axel-downloader-parameters", "axel parameters", kAxel, {}},
    {"aria2c-downloader-parameters", "aria2c parameters", kAria2c, {}},
    {"shellinabox-parameters", "Web terminal parameters", kShellinabox, {}},
};

// Labels of the other settings, as the settings screen shows them.
struct Label {
  std::string_view key, label;
};
constexpr Label kLabels[] = {
    {"default-downloader", "Download program"},
    {"downloaders", "Download programs offered"},
    {"default-installer", "Installer"},
    {"installers", "Installers offered"},
    {"terminals", "Terminal programs"},
    {"parallel-downloads", "Downloads at once"},
    {"editors", "Text editors"},
    {"server-port", "Kest server port"},
    {"shellinabox-port", "Web terminal port"},
    {"enable-shellinabox", "Web terminal"},
    {"enable-reverse-dependency", "Reverse dependencies"},
};

const Rule* rule_of(std::string_view key) {
  for (const Rule& rule : kRules)
    if (rule.key == key) return &rule;
  return nullptr;
}

bool all_of_chars(std::string_view text, std::string_view allowed_punctuation) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           allowed_punctuation.find(c) != std::string_view::npos;
  });
}

bool is_number(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_value(Value kind, std::string_view text) {
  switch (kind) {
    case Value::kNone:
      return false;
    case Value::kNumber:
      return is_number(text);
    case Value::kSize: {
      if (!text.empty() && std::string_view("KkMm").find(text.back()) != std::string_view::npos) text.remove_suffix(1);
      return is_number(text);
    }
    case Value::kPath:
      return text.size() > 1 && text.front() == '/' && text.find("..") == std::string_view::npos &&
             all_of_chars(text, "-_./+");
  }
  return false;
}

const Option* find_option(const Rule& rule, std::string_view name) {
  for (const Option& option : rule.options)
    if (option.name == name) return &option;
  return nullptr;
}

bool is_stricter_family(const Rule& rule, std::string_view word) {
  for (std::string_view prefix : rule.stricter_prefixes) {
    if (!word.starts_with(prefix) || word.size() == prefix.size()) continue;
    const std::string_view rest = word.substr(prefix.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) return true;
  }
  return false;
}

}  // namespace

std::string label_of(std::string_view key) {
  if (const Rule* rule = rule_of(key)) return std::string(rule->label);
  for (const Label& label : kLabels)
    if (label.key == key) return std::string(label.label);
  return std::string(key);
}

std::vector<std::string> allowed_options(std::string_view key) {
  std::vector<std::string> names;
  const Rule* rule = rule_of(key);
  if (!rule) return names;
  for (const Option& option : rule->options) {
    std::string name(option.name);
    if (option.value != Value::kNone) name += option.name.starts_with("--") ? "=N" : " N";
    if (option.value == Value::kPath) name = std::string(option.name) + "=/FILE";
    names.push_back(std::move(name));
  }
  for (std::string_view prefix : rule->stricter_prefixes) names.push_back(std::string(prefix) + "...");
  return names;
}

std::optional<std::string> parameters_refusal(std::string_view key, std::string_view value) {
  const Rule* rule = rule_of(key);
  if (!rule) return std::nullopt;
  std::vector<std::string> words;
  for (std::string& word : split(value, " "))
    if (!word.empty()) words.push_back(std::move(word));
  auto refuse = [&](const std::string& word, std::string_view why) {
    return "The option \"" + word + "\" " + std::string(why) + " in " + std::string(rule->label) +
           " (allowed: " + join(allowed_options(key), ", ") + ")";
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("-") || word == "-" || word == "--") return refuse(word, "is not allowed");
    if (is_stricter_family(*rule, word)) continue;
    if (const Option* option = find_option(*rule, word)) {
      if (option->value == Value::kNone) continue;
      // The value is the next word.
      if (i + 1 < words.size() && valid_value(option->value, words[i + 1])) {
        ++i;
        continue;
      }
      return refuse(word, "needs a plain value");
    }
    const std::size_t equals = word.find('=');
    if (word.starts_with("--") && equals != std::string::npos) {
      const Option* option = find_option(*rule, std::string_view(word).substr(0, equals));
      if (option && valid_value(option->value, std::string_view(word).substr(equals + 1))) continue;
      if (option && option->value != Value::kNone) return refuse(word, "needs a plain value");
    } else if (!word.starts_with("--") && word.size() > 2) {
      // "-n5": a short option with its value joined to it.
      const Option* option = find_option(*rule, std::string_view(word).substr(0, 2));
      if (option && option->value != Value::kNone && valid_value(option->value, std::string_view(word).substr(2)))
        continue;
    }
    return refuse(word, "is not allowed");
  }
  return std::nullopt;
}

std::vector<std::string> known_downloaders() {
  std::vector<std::string> names{"axel", "aria2c"};
  if (const OptString builtin = builtin_downloader_name()) names.push_back(*builtin);
  return names;
}

std::vector<std::string> known_installers() { return {"apt-get", "dpkg"}; }

}  // namespace kest::setting_checks
