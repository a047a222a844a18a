// The default download back end: runs the command-line accelerator `axel`
// once per file and follows the transfer through what it prints. AxelData
// builds the command line ("axel", "-o", target, extra parameters such as
// "-n" "5", the address); AxelDownloader runs it and turns the output into
// progress, size and status events.
//
// Lines understood (escape sequences removed first):
//   "Starting download"                       -> "started"
//   "[ 45%]  ..........  [  80.5KB/s]"         -> percent and rate
//   "File size: 19.0735 Megabyte(s) (20000000 bytes)", or the older
//   "File size: 20000000 bytes"               -> size (the byte count)
//   "Opening output file NAME"                -> the item's file name
//   "Downloaded 19.0735 Megabyte(s) in ..."   -> the item is complete
// An item that ends without the completion line fails with axel's last
// message line ("ERROR 404: Not Found.", "No state file, cannot resume!").
//
// Ownership and threads as for every ExternalDownloader (downloader.h).
#pragma once

#include <memory>
#include <string>

#include "os/downloader.h"

namespace kest {

class AxelData : public BasicDownloaderData {
 public:
  // Runs "axel" from the search path until told otherwise.
  AxelData() : BasicDownloaderData("axel") {}

  // downloader path; "-o" and download path joined with the file name, when
  // a file name is set (also stored as `filepath`); the extra parameters;
  // the address.
  void initialize_arguments() override;
};

class AxelDownloader : public ExternalDownloader {
 public:
  explicit AxelDownloader(std::shared_ptr<DownloaderData> data);

 protected:
  void handle_line(const std::string& line) override;
  OptString failure_message_locked() const override;

 private:
  OptString message_line_;  // last line that is none of the progress or status lines; guarded by mutex_
};

}  // namespace kest
