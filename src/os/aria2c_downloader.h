// The second download back end, chosen when "default-downloader" is
// "aria2c": runs the download utility `aria2c` once per file and reads its
// console summary lines. Aria2cData builds the command line ("aria2c",
// "-d" directory, "-o" name, an optional proxy, extra parameters, the
// address); Aria2cDownloader runs it and parses the output.
//
// Lines understood (escape sequences removed first; aria2c colours its
// tags even into a pipe):
//   "[#55d1f8 4.1MiB/19MiB(21%) CN:1 DL:2.0MiB ETA:7s]"      (today's form)
//   "[#1 SIZE:3.5MiB/33.2MiB(10%) CN:1 SPD:1.2MiBs ETA:24s]"  (older form)
//                          -> size downloaded, size, percent, rate, ETA
//   "... [NOTICE] Download complete: PATH"  -> the item is complete
//   "... [ERROR] ..."                       -> the failure message
// This back end raises only "progress-changed", "output-changed" and the
// final "finished" or "failed".
//
// Ownership and threads as for every ExternalDownloader (downloader.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/downloader.h"

namespace kest {

class Aria2cData : public BasicDownloaderData {
 public:
  // Runs "aria2c" from the search path until told otherwise.
  Aria2cData() : BasicDownloaderData("aria2c") {}

  // downloader path; "-d" and the download path; "-o" and the file name
  // when set (and `filepath` := the two joined); "--all-proxy" and the
  // proxy when set; the extra parameters; the address.
  void initialize_arguments() override;

  // Proxy for every protocol; absent (nothing in the system sets it).
  OptString proxy() const { return proxy_; }
  void set_proxy(OptString value) { proxy_ = std::move(value); }

 private:
  OptString proxy_;
};

class Aria2cDownloader : public ExternalDownloader {
 public:
  explicit Aria2cDownloader(std::shared_ptr<DownloaderData> data);

  // Downloaded-so-far text ("size-downloaded"); absent at first.
  OptString size_downloaded() const;
  // Remaining-time text ("ETA"); absent at first.
  OptString eta() const;

 protected:
  void handle_line(const std::string& line) override;
  OptString failure_message_locked() const override;
  std::optional<std::uint64_t> kept_bytes_from_files(const std::string& partial,
                                                     const std::string& state) const override;

 private:
  void parse_summary_locked(const std::string& line);

  // Guarded by mutex_.
  OptString size_downloaded_;
  OptString eta_;
  OptString error_line_;  // the last "[ERROR]" line, before its cause is added
};

// The bytes an aria2c control file (".aria2", format version 1: big-endian
// fields, the pieces done as a bit field, then the pieces under way with a
// bit per 16 KiB block) says are in its partial file; absent for a file
// that is not such a control file.
std::optional<std::uint64_t> aria2c_control_file_bytes(std::string_view content);
// The same, read from the file at `path`.
std::optional<std::uint64_t> aria2c_control_file_bytes_at(const std::string& path);

}  // namespace kest
