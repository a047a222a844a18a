/*
 * Judges release files by running gpgv as a child process and reading the status lines it prints.
 * `verify_release` picks the signed form, gathers the key files and hands over to `check_inline`
 * or `check_detached`, which both go through `run_gpgv`. That method has `keyring_files` turn
 * armored keys into binary ones by way of `dearmor`, then maps the status lines to one problem
 * text or a good result. Release fields are parsed only after a good check, except in
 * `read_unverified` and for a Release that came without a signature. Temporary files share one
 * work directory, get unique names and are removed by `Cleanup` on every way out.
 */
#include "core/release_verifier.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "os/file_manager.h"
#include "os/platform.h"
#include "os/process_manager.h"
#include "util/encoding.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

OptString read_whole(const std::string& path) { return FileManager::read_file(path); }

bool write_whole(const std::string& path, const std::string& content) { return FileManager::write_file(path, content); }

std::string upper(std::string text) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A name for this process's next temporary file.
std::string unique_name(const std::string& stem) {
  // One counter serves all stems and threads, and the process id keeps processes sharing a work
  // directory apart: the first name may be "key-4321-1", the next "gnupg-4321-2".
  static std::atomic<unsigned> counter = 0;
  return stem + "-" + std::to_string(platform::process_id()) + "-" + std::to_string(++counter);
}

// Removes the listed files when it goes out of scope.
struct Cleanup {
  std::vector<std::string> paths;
  ~Cleanup() {
    for (const std::string& path : paths) {
      std::error_code ec;
      // remove_all also takes directories, such as the gpgv home. The error_code form keeps a
      // failed removal from throwing out of a destructor, which would end the program.
      fs::remove_all(fs_path(path), ec);
    }
  }
};

// Whether a signer fingerprint is one that the source names. A name may be
// a long key id (the fingerprint's tail) and may end in "!" (apt's mark
// for "exactly this key").
bool named(const std::string& signer, const std::vector<std::string>& fingerprints) {
  const std::string fpr = upper(signer);
  return std::any_of(fingerprints.begin(), fingerprints.end(), [&](const std::string& wanted) {
    // Upper case first, so that one test covers both "0x" and "0X": "0xab cd 12!" becomes "ABCD12"
    // and matches a fingerprint ending in those digits.
    std::string w = upper(replace_all(replace_all(trim(wanted), " ", ""), "!", ""));
    if (starts_with(w, "0X")) w = w.substr(2);
    // Every string ends with the empty one, so a name left empty by the clean-up, such as "!"
    // alone, has to be refused here or it would match any signer.
    return !w.empty() && ends_with(fpr, w);
  });
}

}  // namespace

ReleaseVerifier::ReleaseVerifier(std::vector<std::string> keys, std::vector<std::string> fingerprints,
                                 std::string work_directory)
    : keys_(std::move(keys)), fingerprints_(std::move(fingerprints)), work_directory_(std::move(work_directory)) {}

OptString ReleaseVerifier::dearmor(const std::string& armored) {
  // Text ahead of the block is dropped, so an export with notes above its armor still converts.
  const std::size_t begin = armored.find("-----BEGIN PGP");
  if (begin == std::string::npos) return std::nullopt;
  std::istringstream lines(armored.substr(begin));
  std::string line, base64;
  std::getline(lines, line);  // the BEGIN line
  bool in_headers = true, ended = false;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (starts_with(line, "-----END PGP")) {
      ended = true;
      break;
    }
    if (in_headers) {
      // Armor headers ("Version: ...") end with an empty line; a block
      // without headers starts with its data at once.
      if (line.empty()) {
        in_headers = false;
        continue;
      }
      // A colon is not in the base64 alphabet, so a line holding one cannot be data.
      if (line.find(':') != std::string::npos) continue;
      in_headers = false;
    }
    // Left in, the checksum characters would be decoded as part of the key. For "YWJj" followed by
    // "=AAAA", only "YWJj" is kept and gives "abc".
    if (starts_with(line, "=")) continue;  // the checksum line
    base64 += line;
  }
  // A block without its END line was cut short, so what was gathered is not passed on as a key.
  if (!ended || base64.empty()) return std::nullopt;
  return decode_base64(base64);
}

// Keys that are unreadable, empty or damaged are skipped, so one of them does not spoil the
// others. `problem` is set only when nothing usable remains. The work directory must exist by now,
// since converted keys are written there; the caller removes them.
std::vector<std::string> ReleaseVerifier::keyring_files(std::string* problem) const {
  std::vector<std::string> files;
  for (const std::string& key : keys_) {
    const OptString content = read_whole(key);
    if (!content || content->empty()) continue;
    // The content decides, not the file's suffix: a key without this armor line is handed to gpgv
    // under its own path.
    if (content->find("-----BEGIN PGP PUBLIC KEY BLOCK-----") == std::string::npos) {
      files.push_back(key);
      continue;
    }
    const OptString binary = dearmor(*content);
    if (!binary) continue;
    const std::string converted = build_path({work_directory_, unique_name("key") + ".gpg"});
    if (write_whole(converted, *binary)) files.push_back(converted);
  }
  if (files.empty()) *problem = "no trusted key for this source";
  return files;
}

