#include "os/compressor.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/builtin_decompressor.h"
#include "os/platform.h"
#include "os/which.h"
#include "os/process_manager.h"
#include "util/console.h"
#include "util/text.h"
#include "util/path.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

struct Format {
  std::string_view extension;
  const char* program;
  const char* label;  // in the failure message
  // gzip and xz decompress a file in place, next to it, and take no output
  // name; lz4 takes the output name as a second argument.
  bool in_place;
};

constexpr Format kFormats[] = {
    {".gz", "gzip", "GZIP", true},
    {".xz", "xz", "XZ", true},
    {".lz4", "lz4", "LZ4", false},
};

const Format* format_of(const std::string& path) {
  for (const Format& f : kFormats)
    if (ends_with(path, f.extension)) return &f;
  return nullptr;
}

// Moves a file, replacing the destination; across file systems, where a
// rename cannot work, by copying and then removing the original.
void move_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move file", from, to, ec);
  platform::copy_file_replacing(from.string(), to.string());
  fs::remove(from);
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(fs_path(path), ec);
}

}  // namespace

OptString Compressor::missing_program(const std::string& path, const BaseManager& base_mgr) {
  const Format* f = format_of(path);
  if (!f) return std::nullopt;
  if (has_builtin_decompressor(f->extension) || Which::which(f->program, base_mgr)) return std::nullopt;
  return std::string(f->program);
}

std::string Compressor::plain_name(const std::string& path) {
  const Format* f = format_of(path);
  return f ? path.substr(0, path.size() - f->extension.size()) : path;
}

bool Compressor::decompress(const std::string& source, const std::string& destination, const BaseManager& base_mgr,
                            SourceFile source_file) {
  const Format* f = format_of(source);
  if (!f) {
    console::out("Error : Unknown compression of '" + source + "'\n");
    return false;
  }
  const std::string partial = destination + ".part";
  remove_quietly(partial);
  if (has_builtin_decompressor(f->extension)) {
    std::string error;
    bool done = decompress_builtin(f->extension, source, partial, &error);
    if (done) {
      try {
        move_replacing(fs_path(partial), fs_path(destination));
      } catch (const fs::filesystem_error& e) {
        error = e.what();
        done = false;
      }
    }
    if (!done) console::out("Error : " + error + "\n");
    remove_quietly(partial);
    if (source_file == SourceFile::kRemove) remove_quietly(source);
    return done;
  }

  OptString program = Which::which(f->program, base_mgr);
  if (!program) return false;

  // The program's output, and for gzip and xz their input, sit beside the
  // destination under names no list reader takes ("…_Packages.part"), so
  // that the final rename stays on one file system. Leftovers of an earlier
  // run that ended half way are stale and go first; gzip and xz would
  // refuse to overwrite them.
  const std::string work = partial + std::string(f->extension);
  remove_quietly(work);
  auto clean_up = [&] {
    remove_quietly(partial);
    remove_quietly(work);
    if (source_file == SourceFile::kRemove) remove_quietly(source);
  };

  std::vector<std::string> command;
  try {
    if (f->in_place) {
      if (source_file == SourceFile::kRemove) {
        move_replacing(fs_path(source), fs_path(work));
      } else {
        platform::copy_file_replacing(source, work);
      }
      command = {*program, "-d", work};
    } else {
      // Quiet and forced: no progress lines, no question about the output.
      command = {*program, "-d", "-q", "-f", source, partial};
    }
  } catch (const fs::filesystem_error& e) {
    console::out(std::string("Error : ") + e.what() + "\n");
    remove_quietly(work);
    return false;
  }

  const std::optional<int> status = ProcessManager::run_get_status(command, "");
  if (!status || *status != 0) {
    // The process manager has printed why a program could not start.
    if (status) console::out(format("External Error : %s : %d\n", f->label, *status));
    clean_up();
    return false;
  }

  try {
    move_replacing(fs_path(partial), fs_path(destination));
  } catch (const fs::filesystem_error& e) {
    console::out(std::string("Error : ") + e.what() + "\n");
    clean_up();
    return false;
  }
  clean_up();
  return true;
}

}  // namespace kest
