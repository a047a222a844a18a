#include "os/aria2c_downloader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "util/path.h"
#include "util/text.h"

namespace kest {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "33.2MiB(10%)" or "33.2MiB(10%) CN:1 ..." into size and percent.
void split_size_and_percent(const std::string& text, OptString& size, int& percent) {
  if (!contains(text, "(")) {
    size = trim(text);
    return;
  }
  const std::vector<std::string> parts = split(text, "(");
  size = trim(parts[0]);
  percent = static_cast<int>(parse_leading_int(trim(replace_all(replace_all(parts[1], ")", ""), "%", ""))));
}

// The average speed of a completed item's line in the results table,
// "286f51|OK  |   422KiB/s|./Packages.xz"; absent for any other line.
OptString average_speed(const std::string& line) {
  const std::vector<std::string> columns = split(line, "|");
  if (columns.size() < 4 || trim(columns[1]) != "OK") return std::nullopt;
  const std::string speed = trim(columns[2]);
  if (speed.empty() || !is_digit(speed[0]) || !ends_with(speed, "/s")) return std::nullopt;
  return speed;
}

}  // namespace

void Aria2cData::initialize_arguments() {
  std::vector<std::string> args;
  args.push_back(downloader_path_.value_or(""));
  args.push_back("-d");
  args.push_back(download_path_.value_or(""));
  if (filename_) {
    args.push_back("-o");
    args.push_back(*filename_);
    filepath_ = build_path({download_path_.value_or(""), *filename_});
  }
  if (proxy_) {
    args.push_back("--all-proxy");
    args.push_back(*proxy_);
  }
  // Into a pipe aria2c writes its progress summary only every 60 seconds
  // by default: once a second makes progress visible while a file comes.
  // Configured arguments follow, so a setting of their own still wins.
  args.push_back("--summary-interval=1");
  // The state of a partial file is saved every second (the default is a
  // minute), so that a stop keeps nearly all that came for the next try.
  args.push_back("--auto-save-interval=1");
  // A package or list address is one file: a metalink or torrent file
  // served there must never make aria2c fetch and write other files.
  args.push_back("--follow-metalink=false");
  args.push_back("--follow-torrent=false");
  args.insert(args.end(), arguments_.begin(), arguments_.end());
  args.push_back(link_.value_or(""));
  arguments_ = std::move(args);
}