SignatureCheck ReleaseVerifier::run_gpgv(std::vector<std::string> arguments) const {
  SignatureCheck check;
  std::error_code ec;
  // Comes before `keyring_files`, which writes converted keys into this directory.
  fs::create_directories(fs_path(work_directory_), ec);
  Cleanup cleanup;
  const std::vector<std::string> keyrings = keyring_files(&check.problem);
  for (const std::string& k : keyrings)
    if (starts_with(k, work_directory_)) cleanup.paths.push_back(k);
  if (keyrings.empty()) return check;

  // An empty home of its own: no keyring of the user's ever counts.
  const std::string home = build_path({work_directory_, unique_name("gnupg")});
  cleanup.paths.push_back(home);
  fs::create_directories(fs_path(home), ec);
  // GnuPG expects its home directory to be closed to other users.
  fs::permissions(fs_path(home), fs::perms::owner_all, ec);

  // Status lines go to standard output, which is what gets captured. The signed text must
  // therefore go elsewhere, which is why `check_inline` passes `--output`.
  std::vector<std::string> command = {"gpgv", "--homedir", home, "--status-fd", "1"};
  for (const std::string& k : keyrings) {
    command.push_back("--keyring");
    command.push_back(k);
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  // When gpgv cannot be run the output is empty, no signature is seen and the check ends as "no
  // good signature".
  const std::string output = ProcessManager::run_get_output(command, "").value_or("");

  bool valid = false, good = false;
  std::string bad;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!starts_with(line, "[GNUPG:] ")) continue;
    // The prefix "[GNUPG:] " is nine characters long; what follows is the keyword and its
    // arguments.
    const std::vector<std::string> words = split(trim(line.substr(9)), " ");
    if (words.empty()) continue;
    const std::string& status = words[0];
    // GOODSIG alone does not settle it: a VALIDSIG with an accepted digest is needed too, as both
    // flags are tested below.
    if (status == "GOODSIG") {
      good = true;
    } else if (status == "VALIDSIG" && words.size() >= 2) {
      // The hash algorithm (9th word): MD5, SHA-1 and RIPEMD-160 are too
      // weak to trust, as apt holds.
      if (words.size() >= 9 && (words[8] == "1" || words[8] == "2" || words[8] == "3")) {
        bad = "signed with a weak digest algorithm";
        continue;
      }
      valid = true;
      // The 11th word is the primary key's fingerprint, the second that of the key that signed.
      // Preferring the former lets a signature by a subkey match a source that names the primary
      // key.
      check.signers.push_back(words.size() >= 11 ? words[10] : words[1]);
    } else if (status == "BADSIG") {
      bad = "bad signature";
    } else if (status == "NO_PUBKEY") {
      bad = "signed by a key this source does not trust" + (words.size() >= 2 ? " (" + words[1] + ")" : "");
    } else if (status == "ERRSIG" && bad.empty()) {
      // ERRSIG is the vaguest report, so it never replaces a reason already found, while a
      // NO_PUBKEY after it overwrites this text with the key id.
      bad = "the signature could not be checked";
    } else if (status == "EXPKEYSIG") {
      bad = "signed by an expired key";
    } else if (status == "REVKEYSIG") {
      bad = "signed by a revoked key";
    } else if (status == "EXPSIG") {
      bad = "the signature has expired";
    }
  }
  // `bad` is never reset within the loop, so a failure reported for one signature outweighs a good
  // one beside it.
  if (!bad.empty()) {
    check.problem = bad;
  } else if (!valid || !good) {
    check.problem = output.find("no signature found") != std::string::npos || output.find("NODATA") != std::string::npos
                        ? "not signed"
                        : "no good signature";
  } else if (!fingerprints_.empty() && std::none_of(check.signers.begin(), check.signers.end(),
                                                    [&](const std::string& s) { return named(s, fingerprints_); })) {
    check.problem = "not signed by the key this source names";
  } else {
    check.good = true;
  }
  // Signers may have been gathered before the check failed; clearing them means a failed result
  // never names one.
  if (!check.good) check.signers.clear();
  return check;
}

SignatureCheck ReleaseVerifier::check_inline(const std::string& in_release_path, std::string* signed_text) const {
  const std::string out = build_path({work_directory_, unique_name("signed")});
  SignatureCheck check = run_gpgv({"--output", out, in_release_path});
  // Covers the failing returns too, in case gpgv wrote its output before the check was decided.
  Cleanup cleanup{{out}};
  if (!check.good) return check;
  const OptString text = read_whole(out);
  if (!text) {
    check.good = false;
    check.problem = "the signed text could not be read";
    check.signers.clear();
    return check;
  }
  // Reached only on success, so a failed check leaves the caller's string as it was. Null is
  // allowed for callers who want only the verdict.
  if (signed_text) *signed_text = *text;
  return check;
}

