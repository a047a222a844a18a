// Test-only: an OpenPGP signing key made with gpg at test time, in a home
// of its own under a directory the test owns, exported as a binary keyring
// and as an armored block; it signs texts inline (an InRelease) and
// detached (a Release.gpg). The key's agent is ended when the object goes.
// Header only; used from the test thread. Tests skip themselves when gpg
// is not installed (`TestSigningKey::available()`).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "os/test_support.h"
#include "os/process_manager.h"
#include "util/text.h"

namespace kest::testing_support {

class TestSigningKey {
 public:
  static bool available() { return ProcessManager::run_get_status({"gpg", "--version"}, "").has_value(); }

  // Makes the key "<name>" under `directory`.
  TestSigningKey(const std::string& name, const std::string& directory)
      : name_(name), home_(directory + "/gnupg-" + name), keyring_(directory + "/" + name + ".gpg") {
    std::filesystem::create_directories(home_);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    gpg({"--quick-gen-key", name + " <" + name + "@example.invalid>", "ed25519", "sign", "1d"});
    gpg({"--output", keyring_, "--export", name});
    armored_ = gpg({"--armor", "--export", name});
    // "fpr:::::::::<fingerprint>:": the primary key's comes first.
    for (const std::string& line : split(gpg({"--with-colons", "--fingerprint", name}), "\n")) {
      const std::vector<std::string> fields = split(line, ":");
      if (fields.size() > 9 && fields[0] == "fpr") {
        fingerprint_ = fields[9];
        break;
      }
    }
  }
  ~TestSigningKey() { ProcessManager::run_get_status({"gpgconf", "--homedir", home_, "--kill", "gpg-agent"}, ""); }
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  const std::string& keyring() const { return keyring_; }
  const std::string& armored() const { return armored_; }
  const std::string& fingerprint() const { return fingerprint_; }

  // The text clear-signed, as an InRelease file holds it.
  std::string clearsign(const std::string& text) const { return sign(text, "--clearsign"); }
  // The detached binary signature of the text, as a Release.gpg file.
  std::string detach_sign(const std::string& text) const { return sign(text, "--detach-sign"); }

 private:
  std::string gpg(std::vector<std::string> args) const {
    std::vector<std::string> command = {"gpg",      "--batch",      "--quiet", "--homedir", home_, "--pinentry-mode",
                                        "loopback", "--passphrase", ""};
    command.insert(command.end(), args.begin(), args.end());
    return ProcessManager::run_get_output(command, "").value_or("");
  }
  std::string sign(const std::string& text, const char* how) const {
    const std::string in = home_ + "/to-sign", out = home_ + "/signed";
    write_file(in, text);
    std::filesystem::remove(out);
    gpg({"--local-user", name_, "--output", out, how, in});
    return read_file(out).value_or("");
  }

  std::string name_, home_, keyring_, armored_, fingerprint_;
};

}  // namespace kest::testing_support
