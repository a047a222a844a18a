#include <lzma.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

#include "os/builtin_decompressor.h"

namespace kest {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// What liblzma's answer means for a list being read.
std::string xz_failure(lzma_ret ret) {
  switch (ret) {
    case LZMA_FORMAT_ERROR:
      return "not in xz format";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "unexpected end of file";
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "more memory needed than allowed";
    case LZMA_OPTIONS_ERROR:
      return "unsupported compression options";
    default:
      return "decompression failed (liblzma error " + std::to_string(static_cast<int>(ret)) + ")";
  }
}

// Streams an .xz file through liblzma, a buffer at a time: lists reach
// 100 MB unpacked. Concatenated streams and stream padding are read as one,
// as xz -d does; every block's check is verified.
bool decompress_xz(const std::string& source, const std::string& destination, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  File in(std::fopen(source.c_str(), "rb"), &std::fclose);
  if (!in) return fail("cannot open " + source);
  File out(std::fopen(destination.c_str(), "wb"), &std::fclose);
  if (!out) return fail("cannot write " + destination);
  lzma_stream z = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_stream_decoder(&z, UINT64_MAX, LZMA_CONCATENATED);
  if (ret != LZMA_OK) return fail(source + ": " + xz_failure(ret));
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> end(&z, &lzma_end);
  static constexpr std::size_t kBuffer = 64 * 1024;
  auto in_buffer = std::make_unique<std::uint8_t[]>(kBuffer);
  auto out_buffer = std::make_unique<std::uint8_t[]>(kBuffer);
  lzma_action action = LZMA_RUN;
  bool any_input = false;
  z.next_out = out_buffer.get();
  z.avail_out = kBuffer;
  while (true) {
    if (z.avail_in == 0 && action == LZMA_RUN) {
      z.next_in = in_buffer.get();
      z.avail_in = std::fread(in_buffer.get(), 1, kBuffer, in.get());
      if (std::ferror(in.get())) return fail("cannot read " + source);
      if (z.avail_in > 0) any_input = true;
      if (std::feof(in.get())) action = LZMA_FINISH;
    }
    ret = lzma_code(&z, action);
    if (z.avail_out == 0 || ret == LZMA_STREAM_END) {
      const std::size_t n = kBuffer - z.avail_out;
      if (n > 0 && std::fwrite(out_buffer.get(), 1, n, out.get()) != n) return fail("cannot write " + destination);
      z.next_out = out_buffer.get();
      z.avail_out = kBuffer;
    }
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      // An empty file is no xz file, not one cut short.
      if (!any_input) return fail(source + ": empty file, not in xz format");
      return fail(source + ": " + xz_failure(ret));
    }
  }
  if (std::fflush(out.get()) != 0) return fail("cannot write " + destination);
  return true;
}

}  // namespace

bool has_builtin_decompressor(std::string_view extension) { return extension == ".gz" || extension == ".xz"; }

bool decompress_builtin(std::string_view extension, const std::string& source, const std::string& destination,
                        std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  if (extension == ".xz") return decompress_xz(source, destination, error);
  if (extension != ".gz") return fail("no built-in decompressor for " + std::string(extension));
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
