// The digests of the files of one directory (the project's downloaded
// packages), kept in a small file so that a rescan reads only the files
// that changed since the last one.
//
// What it trusts: a kept digest is given again only while the file's
// size, modification time, status change time (both in nanoseconds),
// inode and device are all what they were when it was computed. Writing
// the file, replacing it (a new inode) or setting its modification time
// back changes at least one of them: the status change time cannot be set
// by any user, so content written and then hidden behind a restored size
// and modification time is still read again. Someone able to change the
// clock or the file system beneath the program (the superuser, a disk
// edited on another computer keeping every field) is not guarded against.
// A digest is kept only when the file's times lie a settling time (two
// seconds, the coarsest file system clock in use) before the digesting
// began and the stamp did not change while it was read: a write within the
// same clock step as the one digested would otherwise leave the stamp
// unchanged. A cache file that cannot be read, is damaged, of another
// format or made for another directory is ignored and written anew.
//
// Threads: one object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "os/digest.h"
#include "os/platform.h"
#include "util/text.h"

namespace kest {

class DigestCache {
 public:
  // Reads a file's digest; absent when it cannot be read to its end.
  using DigestFunction = std::function<OptString(const std::string& path, DigestAlgorithm algorithm)>;

  static constexpr std::int64_t kSettleNs = 2'000'000'000;

  // Loads the digests of `directory` kept at `cache_file` (none when it is
  // missing or not usable). `digest` reads files (the platform's SHA-256 or
  // MD5 over the whole file by default).
  DigestCache(std::string cache_file, std::string directory, DigestFunction digest = {});

  // The digest of `file_name` in the directory: the kept one while the
  // file's stamp is unchanged, else read now. Absent when the file is
  // missing or cannot be read.
  OptString digest(const std::string& file_name, DigestAlgorithm algorithm);

  // Writes the cache file (atomically, in place of the old one) holding the
  // digests asked for since the load; files not asked for (removed ones)
  // are left out. Nothing is written when nothing changed. False, with an
  // "Error : " line, when it cannot be written.
  bool save();

  // How long a file's times must lie before the digesting for its digest
  // to be kept (kSettleNs by default; tests set 0).
  void set_settle_ns(std::int64_t ns) { settle_ns_ = ns; }
  // How many files were read since the load.
  int files_read() const { return files_read_; }

 private:
  struct Entry {
    platform::FileStamp stamp;
    std::string digest;
  };
  using Key = std::pair<std::string, int>;  // file name, algorithm

  void load();

  std::string cache_file_;
  std::string directory_;
  DigestFunction read_;
  std::int64_t settle_ns_ = kSettleNs;
  std::int64_t started_ns_ = 0;
  std::map<Key, Entry> loaded_;
  std::map<Key, Entry> kept_;
  bool changed_ = false;
  int files_read_ = 0;
};

}  // namespace kest