bool ReleaseVerifier::is_clear_signed_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // The first line that isn't blank decides, so other text ahead of the armour makes the answer
  // false. So does a file that cannot be opened.
  while (std::getline(in, line))
    if (!trim(line).empty()) return trim(line) == "-----BEGIN PGP SIGNED MESSAGE-----";
  return false;
}

std::optional<ReleaseFile> ReleaseVerifier::read_unverified(const FetchedRelease& files) {
  if (files.in_release && is_clear_signed_file(*files.in_release)) {
    const OptString text = read_whole(*files.in_release);
    if (!text) return std::nullopt;
    // Armour header lines ("Hash: SHA512") end with an empty line; the
    // signed text runs to the signature block.
    std::istringstream lines(*text);
    std::string line, signed_text;
    bool in_headers = true, began = false;
    while (std::getline(lines, line)) {
      // With CRLF line ends the "\r" would spoil the exact comparisons below and the test for the
      // empty line that ends the headers.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!began) {
        began = line == "-----BEGIN PGP SIGNED MESSAGE-----";
        continue;
      }
      if (in_headers) {
        if (line.empty()) in_headers = false;
        continue;
      }
      // The only way to a result: a message cut off before its signature block yields nothing
      // rather than partial fields.
      if (line == "-----BEGIN PGP SIGNATURE-----") return ReleaseFile::parse(signed_text);
      // Clear-signing puts "- " before lines that start with a dash, so "- -----BEGIN" in the file
      // stands for "-----BEGIN" in the text.
      if (starts_with(line, "- ")) line = line.substr(2);
      signed_text += line + "\n";
    }
    return std::nullopt;
  }
  // The signature has only to be present here; it is not opened.
  if (files.release && files.release_gpg) return ReleaseFile::read(*files.release);
  return std::nullopt;
}

ReleaseVerdict ReleaseVerifier::verify_release(const FetchedRelease& files, const SourceKeys& keys,
                                               const std::string& work_directory, std::int64_t now) {
  ReleaseVerdict verdict;
  const bool inline_signed = files.in_release && is_clear_signed_file(*files.in_release);
  if (!inline_signed && !(files.release && files.release_gpg)) {
    // The verdict stays UNSIGNED with nothing in `checked`; the fields are filled in for callers
    // that still want to show them.
    if (files.release) verdict.release = ReleaseFile::read(*files.release);
    return verdict;
  }

  std::error_code ec;
  fs::create_directories(fs_path(work_directory), ec);
  Cleanup cleanup;
  std::vector<std::string> key_files = keys.files;
  if (!keys.inline_key.empty()) {
    const std::string path = build_path({work_directory, unique_name("inline") + ".asc"});
    // Listed before the write, so that a partly written key file is removed as well.
    cleanup.paths.push_back(path);
    // If the write fails the key is left out, and with no other key the check reports that there
    // is none for this source.
    if (write_whole(path, keys.inline_key)) key_files.push_back(path);
  }
  const ReleaseVerifier verifier(std::move(key_files), keys.fingerprints, work_directory);

  SignatureCheck check;
  std::string signed_text;
  if (inline_signed) {
    verdict.checked = "InRelease";
    check = verifier.check_inline(*files.in_release, &signed_text);
  } else {
    verdict.checked = "Release";
    check = verifier.check_detached(*files.release, *files.release_gpg);
    // The whole file was signed; read it only now, once it is known good.
    if (check.good) {
      const OptString text = read_whole(*files.release);
      if (text) {
        signed_text = *text;
      } else {
        check.good = false;
        check.problem = "the signed text could not be read";
      }
    }
  }
  // BAD is assumed from here on and replaced only after both the signature and the dates have
  // passed, so each early return below carries the right type.
  verdict.type = ReleaseVerdictType::BAD;
  if (!check.good) {
    verdict.problem = check.problem;
    return verdict;
  }
  ReleaseFile release = ReleaseFile::parse(signed_text);
  // An old release can carry a perfectly good signature, so the dates are judged separately, and
  // only on text that was signed.
  if (const OptString problem = release.date_problem(now)) {
    verdict.problem = *problem;
    return verdict;
  }
  verdict.type = ReleaseVerdictType::VERIFIED;
  verdict.release = std::move(release);
  return verdict;
}

SignatureCheck ReleaseVerifier::check_detached(const std::string& release_path,
                                               const std::string& signature_path) const {
  // gpgv takes the signature first and the signed file second, the reverse of this method's
  // parameters.
  return run_gpgv({signature_path, release_path});
}

}  // namespace kest
