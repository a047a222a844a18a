#include "os/axel_downloader.h"

#include "util/path.h"
#include "util/text.h"

namespace kest {
namespace {

// The byte count of "File size: 19.0735 Megabyte(s) (20000000 bytes)", or
// else the third blank-separated word ("File size: 20000000 bytes").
std::string size_from_line(const std::string& line) {
  const std::size_t open = line.rfind('(');
  if (open != std::string::npos) {
    const std::string inner = trim(std::string_view(line).substr(open + 1));
    const std::size_t digits = inner.find_first_not_of("0123456789");
    if (digits > 0 && digits != std::string::npos && starts_with(inner.substr(digits), " bytes)")) {
      return inner.substr(0, digits);
    }
  }
  const std::vector<std::string> tokens = split(line, " ");
  return tokens.size() > 2 ? trim(tokens[2]) : std::string();
}

bool is_progress_dots(std::string_view line) { return line.find_first_not_of(".,: ") == std::string_view::npos; }

// Lines that axel prints while things go well; any other line is a message
// worth reporting when the item fails. Error lines go to standard error,
// which is unbuffered, so they usually come before the buffered status
// lines: the last line alone would often be "Initializing download: ...".
bool is_status_line(const std::string& line) {
  static const char* const kPrefixes[] = {
      "Initializing download", "File size",          "Opening output file", "Starting download",
      "State file found",      "Server unsupported", "Downloaded",          "(null)"};
  for (const char* prefix : kPrefixes)
    if (starts_with(line, prefix)) return true;
  if (starts_with(line, "Connection ") && ends_with(line, " finished")) return true;
  if (contains(line, "[") && contains(line, "]")) return true;
  return is_progress_dots(line);
}

}  // namespace

void AxelData::initialize_arguments() {
  std::vector<std::string> args;
  args.push_back(downloader_path_.value_or(""));
  if (filename_) {
    filepath_ = build_path({download_path_.value_or(""), *filename_});
    args.push_back("-o");
    args.push_back(*filepath_);
  }
  args.insert(args.end(), arguments_.begin(), arguments_.end());
  args.push_back(link_.value_or(""));
  arguments_ = std::move(args);
}

AxelDownloader::AxelDownloader(std::shared_ptr<DownloaderData> data)
    : ExternalDownloader(std::move(data), "axel", ".st") {}

void AxelDownloader::handle_line(const std::string& line) {
  if (!is_status_line(line)) {
    std::lock_guard lock(mutex_);
    message_line_ = line;
  }

  if (starts_with(line, "Starting")) started.emit();

  // "State file found: 1310720 bytes downloaded, 786432 to go.": a resumed
  // file's kept part, printed before the transfer goes on.
  if (starts_with(line, "State file found:")) {
    const std::string rest = trim(std::string_view(line).substr(17));
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits > 0 && digits != std::string::npos && digits <= 19 && starts_with(rest.substr(digits), " bytes")) {
      {
        std::lock_guard lock(mutex_);
        kept_ = std::stoull(rest.substr(0, digits));
      }
      status_changed.emit();
    }
  }

  if (contains(line, "]") && contains(line, "[")) {
    // "[ 45%]  .......... ..........  [  80.5KB/s]": every segment between
    // brackets (empty ones included) raises one "progress-changed".
    std::string segment;
    auto flush_segment = [&] {
      int percent;
      OptString rate;
      {
        std::lock_guard lock(mutex_);
        if (contains(segment, "%")) percent_ = static_cast<int>(parse_leading_int(trim(replace_all(segment, "%", ""))));
        if (contains(segment, "B/s")) rate_ = trim(segment);
        percent = percent_;
        rate = rate_;
      }
      progress_changed.emit(percent, rate);
      segment.clear();
    };
    for (char c : line) {
      if (c == '[' || c == ']') {
        flush_segment();
      } else {
        segment += c;
      }
    }
    flush_segment();
  }

  if (contains(line, "File size")) {
    {
      std::lock_guard lock(mutex_);
      size_ = size_from_line(line);
    }
    status_changed.emit();
  }

  if (contains(line, "Opening output file")) {
    const std::vector<std::string> tokens = split(line, " ", 4);
    if (tokens.size() == 4) data()->set_filename(trim(tokens[3]));
    status_changed.emit();
  }

  // Only axel's own completion line counts: "Downloaded" elsewhere (inside
  // an address or a file name) says nothing about the transfer.
  if (starts_with(line, "Downloaded")) {
    OptString rate;
    {
      std::lock_guard lock(mutex_);
      percent_ = 100;
      downloaded_ = true;
      // "Downloaded 6.76 Kilobyte(s) in 0 second(s). (67.39 KB/s)": the
      // average, and the only rate of a file too small for a progress line.
      const std::size_t open = line.rfind('(');
      if (open != std::string::npos && ends_with(line, "/s)"))
        rate_ = trim(std::string_view(line).substr(open + 1, line.size() - open - 2));
      rate = rate_;
    }
    progress_changed.emit(100, rate);
  }
}

OptString AxelDownloader::failure_message_locked() const { return message_line_ ? message_line_ : line_; }

}  // namespace kest