namespace {

// Reads big-endian fields off the front of a text; fails once short.
struct BigEndianReader {
  std::string_view rest;
  bool ok = true;
  std::uint64_t take(std::size_t bytes) {
    if (!ok || rest.size() < bytes) {
      ok = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(bytes);
    return value;
  }
  std::string_view skip(std::uint64_t bytes) {
    if (!ok || rest.size() < bytes) {
      ok = false;
      return {};
    }
    std::string_view taken = rest.substr(0, bytes);
    rest.remove_prefix(bytes);
    return taken;
  }
};

// Bytes covered by the set bits of `bits` (most significant bit first),
// each bit standing for `unit` bytes of a span of `length` bytes.
std::uint64_t bytes_of_bits(std::string_view bits, std::uint64_t unit, std::uint64_t length) {
  std::uint64_t sum = 0;
  for (std::size_t byte = 0; byte < bits.size(); ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      if (!(static_cast<unsigned char>(bits[byte]) & (0x80 >> bit))) continue;
      const std::uint64_t start = (byte * 8 + static_cast<std::uint64_t>(bit)) * unit;
      if (start < length) sum += std::min(unit, length - start);
    }
  return sum;
}

}  // namespace

std::optional<std::uint64_t> aria2c_control_file_bytes(std::string_view content) {
  constexpr std::uint64_t kBlock = 16 * 1024;
  BigEndianReader in{content};
  if (in.take(2) != 1) return std::nullopt;
  in.take(4);           // extension
  in.skip(in.take(4));  // info hash (torrents only)
  const std::uint64_t piece = in.take(4);
  const std::uint64_t total = in.take(8);
  in.take(8);  // uploaded
  const std::string_view done = in.skip(in.take(4));
  const std::uint64_t in_flight = in.take(4);
  if (!in.ok || piece == 0) return std::nullopt;
  std::uint64_t bytes = bytes_of_bits(done, piece, total);
  for (std::uint64_t n = 0; n < in_flight && in.ok; ++n) {
    const std::uint64_t index = in.take(4);
    const std::uint64_t length = in.take(4);
    const std::string_view blocks = in.skip(in.take(4));
    // A piece under way that the bit field already counts adds nothing.
    const std::size_t byte = static_cast<std::size_t>(index / 8);
    const bool counted = byte < done.size() && (static_cast<unsigned char>(done[byte]) & (0x80 >> (index % 8)));
    if (in.ok && !counted) bytes += bytes_of_bits(blocks, kBlock, length);
  }
  if (!in.ok) return std::nullopt;
  return std::min(bytes, total);
}

std::optional<std::uint64_t> aria2c_control_file_bytes_at(const std::string& path) {
  std::ifstream file(fs_path(path), std::ios::binary);
  if (!file) return std::nullopt;
  // A control file is small: a bit per piece of at least 1 MiB.
  std::string content(1 << 20, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  return aria2c_control_file_bytes(content);
}

std::optional<std::uint64_t> Aria2cDownloader::kept_bytes_from_files(const std::string&,
                                                                     const std::string& state) const {
  return aria2c_control_file_bytes_at(state);
}

Aria2cDownloader::Aria2cDownloader(std::shared_ptr<DownloaderData> data)
    : ExternalDownloader(std::move(data), "aria2c", ".aria2") {}

OptString Aria2cDownloader::size_downloaded() const {
  std::lock_guard lock(mutex_);
  return size_downloaded_;
}

OptString Aria2cDownloader::eta() const {
  std::lock_guard lock(mutex_);
  return eta_;
}

void Aria2cDownloader::parse_summary_locked(const std::string& summary) {
  const std::string line = replace_all(summary, "]", "");
  for (const std::string& raw_token : split(line, " ")) {
    const std::string token = trim(raw_token);
    if (starts_with(token, "SIZE")) {
      // The older form: the whole line is taken apart at "/", so the
      // downloaded part keeps the bracket and item number in front.
      const std::vector<std::string> parts = split(replace_all(line, "SIZE:", ""), "/");
      size_downloaded_ = parts[0];
      if (parts.size() > 1) split_size_and_percent(parts[1], size_, percent_);
    } else if (starts_with(token, "SPD")) {
      rate_ = replace_all(token, "SPD:", "");
    } else if (starts_with(token, "ETA")) {
      eta_ = replace_all(token, "ETA:", "");
    } else if (starts_with(token, "DL:")) {
      rate_ = token.substr(3);
    } else if (!token.empty() && is_digit(token[0])) {
      // Today's size token: "4.1MiB/19MiB(21%)", or "4.1MiB" while the
      // total is not known.
      const std::size_t slash = token.find('/');
      if (slash == std::string::npos) {
        size_downloaded_ = token;
      } else {
        size_downloaded_ = token.substr(0, slash);
        split_size_and_percent(token.substr(slash + 1), size_, percent_);
      }
    }
  }
}

void Aria2cDownloader::handle_line(const std::string& line) {
  if (starts_with(line, "[")) {
    int percent;
    OptString rate;
    {
      std::lock_guard lock(mutex_);
      parse_summary_locked(line);
      percent = percent_;
      rate = rate_;
    }
    progress_changed.emit(percent, rate);
  } else if (contains(line, "NOTICE")) {
    if (!contains(line, "Download complete")) return;
    OptString rate;
    {
      std::lock_guard lock(mutex_);
      percent_ = 100;
      eta_ = "00s";
      // A file that came within a second was never sized by a summary
      // line: its size on disk.
      if (!size_ && data()->filepath()) {
        std::error_code ec;
        const std::uintmax_t bytes = std::filesystem::file_size(fs_path(*data()->filepath()), ec);
        if (!ec) size_ = std::to_string(bytes);
      }
      size_downloaded_ = size_;
      downloaded_ = true;
      rate = rate_;
    }
    progress_changed.emit(100, rate);
  } else if (contains(line, "ERROR")) {
    std::lock_guard lock(mutex_);
    if (!stop_requested_) error_message_ = error_line_ = line;
    downloaded_ = false;
  } else if (OptString average = average_speed(line)) {
    // A file that comes within a second gets no summary line: the results
    // table's average speed is its only rate.
    OptString rate;
    int percent;
    {
      std::lock_guard lock(mutex_);
      rate_ = rate = average;
      percent = percent_;
    }
    progress_changed.emit(percent, rate);
  } else if (contains(line, "errorCode=")) {
    // "Exception: [AbstractCommand.cc:856] errorCode=1 Failed to establish
    // connection, ..." or "  -> [HttpSkipResponseCommand.cc:218]
    // errorCode=3 Resource not found": the cause, which the error line
    // itself does not give. The innermost (last) one is kept.
    std::lock_guard lock(mutex_);
    const std::size_t code = line.find("errorCode=");
    if (!stop_requested_ && error_line_)
      error_message_ = *error_line_ + "; " + trim(std::string_view(line).substr(code));
  }
}

OptString Aria2cDownloader::failure_message_locked() const { return error_message_; }

}  // namespace kest
