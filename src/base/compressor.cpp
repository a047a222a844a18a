#include "base/compressor.h"

#include <filesystem>
#include <system_error>

#include "base/which.h"
#include "process/process_manager.h"
#include "util/console.h"
#include "util/text.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// Moves a file, replacing the destination; across file systems, where a
// rename cannot work, by copying and then removing the original.
void move_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move file", from, to, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from);
}

}  // namespace

bool Compressor::decompress(const std::string& source, const std::string& destination,
                            const BaseManager& base_mgr) {
  OptString gzip = Which::which("gzip", base_mgr);
  if (!gzip) return false;

  const std::string decompressed = ends_with(source, ".gz") ? source.substr(0, source.size() - 3) : source;
  // gzip will not overwrite a file left by an earlier run that ended between
  // decompressing and moving; that leftover is stale, so it goes first.
  if (decompressed != source) {
    std::error_code ec;
    fs::remove(decompressed, ec);
  }

  std::optional<int> status = ProcessManager::run_get_status({*gzip, "-d", source}, "");
  if (!status) return false;  // the process manager has printed why
  if (*status != 0) {
    console::out(format("External Error : GZIP : %d\n", *status));
    return false;
  }

  try {
    move_replacing(decompressed, destination);
  } catch (const fs::filesystem_error& e) {
    console::out(std::string("Error : ") + e.what() + "\n");
    return false;
  }
  return true;
}

}  // namespace kest
