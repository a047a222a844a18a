/*
 * Checks the word-by-word judgement of extra program parameters and the labels used in its
 * messages. A table pairs setting values with the word that must be refused, and one loop runs
 * each pair through parameters_refusal and inspects the returned text. A second test feeds the
 * whole default configuration through the same function, so a default that its own option list
 * would refuse fails here. The tests start no program and share no state.
 */
#include "os/setting_checks.h"

#include <gtest/gtest.h>

#include "os/base_manager.h"

namespace kest::setting_checks {
namespace {

// The cases reach the different ways a word can fail. "-yq" is looked up as "-y" with "q" joined
// to it, and "-y" takes no value, so bundled short options are refused. "--no-force-" is a family
// prefix with nothing after it, and the "=" in "--no-force-x=1" is outside the letters and hyphens
// a family allows. Blank values and repeated spaces give no words to judge.
TEST(SettingChecksTest, ParametersTakeOnlyTheirPlainOptions) {
  struct Case {
    const char* key;
    const char* value;
    // The word as the message quotes it: for "-n five" that is the option "-n", not its bad value,
    // but for "--num-connections=x" it is the whole word.
    const char* refused_word;  // nullptr: allowed
  } cases[] = {
      // apt-get: an option, a configuration file or a hook would run code as root.
      {"apt-get-parameters", "--assume-yes --no-download", nullptr},
      {"apt-get-parameters", "-y -q --fix-broken --no-install-recommends --allow-downgrades", nullptr},
      {"apt-get-parameters", "", nullptr},
      {"apt-get-parameters", "  -y   -f ", nullptr},
      {"apt-get-parameters", "--assume-yes --no-download -oDPkg::Pre-Invoke::=/path/script",
       "-oDPkg::Pre-Invoke::=/path/script"},
      {"apt-get-parameters", "-o Dpkg::Options::=--force-confdef", "-o"},
      {"apt-get-parameters", "--option=Dir::Etc=/tmp/x", "--option=Dir::Etc=/tmp/x"},
      {"apt-get-parameters", "-c /tmp/apt.conf", "-c"},
      {"apt-get-parameters", "--config-file=/tmp/apt.conf", "--config-file=/tmp/apt.conf"},
      {"apt-get-parameters", "-oDir::Cache=/tmp", "-oDir::Cache=/tmp"},
      {"apt-get-parameters", "--allow-unauthenticated", "--allow-unauthenticated"},
      {"apt-get-parameters", "-yq", "-yq"},
      {"apt-get-parameters", "install evil", "install"},
      {"apt-get-parameters", "-y --", "--"},
      // dpkg: its action, dependency and configuration-file choices, and the
      // families that only make it stricter.
      {"dpkg-parameters",
       "--no-force-conflicts --no-force-depends --no-force-breaks --no-force-architecture --skip-same-version -i",
       nullptr},
      {"dpkg-parameters", "--install --force-depends --force-confold --refuse-downgrade", nullptr},
      {"dpkg-parameters", "--force-all -i", "--force-all"},
      {"dpkg-parameters", "--admindir=/tmp/db -i", "--admindir=/tmp/db"},
      {"dpkg-parameters", "--root=/tmp/r", "--root=/tmp/r"},
      {"dpkg-parameters", "--instdir /tmp/r", "--instdir"},
      {"dpkg-parameters", "--no-force-", "--no-force-"},
      {"dpkg-parameters", "--no-force-x=1", "--no-force-x=1"},
      // The downloaders: counts and limits, never an output or input file.
      {"axel-downloader-parameters", "-n 5", nullptr},
      {"axel-downloader-parameters", "-n5 --max-speed=100000 -a -q", nullptr},
      {"axel-downloader-parameters", "-o /etc/x", "-o"},
      {"axel-downloader-parameters", "-n", "-n"},
      {"axel-downloader-parameters", "-n five", "-n"},
      {"axel-downloader-parameters", "--num-connections=x", "--num-connections=x"},
      {"aria2c-downloader-parameters", "-x 4 --split=4 --min-split-size=1M --max-tries=3", nullptr},
      {"aria2c-downloader-parameters", "--on-download-complete=/tmp/x", "--on-download-complete=/tmp/x"},
      {"aria2c-downloader-parameters", "--conf-path=/tmp/c", "--conf-path=/tmp/c"},
      {"aria2c-downloader-parameters", "-d /tmp", "-d"},
      {"aria2c-downloader-parameters", "-i /tmp/list", "-i"},
      // The web terminal: its look, never another service, port or user.
      {"shellinabox-parameters", "--no-beep --css=/usr/share/x.css -t", nullptr},
      {"shellinabox-parameters", "-s /:root:root:/:/bin/sh", "-s"},
      {"shellinabox-parameters", "--service=/x:LOGIN", "--service=/x:LOGIN"},
      {"shellinabox-parameters", "--css=relative.css", "--css=relative.css"},
      {"shellinabox-parameters", "--css=/a/../etc/shadow", "--css=/a/../etc/shadow"},
      {"shellinabox-parameters", "-p 80", "-p"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> why = parameters_refusal(c.key, c.value);
    if (!c.refused_word) {
      EXPECT_EQ(why, std::nullopt) << c.key << " = " << c.value;
      continue;
    }
    // Fatal, because the checks below dereference the result; a failure here also skips the
    // remaining cases.
    ASSERT_TRUE(why.has_value()) << c.key << " = " << c.value;
    // The message names the option and the setting as the user sees it.
    EXPECT_NE(why->find(std::string("\"") + c.refused_word + "\""), std::string::npos) << *why;
    EXPECT_NE(why->find(label_of(c.key)), std::string::npos) << *why;
    // The label must replace the raw key: "apt-get parameters" has a space where the key has a
    // hyphen, so finding the key means it leaked into the message.
    EXPECT_EQ(why->find(c.key), std::string::npos) << *why;
  }
  // A setting without a list of its own is not judged here.
  EXPECT_EQ(parameters_refusal("server-port", "-o x"), std::nullopt);
}

TEST(SettingChecksTest, EveryDefaultPasses) {
  const auto defaults = BaseManager::generate_default_configuration_data_kest();
  // Keys without an option list return nullopt at once, so only the parameter settings are really
  // judged.
  for (const auto& [key, value] : *defaults) EXPECT_EQ(parameters_refusal(key, value), std::nullopt) << key;
  EXPECT_EQ(label_of("apt-get-parameters"), "apt-get parameters");
  EXPECT_EQ(label_of("default-downloader"), "Download program");
  // A key found in neither the option rules nor the label table comes back unchanged.
  EXPECT_EQ(label_of("unlabelled-key"), "unlabelled-key");
}

}  // namespace
}  // namespace kest::setting_checks
