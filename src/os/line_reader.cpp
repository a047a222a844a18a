/*
 * Reads a file in blocks of 8192 bytes and hands each complete line to the callback, carrying an
 * unfinished line over to the next block. Files are opened in binary mode, so a carriage return
 * stays in the line. `error` must not be null, since failures write to it unchecked.
 */
#include "os/line_reader.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "util/text.h"

namespace kest {

bool read_lines(const std::string& path, const std::function<void(std::string_view line)>& on_line,
                std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = format("Failed to open file '%s': %s", path.c_str(), std::generic_category().message(errno).c_str());
    return false;
  }
  std::string pending;
  char buffer[8192];
  int read_error = 0;
  while (true) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    pending.append(buffer, n);
    std::size_t start = 0;
    // The views point into `pending`, which is erased below, so a callback must copy what it wants
    // to keep.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      on_line(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    if (n < sizeof buffer) {
      if (std::ferror(f)) read_error = errno;
      break;
    }
  }
  std::fclose(f);
  if (read_error != 0) {
    *error = format("Failed to read file '%s': %s", path.c_str(), std::generic_category().message(read_error).c_str());
    return false;
  }
  // A file ending in a line feed leaves nothing here, so "a\nb\n" and "a\nb" both give two lines.
  if (!pending.empty()) on_line(pending);
  return true;
}

}  // namespace kest
