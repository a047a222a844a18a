#include <zlib.h>

#include <cstdio>
#include <memory>

#include "os/builtin_decompressor.h"

namespace kest {

bool has_builtin_decompressor(std::string_view extension) { return extension == ".gz"; }

bool decompress_builtin(std::string_view extension, const std::string& source, const std::string& destination,
                        std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  std::unique_ptr<gzFile_s, int (*)(gzFile)> in(gzopen(source.c_str(), "rb"), &gzclose);
  if (!in) return fail("cannot open " + source);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(destination.c_str(), "wb"), &std::fclose);
  if (!out) return fail("cannot write " + destination);
  // gzread reads concatenated members as one stream, as gzip -d does; it
  // hands a file that is not gzip through unchanged unless told otherwise.
  if (gzdirect(in.get())) return fail(source + " is not in gzip format");
  char buffer[64 * 1024];
  while (true) {
    const int n = gzread(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      int code = 0;
      const char* message = gzerror(in.get(), &code);
      return fail(source + ": " + (message ? message : "damaged data"));
    }
    if (n == 0) break;
    if (std::fwrite(buffer, 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n))
      return fail("cannot write " + destination);
  }
  // A file cut short reads as an end of data; zlib says so only here.
  int code = 0;
  gzerror(in.get(), &code);
  if (code != Z_OK) return fail(source + ": unexpected end of file");
  if (std::fflush(out.get()) != 0) return fail("cannot write " + destination);
  return true;
}

}  // namespace kest
