/*
 * Keeps two line-based text files in one directory: a set of ids and a table of tab-separated
 * records. Queries load the whole file and search its lines, so no state is cached in the object.
 * A change takes a process-wide lock, loads the lines, edits them in memory and hands them to one
 * writer that replaces the file. A missing file reads as no lines, which means nothing is allowed
 * unsigned and no outcome is known.
 */
#include "core/trust_settings.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "debian/source.h"
#include "os/line_reader.h"
#include "os/platform.h"
#include "util/console.h"
#include "util/path.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// One mutex serves every TrustSettings object, since separate objects may name the same directory.
std::mutex& change_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The file's lines without their line ends (LF or CRLF), empty lines left
// out; none when the file cannot be read.
std::vector<std::string> nonempty_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string error;
  read_lines(
      path,
      [&lines](std::string_view line) {
        // A line holding only "\r" becomes empty here and is then dropped by the next test.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
      },
      &error);
  return lines;
}

bool write_lines(const std::string& path, const std::vector<std::string>& lines) {
  static std::atomic<unsigned> counter = 0;
  // Process id and counter give each write its own temporary name, beside the target so that the
  // rename stays within one directory.
  const std::string temporary =
      path + ".tmp-" + std::to_string(platform::process_id()) + "-" + std::to_string(++counter);
  std::error_code ec;
  fs::create_directories(fs_path(path).parent_path(), ec);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    // Closing flushes the buffer, so a late failure such as a full disk shows in the test below,
    // before the old file is replaced.
    out.close();
    if (!out) {
      console::out("Error : Failed to write file '" + temporary + "'\n");
      fs::remove(fs_path(temporary), ec);
      return false;
    }
  }
  fs::rename(fs_path(temporary), fs_path(path), ec);
  if (ec) {
    // Printed before the removal, which overwrites `ec`.
    console::out("Error : Failed to replace file '" + path + "': " + ec.message() + "\n");
    fs::remove(fs_path(temporary), ec);
    return false;
  }
  return true;
}

// A reason on one line without the separator.
std::string one_line(const std::string& text) {
  std::string line = text;
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return line;
}

}  // namespace

TrustSettings::TrustSettings(std::string sources_directory) : directory_(std::move(sources_directory)) {}

std::string TrustSettings::release_id(const std::string& local_name_prefix) {
  // In apt's own form, whatever the name the project stores its files
  // under, so that ids written before list names were escaped still hold.
  const std::string name = apt_list_name(local_name_prefix);
  return ends_with(name, "_") ? name.substr(0, name.size() - 1) : name;
}

std::string TrustSettings::allow_unsigned_file() const { return build_path({directory_, "allow-unsigned.kest"}); }
std::string TrustSettings::release_checks_file() const { return build_path({directory_, "release-checks.kest"}); }

bool TrustSettings::allows_unsigned(const std::string& id) const {
  if (id.empty()) return false;
  const std::vector<std::string> lines = nonempty_lines(allow_unsigned_file());
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return trim(line) == id; });
}

bool TrustSettings::set_allow_unsigned(const std::string& id, bool allow) {
  // An id with a line break would read back as several ids: "a\nb" would allow both "a" and "b".
  if (id.empty() || contains(id, "\n")) return false;
  // Held from the read to the rename; otherwise two changes could start from the same lines and
  // the later would undo the earlier.
  std::lock_guard lock(change_mutex());
  std::vector<std::string> lines = nonempty_lines(allow_unsigned_file());
  const auto is_id = [&](const std::string& line) { return trim(line) == id; };
  const bool present = std::any_of(lines.begin(), lines.end(), is_id);
  if (present == allow) return true;  // as asked already
  if (allow) {
    lines.push_back(id);
  } else {
    std::erase_if(lines, is_id);
  }
  return write_lines(allow_unsigned_file(), lines);
}

std::optional<ReleaseCheck> TrustSettings::last_check(const std::string& id) const {
  for (const std::string& line : nonempty_lines(release_checks_file())) {
    const std::vector<std::string> parts = split(line, "\t", 3);
    if (parts.size() < 2 || parts[0] != id) continue;
    // A state other than "true" or "home" counts as a failed check.
    return ReleaseCheck{parts[1] == "true", parts.size() == 3 ? parts[2] : "", parts[1] == "home"};
  }
  return std::nullopt;
}

bool TrustSettings::record_check(const std::string& id, const ReleaseCheck& check) {
  if (id.empty()) return false;
  std::lock_guard lock(change_mutex());
  std::vector<std::string> lines = nonempty_lines(release_checks_file());
  std::erase_if(lines, [&](const std::string& line) { return split(line, "\t", 2)[0] == id; });
  // `verified` wins: with both flags set, "true" is stored and `checked_at_home` reads back false.
  const char* state = check.verified ? "true" : check.checked_at_home ? "home" : "false";
  lines.push_back(one_line(id) + "\t" + state + "\t" + one_line(check.message));
  return write_lines(release_checks_file(), lines);
}

}  // namespace kest
